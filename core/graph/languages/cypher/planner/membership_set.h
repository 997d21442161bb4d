// The prepared set of an IN test over constants, which constant folding
// and the planner's index selection both build.
#pragma once

#include <cstddef>
#include <vector>

#include "datatypes/value.h"
#include "graph/languages/cypher/parser/expression.h"

namespace tessel::cypher::exec {

// The set of an IN test over constants: its values in the order written,
// whether one is null, and from nine values up a lookup index over them.
MembershipSet build_membership_set(std::vector<Value> values);
inline constexpr std::size_t kMembershipIndexMinValues = 9;

}  // namespace tessel::cypher::exec
