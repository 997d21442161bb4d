// Whole-file reads and writes for tests that damage or inspect files on disk.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace tessel::test_support {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

}  // namespace tessel::test_support
