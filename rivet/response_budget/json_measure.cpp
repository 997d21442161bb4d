/*
 * Works out how many bytes a JSON value takes in compact form by walking it and adding up the
 * lengths of its parts. The three public length functions share one walk and differ in the cap
 * that stops it. Most values are counted arithmetically; strings with invalid UTF-8 and binary
 * values are written out and measured. The text helpers count and skip characters by looking for
 * bytes that do not continue a UTF-8 sequence.
 */
#include "rivet/response_budget/json_measure.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "rivet/common/text.h"

namespace tessel::rivet {

using nlohmann::json;

// The length functions below count for exactly these dump arguments, so a change here needs a
// matching change there.
std::string compact_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

namespace {

// Serialized length of a string, quotes included, as the writer escapes it.
std::uint64_t string_len(const std::string& s) {
  // Replacement changes the byte count, so the real writer decides: a lone 0xFF becomes the three
  // bytes of U+FFFD, 5 with quotes.
  if (!is_valid_utf8(s)) return json(s).dump(-1, ' ', false, json::error_handler_t::replace).size();
  std::uint64_t len = 2 + s.size();
  // Eight bytes at a time while none of them needs escaping (no control
  // byte, quote or backslash).
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // Non-zero exactly when some byte of v is zero. XOR with a repeated character turns each match
  // into a zero byte, so the same test finds quotes and backslashes.
  const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    // Flags bytes below 0x20. Masking with ~w drops bytes of 0x80 and above, so UTF-8 text stays
    // on the fast path.
    const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;
    // Stopping leaves i at the start of this block, and the loop below counts byte by byte from
    // there to the end.
    if (control | has_zero_byte(w ^ (kOnes * '"')) | has_zero_byte(w ^ (kOnes * '\\'))) break;
  }
  for (const char c : std::string_view(s).substr(i)) {
    const auto b = static_cast<unsigned char>(c);
    // Plain bytes are already in s.size(); only the extra bytes of escapes are added. The four
    // bytes a, quote, b, 0x01 give 2 + 4 + 1 + 5 = 12.
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    switch (b) {
      case '"':
      case '\\':
      case '\b':
      case '\t':
      case '\n':
      case '\f':
      case '\r': len += 1; break;
      default: len += 5; break;  // \u00XX
    }
  }
  return len;
}

template <class Int>
std::uint64_t digits_of(Int v) {
  std::uint64_t len = 1;
  using U = std::make_unsigned_t<Int>;
  U u;
  if constexpr (std::is_signed_v<Int>) {
    if (v < 0) {
      ++len;
      // Subtracting as unsigned gives the magnitude even for the smallest signed value, whose
      // signed negation would overflow. For -120 the sign and first digit count 2, and two
      // divisions make it 4.
      u = static_cast<U>(0) - static_cast<U>(v);
    } else {
      u = static_cast<U>(v);
    }
  } else {
    u = v;
  }
  while (u >= 10) {
    u /= 10;
    ++len;
  }
  return len;
}

std::uint64_t float_len(double x) {
  if (!std::isfinite(x)) return 4;  // written as null
  char buf[64];
  const char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, x);
  return static_cast<std::uint64_t>(end - buf);
}

std::uint64_t scalar_len(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return 4;
    case json::value_t::boolean: return v.get_ref<const json::boolean_t&>() ? 4 : 5;
    case json::value_t::number_integer: return digits_of(v.get_ref<const json::number_integer_t&>());
    case json::value_t::number_unsigned: return digits_of(v.get_ref<const json::number_unsigned_t&>());
    case json::value_t::number_float: return float_len(v.get_ref<const json::number_float_t&>());
    case json::value_t::string: return string_len(v.get_ref<const json::string_t&>());
    case json::value_t::binary: return json(v).dump(-1, ' ', false, json::error_handler_t::replace).size();
    case json::value_t::discarded: return 9;  // "<discarded>"
    default: return 0;
  }
}

// Walks the value with an explicit stack, so a deeply nested value cannot
// exhaust the thread's stack, and stops as soon as the count passes `cap`.
std::uint64_t measure(const json& root, std::uint64_t cap) {
  // `it` is the next child to count, so a container can be resumed after a nested one is finished.
  struct Frame {
    const json* container;
    json::const_iterator it;
  };
  std::uint64_t len = 0;
  std::vector<Frame> stack;
  auto enter = [&](const json& v) {
    if (v.is_object() || v.is_array()) {
      // Both brackets are counted on entry. {"a":[1,2]} adds 2, then 4 for the key and colon, 2
      // for the array, 1, a comma and 1: 11 in all.
      len += 2;  // the brackets
      if (!v.empty()) stack.push_back({&v, v.cbegin()});
    } else {
      len = saturating_add(len, scalar_len(v));
    }
  };
  enter(root);
  while (!stack.empty() && len <= cap) {
    Frame& top = stack.back();
    if (top.it == top.container->cend()) {
      stack.pop_back();
      continue;
    }
    if (top.it != top.container->cbegin()) len += 1;  // the comma
    const bool in_object = top.container->is_object();
    const json& child = *top.it;
    // The key has to be read before the iterator moves on.
    if (in_object) len += string_len(top.it.key()) + 1;  // "key":
    // Advancing must come before enter(), whose push_back may reallocate the stack. `child` stays
    // valid because it refers into the JSON value, not into the frame.
    ++top.it;
    enter(child);  // may invalidate `top`
  }
  // The walk may overshoot by the length of a whole child, so anything above the cap is reported
  // as cap + 1.
  return len > cap ? saturating_add(cap, 1) : len;
}

}  // namespace

std::uint64_t json_serialized_len(const json& value) {
  return measure(value, std::numeric_limits<std::uint64_t>::max() - 1);
}

bool json_len_within(const json& value, std::uint64_t limit) {
  if (limit == std::numeric_limits<std::uint64_t>::max()) return true;
  return measure(value, limit) <= limit;
}

std::uint64_t json_serialized_len_capped(const json& value, std::uint64_t cap) {
  // Lowered by one so that cap + 1, the answer for "too long", still fits in 64 bits.
  if (cap == std::numeric_limits<std::uint64_t>::max()) cap -= 1;
  return measure(value, cap);
}

std::uint64_t utf8_char_count(std::string_view text) {
  std::uint64_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::size_t utf8_skip_chars(std::string_view text, std::uint64_t chars) {
  if (chars == 0) return 0;
  std::size_t pos = 0;
  std::uint64_t seen = 0;
  for (; pos < text.size(); ++pos) {
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) {
      // The lead byte of the first character not skipped marks the position: in "éa", skipping 1
      // gives byte 2.
      if (seen == chars) return pos;
      ++seen;
    }
  }
  return text.size();
}

std::optional<std::uint64_t> json_unsigned(const json& value) {
  // Unsigned is tested first because is_number_integer() also holds for it, and a value above the
  // signed range must not pass through int64_t.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t value_unit_count(const json& value) {
  if (value.is_object() || value.is_array()) return value.size();
  if (value.is_string()) return utf8_char_count(value.get_ref<const json::string_t&>());
  return 1;
}

}  // namespace tessel::rivet
