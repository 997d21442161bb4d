// Grouping of a RETURN or WITH whose items contain aggregates.
//
// Items without an aggregate are the grouping keys; every other item is
// computed once per group. Groups come out in the order of their first row.
// A projection without key items gives exactly one row, also over no rows.
//
// Keys of the form n.prop on a node variable group by the node first and read
// the property once per node; groups whose properties turn out equal are
// merged afterwards, rows of the first node first.
//
// Each output row binds every item under its column name, and every aggregate
// item also under its canonical expression key, so that HAVING, ORDER BY and
// later evaluation read an aggregate back by its identity, not its text.
#pragma once

#include <string>
#include <vector>

#include <cstdint>
#include <optional>
#include "absl/container/flat_hash_set.h"

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher::exec {

struct AggregateOutput {
  std::vector<BindingRow> rows;
  std::vector<std::string> columns;
  // Set when counted groups were summed into one row instead of a row each
  // (StreamingAggregatePlan::summed_count): how many groups there were.
  std::optional<std::uint64_t> summed_groups;
};

Result<AggregateOutput> run_materialized_aggregate(const ExecutionContext& ctx, const ReturnClause& clause,
                                                   const std::vector<BindingRow>& rows);

// The value of a key expression for one node: the expression evaluated
// against a row that binds only the node. A failure (a time-out, a
// cancellation) is returned, never read as Null.
Result<Value> evaluate_key_for_node(const ExecutionContext& ctx, std::uint32_t node, const Expression& key);

// Copies the node, relationship and path bindings of the named variables from
// one row into another, replacing bindings of the same name.
void group_key_row(const absl::flat_hash_set<std::string>& names, const BindingRow& source, BindingRow& target);

}  // namespace tessel::cypher::exec
