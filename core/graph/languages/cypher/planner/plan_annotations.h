// The last optimizer passes: they leave the clause list as it is and only
// annotate relationship elements of MATCH and OPTIONAL MATCH patterns, so
// that pattern execution may take cheaper routes.
//
// `mark_fast_var_length_paths` clears `needs_path_info` on anonymous
// variable-length relationships of one hop or fewer whose rows feed only a
// projection that ignores how often a row repeats (or an EXISTS test), so
// the expansion may reach each node once instead of along every trail.
// `mark_disjoint_fixed_trails` clears `needs_path_info` on every relationship
// of a single-pattern match whose relationships are single hops with explicit,
// pairwise different types (no two of them can bind the same relationship).
// `mark_skip_target_type_check` sets `skip_target_type_check` where the
// graph's connection-type table guarantees the label of the reached node.
#pragma once

#include <vector>

#include "graph/languages/cypher/planner/optimizer.h"

namespace tessel::cypher {

void mark_fast_var_length_paths(CypherQuery& query, const PassContext& ctx);
void mark_disjoint_fixed_trails(CypherQuery& query, const PassContext& ctx);

// Clears `needs_path_info` on the anonymous variable-length relationships of
// the patterns (one MATCH's, or one EXISTS test's) that accept one hop and
// cannot bind a relationship another relationship of the list could bind.
void mark_fast_var_length_edges(std::vector<Pattern>& patterns);

// min and max (DISTINCT or not), collect and count with DISTINCT: calls
// whose result does not change when an input row is repeated.
bool is_duplicate_insensitive_aggregate(const Expression& e);
void mark_skip_target_type_check(CypherQuery& query, const PassContext& ctx);

// True when every relationship of the elements is a single hop with explicit
// types and no type name occurs twice across them, and there is at least one.
bool pattern_is_disjoint_fixed_trail(const std::vector<PatternElement>& elements);

}  // namespace tessel::cypher
