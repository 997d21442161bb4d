/*
 * Takes one command line from arguments to exit status: a parse stop prints its texts and keeps
 * its own status, while a record runs a command or the repl and ends in 0 or 1.
 */
#include "cli/entry.h"

#include "cli/args/cli_record.h"
#include "cli/main/output.h"
#include "cli/main/run_command.h"
#include "cli/shell/repl.h"

namespace tessel::cli {

CliRunOutcome run_cli(const std::vector<std::string>& args) {
  ParseOutcome parsed = parse_cli_args(args);
  if (auto* stop = std::get_if<ParseStop>(&parsed)) {
    if (!stop->out.empty()) (void)print_stdout(stop->out);
    flush_stdout();
    if (!stop->err.empty()) print_stderr(stop->err);
    return {stop->status, std::nullopt};
  }
  const Cli& cli = std::get<Cli>(parsed);
  CliStatus failed = validate_response_controls(cli);
  // A refusal from validation skips the run and is returned as the failure.
  if (!failed) failed = cli.command ? run_command(cli) : run_repl(cli.graph);
  flush_stdout();
  return {failed ? 1 : 0, std::move(failed)};
}

}  // namespace tessel::cli
