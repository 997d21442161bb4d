/*
 * Recognises bracketed list text and turns it into typed values. read_list_text trims the text,
 * drops the outer brackets, has the inside cut at top-level commas and gives each piece to
 * read_list_text_item, which tries the narrower forms first and falls back to plain text. An odd
 * item therefore does not fail the read; only missing outer brackets do. The pieces are views into
 * the caller's text, which must outlive them.
 */
#include "datatypes/list_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace tessel {
namespace {

// Decodes the code point ending at text[end-1] (or starting at text[pos]);
// gives its length in bytes, 0 when the bytes are no valid UTF-8 sequence.
std::size_t utf8_length_at(std::string_view text, std::size_t pos, char32_t& cp) {
  auto b0 = static_cast<unsigned char>(text[pos]);
  // The high bits of the lead byte give the length. A stray continuation byte, or a sequence cut
  // short by the end of the text, yields 0.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > text.size()) return 0;
  cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 80 A8 goes from 0x2 to 0x80 to 0x2028.
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The whole text must be digits after an optional sign. A number outside the 64-bit range gives
// nullopt, so read_list_text_item moves on to read_float and 9223372036854775808 becomes a double.
// The minus is left for from_chars because the magnitude of the lowest value would not fit on its
// own.
std::optional<std::int64_t> read_integer(std::string_view s) {
  std::size_t pos = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    pos = 1;
  }
  if (pos == s.size()) return std::nullopt;
  for (std::size_t i = pos; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  // from_chars takes the minus sign itself, never a plus.
  std::string_view digits = negative ? s : s.substr(pos);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::optional<double> read_float(std::string_view s) {
  std::size_t pos = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    pos = 1;
  }
  // The sign is removed here and applied to the result at the end, since from_chars refuses a
  // plus. The words inf and nan do pass, because from_chars accepts them.
  std::string_view body = s.substr(pos);
  // A second sign, hexadecimal digits and NaN payloads are no decimal floats.
  if (body.empty() || body[0] == '+' || body[0] == '-' || body.find('(') != std::string_view::npos) {
    return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // Parsing stops at the first unusable character, so 0x10 ends after its 0 and is refused.
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: it reads as infinity or zero.
    std::string copy(body);
    // from_chars leaves v unchanged when out of range, so the text is parsed again; strtod needs
    // the terminated copy. 1e400 becomes infinity.
    v = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// Signs, spaces and values above 4294967295 are refused, never wrapped.
std::optional<std::uint32_t> read_u32_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // Leading: decode forward.
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    std::size_t len = utf8_length_at(text, begin, cp);
    if (len == 0 || !is_white_space(cp)) break;
    begin += len;
  }
  // Trailing: step back over continuation bytes to the start of the last code point.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t cp = 0;
    std::size_t len = utf8_length_at(text, start, cp);
    // The decoded sequence must end exactly at end, so malformed bytes stop the trimming. With x
    // followed by E2 80 A8, end is 4, start is 1 and the length is 3, so end moves to 1.
    if (len != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_list_text(std::string_view text) {
  std::string_view t = trim_white_space(text);
  // The size test comes first because front and back must not be called on an empty view.
  return t.size() >= 2 && t.front() == '[' && t.back() == ']';
}

// Commas inside quotes or brackets do not split: 1,'a,b',(2,3) gives three items. The bracket
// kinds share one depth count and are not matched against each other. Items keep their surrounding
// white space, and empty input still gives one empty item.
std::vector<std::string_view> split_list_text_items(std::string_view inner) {
  std::vector<std::string_view> items;
  int depth = 0;
  char quote = 0;
  char prev = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (quote != 0) {
      if (c == quote && prev != '\\') quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      items.push_back(inner.substr(start, i - start));
      start = i + 1;
    }
    prev = c;
  }
  items.push_back(inner.substr(start));
  return items;
}

Value read_list_text_item(std::string_view item) {
  std::string_view s = trim_white_space(item);
  if (s.empty()) return Value::null();
  // Integers go before floats, since read_float would also accept 7 and turn it into a double.
  if (auto i = read_integer(s)) return Value(*i);
  if (auto f = read_float(s)) return Value(*f);
  if (s == "true") return Value(true);
  if (s == "false") return Value(false);
  if (s == "null") return Value::null();
  if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front()) {
    std::string_view quoted = s.substr(1, s.size() - 2);
    constexpr std::string_view kNodeRefPrefix = "__nref:";
    // The quoted text __nref:7 becomes NodeRef{7}; if the rest is not a valid 32-bit number, the
    // item stays ordinary text.
    if (quoted.starts_with(kNodeRefPrefix)) {
      if (auto index = read_u32_digits(quoted.substr(kNodeRefPrefix.size()))) return Value(NodeRef{*index});
    }
    std::string text;
    text.reserve(quoted.size());
    for (std::size_t i = 0; i < quoted.size(); ++i) {
      // A backslash is dropped and the next character is kept as it is, so \n yields the letter n.
      // A backslash with nothing after it is dropped too.
      if (quoted[i] == '\\') {
        if (++i == quoted.size()) break;
      }
      text.push_back(quoted[i]);
    }
    return Value(std::move(text));
  }
  // Unquoted words end up here, and so does a nested list such as [1,2], which is not read any
  // further.
  return Value(s);
}

std::optional<ValueList> read_list_text(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return std::nullopt;
  std::string_view inner = t.substr(1, t.size() - 2);
  ValueList out;
  // The splitter would return one empty item here, which would read as a null element instead of
  // an empty list.
  if (inner.empty()) return out;
  for (std::string_view item : split_list_text_items(inner)) out.push_back(read_list_text_item(item));
  return out;
}

}  // namespace tessel
