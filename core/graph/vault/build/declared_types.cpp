/*
 * Converts property values to the types declared for their label and keeps track of declarations
 * that matched nothing. apply_declared_types goes through a row and hands each cell to the
 * converter, which relies on the text parsers here for booleans, dates and times. A parser that
 * can't read its input returns nothing, and the cell then stays as it was with a warning.
 * Separately, a set of label and property pairs is filled before the build, reduced by the phases,
 * and reported at the end.
 */
#include "graph/vault/build/declared_types.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "datatypes/date.h"
#include "datatypes/value_text.h"
#include "graph/io/blueprint/cell_typing.h"
#include "graph/vault/yaml/scalar_text.h"

namespace tessel::vault {
namespace {

// Applied to text and number input alike, so a huge millisecond count can't yield a date whose
// year needs more than four digits.
bool year_in_range(Date date) {
  const std::int64_t year = civil_from_date(date).year;
  return year >= 1 && year <= 9999;
}

// "YYYY-MM-DD" opening the text.
std::optional<Date> leading_iso_date(std::string_view s) {
  // Checks the first ten characters and ignores what follows, so callers test the full length or
  // the separator themselves.
  if (!ascii_digits(s, 0, 4) || s.size() < 10 || s[4] != '-' || !ascii_digits(s, 5, 2) || s[7] != '-' ||
      !ascii_digits(s, 8, 2))
    return std::nullopt;
  return make_date(digits_value(s, 0, 4), digits_value(s, 5, 2), digits_value(s, 8, 2));
}

// "HH:MM" or "HH:MM:SS" as the whole text; seconds since midnight.
std::optional<std::uint32_t> clock_text(std::string_view s, bool with_seconds) {
  // The exact length is tested first, which makes the fixed positions below valid to read.
  if (s.size() != (with_seconds ? 8u : 5u) || !ascii_digits(s, 0, 2) || s[2] != ':' || !ascii_digits(s, 3, 2))
    return std::nullopt;
  const unsigned h = digits_value(s, 0, 2), m = digits_value(s, 3, 2);
  unsigned sec = 0;
  if (with_seconds) {
    if (s[5] != ':' || !ascii_digits(s, 6, 2)) return std::nullopt;
    sec = digits_value(s, 6, 2);
  }
  if (h > 23 || m > 59 || sec > 59) return std::nullopt;
  // "08:30:05" gives 28800 + 1800 + 5 = 30605. A seconds value of 60 has already been refused
  // above.
  return h * 3600u + m * 60u + sec;
}

// A date, the separator, then a clock time: the whole text.
std::optional<Timestamp> local_date_time(std::string_view s, char separator, bool with_seconds) {
  const auto date = leading_iso_date(s);
  if (!date || s.size() < 11 || s[10] != separator || !year_in_range(*date)) return std::nullopt;
  const auto seconds = clock_text(s.substr(11), with_seconds);
  if (!seconds) return std::nullopt;
  return Timestamp{*date, *seconds, 0};
}

// Accepts an optional sign and digits, nothing else. A number too large for 64 bits returns
// nothing and is not clamped.
std::optional<std::int64_t> whole_number_text(std::string_view t) {
  std::string_view digits = t;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t v = 0;
  // from_chars reads a minus sign but not a plus, so "+42" is parsed from the 4 onward.
  const char* begin = t[0] == '+' ? t.data() + 1 : t.data();
  auto [ptr, ec] = std::from_chars(begin, t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// Clamps because casting an out-of-range double to an integer is undefined. The upper test is >=
// since 2^63 itself doesn't fit, while -2^63 is exactly the minimum and passes through. NaN fails
// both tests, so callers rule out non-finite input first.
std::int64_t saturated_int(double x) {
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

std::string trimmed_ascii_lower(std::string_view text) {
  std::string out(trim_unicode_space(text));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The value the word makes of `v`, or none when the word cannot take it.
std::optional<Value> converted(const Value& v, std::string_view word) {
  // An empty result means "keep the value and warn", not an error. Numbers are not taken as
  // booleans or dates directly; those conversions read text.
  const ValueTag tag = v.tag();
  if (word == "string") return Value(value_to_text(v));
  if (word == "int") {
    if (tag == ValueTag::UniqueId) return Value(static_cast<std::int64_t>(std::get<UniqueId>(v.data()).value));
    if (tag == ValueTag::Int64) return v;
    if (const double* f = v.as_float()) {
      // 3.0 becomes 3 and 3.5 is refused, so no fraction is lost silently. A whole value beyond
      // the 64-bit range is clamped.
      if (!std::isfinite(*f) || std::trunc(*f) != *f) return std::nullopt;
      return Value(saturated_int(*f));
    }
    if (const std::string* s = v.as_string())
      if (auto i = blueprint::parse_integer_cell(*s)) return Value(*i);
    return std::nullopt;
  }
  if (word == "float") {
    // Integers beyond 2^53 in size may be rounded, as a double can't hold them all exactly.
    if (const std::int64_t* i = v.as_int()) return Value(static_cast<double>(*i));
    if (tag == ValueTag::Float64) return v;
    if (const std::string* s = v.as_string())
      if (auto f = blueprint::parse_float_cell(std::string(trim_unicode_space(*s)))) return Value(*f);
    return std::nullopt;
  }
  if (word == "bool") {
    if (tag == ValueTag::Boolean) return v;
    if (const std::string* s = v.as_string())
      if (auto b = parse_bool_cell(*s)) return Value(*b);
    return std::nullopt;
  }
  if (word == "date") {
    if (tag == ValueTag::Date) return v;
    // The time of day is dropped; the opposite conversion below sets midnight.
    if (tag == ValueTag::Timestamp) return Value(std::get<Timestamp>(v.data()).date);
    if (const std::string* s = v.as_string())
      if (auto d = parse_temporal_cell(*s)) return Value(*d);
    return std::nullopt;
  }
  if (word == "datetime") {
    if (tag == ValueTag::Timestamp) return v;
    if (tag == ValueTag::Date) return Value(Timestamp{std::get<Date>(v.data()), 0, 0});
    if (const std::string* s = v.as_string())
      if (auto t = parse_datetime_cell(*s)) return Value(*t);
    return std::nullopt;
  }
  if (word == "list") {
    if (tag == ValueTag::List) return v;
    return std::nullopt;
  }
  return v;  // the declaration reader admits no other word
}

}  // namespace

// Reads exactly eight digits after trimming, so "20240501" is 2024-05-01.
std::optional<Date> parse_compact_date(std::string_view text) {
  const std::string_view t = trim_unicode_space(text);
  if (t.size() != 8 || !ascii_digits(t, 0, 8)) return std::nullopt;
  return make_date(digits_value(t, 0, 4), digits_value(t, 4, 2), digits_value(t, 6, 2));
}

// Reads a count of milliseconds since the epoch. Numbers of up to eight digits are refused, as
// they would all fall within about 28 hours of the epoch.
std::optional<Date> date_from_epoch_millis(std::int64_t n) {
  if (n >= -99'999'999 && n <= 99'999'999) return std::nullopt;
  std::int64_t seconds = n / 1000;
  // Integer division rounds toward zero, so a negative remainder moves the result down one. For
  // -100000000 ms that is -100000 s, then -1 day with a remainder, giving day -2.
  if (n % 1000 < 0) --seconds;
  std::int64_t days = seconds / 86'400;
  if (seconds % 86'400 < 0) --days;
  return date_from_days(days);
}

// Eight digits are read as a calendar date and longer numbers as milliseconds: 20240501 and
// 1714521600000 both give 2024-05-01.
std::optional<Date> date_from_whole_number(std::int64_t n) {
  if (n >= 10'000'000 && n <= 99'999'999) return parse_compact_date(std::to_string(n));
  return date_from_epoch_millis(n);
}

std::optional<Date> parse_temporal_cell(std::string_view text) {
  const std::string_view t = trim_unicode_space(text);
  if (t.empty()) return std::nullopt;
  std::optional<Date> found;
  // The length picks the date form to try, but a miss falls through to the number forms.
  // "1714521600" has ten characters too and ends up as milliseconds, in January 1970, not as
  // seconds.
  if (t.size() == 10) {
    found = leading_iso_date(t);
  } else if (t.size() == 19 && (t[10] == ' ' || t[10] == 'T')) {
    if (auto stamp = local_date_time(t, t[10], true)) found = stamp->date;
  }
  if (!found) {
    if (auto whole = whole_number_text(t)) {
      found = date_from_whole_number(*whole);
    } else if (auto number = blueprint::parse_float_cell(t)) {
      if (!std::isfinite(*number)) return std::nullopt;
      // A whole value may still be a compact date, so 20240501.0 works like 20240501. With a
      // fraction it is treated as milliseconds, so 20240501.5 is cut to eight digits and refused.
      found = std::trunc(*number) == *number ? date_from_whole_number(saturated_int(*number))
                                             : date_from_epoch_millis(saturated_int(std::trunc(*number)));
    }
  }
  if (found && !year_in_range(*found)) return std::nullopt;
  return found;
}

// Ignores case and surrounding space, so " Yes " is true. Words outside the two lists, such as
// "on", return nothing and are not taken as false.
std::optional<bool> parse_bool_cell(std::string_view text) {
  const std::string l = trimmed_ascii_lower(text);
  if (l == "1" || l == "t" || l == "y" || l == "yes" || l == "true") return true;
  if (l == "0" || l == "f" || l == "n" || l == "no" || l == "false") return false;
  return std::nullopt;
}

// Tries the forms with a time first, since the date reader at the end would accept "2024-05-01
// 08:30:05" and lose its time. A bare date or number becomes midnight. Leaving out the seconds is
// accepted with the T separator but not with a space.
std::optional<Timestamp> parse_datetime_cell(std::string_view text) {
  const std::string_view t = trim_unicode_space(text);
  if (auto instant = rfc3339_text(t)) return instant;
  if (auto stamp = local_date_time(t, 'T', true)) return stamp;
  if (auto stamp = local_date_time(t, ' ', true)) return stamp;
  if (auto stamp = local_date_time(t, 'T', false)) return stamp;
  if (auto date = parse_temporal_cell(t)) return Timestamp{*date, 0, 0};
  return std::nullopt;
}

// Changes the row in place, matching cells to columns by position, so both must be in the same
// order. `origin` is used just to say in a warning where the value came from.
void apply_declared_types(std::vector<Value>& row, const std::vector<std::string>& columns, const DeclaredTypes* types,
                          std::string_view label, std::string_view origin, VaultReport& report) {
  if (types == nullptr || types->empty()) return;
  for (std::size_t c = 0; c < columns.size() && c < row.size(); ++c) {
    auto declared = types->find(columns[c]);
    // Null cells are passed over, so a property that a note lacks draws no warning.
    if (declared == types->end() || row[c].is_null()) continue;
    if (auto value = converted(row[c], declared->second)) {
      row[c] = std::move(*value);
      continue;
    }
    report.warnings.push_back("`" + std::string(origin) + "`: " + std::string(label) + "." + columns[c] +
                              " is declared `" + declared->second + "` but holds " + value_to_text(row[c]) +
                              " \u2014 left as written");
  }
}

// Lists every declared pair as still unmatched. The node phases remove what they find, and
// whatever is left is reported.
TypeBookkeeping build_type_bookkeeping(const std::map<std::string, DeclaredTypes>& types) {
  TypeBookkeeping out;
  for (const auto& [label, properties] : types)
    for (const auto& entry : properties) out.emplace(label, entry.first);
  return out;
}

void warn_unmatched_types(TypeBookkeeping& bookkeeping, VaultReport& report) {
  for (const auto& [label, property] : bookkeeping)
    report.warnings.push_back("`vault.yaml` declares `types." + label + "." + property +
                              "`, but no note carries that label and property");
  // Emptied after reporting, so a second call would not repeat the warnings.
  bookkeeping.clear();
}

}  // namespace tessel::vault
