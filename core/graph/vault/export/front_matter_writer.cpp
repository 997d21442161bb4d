/*
 * Builds a tree of keys and values and prints it as indented YAML. Callers fill the tree through
 * insert_front_matter_path, which turns dotted keys into nested mappings, and write_front_matter
 * then walks it, recursing through write_entry for each nested level. Single values end in
 * render_scalar, which asks needs_quoting whether a string can stand bare and otherwise passes it
 * to write_quoted_string. Those two share the same code point decoder and the same test for unsafe
 * characters, so a text that needs an escape is also one that gets quotes. Output is appended to
 * the caller's string, and no state is kept between calls.
 */
#include "graph/vault/export/front_matter_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "datatypes/date.h"
#include "datatypes/prop_map.h"
#include "datatypes/text_util.h"
#include "datatypes/typed_json.h"
#include "datatypes/value_text.h"
#include "graph/vault/yaml/scalar_text.h"

namespace tessel::vault {
namespace {

// Matched with exact case, so "on" is quoted while "On" is not.
constexpr std::array<std::string_view, 22> kReservedWords = {
    "N",   "Y",   "n",    "y",    "~",    "no",   "No",   "NO",   "on",    "yes",   "Yes",
    "YES", "off", "true", "True", "TRUE", "null", "Null", "NULL", "false", "False", "FALSE"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The plus sign is removed first because from_chars does not accept one. Digits beyond the 64-bit
// range fail here, but needs_quoting still catches them through is_float_text: 9223372036854775808
// is such a case.
bool is_int64_text(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  const std::string_view digits = s.starts_with('-') ? s.substr(1) : s;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return false;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

bool iequals(std::string_view a, std::string_view b) { return iequals_ascii(a, b); }

// Checks the shape only and computes no number. For "1e5" it counts one digit before the exponent
// and one in it, and ends at the end of the text, so it matches.
bool is_float_text(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (iequals(s, "inf") || iequals(s, "infinity") || iequals(s, "nan")) return true;
  // The reader's spellings: .inf, .Inf, .INF, .nan, .NaN, .NAN.
  if (iequals(s, ".inf") || iequals(s, ".nan")) return true;
  std::size_t i = 0;
  std::size_t before = 0, after = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++before;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++after;
  }
  // One digit on either side of the point is enough, so "5." and ".5" match while "." and "e5" do
  // not.
  if (before + after == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// The code point at text[at] (a malformed byte reads as itself) and its size.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = b(at);
  // A continuation byte with no lead byte gets size 0 and falls into the single-byte return below,
  // as does a sequence cut off by the end of the text.
  std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n <= 1 || at + n > text.size()) return {c, 1};
  // The shift leaves only the payload bits of the lead byte. For C2 85 the mask is 0x1F, which
  // gives 2; the next byte adds its low six bits, and 2 * 64 + 5 is 0x85.
  char32_t cp = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(at + i) & 0xC0) != 0x80) return {c, 1};
    cp = (cp << 6) | (b(at + i) & 0x3F);
  }
  return {cp, n};
}

// Characters a YAML reader refuses or folds in a document: C0 controls, DEL,
// C1 controls, the line and paragraph separators and the two non-characters.
bool is_unsafe_code_point(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFFFE || c == 0xFFFF;
}

bool holds_unsafe_character(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto [cp, n] = code_point_at(text, at);
    if (is_unsafe_code_point(cp)) return true;
    at += n;
  }
  return false;
}

void append_hex4(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
}

// Gives the fewest digits that read back as the same double, without an exponent. Whole numbers
// come out without a point, which render_scalar adds for floats.
void append_fixed_shortest(std::string& out, double v) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  (void)ec;  // a double in fixed form fits in 400 characters
  out.append(buf, end);
}

// Declared early because write_entry and write_value_map call each other.
void write_entry(std::string_view key, const FrontMatterValue& value, unsigned depth, std::string& out);

void write_value_map(const PropMap& map, unsigned depth, std::string& out) {
  // Sorted and de-duplicated with the last entry of a key kept.
  PropEntries entries = map.entries;
  // The sort must be stable: equal keys keep their original order, and the loop below relies on
  // that to find the last one.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PropEntry& a, const PropEntry& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    // Goes straight to write_entry, so a dotted key inside a map value is printed whole and not
    // split.
    write_entry(entries[i].first, FrontMatterValue{entries[i].second}, depth, out);
  }
}

// Writes the key, then picks the form by what the value holds: link items, a nested mapping, a
// block list, a map or a single scalar. Each branch has to end its own last line.
void write_entry(std::string_view key, const FrontMatterValue& value, unsigned depth, std::string& out) {
  const std::string indent(2 * static_cast<std::size_t>(depth), ' ');
  out += indent;
  if (needs_quoting(key))
    out += write_quoted_string(key);
  else
    out += key;
  if (const auto* links = std::get_if<FrontMatterLinks>(&value.data)) {
    out += ":\n";
    for (const std::string& target : links->targets)
      out += indent + "  - " + write_quoted_string("[[" + target + "]]") + "\n";
    return;
  }
  if (const auto* nested = std::get_if<Box<FrontMatter>>(&value.data)) {
    out += ":\n";
    write_front_matter(**nested, depth + 1, out);
    return;
  }
  const Value& v = std::get<Value>(value.data);
  if (const ValueList* list = v.as_list()) {
    // A key followed by nothing would read back as null, so an empty list needs the explicit []
    // form, just as an empty map needs {}.
    if (list->empty()) {
      out += ": []\n";
      return;
    }
    out += ":\n";
    // Items go through render_scalar, which puts a list or map inside the list on one line as
    // JSON.
    for (const Value& item : *list) out += indent + "  - " + render_scalar(item) + "\n";
    return;
  }
  if (const PropMap* map = v.as_map()) {
    if (map->entries.empty()) {
      out += ": {}\n";
      return;
    }
    out += ":\n";
    write_value_map(*map, depth + 1, out);
    return;
  }
  out += ": " + render_scalar(v) + "\n";
}

}  // namespace

// Decides whether a text can stand without quotes. The empty check must come first, since front()
// and back() below need at least one character.
bool needs_quoting(std::string_view text) {
  if (text.empty()) return true;
  // Plain scalars lose the white space around them when read, so such a text must be quoted to
  // keep it.
  if (trim_unicode_space(text).size() != text.size()) return true;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  // These characters matter only in first place: "-x" needs quotes and "x-1" does not.
  if (kIndicators.find(text.front()) != std::string_view::npos) return true;
  // Inside a text, a colon counts only before a space and a hash only after one, so "a:b" and
  // "a#b" stay bare.
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) return true;
  if (text.find('\n') != std::string_view::npos || text.back() == ':') return true;
  // Control characters and line separators are escaped, which only the
  // quoted form can carry.
  if (holds_unsafe_character(text)) return true;
  if (std::find(kReservedWords.begin(), kReservedWords.end(), text) != kReservedWords.end()) return true;
  if (is_int64_text(text) || is_float_text(text)) return true;
  if (text.size() >= 2 && (text.starts_with("0x") || text.starts_with("0o"))) return true;
  // Only real calendar dates count: 2024-02-29 is quoted, while 2023-02-29 is no date and stays
  // plain.
  return calendar_date_text(text).has_value() || rfc3339_text(text).has_value();
}

std::string write_quoted_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t at = 0; at < text.size();) {
    auto [cp, n] = code_point_at(text, at);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // This test must come before the unsafe one. A lone byte 0x85 has the same value as the
        // control U+0085, and escaping it would turn it into a different text.
        if (n == 1 && cp >= 0x80) {
          out.push_back(text[at]);  // a stray byte is copied as it stands
        } else if (is_unsafe_code_point(cp)) {
          append_hex4(out, cp);
        } else {
          out.append(text.substr(at, n));
        }
    }
    at += n;
  }
  out.push_back('"');
  return out;
}

std::string render_scalar(const Value& value) {
  std::string out;
  const Value::Data& d = value.data();
  switch (value.tag()) {
    case ValueTag::UniqueId: append_int(out, std::get<UniqueId>(d).value); break;
    case ValueTag::Int64: append_int(out, std::get<std::int64_t>(d)); break;
    case ValueTag::Float64: {
      const double f = std::get<double>(d);
      // Handled before the digits are written, because to_chars would spell these "nan" and "inf",
      // without the leading point YAML uses.
      if (std::isnan(f)) return ".nan";
      if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
      append_fixed_shortest(out, f);
      // Keeps a whole float from reading back as an integer: 3.0 prints as "3" and becomes "3.0",
      // and -0.0 becomes "-0.0".
      if (out.find_first_of(".eE") == std::string::npos) out += ".0";
      break;
    }
    case ValueTag::String: {
      const std::string& s = std::get<std::string>(d);
      return needs_quoting(s) ? write_quoted_string(s) : s;
    }
    case ValueTag::Boolean: return std::get<bool>(d) ? "true" : "false";
    case ValueTag::Date: append_date_text(out, std::get<Date>(d)); break;
    case ValueTag::Point: {
      const Point p = std::get<Point>(d);
      out += "POINT(";
      // Longitude comes first, the reverse of the order in which the tests construct a Point.
      append_fixed_shortest(out, p.lon);
      out.push_back(' ');
      append_fixed_shortest(out, p.lat);
      out.push_back(')');
      break;
    }
    case ValueTag::Null: return "null";
    case ValueTag::List:
    case ValueTag::Map: return value_to_json_text(value, JsonMarkers::Off);
    case ValueTag::Timestamp:
      append_timestamp_text(out, std::get<Timestamp>(d));
      out.push_back('Z');
      break;
    case ValueTag::NodeRef:
    case ValueTag::Duration:
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path: return write_quoted_string(value_to_text(value));
  }
  return out;
}

void write_front_matter(const FrontMatter& map, unsigned depth, std::string& out) {
  for (const auto& [key, value] : map) write_entry(key, value, depth, out);
}

// Walks down one segment at a time, creating mappings as needed: "g.h.i" makes g, then h inside
// it, and sets i there.
void insert_front_matter_path(FrontMatter& map, std::string_view key, FrontMatterValue value) {
  FrontMatter* current = &map;
  while (true) {
    const std::size_t dot = key.find('.');
    // The test applies to what is left of the key on each pass, so "a..b" makes the mapping "a"
    // with the whole key ".b" in it.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == key.size()) break;
    const std::string_view segment = key.substr(0, dot);
    auto it = current->find(segment);
    if (it == current->end()) {
      it = current->emplace(std::string(segment), FrontMatterValue{Box<FrontMatter>(FrontMatter{})}).first;
    } else if (!std::holds_alternative<Box<FrontMatter>>(it->second.data)) {
      // The name is taken by a plain value, so the rest of the key, dots included, is stored at
      // this level: with a set to 1, "a.b" becomes a key beside it.
      break;
    }
    // The pointer stays valid, because map entries do not move when others are added.
    current = &*std::get<Box<FrontMatter>>(it->second.data);
    key = key.substr(dot + 1);
  }
  auto it = current->find(key);
  if (it != current->end()) {
    if (std::holds_alternative<Box<FrontMatter>>(it->second.data)) return;
    it->second = std::move(value);
    return;
  }
  current->emplace(std::string(key), std::move(value));
}

}  // namespace tessel::vault
