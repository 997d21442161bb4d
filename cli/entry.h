// The command line in process: parse the arguments, check the agent-output
// options, then run the interactive shell (no subcommand) or the subcommand.
// Nothing here ends the process: the exit status goes back to the console
// script, which exits after the streams are flushed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/main/cli_error.h"

namespace tessel::cli {

struct CliRunOutcome {
  int status = 0;                 // 0 success, 2 usage failure, help and version 0
  std::optional<CliError> error;  // a failed command (the caller raises it)
};

// `args` without the program name. Runs on the calling thread; the caller
// has released the interpreter lock.
CliRunOutcome run_cli(const std::vector<std::string>& args);

}  // namespace tessel::cli
