// The interactive Cypher shell over one graph held in memory: a line editor
// on a terminal, plain lines from a pipe. Nothing is saved unless `.save`
// says so.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli/args/cli_record.h"
#include "cli/main/cli_error.h"
#include "cli/main/graph_access.h"
#include "graph/languages/cypher/planner/params.h"

namespace tessel::cli {

struct ShellState {
  HeldGraph held;  // the session graph and its association with a path (none: lease.path empty)
  bool timing = false;
  RenderFormat mode = RenderFormat::Table;
  // The changes the statements made since the start or the last good save;
  // leaving while any remain says how many are dropped.
  std::uint64_t unsaved_changes = 0;
  // Statements and commands that failed; a piped run with any fails.
  std::uint64_t failures = 0;
};

// Prints "error: {message}" on standard error and counts the failure.
void report_shell_failure(ShellState& state, std::string_view message);

// The associated path, none when the session has none.
std::optional<std::string> associated_path_text(const ShellState& state);

// Runs the shell on the graph at `graph_path` (created in memory when nothing
// is there) or on a fresh in-memory graph.
CliStatus run_repl(const std::optional<std::string>& graph_path);

// Cleans one complete input (trim, drop the trailing run of ";", trim) and
// dispatches it; false when the session is to end.
bool submit_shell_input(ShellState& state, std::string_view input);

// Runs one statement on the write path with the shell's cancel flag and
// prints its outcome; returns whether it succeeded.
bool run_shell_statement(ShellState& state, std::string_view statement, cypher::ParamMap params);

// The process-wide flag Ctrl-C sets while a statement runs.
const std::shared_ptr<std::atomic<bool>>& shell_cancel_flag();

}  // namespace tessel::cli
