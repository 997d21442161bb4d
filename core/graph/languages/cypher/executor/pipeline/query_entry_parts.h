// What the statement entry's files share: the plain MATCH ... RETURN shape
// that the streamed read and the short roads answer, and the streamed run.
// Internal to executor/pipeline/ (query_entry.cpp, streamed_return.cpp).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/languages/cypher/executor/pipeline/streamed_read.h"

namespace tessel::cypher::exec {

// The MATCH and RETURN of a plan of the streamed shape, or none; the call's
// own settings are checked by the caller.
std::optional<std::pair<const MatchClause*, const ReturnClause*>> plain_match_return(const CypherQuery& plan);

// The MATCH and RETURN of a plan of the streamed shape run under `ctx`, or none.
std::optional<std::pair<const MatchClause*, const ReturnClause*>> streamed_shape(const ExecutionContext& ctx,
                                                                                 const CypherQuery& plan);

// The node variable of a MATCH of one node pattern when every item reads a
// property of it, else none.
const std::string* single_node_variable(const MatchClause& match, const ReturnClause& ret);

// The streaming run of a plan under a built context, or none when the plan
// is not of the streamed shape (nothing is run then).
std::optional<Result<QueryResult>> stream_plain_return(const ExecutionContext& ctx, const CypherQuery& plan,
                                                       const RowStream& stream);

}  // namespace tessel::cypher::exec
