// What a successful `cypher_query` answers: the text presentation (a row
// preview of at most 15 rows, or the CSV body) and the structured result
// envelope behind it, with the output schema that describes the envelope.
#pragma once

#include <string>
#include <vector>

#include "datatypes/value.h"
#include "graph/languages/cypher/executor/pipeline/query_result.h"
#include "rivet/server/json_rpc.h"

namespace tessel::mcp {

inline constexpr std::size_t kPreviewRows = 15;
inline constexpr std::size_t kInlineCsvRows = 200;

struct CypherRun {
  cypher::exec::QueryResult result;
  std::vector<std::vector<Value>> rows;  // evaluated
};

// The preview table or inline CSV of a run.
std::string render_query_result_text(const CypherRun& run);

// The tool result: one text item and the envelope as structured content.
// `notice`: the served graph's warning, after the text and in the envelope.
rivet::Json cypher_tool_result(const CypherRun& run, const std::string& statement,
                               const std::optional<std::string>& notice, const std::string& graph_path);

rivet::Json cypher_output_schema();

}  // namespace tessel::mcp
