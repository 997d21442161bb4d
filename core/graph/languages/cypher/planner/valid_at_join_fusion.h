// The optimizer pass that plans an UNWIND of instants followed by a MATCH of
// one label kept by `valid_at(n, instant)` into one valid-at join, and moves a
// RETURN that only counts the matched nodes per unwound group into it.
#pragma once

#include "graph/languages/cypher/planner/optimizer.h"

namespace tessel::cypher {

// The column a counting join binds each row's count to.
inline constexpr std::string_view kValidAtCountColumn = "(valid_at_count)";

void fuse_unwind_valid_at(CypherQuery& query, const PassContext& ctx);

}  // namespace tessel::cypher
