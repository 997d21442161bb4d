// The fused node-scan operators: MATCH of one node pattern, an optional
// WHERE, and either an aggregating RETURN or a RETURN ... ORDER BY ...
// LIMIT k, run as one walk over the candidate nodes. No row is built per
// node: one row template is rebound to each node in turn, and expressions are
// evaluated against it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/match/pattern_matcher.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher::exec {

struct FusedRows {
  std::vector<std::string> columns;
  std::vector<BindingRow> rows;
  // Instead of `rows`, when asked for: one value per column a row, the
  // statement's result rows as they stand.
  std::vector<std::vector<Value>> value_rows;
  bool as_values = false;
};

// The candidate nodes of a node pattern, in scan order.
Result<std::vector<NodeIdx>> collect_node_pattern_candidates(const ExecutionContext& ctx, const NodePattern& pattern);

// The rows of an opening MATCH of one node pattern and the WHERE taken into
// it, in scan order: one row per node that passes, binding the pattern's
// variable. Tests of typed columns are decided from the cells by row; any
// other node is tested in full. None when the scan may meet the work budget
// or the safety ceiling (the matcher's route then reports it).
Result<std::optional<std::vector<BindingRow>>> scan_node_pattern_rows(const ExecutionContext& ctx,
                                                                      const NodePattern& pattern,
                                                                      const Predicate* where);

// `value_rows`: the groups may come as value rows (FusedRows::as_values),
// for a closing RETURN whose rows nothing reads by name; a HAVING keeps
// them as binding rows.
Result<FusedRows> run_fused_node_scan_aggregate(const ExecutionContext& ctx, const std::vector<Pattern>& patterns,
                                                const std::optional<Predicate>& where,
                                                const ReturnClause& return_clause, bool value_rows = false);

Result<FusedRows> run_fused_node_scan_top_k(const ExecutionContext& ctx, const std::vector<Pattern>& patterns,
                                            const std::optional<Predicate>& where, const std::vector<ReturnItem>& items,
                                            const std::vector<FusedSortKey>& sort_keys, std::uint64_t limit);

}  // namespace tessel::cypher::exec
