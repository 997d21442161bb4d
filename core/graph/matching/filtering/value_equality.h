// When two values count as equal: the two-valued form of the fluent
// filters, the three-valued form of Cypher's "=", and the exact keys an
// equality index must be probed with to find what the filter would accept.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "datatypes/value.h"

namespace tessel::filtering {

enum class Tri : std::uint8_t { False = 0, True = 1, Unknown = 2 };

// Equal bytes, or one text is the one-element JSON list form ("[\"x\"]") of the other.
bool type_name_matches(std::string_view a, std::string_view b);
// Same type and equal (NaN equals nothing), or the cross-type rules:
// integers of both kinds, integers and whole floats, JSON list texts, a date
// and a midnight timestamp, a NodeRef and a Node of that id.
bool loose_value_equals(const Value& a, const Value& b);
// The equality of the Equals, NotEquals and In filter conditions.
bool value_matches_condition(const Value& value, const Value& condition);
Tri value_equals_tristate(const Value& a, const Value& b);
// v and every value of another kind that value_matches_condition accepts as
// equal to v; none when no exact-key probe can answer; empty when nothing can.
std::optional<std::vector<Value>> equality_lookup_keys(const Value& v);

}  // namespace tessel::filtering
