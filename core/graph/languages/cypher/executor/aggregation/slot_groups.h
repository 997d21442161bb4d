// Groups keyed by one node's slot over an opening MATCH of single hops: the
// matches come as slot batches (no row per match), the group of a match is
// found by its key node's slot in an array, and the aggregate inputs are
// read from the node and relationship columns by slot; a number in a typed
// relationship column folds without a Value.
//
// It serves a grouping of no key (one group) or of one key, a node variable
// of the pattern or a property of one, whose items are count(*), count() of a pattern variable
// and count, sum, avg, min or max of a property of a pattern variable,
// DISTINCT or not. The result is run_streaming_aggregate's over the rows of
// the same matches: the same groups in the order of their first match, the
// same accumulators, the same output rows.
#pragma once

#include <optional>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/aggregation/aggregate.h"
#include "graph/languages/cypher/executor/aggregation/streaming_aggregate.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher::exec {

// None, with nothing run, when the projection or the MATCH (with its
// folded WHERE, `where`) is not of the shape above. `top`: the ORDER BY
// after the projection, over its columns, when a top-k of plan.order_limit
// groups follows; the output then holds only the groups it keeps, in its
// order, when its keys are columns.
Result<std::optional<AggregateOutput>> group_match_slots(const ExecutionContext& ctx,
                                                         const StreamingAggregatePlan& plan, const MatchClause& match,
                                                         const Predicate* where, const OrderByClause* top = nullptr);

}  // namespace tessel::cypher::exec
