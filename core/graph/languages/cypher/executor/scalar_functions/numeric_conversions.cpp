/*
 * Turns a Cypher value into an integer or a float, picking the rule by the kind of value it holds.
 * Two of the entry points answer Null for what they cannot convert; the third returns an error
 * instead and clamps floats that lie out of range. Integer text goes through one shared parser, so
 * both integer paths accept the same strings.
 */
#include "graph/languages/cypher/executor/scalar_functions/numeric_conversions.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "graph/languages/cypher/planner/conditions.h"
#include "graph/languages/cypher/planner/value_codec.h"

namespace tessel::cypher::exec {
namespace {

// An optional sign and one or more ASCII digits, within 64 bits.
std::optional<std::int64_t> integer_text(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = s.front() == '-';
  // One sign at most is dropped: "+-5" still holds a '-' and fails the digit check, and a lone "-"
  // is empty by the next line.
  if (s.front() == '+' || s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // Negating while still unsigned avoids signed overflow: a magnitude of 9223372036854775808
    // wraps to itself and casts to the smallest int64.
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

Value value_to_integer(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return Value(static_cast<std::int64_t>(std::get<UniqueId>(v.data()).value));
    case ValueTag::Int64: return v;
    case ValueTag::Float64: {
      double d = *v.as_float();
      // The upper bound is exclusive because 2^63 is exact as a double yet one past the largest
      // int64, while -2^63 itself fits. Casting an out-of-range double is undefined, so this test
      // must precede the cast.
      if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return Value();
      return Value(static_cast<std::int64_t>(std::trunc(d)));
    }
    case ValueTag::String: {
      auto i = integer_text(*v.as_string());
      return i ? Value(*i) : Value();
    }
    case ValueTag::Boolean: return Value(std::int64_t{*v.as_bool() ? 1 : 0});
    default: return Value();
  }
}

Value value_to_float(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return Value(static_cast<double>(std::get<UniqueId>(v.data()).value));
    case ValueTag::Int64: return Value(static_cast<double>(*v.as_int()));
    case ValueTag::Float64: return v;
    case ValueTag::String: {
      auto d = parse_float64(*v.as_string());
      return d ? Value(*d) : Value();
    }
    // Booleans end here, so true is 1 as an integer but Null as a float.
    default: return Value();
  }
}

Result<std::int64_t> value_as_integer(const Value& v) {
  if (const std::int64_t* i = v.as_int()) return *i;
  if (const double* d = v.as_float()) {
    // NaN compares false with both bounds below and would otherwise reach the cast.
    if (std::isnan(*d)) return std::int64_t{0};
    if (*d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    if (*d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::trunc(*d));
  }
  if (const std::string* s = v.as_string()) {
    if (auto i = integer_text(*s)) return *i;
    return GraphError::execution(fmt::format("Cannot convert '{}' to integer", *s));
  }
  return GraphError::execution(fmt::format("Expected integer, got {}", value_debug_text(v)));
}

}  // namespace tessel::cypher::exec
