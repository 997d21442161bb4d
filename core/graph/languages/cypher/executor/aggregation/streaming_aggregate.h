// Streaming aggregation: a grouping RETURN or WITH right after an opening
// MATCH folds the matched rows into their groups as the matcher produces
// them, so memory grows with the groups, not with the rows. It handles
// count, sum, avg (mean, average), min, max, collect, mode, the numeric
// statistics (stdev, std, variance, var_samp, median) and the percentiles,
// DISTINCT or not, keeping only the values an aggregate needs; also inside
// scalar functions, arithmetic, concatenation, negation, list literals and
// the results of CASE (the rest of such an item, and a percentile's
// fraction, read on the group's first row), grouped by variables and
// properties of variables; anything else runs through the materialized
// grouping.
//
// The result is what the materialized grouping gives for the same rows
// (run_materialized_aggregate): the same accumulators, groups in the order
// of their first row, a key n.prop read once per node, a failing key or
// argument failing the query, the output row binding each item under its
// column name and its canonical key and the key variables of the group's
// first row.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/aggregation/aggregate.h"
#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher::exec {

struct StreamingAggregatePlan {
  // The projection as a RETURN (a WITH's items, DISTINCT and limit hint).
  ReturnClause projection;
  bool is_with = false;
  // Set by the pipeline when the projection's rows feed a later clause (not
  // the result, whose columns must hold values): a key that is a node
  // variable kept under its own name then stays the node binding of its
  // group in counted_groups_output, its value built only when a later clause
  // reads it.
  bool keep_node_keys = false;
  // Set by the pipeline when the projection's rows only feed a closing
  // RETURN sum() of one of its counts (this index into aggregate_items), and
  // every key stays a node binding: counted_groups_output then gives one
  // row, that count summed over the groups under the count's column.
  std::optional<std::size_t> summed_count;
  std::vector<std::size_t> key_items;
  std::vector<std::size_t> aggregate_items;
  // An ORDER BY right after the projection with a literal LIMIT after it:
  // the groups are kept by a top-k of order_limit rows (keep_ordered_groups)
  // instead of a sort of them all. The LIMIT still runs after.
  std::optional<std::vector<OrderItem>> order_items;
  std::uint64_t order_limit = 0;
};

// A plan for the projection at clauses[at], or none when it cannot stream.
// `distinct_keys`: a DISTINCT projection of keys alone (no aggregate) is
// planned as the grouping of its keys.
std::optional<StreamingAggregatePlan> plan_streaming_aggregate(const std::vector<Clause>& clauses, std::size_t at,
                                                               bool distinct_keys = false);

// The best `plan.order_limit` of the projection's rows under its absorbed
// ORDER BY (`order`, its keys read over the projection's columns), in the
// order a stable sort of them all gives: ties by arrival. A key that fails
// to evaluate fails the query, as the ORDER BY clause does.
Result<void> keep_ordered_groups(const ExecutionContext& ctx, const StreamingAggregatePlan& plan,
                                 const OrderByClause& order, std::vector<BindingRow>& rows);

// Hands every row of the source to the visitor in order; the first failure
// (of the source or the visitor) ends it.
using StreamRowVisitor = std::function<Result<void>(const BindingRow&)>;
using StreamRowSource = std::function<Result<void>(const StreamRowVisitor&)>;

Result<AggregateOutput> run_streaming_aggregate(const ExecutionContext& ctx, const StreamingAggregatePlan& plan,
                                                const StreamRowSource& source);

// The same over a source that may also hand over rows it holds whole, in
// order among the rows it visits: a block of many rows of a parallel
// statement folds a chunk per worker, the chunks' groups joined in row order
// to those of the rows before it, to the answer one fold gives. The block's
// rows are let go.
using StreamRowBlockVisitor = std::function<Result<void>(std::vector<BindingRow>&)>;
using StreamBlockSource = std::function<Result<void>(const StreamRowVisitor&, const StreamRowBlockVisitor&)>;
Result<AggregateOutput> run_streaming_aggregate_of_blocks(const ExecutionContext& ctx,
                                                          const StreamingAggregatePlan& plan,
                                                          const StreamBlockSource& source);

// The same over rows already held, in order, each let go once folded. A
// parallel statement with many rows folds them a chunk per worker and joins
// the chunks' groups in row order, to the answer one fold gives.
Result<AggregateOutput> run_streaming_aggregate_over_rows(const ExecutionContext& ctx,
                                                          const StreamingAggregatePlan& plan,
                                                          std::vector<BindingRow>& rows);

// A projection of counts only whose groups were counted without rows: each
// group's first row (binding the key variables) and its aggregates' counts,
// in the order the groups were met, each group met once. The output the
// streaming aggregation gives over the rows those counts stand for.
struct CountedGroup {
  BindingRow row;
  std::vector<std::int64_t> counts;  // one per aggregate item
};
Result<AggregateOutput> counted_groups_output(const ExecutionContext& ctx, const StreamingAggregatePlan& plan,
                                              std::vector<CountedGroup> groups);

}  // namespace tessel::cypher::exec
