// Groups keyed by an UNWIND value and the far end of two single hops from
// the start that value names (`UNWIND $ids AS i MATCH (p:T {id: i})-[]-(u)-
// []-(q) [WHERE ...] WITH i, q, count(DISTINCT u) AS c`), counted from the
// relationship lists without a row per match or a hash set per group.
//
// Each distinct value is walked once: the ends it reaches are kept in
// arrays over the node slots, stamped afresh for each value, with a count of
// matches and of distinct middle nodes per end. The middle nodes of one end
// arrive grouped (the walk takes one middle node's ways together), so the
// last middle node seen at an end decides DISTINCT exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/executor/aggregation/aggregate.h"
#include "graph/languages/cypher/executor/aggregation/streaming_aggregate.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher::exec {

// The groups the projection of `plan` makes over the rows `UNWIND values AS
// alias MATCH clause [WHERE where]` would make, in the order the streaming
// aggregation meets them. It serves a projection keyed by the alias and the
// chain's end node (both plain variables) whose aggregates are count(*),
// count(m) or count(DISTINCT m) of the chain's middle node m; values that
// are integers or texts naming at most one start each; a WHERE reading only
// the alias, the end node, its properties, literals and parameters. None,
// with nothing counted, otherwise, or when the matches would pass the work
// budget or the safety ceiling (the row route then words the refusal).
//
// `closing`: the RETURN after the projection, when every one of its items
// is count(*) or a plain sum() or count() of one of the projection's counts
// and nothing follows it: then the output is that RETURN's one row, folded
// from the groups without a row each, and `summed_groups` says how many
// groups there were.
Result<std::optional<AggregateOutput>> count_value_end_pairs(const ExecutionContext& ctx, const MatchClause& clause,
                                                             const std::string& alias, std::span<const Value> values,
                                                             const Predicate* where, const StreamingAggregatePlan& plan,
                                                             const ReturnClause* closing);

// Whether count_value_end_pairs can fold `closing` (the clause after the
// projection `with`) into its one row.
bool folds_closing_counts(const ReturnClause& closing, const WithClause& with, const StreamingAggregatePlan& plan);

}  // namespace tessel::cypher::exec
