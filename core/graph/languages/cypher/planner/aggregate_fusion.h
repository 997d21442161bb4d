// The match-and-count passes: a MATCH of one short chain followed by a RETURN
// or WITH that only counts its matches (per end node, per property of it, or
// in total), and an OPTIONAL MATCH followed by a grouping that only counts,
// become one operator that counts per node or per incoming row without a row
// per match. A later ORDER BY on the count with a LIMIT trims the groups in
// the operator.
#pragma once

#include "graph/languages/cypher/planner/optimizer.h"

namespace tessel::cypher {

void fuse_optional_match_aggregate(CypherQuery& query, const PassContext& ctx);
void fuse_match_return_aggregate(CypherQuery& query, const PassContext& ctx);
void fuse_match_with_aggregate(CypherQuery& query, const PassContext& ctx);
void fuse_match_with_aggregate_top_k(CypherQuery& query, const PassContext& ctx);

}  // namespace tessel::cypher
