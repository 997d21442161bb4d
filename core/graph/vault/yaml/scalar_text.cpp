/*
 * Recognises calendar dates and RFC 3339 date-times in text and turns them into typed values,
 * along with the Unicode trimming this needs. coerce_scalar_text tries the bare date first, then
 * the date-time, and hands the value back untouched when neither fits. Both readers trim and then
 * share date_at_start, which checks the shape by byte position before make_date judges the
 * calendar. A text that fails a check is no error; it is simply not temporal.
 */
#include "graph/vault/yaml/scalar_text.h"

#include <cstdint>

#include "datatypes/date.h"

namespace tessel::vault {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at the start of text and its length in bytes; 0 bytes for
// a malformed sequence.
std::pair<char32_t, std::size_t> first_code_point(std::string_view text) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.empty()) return {0, 0};
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  // The lead byte gives the sequence length: 0xE2 gives 3, while a stray continuation byte such as
  // 0x85 gives 0 and counts as malformed.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || text.size() < n) return {0, 0};
  // The mask keeps the lead byte's payload bits. For n = 3 it is 0x0F, so 0xE2 0x80 0x83 builds up
  // as 0x2, 0x80, 0x2003.
  char32_t cp = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return {cp, n};
}

// The code point ending text and its length; 0 bytes when malformed.
std::pair<char32_t, std::size_t> last_code_point(std::string_view text) {
  std::size_t start = text.size();
  // Steps back over continuation bytes, four bytes at most, to the lead byte of the final
  // sequence.
  while (start > 0 && text.size() - start < 4) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  auto [cp, n] = first_code_point(text.substr(start));
  // The sequence must reach exactly to the end, or a lead byte followed by too many continuation
  // bytes would pass as the last character.
  if (n != text.size() - start) return {0, 0};
  return {cp, n};
}

std::optional<Date> date_at_start(std::string_view s) {
  if (s.size() < 10 || !ascii_digits(s, 0, 4) || s[4] != '-' || !ascii_digits(s, 5, 2) || s[7] != '-' ||
      !ascii_digits(s, 8, 2))
    return std::nullopt;
  return make_date(digits_value(s, 0, 4), digits_value(s, 5, 2), digits_value(s, 8, 2));
}

}  // namespace

bool ascii_digits(std::string_view s, std::size_t from, std::size_t count) {
  if (from + count > s.size()) return false;
  for (std::size_t i = from; i < from + count; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

unsigned digits_value(std::string_view s, std::size_t from, std::size_t count) {
  unsigned v = 0;
  for (std::size_t i = from; i < from + count; ++i) v = v * 10 + static_cast<unsigned>(s[i] - '0');
  return v;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    auto [cp, n] = first_code_point(text);
    if (n == 0 || !is_white_space(cp)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    auto [cp, n] = last_code_point(text);
    if (n == 0 || !is_white_space(cp)) break;
    text.remove_suffix(n);
  }
  return text;
}

std::optional<Date> calendar_date_text(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.size() != 10) return std::nullopt;
  return date_at_start(text);
}

std::optional<Timestamp> rfc3339_text(std::string_view text) {
  text = trim_unicode_space(text);
  const std::optional<Date> date = date_at_start(text);
  // 20 bytes is the shortest full form, "2024-01-01T10:00:00Z"; the check also keeps the fixed
  // positions read below inside the text.
  if (!date || text.size() < 20) return std::nullopt;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  if (!ascii_digits(text, 11, 2) || text[13] != ':' || !ascii_digits(text, 14, 2) || text[16] != ':' ||
      !ascii_digits(text, 17, 2))
    return std::nullopt;
  const unsigned hour = digits_value(text, 11, 2), minute = digits_value(text, 14, 2),
                 second = digits_value(text, 17, 2);
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t at = 19;
  std::uint32_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t from = at;
    // The first fraction digit is worth 100,000,000 ns, so ".25" adds 200,000,000 and 50,000,000.
    // After nine digits the scale is 0: further digits are accepted but add nothing.
    std::uint32_t scale = 100'000'000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      nanos += static_cast<std::uint32_t>(text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == from) return std::nullopt;
  }
  // A time with neither "Z" nor an offset names no instant, so it is refused.
  if (at >= text.size()) return std::nullopt;
  std::int64_t offset_seconds = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    if (!ascii_digits(text, at + 1, 2) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !ascii_digits(text, at + 4, 2))
      return std::nullopt;
    const unsigned oh = digits_value(text, at + 1, 2), om = digits_value(text, at + 4, 2);
    if (om > 59 || oh * 60 + om > 24 * 60) return std::nullopt;
    offset_seconds = static_cast<std::int64_t>(oh * 3600 + om * 60) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  // Local time minus offset is UTC: 10:00:00+02:00 becomes 08:00:00.
  std::int64_t total = static_cast<std::int64_t>(date->days) * kSecondsPerDay + hour * 3600 + minute * 60 +
                       std::min(second, 59u) - offset_seconds;
  if (second == 60) nanos += kNanosPerSecond;  // a leap second stays within second 59
  std::int64_t days = total / kSecondsPerDay;
  std::int64_t rest = total % kSecondsPerDay;
  // The remainder takes the sign of the total: -3600 gives day 0 and rest -3600, corrected here to
  // day -1 and rest 82800.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  const std::optional<Date> day = date_from_days(days);
  if (!day) return std::nullopt;
  Timestamp ts{*day, static_cast<std::uint32_t>(rest), nanos};
  if (!timestamp_is_valid(ts)) return std::nullopt;
  return ts;
}

Value coerce_scalar_text(Value value) {
  const std::string* text = value.as_string();
  if (text == nullptr) return value;
  if (std::optional<Date> date = calendar_date_text(*text)) return Value(*date);
  if (std::optional<Timestamp> ts = rfc3339_text(*text)) return Value(*ts);
  return value;
}

}  // namespace tessel::vault
