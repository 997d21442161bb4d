// The `cypher_query` tool: one Cypher statement against the served graph.
// A read-only server refuses writing statements; a write-enabled one runs
// them under the served graph's exclusive lock, within the write scope.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "datatypes/typed_json.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/languages/cypher/executor/pipeline/query_result.h"
#include "mcp-server/graph_tools/served_graph.h"
#include "rivet/server/rivet_server.h"

namespace tessel::mcp {

inline constexpr std::uint64_t kDefaultQueryTimeoutMs = 180000;
inline constexpr std::string_view kNoActiveGraph =
    "No active graph. Pass --graph X.tqz, or activate one via repo_management('org/repo').";

rivet::ToolRoute cypher_query_route(std::shared_ptr<ServedGraph> served,
                                    std::shared_ptr<const GraphToolSettings> settings);

// The text that is parsed and run for `query` with `valid_at`, or the
// refusal text.
struct ScopedQuery {
  std::string text;
  std::optional<std::string> error;
};
ScopedQuery apply_valid_at(const std::string& query, const std::optional<std::string>& valid_at);

// Rows of the result, lazy ones evaluated against the graph they came from.
Result<std::vector<std::vector<Value>>> eager_rows(cypher::exec::QueryResult& result, const DirGraph& graph);
// The options of one tool's statement: its parameters, started now, with the
// deadline `timeout_ms` from now, and what LOAD CSV may read for the agent.
cypher::exec::QueryOptions tool_query_options(TypedParams params, std::uint64_t timeout_ms,
                                              const cypher::exec::CsvImportAccess& load_csv_access);

// `text` unchanged when it begins "Cypher ", else "Cypher error: " + text.
std::string normalise_cypher_error(const std::string& text);

// The effective write scope from the operator's pin and the caller's list:
// none (unrestricted), a list (possibly empty), or the refusal text.
struct WriteScope {
  std::optional<std::vector<std::string>> scope;
  std::optional<std::string> refusal;
};
WriteScope effective_write_scope(const std::optional<std::vector<std::string>>& pinned,
                                 const std::optional<std::vector<std::string>>& requested);

}  // namespace tessel::mcp
