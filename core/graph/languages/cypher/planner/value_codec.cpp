/*
 * Translates single property values between the text users see and the value the graph stores.
 * Decoding and encoding each visit the codec's kind: a prefix is stripped or added around a parsed
 * number or text, a map is looked up in one of two hash tables, and a regex rewrites the text
 * through a template. An empty optional means that the codec does not apply, and it travels
 * unchanged from the parsers and the regex engine up to the caller. Map codecs rest on
 * value_identity_key, which must build the same bytes when the reverse table is filled and when it
 * is searched.
 */
#include "graph/languages/cypher/planner/value_codec.h"

#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace tessel::cypher {

// Owns the compiled PCRE2 program. Copies of a CodecRegex share one Code through a shared_ptr, so
// the program is freed once, when the last copy goes away.
struct CodecRegex::Code {
  pcre2_code* code = nullptr;
  ~Code() {
    if (code) pcre2_code_free(code);
  }
};

// The pattern goes in with its length, so it needs no terminating zero. PCRE2_UTF makes the engine
// read pattern and subject as UTF-8, so `.` matches a whole character rather than one byte.
Result<CodecRegex> CodecRegex::compile(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &err, &offset, nullptr);
  if (!code) {
    // PCRE2 cuts a message that does not fit and still ends it with a zero, so the buffer can be
    // read as a C string.
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    return GraphError::argument(
        fmt::format("invalid regex '{}' at offset {}: {}", pattern, offset, reinterpret_cast<const char*>(buf)));
  }
  CodecRegex out;
  out.pattern_ = std::string(pattern);
  auto holder = std::make_shared<Code>();
  holder->code = code;
  out.code_ = std::move(holder);
  return out;
}

namespace {

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Appends group `name` (a number or a group name) of the match to `out`.
void append_group(const pcre2_code* code, pcre2_match_data* md, std::string_view subject, std::string_view name,
                  std::string& out) {
  // The highest group number in the pattern. It bounds numeric references below, because the match
  // data has room for exactly this many groups plus the whole match.
  std::uint32_t count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
  int group = -1;
  const bool numeric =
      !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) {
    unsigned long long n = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    // A number too large for the integer type or above the group count inserts nothing. Group 0
    // passes this test and stands for the whole match.
    if (ec != std::errc() || p != name.data() + name.size() || n > count) return;
    group = static_cast<int>(n);
  } else {
    // PCRE2 wants a zero-terminated name, which a string_view into the template does not give. A
    // negative result means that no group number could be found for the name.
    std::string z(name);
    int g = pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(z.c_str()));
    if (g < 0) return;
    group = g;
  }
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  // The vector holds a start and an end offset per group: group 2 lies at ov[4] and ov[5].
  const PCRE2_SIZE start = ov[2 * group], end = ov[2 * group + 1];
  // The end can also come before the start, when \K is used inside a lookahead; the unsigned
  // subtraction below would then wrap round to a huge length.
  if (start == PCRE2_UNSET || end == PCRE2_UNSET || end < start) return;  // took no part
  out.append(subject.substr(start, end - start));
}

}  // namespace

std::optional<std::string> CodecRegex::apply(std::string_view text, std::string_view replacement) const {
  // A default-constructed CodecRegex holds no program, so it applies to no text.
  if (!code_ || !code_->code) return std::nullopt;
  const pcre2_code* code = code_->code;
  // Sized from the pattern, so every group has its slot. Each call makes its own match data and
  // leaves the shared program unmodified.
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  if (!md) return std::nullopt;
  struct Free {
    pcre2_match_data* md;
    ~Free() { pcre2_match_data_free(md); }
  } free_md{md};
  // The codec applies only when the whole text is a match: anchored at both
  // ends, so the engine looks for a full match among all alternatives rather
  // than taking the leftmost-first match and rejecting it when it is short.
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                             PCRE2_ANCHORED | PCRE2_ENDANCHORED, md, nullptr);
  // Negative covers both no match and engine errors, such as a subject that is not valid UTF-8.
  // The two look the same to the caller: the codec does not apply.
  if (rc < 0) return std::nullopt;

  std::string out;
  for (std::size_t i = 0; i < replacement.size();) {
    const char c = replacement[i];
    if (c != '$') {
      out.push_back(c);
      ++i;
      continue;
    }
    // Both signs are consumed at once, so the second cannot start a reference: `$$1` gives the
    // text `$1`, not a dollar sign followed by group 1.
    if (i + 1 < replacement.size() && replacement[i + 1] == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    if (i + 1 < replacement.size() && replacement[i + 1] == '{') {
      const std::size_t close = replacement.find('}', i + 2);
      // Rejects an empty `${}`. When the braces do not hold a proper name, just the dollar sign is
      // copied here and the scan goes on at the brace, so `${a-b}` comes out as written.
      if (close != std::string_view::npos && close > i + 2) {
        std::string_view name = replacement.substr(i + 2, close - i - 2);
        if (std::all_of(name.begin(), name.end(), is_name_byte)) {
          append_group(code, md, text, name, out);
          i = close + 1;
          continue;
        }
      }
      out.push_back('$');
      ++i;
      continue;
    }
    // Takes the longest run of name bytes. `$1a` therefore asks for a group called `1a`, which
    // inserts nothing; a group followed by a letter has to be written `${1}a`.
    std::size_t j = i + 1;
    while (j < replacement.size() && is_name_byte(replacement[j])) ++j;
    if (j == i + 1) {
      out.push_back('$');
      ++i;
      continue;
    }
    append_group(code, md, text, replacement.substr(i + 1, j - i - 1), out);
    i = j;
  }
  return out;
}

std::optional<std::string> regex_codec_apply(const CodecRegex& regex, std::string_view text,
                                             std::string_view replacement) {
  return regex.apply(text, replacement);
}

namespace {

// A signed 64-bit decimal: one optional sign, then ASCII digits only.
std::optional<std::int64_t> parse_int64(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // An empty text or a lone sign has no digits.
  if (i == s.size()) return std::nullopt;
  for (std::size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  // Parse the magnitude as unsigned so that the most negative value fits.
  std::uint64_t mag = 0;
  // Twenty nines exceed even the unsigned range, so from_chars reports an error and the text is
  // refused.
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), mag);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (mag > kMax) return std::nullopt;
    return static_cast<std::int64_t>(mag);
  }
  // The negative side reaches one further than the positive: 9223372036854775808 is accepted with
  // a minus sign and refused without it.
  if (mag > kMax + 1) return std::nullopt;
  // Returned directly, because this magnitude does not fit in int64_t and so cannot be cast and
  // then negated.
  if (mag == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(mag);
}

// Folds ASCII letters alone, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The shortest fixed-notation text that reads back as the same float: 1.0
// gives "1", 1e21 gives all its digits.
std::string float_plain_text(double v) {
  // The three special spellings are ones that parse_float64 reads back.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation gets long at both ends of the range: the largest double has 309 digits and the
  // smallest needs 326 characters, so 512 bytes hold them all.
  char buf[512];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, p);
}

}  // namespace

// Checks the grammar by hand before converting, since from_chars would stop quietly after the `1`
// of `1e` and does not take a leading plus sign. The sign is removed first and put back at the
// end, which lets `-0` become -0.0.
std::optional<double> parse_float64(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Digits on both sides of the point share one counter, so `5.` and `.5` are accepted while a
  // lone `.` is not.
  std::size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  bool exp_negative = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // from_chars leaves v untouched when the value is out of range, so the sign of the exponent
  // picks the result: `1e999` gives infinity and `1e-999` gives zero.
  if (ec == std::errc::result_out_of_range) {
    v = exp_negative ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || p != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// Non-string values are left alone, so a query that already gives the stored integer 42 does not
// go through the codec.
std::optional<Value> codec_decode(const ValueCodec& codec, const Value& value) {
  const std::string* text = value.as_string();
  if (!text) return std::nullopt;
  return std::visit(
      [&](const auto& k) -> std::optional<Value> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, PrefixCodec>) {
          if (!std::string_view(*text).starts_with(k.prefix)) return std::nullopt;
          std::string_view rest = std::string_view(*text).substr(k.prefix.size());
          switch (k.stored_type) {
            // A text that is exactly the prefix decodes to an empty string here, whereas the two
            // numeric types below refuse it.
            case CodecStoredType::Str: return Value(std::string(rest));
            case CodecStoredType::Float:
              if (auto f = parse_float64(rest)) return Value(*f);
              return std::nullopt;
            case CodecStoredType::Int:
              if (auto n = parse_int64(rest)) return Value(*n);
              return std::nullopt;
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<K, MapCodec>) {
          auto it = k.forward.find(*text);
          if (it == k.forward.end()) return std::nullopt;
          return it->second;
        } else {
          // The result is a string even when it consists of digits; a regex codec does not parse
          // numbers.
          if (auto s = regex_codec_apply(k.match, *text, k.decode)) return Value(std::move(*s));
          return std::nullopt;
        }
      },
      codec.kind);
}

// Not an exact inverse of decoding: `Q+7` decodes to 7, which encodes as `Q7`.
std::optional<Value> codec_encode(const ValueCodec& codec, const Value& value) {
  return std::visit(
      [&](const auto& k) -> std::optional<Value> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, PrefixCodec>) {
          switch (k.stored_type) {
            case CodecStoredType::Int:
              if (const auto* n = value.as_int()) return Value(k.prefix + std::to_string(*n));
              // Unique ids are written like integers, although decoding the text yields a plain
              // integer.
              if (const auto* id = std::get_if<UniqueId>(&value.data()))
                return Value(k.prefix + std::to_string(id->value));
              return std::nullopt;
            case CodecStoredType::Float:
              if (const auto* f = value.as_float()) return Value(k.prefix + float_plain_text(*f));
              return std::nullopt;
            case CodecStoredType::Str:
              if (const auto* s = value.as_string()) return Value(k.prefix + *s);
              return std::nullopt;
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<K, MapCodec>) {
          // The key includes the value's type, so the float 2.0 does not find an entry stored as
          // the integer 2. Values without a key, such as lists, cannot be looked up.
          auto key = value_identity_key(value);
          if (!key) return std::nullopt;
          auto it = k.reverse.find(*key);
          if (it == k.reverse.end()) return std::nullopt;
          return Value(it->second);
        } else {
          const std::string* text = value.as_string();
          if (!k.encode || !text) return std::nullopt;
          if (auto s = regex_codec_apply(k.encode->match, *text, k.encode->replace)) return Value(std::move(*s));
          return std::nullopt;
        }
      },
      codec.kind);
}

// The first byte is the type tag and the payload's raw bytes follow. Within one tag the fields
// have fixed sizes, or a single text runs to the end, so no separators are needed. Numbers keep
// the machine's byte order, which makes the keys fit for lookups in memory but not for exchange
// between machines.
std::optional<std::string> value_identity_key(const Value& value) {
  std::string key(1, static_cast<char>(value.tag()));
  auto put = [&key](const void* p, std::size_t n) { key.append(static_cast<const char*>(p), n); };
  switch (value.tag()) {
    case ValueTag::UniqueId: {
      auto v = std::get<UniqueId>(value.data()).value;
      put(&v, sizeof v);
      return key;
    }
    case ValueTag::Int64: put(value.as_int(), sizeof(std::int64_t)); return key;
    case ValueTag::Float64: {
      double v = *value.as_float();
      if (v == 0.0) v = 0.0;  // -0.0 and 0.0 are equal values
      // NaNs may differ in their payload bits; replacing them with one pattern gives them equal
      // bytes.
      if (std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
      std::uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      put(&bits, sizeof bits);
      return key;
    }
    case ValueTag::String: key += *value.as_string(); return key;
    case ValueTag::Boolean: key.push_back(*value.as_bool() ? 1 : 0); return key;
    case ValueTag::Date: {
      auto d = std::get<Date>(value.data()).days;
      put(&d, sizeof d);
      return key;
    }
    // The tag alone is the key, so two display texts that both map to null clash in
    // MapCodec::make.
    case ValueTag::Null: return key;
    case ValueTag::NodeRef: {
      auto v = std::get<NodeRef>(value.data()).index;
      put(&v, sizeof v);
      return key;
    }
    case ValueTag::Duration: {
      // The fields are copied one at a time because a copy of the whole struct could include
      // padding bytes, whose values are not defined. The same holds for timestamps.
      const auto& d = std::get<Duration>(value.data());
      put(&d.months, sizeof d.months);
      put(&d.days, sizeof d.days);
      put(&d.seconds, sizeof d.seconds);
      return key;
    }
    case ValueTag::Timestamp: {
      const auto& t = std::get<Timestamp>(value.data());
      put(&t.date.days, sizeof t.date.days);
      put(&t.seconds, sizeof t.seconds);
      put(&t.nanos, sizeof t.nanos);
      return key;
    }
    case ValueTag::Point:
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path:
    case ValueTag::List:
    case ValueTag::Map: return std::nullopt;
  }
  return std::nullopt;
}

// The forward table is completed first, so a repeated display text keeps its last value and the
// replaced one takes no part in the clash check: {a: 1}, {a: 2}, {b: 1} is accepted with a as 2
// and b as 1.
Result<MapCodec> MapCodec::make(const std::vector<std::pair<std::string, Value>>& entries) {
  MapCodec out;
  for (const auto& [display, stored] : entries) {
    out.forward.insert_or_assign(display, stored);
  }
  for (const auto& [display, stored] : out.forward) {
    auto key = value_identity_key(stored);
    if (!key) continue;  // decodes, but cannot be encoded back
    // emplace does not overwrite, so a false result means that another display text already
    // claimed an equal stored value. The integer 1 and the float 1.0 have different keys and do
    // not clash.
    if (!out.reverse.emplace(*key, display).second)
      return GraphError::argument(
          "map is not bijective — two keys map to the same value, so the result-side encode would be ambiguous");
  }
  return out;
}

// The map points into `codecs`, so the vector must outlive it and must not be resized or moved
// from while the map is in use.
CodecMap build_codec_map(const std::vector<ValueCodec>& codecs) {
  CodecMap out;
  for (const ValueCodec& c : codecs) out.insert_or_assign(c.property, &c);
  return out;
}

}  // namespace tessel::cypher
