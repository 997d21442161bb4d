// EXPLAIN: the table that describes an optimized plan instead of running it.
// Columns "step", "operation", "estimated_rows": one row for the statement's
// valid-time context, one per top-level clause with a cheap row estimate, the
// closure probes and expansions under each MATCH, and one per optimizer rewrite that fired.
// Estimates come from counts the graph already keeps; nothing is scanned.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/languages/cypher/executor/pipeline/query_result.h"
#include "graph/languages/cypher/parser/query.h"

namespace tessel::cypher::exec {

// The counts EXPLAIN estimates from; a count the caller cannot give leaves
// the estimate Null.
struct ExplainCounts {
  std::function<std::uint64_t(std::string_view)> node_type_count;  // 0 for an unknown type
  std::function<std::uint64_t()> node_count;
  // The nodes the type index holds, over every type.
  std::function<std::uint64_t()> type_index_node_count;
  // The graph's valid-time default as text ("today", "all" or a day).
  std::string valid_time_default = "today";
  // The node types whose indexes answer a scan of the managed label for
  // the keys of a pattern's map; none when no closure probe serves it.
  std::function<std::optional<std::vector<std::string>>(std::string_view, const std::vector<std::string>&)>
      closure_probe_types;
};

QueryResult render_explain(const CypherQuery& plan, const ExplainCounts& counts);

// "()", "(:A|B)" or "(:A:Extra)"; variables and properties are not shown.
std::string explain_node_text(const NodePattern* node);

// What the score call of a fused vector top-k asks of the search: "exact",
// "auto" or "dynamic" (decided when the statement runs).
std::string_view requested_search_policy(const Expression& score_call);

}  // namespace tessel::cypher::exec
