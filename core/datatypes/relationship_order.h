// The order of two relationship values within the total order of values.
#pragma once

#include <compare>

#include "datatypes/value.h"

namespace tessel {

// Compares id, start_id and end_id as unsigned numbers, then the type
// bytewise, then the properties entry by entry (name bytewise, then the value
// by compare_values); a property list that is a prefix of the other comes
// first. The incarnation takes no part. Defined beside compare_values.
std::weak_ordering compare_relationship_values(const RelValue& a, const RelValue& b);

}  // namespace tessel
