// The agent format of the one-shot commands and the session: one envelope per
// statement, bounded and retained by store_and_bound, and the `response`
// subcommands that read retained evidence back or purge it.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cli/args/cli_record.h"
#include "cli/main/cli_error.h"
#include "graph/languages/cypher/executor/pipeline/query_result.h"
#include "rivet/response_budget/response_budget.h"

namespace tessel::cli {

// The outcome of one statement: its result, or the error it failed with.
struct AgentRun {
  const cypher::exec::QueryResult* result = nullptr;
  const CliError* error = nullptr;  // set exactly when result is null
};

// The canonical success or failure envelope of the run.
nlohmann::json agent_envelope(const AgentRun& run, std::string_view query_text, std::string_view graph_path);

// Prints the bounded answer as one compact JSON line; a failed run ends with
// the reported-failure marker so no second message is printed.
CliStatus print_agent_result(std::string_view graph_path, std::string_view query_text, const AgentRun& run,
                             const rivet::ResponseOptions& options);

// The controls of `--response-max-bytes` / `--response-full`.
rivet::ResponseOptions command_response_options(const std::optional<std::uint64_t>& max_bytes, bool full);

// `tessel response expand` and `tessel response purge --all`.
CliStatus run_response_command(const ResponseCommand& command);

}  // namespace tessel::cli
