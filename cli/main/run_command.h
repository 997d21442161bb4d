// The command line's main routine: checks the agent-output options, then runs
// the one subcommand of the record.
#pragma once

#include "cli/args/cli_record.h"
#include "cli/main/cli_error.h"
#include "cli/main/graph_access.h"

namespace tessel::cli {

// `query` and `write` only: the response options need `--format agent` and a
// budget of at least 4096 bytes.
CliStatus validate_response_controls(const Cli& cli);

// REQUIRES: cli.command is present.
CliStatus run_command(const Cli& cli);

// Opens the graph read-only for one statement, refusing writing clauses.
CliStatus open_for_read(const std::string& graph_path, const std::string& text, const QueryDefaults& defaults,
                        HeldGraph& held);
// Opens the graph read-only and runs one statement, refusing writing clauses.
CliStatus execute_read(const std::string& graph_path, const std::string& text, const QueryDefaults& defaults,
                       cypher::exec::QueryResult& out);

// Reads, renders and prints one read-only statement (`query` in the plain
// formats, the skill listing, ready-set).
CliStatus run_read_query(const std::string& graph_path, const std::string& text, RenderFormat format,
                         const QueryDefaults& defaults);

}  // namespace tessel::cli
