// The agent format's answer for one Cypher statement, success or failure: a
// self-describing JSON document with the rows, the engine's diagnostics,
// limit coverage, the graph's identity, the operation, its representation,
// and navigation pointers into the document itself, so that a reader of a
// bounded preview knows which parts exist and how to ask for them. Every
// object keeps its members in ascending byte order of their names.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "graph/languages/cypher/executor/pipeline/query_result.h"

namespace tessel::cli {

// `graph_path` exactly as the command received it.
nlohmann::json build_result_envelope(const cypher::exec::QueryResult& result, std::string_view query_text,
                                     std::string_view graph_path);
// The same, taking the rows over: their texts move into the document and the
// result is left without rows.
nlohmann::json build_result_envelope(cypher::exec::QueryResult&& result, std::string_view query_text,
                                     std::string_view graph_path);

// `error_text`: the whole chain, outermost first, joined by ": ". The query
// text may be empty.
nlohmann::json build_failure_envelope(std::string_view error_text, std::string_view query_text,
                                      std::string_view graph_path);

// The navigation object of a result with these columns and converted rows.
nlohmann::json build_navigation(const std::vector<std::string>& columns, const nlohmann::json& rows,
                                std::size_t row_count);

// Leaf targets of `value` (at most 16 in `out`), descending at most five
// levels below `depth` 0.
void collect_observed_value_targets(const nlohmann::json& value, const std::string& pointer, int depth,
                                    nlohmann::json& out);

// The engine's diagnostics of a run as their JSON object.
nlohmann::json diagnostics_to_json(const cypher::exec::QueryDiagnostics& diagnostics);

// "~" as "~0", "/" as "~1".
std::string json_pointer_token(std::string_view name);

}  // namespace tessel::cli
