// Hashing and comparison of Values used as index keys.
//
// Keys are equal exactly when value_equals says so: the same variant and an
// equal payload (an Int64 never equals a Float64 or a UniqueId, NaN equals
// NaN). The hash agrees with that equality: equal values hash alike.
#pragma once

#include <cstddef>

#include "datatypes/value.h"

namespace tessel {

std::size_t hash_value_key(const Value& v);

struct ValueKeyHash {
  std::size_t operator()(const Value& v) const { return hash_value_key(v); }
};
struct ValueKeyEq {
  bool operator()(const Value& a, const Value& b) const { return value_equals(a, b); }
};
struct ValueListKeyHash {
  std::size_t operator()(const ValueList& list) const;
};
struct ValueListKeyEq {
  bool operator()(const ValueList& a, const ValueList& b) const;
};
// The total order of values (compare_values), for ordered levels.
struct ValueKeyLess {
  bool operator()(const Value& a, const Value& b) const { return compare_values(a, b) < 0; }
};

}  // namespace tessel
