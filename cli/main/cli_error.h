// The error a command ends with: a chain of messages, outer context first,
// or the marker that a structured agent failure was already printed.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/graph_error.h"

namespace tessel::cli {

struct CliError {
  std::vector<std::string> chain;  // outer context first
  bool reported_agent_failure = false;

  static CliError message(std::string text) { return CliError{{std::move(text)}, false}; }
  // An I/O failure reads as its own message, without the kind's prefix.
  static CliError from(const GraphError& error) {
    if (const auto* io = error.as<GraphError::FileIo>()) return message(io->error.message);
    return message(error.to_string());
  }
  static CliError reported() { return CliError{{"agent operation failed"}, true}; }

  // Puts an outer context in front.
  CliError context(std::string outer) && {
    chain.insert(chain.begin(), std::move(outer));
    return std::move(*this);
  }

  // The whole chain, each cause after ": ".
  std::string text() const {
    std::string out;
    for (const auto& part : chain) {
      if (!out.empty()) out += ": ";
      out += part;
    }
    return out;
  }
};

// Success, or the error the command ends with.
using CliStatus = std::optional<CliError>;

}  // namespace tessel::cli
