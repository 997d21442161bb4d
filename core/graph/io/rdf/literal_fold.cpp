/*
 * Folds an RDF literal by handing its lexical form to a rule picked from the datatype's namespace
 * and local name. Most rules return nothing when the text does not fit, and the dispatcher then
 * gives back the lexical form as a String; the date-time rule instead works through several
 * readings of its own. The rules share small text helpers and no state, so calls do not depend on
 * one another. Integers and durations are checked for overflow before they are stored, so an
 * oversized one stays text instead of wrapping.
 */
#include "graph/io/rdf/literal_fold.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "datatypes/date.h"
#include "graph/io/export/typed_json.h"
#include "graph/io/rdf/rdf_terms.h"

namespace tessel::rdf {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Drops any run of leading "+" first, because from_chars does not accept one; "+-5" therefore
// reads as -5. Blanks, a decimal point or a lone "-" give none.
std::optional<std::int64_t> integer_rule(std::string_view text) {
  while (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (std::size_t k = i; k < text.size(); ++k)
    if (!digit(text[k])) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The digits are already verified, so what fails here is a value outside 64 signed bits, such as
  // 9223372036854775808.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Folds ASCII capitals in a only, so b must be passed in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Checks the grammar by hand before converting: one optional sign, digits with an optional point,
// then an optional exponent. "5." and ".5" pass, while "." and "1e" do not. The sign is taken off
// first and put back at the end, so a second sign finds no digits and is refused.
std::optional<double> float_rule(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0, digits = 0;
  while (i < body.size() && digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && digit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (end != body.data() + body.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large rounds to infinity; too small to zero.
    const auto e = body.find_first_of("eE");
    const bool big = e != std::string_view::npos && body[e + 1] != '-';
    v = big ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -v : v;
}

// Keeps dates within years 1 to 9999; "0000-01-01" fails here and ends up as text.
bool year_ok(Date d) {
  const auto y = civil_from_date(d).year;
  return y >= 1 && y <= 9999;
}

// Tries the whole text without its zone, then its first ten bytes, which is how
// "2024-02-29T10:00:00" still yields a date.
std::optional<Date> date_rule(std::string_view text) {
  if (auto d = parse_date_text(strip_timezone_suffix(text)); d && year_ok(*d)) return d;
  if (text.size() >= 10) {
    // A byte of the form 10xxxxxx continues a UTF-8 character, so cutting before it would split
    // that character; such text is refused.
    const auto tenth = static_cast<unsigned char>(text.size() > 10 ? text[10] : 0);
    if (text.size() == 10 || (tenth & 0xC0) != 0x80)
      if (auto d = parse_date_text(text.substr(0, 10)); d && year_ok(*d)) return d;
  }
  return std::nullopt;
}

// Gives -1 when fewer than two bytes remain or either is not a digit, so callers need no bounds
// check of their own.
int two_digits(std::string_view s, std::size_t at) {
  if (at + 2 > s.size() || !digit(s[at]) || !digit(s[at + 1])) return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// A date-time with "Z" or a numeric offset, moved to UTC.
std::optional<Timestamp> rfc3339_rule(std::string_view text) {
  // Nineteen bytes of date and time plus "Z" is the shortest form. The check also keeps text[10]
  // and the six-byte offset below within the text.
  if (text.size() < 20) return std::nullopt;
  const char sep = text[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  std::int64_t shift = 0;
  std::string_view local;
  if (text.back() == 'Z' || text.back() == 'z') {
    local = text.substr(0, text.size() - 1);
  } else {
    const std::string_view off = text.substr(text.size() - 6);
    if ((off[0] != '+' && off[0] != '-') || off[3] != ':') return std::nullopt;
    const int h = two_digits(off, 1), m = two_digits(off, 4);
    if (h < 0 || m < 0 || h > 23 || m > 59) return std::nullopt;
    // The sign is reversed because a zone ahead of UTC must be moved back: 10:00:00+02:00 has a
    // shift of -7200 and becomes 08:00:00.
    shift = (off[0] == '+' ? -1 : 1) * (h * 3600 + m * 60);
    local = text.substr(0, text.size() - 6);
  }
  // Needed again because removing a six-byte offset can leave too little; it also guarantees that
  // normal[10] exists.
  if (local.size() < 19 || local[0] == '+' || local[0] == '-') return std::nullopt;
  std::string normal(local);
  normal[10] = 'T';
  auto ts = parse_timestamp_text(normal);
  if (!ts) return std::nullopt;
  std::int64_t seconds = static_cast<std::int64_t>(ts->seconds) + shift;
  std::int64_t days = ts->date.days;
  // The offset is at most 23:59, so one day of correction is enough. For 2024-01-01T01:00:00+02:00
  // the seconds are 3600 - 7200 = -3600, which becomes 82800, or 23:00 on 2023-12-31.
  if (seconds < 0) {
    seconds += 86400;
    days -= 1;
  } else if (seconds >= 86400) {
    seconds -= 86400;
    days += 1;
  }
  auto date = date_from_days(days);
  // The year is checked after the move to UTC, since crossing midnight can also cross the end of
  // the allowed range.
  if (!date || !year_ok(*date)) return std::nullopt;
  return Timestamp{*date, static_cast<std::uint32_t>(seconds), ts->nanos};
}

// The zoned reading must come first: the next one drops the offset without applying it, so
// 10:00:00+02:00 would stay 10:00 instead of becoming 08:00. A text with no usable time may still
// give a Date, and anything else stays a String.
Value datetime_rule(std::string_view text) {
  if (auto ts = rfc3339_rule(text)) return Value(*ts);
  if (auto ts = parse_timestamp_text(strip_timezone_suffix(text)); ts && year_ok(ts->date)) return Value(*ts);
  if (auto d = date_rule(text)) return Value(*d);
  return Value(std::string(text));
}

// Adds factor * value to acc and returns false on overflow. After a failure acc may hold a wrapped
// sum, so the caller must discard it.
bool checked_mul_add(std::int64_t& acc, std::int64_t factor, std::int64_t value) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(value, factor, &product)) return false;
  return !__builtin_add_overflow(acc, product, &acc);
}

std::optional<Duration> iso_duration_rule(std::string_view text) {
  bool negative = false;
  if (text.starts_with('-')) {
    negative = true;
    text.remove_prefix(1);
  }
  if (!text.starts_with('P')) return std::nullopt;
  text.remove_prefix(1);
  std::string_view date_part = text, time_part;
  bool has_time = false;
  // The split comes before the designators are read because "M" means months before the "T" and
  // minutes after it.
  if (auto t = text.find('T'); t != std::string_view::npos) {
    date_part = text.substr(0, t);
    time_part = text.substr(t + 1);
    has_time = true;
    // A "T" must be followed by something, so "P1DT" is refused.
    if (time_part.empty()) return std::nullopt;
  }
  if (date_part.empty() && !has_time) return std::nullopt;
  std::int64_t months = 0, days = 0, seconds = 0;
  // Reads number and designator pairs into the slot at the designator's position in the list.
  // Designators may come in any order but not twice, so "P1D1D" fails. An empty part succeeds and
  // leaves the slots at zero, which "PT5M" relies on for its date part.
  auto read_part = [](std::string_view part, std::string_view designators, std::int64_t* slots) {
    bool seen[3] = {false, false, false};
    std::size_t i = 0;
    while (i < part.size()) {
      std::size_t start = i;
      while (i < part.size() && digit(part[i])) ++i;
      // Stops on a designator without a number or a number without a designator.
      if (i == start || i == part.size()) return false;
      const auto which = designators.find(part[i]);
      // Weeks and fractions end here, since neither "W" nor "." is in the lists.
      if (which == std::string_view::npos || seen[which]) return false;
      seen[which] = true;
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(part.data() + start, part.data() + i, v);
      if (ec != std::errc()) return false;
      slots[which] = v;
      ++i;
    }
    return true;
  };
  std::int64_t ymd[3] = {0, 0, 0}, hms[3] = {0, 0, 0};
  if (!read_part(date_part, "YMD", ymd) || !read_part(time_part, "HMS", hms)) return std::nullopt;
  // Years fold into months: "P1Y2M" gives 12 + 2 = 14. Days stay apart from seconds, and "T4H5M6S"
  // gives 14400 + 300 + 6 = 14706 seconds.
  if (!checked_mul_add(months, 12, ymd[0]) || !checked_mul_add(months, 1, ymd[1])) return std::nullopt;
  days = ymd[2];
  if (!checked_mul_add(seconds, 3600, hms[0]) || !checked_mul_add(seconds, 60, hms[1]) ||
      !checked_mul_add(seconds, 1, hms[2]))
    return std::nullopt;
  // The parts were read without a sign, so none can be the 64-bit minimum and negating cannot
  // overflow. Doing it before the range check lets 2147483648 days pass when negative.
  if (negative) {
    months = -months;
    days = -days;
    seconds = -seconds;
  }
  if (months < INT32_MIN || months > INT32_MAX || days < INT32_MIN || days > INT32_MAX) return std::nullopt;
  return Duration{static_cast<std::int32_t>(months), static_cast<std::int32_t>(days), seconds};
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Reads a WKT point, with the keyword in any case and an optional "<...>" reference system in
// front, which is skipped and not interpreted.
std::optional<Point> point_rule(std::string_view text, bool& is_point) {
  is_point = false;
  text = trim_blanks(text);
  if (text.starts_with('<')) {
    const auto close = text.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    text = trim_blanks(text.substr(close + 1));
    if (text.empty()) return std::nullopt;
  }
  if (text.size() < 5) return std::nullopt;
  for (std::size_t i = 0; i < 5; ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != "POINT"[i]) return std::nullopt;
  }
  is_point = true;
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  std::string_view inner = trim_blanks(text.substr(open + 1, close - open - 1));
  const auto gap = inner.find_first_of(" \t\r\n");
  // The coordinates must be separated by a blank, so "POINT(1,2)" is refused.
  if (gap == std::string_view::npos) return std::nullopt;
  std::string_view first = inner.substr(0, gap);
  std::string_view second = trim_blanks(inner.substr(gap));
  // A third coordinate is refused.
  if (second.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  auto lon = float_rule(first);
  auto lat = float_rule(second);
  if (!lon || !lat) return std::nullopt;
  // WKT puts longitude first and Point takes latitude first, so "POINT(13.4 52.5)" becomes
  // Point{52.5, 13.4}.
  return Point{*lat, *lon};
}

// Reads "months, days, seconds", each with its own optional sign and surrounding blanks.
std::optional<Duration> triple_duration_rule(std::string_view text) {
  std::int64_t fields[3];
  for (int i = 0; i < 3; ++i) {
    const auto comma = text.find(',');
    // The first two fields must be followed by a comma and the last must not, so both "1,2" and
    // "1,2,3," fail.
    if ((i < 2) != (comma != std::string_view::npos)) return std::nullopt;
    std::string_view f = trim_blanks(i < 2 ? text.substr(0, comma) : text);
    if (i < 2) text.remove_prefix(comma + 1);
    bool negative = false;
    if (!f.empty() && (f[0] == '+' || f[0] == '-')) {
      negative = f[0] == '-';
      f.remove_prefix(1);
    }
    if (f.empty()) return std::nullopt;
    for (char c : f)
      if (!digit(c)) return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), magnitude);
    if (ec != std::errc()) return std::nullopt;
    // The magnitude is unsigned, so the negative limit can be one larger than the positive one:
    // 32-bit limits for months and days, 64-bit for seconds.
    const std::uint64_t limit = i < 2 ? (negative ? 2147483648ULL : 2147483647ULL)
                                      : (negative ? 9223372036854775808ULL : 9223372036854775807ULL);
    if (magnitude > limit) return std::nullopt;
    // Subtracting in unsigned arithmetic also handles 9223372036854775808, whose positive value
    // does not fit in the signed type.
    fields[i] = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  }
  return Duration{static_cast<std::int32_t>(fields[0]), static_cast<std::int32_t>(fields[1]), fields[2]};
}

}  // namespace

std::string_view strip_timezone_suffix(std::string_view text) {
  if (text.ends_with('Z')) return text.substr(0, text.size() - 1);
  if (auto plus = text.rfind('+'); plus != std::string_view::npos) return text.substr(0, plus);
  // In "2024-02-29" the last "-" is at byte 7 and belongs to the date; in "2024-02-29-05:00" it is
  // at byte 10 and starts the offset.
  if (auto minus = text.rfind('-'); minus != std::string_view::npos && minus >= 10) return text.substr(0, minus);
  return text;
}

Value fold_literal(std::string_view lexical, std::string_view datatype) {
  const Value as_text{std::string(lexical)};
  if (datatype.starts_with(kXsdNs)) {
    const std::string_view local = datatype.substr(kXsdNs.size());
    static constexpr std::string_view kIntegers[] = {"integer",
                                                     "int",
                                                     "long",
                                                     "short",
                                                     "byte",
                                                     "nonNegativeInteger",
                                                     "nonPositiveInteger",
                                                     "positiveInteger",
                                                     "negativeInteger",
                                                     "unsignedInt",
                                                     "unsignedLong",
                                                     "unsignedShort",
                                                     "unsignedByte"};
    // The integer types share one rule and their narrower ranges are not enforced: "300" as a byte
    // gives 300.
    for (auto name : kIntegers)
      if (local == name) {
        auto v = integer_rule(lexical);
        return v ? Value(*v) : as_text;
      }
    if (local == "decimal") {
      // The integer reading comes first so that "7" stays an integer; "2.50" fails it and becomes
      // the float 2.5.
      if (auto v = integer_rule(lexical)) return Value(*v);
      std::string_view rest = lexical;
      while (rest.starts_with('+')) rest.remove_prefix(1);
      auto f = float_rule(rest);
      return f ? Value(*f) : as_text;
    }
    if (local == "double" || local == "float") {
      auto f = float_rule(lexical);
      return f ? Value(*f) : as_text;
    }
    if (local == "boolean") {
      // XSD booleans are case-sensitive, so "TRUE" stays text.
      if (lexical == "true" || lexical == "1") return Value(true);
      if (lexical == "false" || lexical == "0") return Value(false);
      return as_text;
    }
    if (local == "date") {
      auto d = date_rule(lexical);
      return d ? Value(*d) : as_text;
    }
    if (local == "dateTime") return datetime_rule(lexical);
    if (local == "duration" || local == "dayTimeDuration" || local == "yearMonthDuration") {
      auto d = iso_duration_rule(lexical);
      return d ? Value(*d) : as_text;
    }
    return as_text;
  }
  if (datatype == "http://www.opengis.net/ont/geosparql#wktLiteral") {
    bool is_point = false;
    auto p = point_rule(lexical, is_point);
    return p ? Value(*p) : as_text;
  }
  if (datatype.starts_with(kKgNs)) {
    const std::string_view local = datatype.substr(kKgNs.size());
    if (local == "json") {
      // With exceptions turned off, malformed input, including trailing text as in "[1] x", comes
      // back as a discarded value.
      auto parsed = nlohmann::json::parse(lexical, nullptr, false);
      if (parsed.is_discarded()) return as_text;
      return exports::value_from_typed_json(parsed);
    }
    if (local == "duration") {
      auto d = triple_duration_rule(lexical);
      return d ? Value(*d) : as_text;
    }
  }
  return as_text;
}

}  // namespace tessel::rdf
