// Whole-file reads and writes for tests that damage or inspect files on disk,
// and the message a file error carries.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "datatypes/graph_error.h"

namespace tessel::test_support {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The file error's own message, or the whole error's text for any other kind.
inline std::string message_of(const GraphError& e) {
  const auto* io = e.as<GraphError::FileIo>();
  return io == nullptr ? e.to_string() : io->error.message;
}

}  // namespace tessel::test_support
