// Runs git as a child process: argv only (no shell), standard input from
// /dev/null, output captured, killed after a time-out.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "datatypes/message_or.h"

namespace tessel::rivet {

struct ProcessOutput {
  int exit_status = -1;  // -1 when killed or ended by a signal
  std::string out;
  std::string err;
  bool ok() const { return exit_status == 0; }
};

// `args` without the program name. Fails only when git cannot be started.
MessageOr<ProcessOutput> run_git(const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A revision a caller names must not read as an option or carry control
// characters; the refusal text, or none when it is usable.
std::optional<std::string> check_revision(std::string_view rev);

}  // namespace tessel::rivet
