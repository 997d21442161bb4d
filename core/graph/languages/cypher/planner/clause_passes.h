// Optimizer passes that rewrite the clause list in place into a shape that is
// cheaper to run: hop lowering, count(x) to count(*), folding a pass-through
// WITH, letting an UNWIND consume its source, splitting a grouped RETURN after
// two MATCHes, moving a LIMIT or a DISTINCT into the MATCH or the grouping, and
// the bounded top-k for RETURN ... ORDER BY ... LIMIT k.
//
// Each recognises one exact shape and otherwise leaves the query alone; none
// fails or reports anything.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "graph/languages/cypher/planner/optimizer.h"

namespace tessel::cypher {

void lower_fixed_var_length_hops(CypherQuery& query, const PassContext& ctx);
void rewrite_count_bound_var_to_star(CypherQuery& query, const PassContext& ctx);
void fold_pass_through_with(CypherQuery& query, const PassContext& ctx);
void narrow_unwind_source(CypherQuery& query, const PassContext& ctx);
void desugar_multi_match_return_aggregate(CypherQuery& query, const PassContext& ctx);
void push_limit_into_match(CypherQuery& query, const PassContext& ctx);
void push_limit_into_aggregate(CypherQuery& query, const PassContext& ctx);
void push_distinct_into_match(CypherQuery& query, const PassContext& ctx);
void fuse_node_scan_aggregate(CypherQuery& query, const PassContext& ctx);
void fuse_node_scan_top_k(CypherQuery& query, const PassContext& ctx);
void fuse_order_by_top_k(CypherQuery& query, const PassContext& ctx);

// The sort keys of a fused top-k: one per ORDER BY item, an item naming a
// RETURN column taking that item's expression; none when a key would read an
// alias the RETURN defines.
std::optional<std::vector<FusedSortKey>> build_sort_keys(const std::vector<OrderItem>& order,
                                                         const std::vector<ReturnItem>& items);

// Whether the expression reads one of the names, not looking into count(...)
// and only through the plain arithmetic kinds.
bool uses_outside_count(const Expression& e, const std::set<std::string>& names);
// The text an ORDER BY item is matched against RETURN column names with.
std::string order_key_text(const Expression& e);

}  // namespace tessel::cypher
