#include "graph/languages/cypher/executor/scalar_functions/numeric_conversions.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "graph/languages/cypher/executor/helpers.h"

namespace tessel::cypher::exec {
namespace {

// An optional sign and one or more ASCII digits, within 64 bits.
std::optional<std::int64_t> integer_text(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = s.front() == '-';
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
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

bool iequals_lower(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

std::optional<double> float_text(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = s.front() == '-';
  std::string_view body = s;
  if (s.front() == '+' || s.front() == '-') body.remove_prefix(1);
  if (iequals_lower(body, "inf") || iequals_lower(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequals_lower(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Digits, an optional fraction and an optional exponent; nothing else.
  std::size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double out = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Past the float range: infinity, or zero for a vanishing value.
    std::size_t e = body.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    out = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -out : out;
}

}  // namespace

Value value_to_integer(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return Value(static_cast<std::int64_t>(std::get<UniqueId>(v.data()).value));
    case ValueTag::Int64: return v;
    case ValueTag::Float64: {
      double d = *v.as_float();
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
      auto d = float_text(*v.as_string());
      return d ? Value(*d) : Value();
    }
    default: return Value();
  }
}

Result<std::int64_t> value_as_integer(const Value& v) {
  if (const std::int64_t* i = v.as_int()) return *i;
  if (const double* d = v.as_float()) {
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
