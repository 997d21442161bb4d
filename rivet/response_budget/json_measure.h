// Measurements of JSON values on their compact form: serialized length,
// paging units, character counts. Lengths are those of the writer that sends
// responses (`compact_json`), counted without writing anything out.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessel::rivet {

// The compact serialization: no whitespace, keys in byte order, UTF-8 kept
// as is, invalid UTF-8 replaced by U+FFFD. Never throws.
std::string compact_json(const nlohmann::json& value);

// Length in bytes of compact_json(value).
std::uint64_t json_serialized_len(const nlohmann::json& value);
// Whether json_serialized_len(value) <= limit; stops counting past the limit.
bool json_len_within(const nlohmann::json& value, std::uint64_t limit);
// min(json_serialized_len(value), cap + 1): exact up to the cap.
std::uint64_t json_serialized_len_capped(const nlohmann::json& value, std::uint64_t cap);

// Paging units: members of an object, elements of an array, characters of a
// string, 1 for anything else.
std::uint64_t value_unit_count(const nlohmann::json& value);

// The value as an unsigned 64-bit integer when it is a non-negative whole
// number (not a float), else none.
std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value);

// Characters of a UTF-8 text: the bytes that are not continuation bytes.
std::uint64_t utf8_char_count(std::string_view text);
// Byte position just after the first `chars` characters (the size when the
// text is shorter).
std::size_t utf8_skip_chars(std::string_view text, std::uint64_t chars);

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace tessel::rivet
