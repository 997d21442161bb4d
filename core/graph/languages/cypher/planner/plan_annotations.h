// The last optimizer passes: they leave the clause list as it is and only
// annotate relationship elements of MATCH and OPTIONAL MATCH patterns, so
// that pattern execution may take cheaper routes.
//
// `mark_disjoint_fixed_trails` clears `needs_path_info` on every relationship
// of a single-pattern match whose relationships are single hops with explicit,
// pairwise different types (no two of them can bind the same relationship).
// `mark_skip_target_type_check` sets `skip_target_type_check` where the
// graph's connection-type table guarantees the label of the reached node.
#pragma once

#include <vector>

#include "graph/languages/cypher/planner/optimizer.h"

namespace tessel::cypher {

void mark_disjoint_fixed_trails(CypherQuery& query, const PassContext& ctx);
void mark_skip_target_type_check(CypherQuery& query, const PassContext& ctx);

// True when every relationship of the elements is a single hop with explicit
// types and no type name occurs twice across them, and there is at least one.
bool pattern_is_disjoint_fixed_trail(const std::vector<PatternElement>& elements);

}  // namespace tessel::cypher
