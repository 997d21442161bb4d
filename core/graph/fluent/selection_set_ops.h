// Set operations between the last levels of two selections: union,
// difference, intersection and symmetric difference. A level is read as the
// set of its nodes whatever their parent (an empty level is the empty set,
// never all nodes); the result replaces every group of the target's last
// level by one root group holding each node once. Only node indices are
// read: no graph is needed.
#pragma once

#include "datatypes/message_or.h"
#include "graph/fluent/selection.h"

namespace tessel::fluent {

enum class SetOperation : std::uint8_t { Union, Difference, Intersection, SymmetricDifference };

// "No valid target selection level" / "No valid source selection level"
// when a selection has no level; the target is then unchanged. The result
// lists target nodes first, in level order, then source nodes.
MessageOr<void> combine_selections(Selection& target, const Selection& source, SetOperation operation);

}  // namespace tessel::fluent
