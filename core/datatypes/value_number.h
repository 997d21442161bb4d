// The numbers a Value can hold, read as one kind.
#pragma once

#include <optional>
#include <variant>

#include "datatypes/value.h"

namespace tessel {

// The number a UniqueId, Int64 or Float64 value holds, as a double (an Int64
// beyond 2^53 rounds to the nearest double); nothing for every other kind.
inline std::optional<double> number_as_double(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return static_cast<double>(std::get<UniqueId>(v.data()).value);
    case ValueTag::Int64: return static_cast<double>(*v.as_int());
    case ValueTag::Float64: return *v.as_float();
    default: return std::nullopt;
  }
}

}  // namespace tessel
