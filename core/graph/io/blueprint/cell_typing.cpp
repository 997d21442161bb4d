/*
 * Turns the text cells of a Frame into typed columns and filters rows by their text.
 * type_frame_columns finds each requested column, takes its declared type or infers one through
 * observe_cell and type_verdict, and types the cells in parallel blocks before appending the
 * columns to the table. A small type code from 1 to 9 ties together the type word, the parser and
 * the column kind; 0 means not decided yet. Parsers answer none for text they cannot read, which
 * leaves a null cell, and some types also record a TypingWarning. group_typing_warnings later
 * turns those records into advisories.
 */
#include "graph/io/blueprint/cell_typing.h"
#include "graph/parallel/query_pool.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "datatypes/date.h"
#include "datatypes/typed_json.h"
#include "datatypes/utf8_text.h"

namespace tessel::blueprint {
namespace {

using nlohmann::json;

// Changes ASCII letters only and leaves other bytes alone, so UTF-8 text stays intact and the
// result does not depend on the locale.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Inference counts just these two words as boolean. The wider set in parse_bool_cell applies to
// declared columns; otherwise a column of 0 and 1, or of single letters, could be inferred as
// boolean.
bool is_bool_word(std::string_view trimmed) {
  const std::string l = lower_ascii(trimmed);
  return l == "true" || l == "false";
}

std::optional<bool> parse_bool_cell(std::string_view text) {
  const std::string l = lower_ascii(trim_cell(text));
  if (l == "1" || l == "t" || l == "y" || l == "yes" || l == "true") return true;
  if (l == "0" || l == "f" || l == "n" || l == "no" || l == "false") return false;
  return std::nullopt;
}

bool all_digits(std::string_view s) {
  // The empty string is not a number; callers rely on this to refuse a lone sign.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<unsigned> two_digits(std::string_view s, std::size_t at) {
  // The length test comes first, so callers may pass any offset without checking the size
  // themselves.
  if (at + 2 > s.size() || !all_digits(s.substr(at, 2))) return std::nullopt;
  return static_cast<unsigned>((s[at] - '0') * 10 + (s[at + 1] - '0'));
}

// "YYYY-MM-DD" at the front of s.
std::optional<Date> leading_date(std::string_view s) {
  // Looks at the first ten characters and ignores what follows; the callers decide which tails
  // they accept.
  if (s.size() < 10 || !all_digits(s.substr(0, 4)) || s[4] != '-' || s[7] != '-') return std::nullopt;
  const auto m = two_digits(s, 5), d = two_digits(s, 8);
  if (!m || !d) return std::nullopt;
  const std::int64_t y = std::stoll(std::string(s.substr(0, 4)));
  return make_date(y, *m, *d);
}

// A date cell: YYYY-MM-DD (a time of day after it is dropped), YYYYMMDD, or
// epoch milliseconds of nine digits or more.
std::optional<Date> parse_date_cell(std::string_view t) {
  // Eight digits are read as YYYYMMDD before the epoch rule is tried: "20240131" is 31 January
  // 2024. All characters are known digits, so both two_digits results are present.
  if (t.size() == 8 && all_digits(t)) {
    const auto m = two_digits(t, 4), d = two_digits(t, 6);
    return make_date(std::stoll(std::string(t.substr(0, 4))), *m, *d);
  }
  if (all_digits(t) || (t.size() > 1 && t[0] == '-' && all_digits(t.substr(1)))) {
    // The sign does not count towards the nine digits. Shorter numbers, such as a lone year
    // "2024", are refused rather than read as milliseconds close to the epoch.
    if (t.size() - (t[0] == '-' ? 1 : 0) < 9) return std::nullopt;
    const auto ms = parse_integer_literal(t);
    if (!ms) return std::nullopt;
    const std::int64_t day_ms = 86'400'000;
    std::int64_t days = *ms / day_ms;
    // Division truncates towards zero, so times before the epoch need rounding down: -100000000 ms
    // divides to -1 with a negative remainder and becomes day -2.
    if (*ms % day_ms < 0) --days;
    return date_from_days(days);
  }
  const auto date = leading_date(t);
  if (!date) return std::nullopt;
  if (t.size() == 10) return date;
  // A time of day: HH:MM or HH:MM:SS, after a T or a space.
  std::string_view rest = t.substr(10);
  // There is at least one character here, because a text of exactly ten characters has already
  // returned.
  if (rest[0] != 'T' && rest[0] != ' ') return std::nullopt;
  rest.remove_prefix(1);
  // Just HH:MM and HH:MM:SS fit, so a fraction or a zone suffix makes the whole cell unreadable as
  // a date.
  if (!(rest.size() == 5 || rest.size() == 8)) return std::nullopt;
  const auto h = two_digits(rest, 0), mi = two_digits(rest, 3);
  if (!h || !mi || rest[2] != ':' || *h > 23 || *mi > 59) return std::nullopt;
  if (rest.size() == 8) {
    const auto sec = two_digits(rest, 6);
    // Second 60, a leap second, is accepted because the time is only checked and then dropped.
    if (rest[5] != ':' || !sec || *sec > 60) return std::nullopt;
  }
  return date;
}

// "%Y-%m-%dT%H:%M:%S%.f" or with a space for the T; years 1..9999.
std::optional<Timestamp> parse_timestamp_cell(std::string_view t) {
  // The 19 characters are the date, the separator and HH:MM:SS, which makes the fixed offsets
  // below valid. A date without a time is not a timestamp.
  const auto date = leading_date(t);
  if (!date || t.size() < 19 || (t[10] != 'T' && t[10] != ' ')) return std::nullopt;
  const std::int64_t year = civil_from_date(*date).year;
  if (year < 1 || year > 9999) return std::nullopt;
  const auto h = two_digits(t, 11), mi = two_digits(t, 14), s = two_digits(t, 17);
  if (!h || !mi || !s || t[13] != ':' || t[16] != ':' || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  std::uint32_t nanos = 0;
  if (t.size() > 19) {
    // A bare dot (length 20) and more than nine fraction digits (length above 29) are refused;
    // nothing is rounded.
    if (t[19] != '.' || t.size() == 20 || t.size() > 29 || !all_digits(t.substr(20))) return std::nullopt;
    std::string digits(t.substr(20));
    // Pads on the right to nine digits, so the number reads as nanoseconds: ".5" becomes
    // "500000000".
    digits.resize(9, '0');
    nanos = static_cast<std::uint32_t>(std::stoul(digits));
  }
  // The time is stored as seconds since midnight: 01:02:03 gives 3600 + 120 + 3 = 3723.
  return Timestamp{*date, *h * 3600u + *mi * 60u + *s, nanos};
}

std::optional<Duration> duration_cell(std::string_view text) {
  // The last argument turns exceptions off; broken JSON yields a discarded value, which the object
  // test then refuses.
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Duration d;
  for (const auto& [key, v] : j.items()) {
    // Fractions and numeric strings are refused, even 1.0, since JSON numbers with a decimal point
    // are floats.
    if (!v.is_number_integer()) return std::nullopt;
    if (key == "seconds") {
      // Large positive numbers are held as unsigned, so the limit is tested before the conversion
      // to a signed type could wrap.
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      d.seconds = v.get<std::int64_t>();
    } else if (key == "months" || key == "days") {
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
      const std::int64_t x = v.get<std::int64_t>();
      if (x < INT32_MIN || x > INT32_MAX) return std::nullopt;
      (key == "months" ? d.months : d.days) = static_cast<std::int32_t>(x);
    } else {
      // One unknown key refuses the whole cell. Keys that are absent leave the default of their
      // field.
      return std::nullopt;
    }
  }
  return d;
}

// Must agree with the codes of parse_column_type and the cases of typed_cell. Code 3 and anything
// unlisted become String.
mutation::ColumnKind kind_of_code(std::uint8_t code) {
  using K = mutation::ColumnKind;
  switch (code) {
    case 1: return K::Int64;
    case 2: return K::Float64;
    case 4: return K::Boolean;
    case 5: return K::DateTime;
    case 6: return K::Timestamp;
    case 7: return K::List;
    case 8: return K::Map;
    case 9: return K::Duration;
    default: return K::String;
  }
}

// Keeps one record per kind and column: the first hit stores row and example, later ones raise the
// count. The stored row is the earliest because callers go through the rows in ascending order.
void record_warning(std::vector<TypingWarning>& warnings, std::string_view kind, const std::string& column,
                    std::uint64_t row, std::string_view cell) {
  for (auto& w : warnings) {
    if (w.kind == kind && w.column == column) {
      ++w.count;
      return;
    }
  }
  warnings.push_back(TypingWarning{column, std::string(cell), 1, row, std::string(kind)});
}

// The type of an undeclared column, with the row of its first boolean cell
// when booleans were mixed with numbers.
std::uint8_t infer_column(const Frame& frame, std::size_t col, std::optional<std::size_t>& mixed_row) {
  TypeFlags flags;
  std::optional<std::size_t> first_bool;
  // One cell that is neither boolean nor number settles the column as string, so the scan stops
  // there.
  for (std::size_t r = 0; r < frame.rows.size() && !flags.other_seen; ++r) {
    const std::string& cell = frame.rows[r][col];
    if (cell.empty()) continue;
    const bool was_bool = flags.bool_seen;
    observe_cell(flags, cell);
    // Remembers the row where the boolean flag flips, which is the first boolean cell.
    if (!was_bool && flags.bool_seen) first_bool = r;
  }
  const std::string verdict = type_verdict(flags);
  // A column with other text is string anyway, so the mix is reported just when booleans and
  // numbers are all there is.
  if (!flags.other_seen && flags.bool_seen && (flags.int_seen || flags.float_seen)) mixed_row = first_bool;
  // The dereference holds because type_verdict returns "string", "bool", "float" or "int", and
  // parse_column_type knows all four.
  return *parse_column_type(verdict);
}

// Uses the recorded source line when there is one, else the position counted from 1.
std::uint64_t row_number(const Frame& frame, std::size_t r) { return r < frame.lines.size() ? frame.lines[r] : r + 1; }

}  // namespace

std::string_view trim_cell(std::string_view text) { return graph_file::trim_unicode(text); }

// Several words share a code: validFrom and validTo are dates, and point is stored as string.
// Words are case-sensitive, and unknown ones give none. Zero is not returned, which leaves it free
// as the mark for an undecided column.
std::optional<std::uint8_t> parse_column_type(std::string_view w) {
  if (w == "int" || w == "integer") return 1;
  if (w == "float") return 2;
  if (w == "str" || w == "string" || w == "text" || w == "point") return 3;
  if (w == "bool" || w == "boolean") return 4;
  if (w == "date" || w == "datetime" || w == "validFrom" || w == "validTo") return 5;
  if (w == "timestamp") return 6;
  if (w == "list" || w == "array") return 7;
  if (w == "map") return 8;
  if (w == "duration") return 9;
  return std::nullopt;
}

std::string_view type_code_word(std::uint8_t code) {
  static constexpr std::string_view kWords[] = {"",     "int",       "float", "string", "bool",
                                                "date", "timestamp", "list",  "map",    "duration"};
  // Code 0 gives the empty word, and codes beyond the table read as "string", in line with
  // kind_of_code.
  return code < 10 ? kWords[code] : "string";
}

bool is_spatial_word(std::string_view w) { return w == "geometry" || w == "location.lat" || w == "location.lon"; }

std::optional<std::int64_t> parse_integer_literal(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::string_view digits = t;
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  // Checked after one sign is removed, so "-", "+-5" and "1.0" are refused.
  if (!all_digits(digits)) return std::nullopt;
  std::int64_t v = 0;
  // from_chars does not accept a plus sign, so it is skipped, while a minus stays in the range;
  // this lets the smallest 64-bit value parse without overflow.
  const char* begin = t[0] == '+' ? t.data() + 1 : t.data();
  auto [ptr, ec] = std::from_chars(begin, t.data() + t.size(), v);
  // A number outside 64 bits gives none. observe_cell then tries it as a float, so
  // 9223372036854775808 makes its column float.
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_float_cell(std::string_view text) {
  std::string_view t = trim_cell(text);
  if (t.empty()) return std::nullopt;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    t.remove_prefix(1);
    // from_chars would take a minus of its own, so a second sign is refused here; otherwise "+-5"
    // would parse.
    if (t.empty() || t[0] == '+' || t[0] == '-') return std::nullopt;
  }
  const std::string l = lower_ascii(t);
  if (l == "inf" || l == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (l == "nan") return std::numeric_limits<double>::quiet_NaN();
  // Restricts the text to plain decimal characters, so other spellings that from_chars knows do
  // not get through; inf and nan were handled above.
  for (char c : t)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be consumed: "1e" and "1.2.3" stop early and give none.
  if (ptr != t.data() + t.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range)
    v = std::numeric_limits<double>::infinity();
  else if (ec != std::errc())
    return std::nullopt;
  return negative ? -v : v;
}

// Accepts decimal and exponent spellings whose value is whole, working on digits instead of a
// double so that large values stay exact. "1.50e2" collects the digits 150 with two after the dot;
// the significant part is 15, the scale is 1 + 2 - 2 = 1, and the result is 150.
std::optional<std::int64_t> parse_integer_cell(std::string_view text) {
  const std::string_view t = trim_cell(text);
  // Plain integers take this short way; the rest handles a dot, an exponent or values that do not
  // fit.
  if (auto v = parse_integer_literal(t)) return v;
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  std::string mantissa;
  std::int64_t fraction_digits = 0;
  bool dot = false;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    if (t[i] == '.') {
      if (dot) return std::nullopt;
      dot = true;
    } else if (t[i] >= '0' && t[i] <= '9') {
      mantissa.push_back(t[i]);
      if (dot) ++fraction_digits;
    } else {
      return std::nullopt;
    }
  }
  if (mantissa.empty()) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < t.size()) {
    auto e = parse_integer_literal(t.substr(i + 1));
    if (!e) {
      if (std::all_of(mantissa.begin(), mantissa.end(), [](char c) { return c == '0'; }) && i + 1 < t.size()) return 0;
      return std::nullopt;
    }
    exponent = *e;
  }
  // Without a nonzero digit the value is zero whatever the exponent says. Returning here also
  // keeps the two searches from working with npos.
  const std::size_t first = mantissa.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  const std::size_t last = mantissa.find_last_not_of('0');
  const std::string significant = mantissa.substr(first, last - first + 1);
  const std::int64_t trailing = static_cast<std::int64_t>(mantissa.size() - 1 - last);
  // Halving the limits leaves room for the sum on the next line, which could otherwise overflow.
  if (exponent > (INT64_MAX / 2) || exponent < (INT64_MIN / 2)) return std::nullopt;
  const std::int64_t scale = trailing + exponent - fraction_digits;
  // A negative scale means a nonzero digit remains after the decimal point: "1.5" has scale -1 and
  // is refused, not rounded.
  if (scale < 0) return std::nullopt;
  // The largest 64-bit integer has 19 digits. This bound also keeps both loops short and the
  // 128-bit value far from overflow; the exact range is tested at the end.
  if (static_cast<std::int64_t>(significant.size()) + scale > 19) return std::nullopt;
  __int128 v = 0;
  for (char c : significant) v = v * 10 + (c - '0');
  for (std::int64_t s = 0; s < scale; ++s) v *= 10;
  if (negative) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

bool cell_is_integral(std::string_view text) {
  const std::string_view t = trim_cell(text);
  // Blank cells count as integral, so gaps do not speak against a whole-number column.
  if (t.empty() || parse_integer_literal(t)) return true;
  const auto f = parse_float_cell(t);
  return f && std::isfinite(*f) && std::floor(*f) == *f;
}

void observe_cell(TypeFlags& flags, std::string_view text) {
  // Other text is final: once it is seen, later cells cannot change the verdict.
  if (flags.other_seen) return;
  const std::string_view t = trim_cell(text);
  if (t.empty()) return;
  if (is_bool_word(t)) {
    flags.bool_seen = true;
  } else if (parse_integer_literal(t)) {
    flags.int_seen = true;
  } else if (parse_float_cell(t)) {
    flags.float_seen = true;
  } else {
    flags.other_seen = true;
  }
}

std::string type_verdict(const TypeFlags& f) {
  if (f.other_seen) return "string";
  // Booleans mixed with numbers fall back to string, which keeps each cell as written.
  if (f.bool_seen && (f.int_seen || f.float_seen)) return "string";
  // A column of blank cells sets no flag and becomes string.
  if (!f.int_seen && !f.float_seen) return f.bool_seen ? "bool" : "string";
  // One float is enough to make the column float: "1" and "2.5" together give float.
  return f.float_seen ? "float" : "int";
}

namespace {

// One cell of a column of type `code` (never an empty cell).
Value typed_cell(std::uint8_t code, bool exact_text, const std::string& cell, const std::string& name,
                 std::uint64_t row, std::vector<TypingWarning>& warnings) {
  const std::string_view t = trim_cell(cell);
  Value v;
  switch (code) {
    case 1:
      // An unreadable cell leaves v at its default, without a warning. "3.0" gives 3, while "3.5"
      // gives nothing.
      if (auto i = parse_integer_cell(cell)) v = *i;
      break;
    case 2:
      if (auto f = parse_float_cell(cell)) v = *f;
      break;
    case 3:
      // Columns declared "text" have an escape: `\e` stands for an empty string, which an empty
      // cell cannot express because it is null, and any other leading backslash is dropped once.
      // Other string words keep the cell unchanged, blanks included. front() needs the cell to be
      // non-empty, which the caller ensures.
      if (exact_text && cell == "\\e")
        v = std::string();
      else if (exact_text && cell.front() == '\\')
        v = cell.substr(1);
      else
        v = cell;
      break;
    case 4:
      if (auto b = parse_bool_cell(cell)) v = *b;
      break;
    case 5:
      // A cell of blanks alone becomes null without a warning.
      if (t.empty()) break;
      if (auto d = parse_date_cell(t))
        v = *d;
      else
        record_warning(warnings, "date_cell_unparsed", name, row, t);
      break;
    case 6:
      if (auto ts = parse_timestamp_cell(t))
        v = *ts;
      else
        record_warning(warnings, "timestamp_cell_unparsed", name, row, cell);
      break;
    case 7: {
      if (t.empty()) break;
      const json j = json::parse(t, nullptr, false);
      // A JSON array gives its items and any other valid JSON a list of one. Text that is not JSON
      // is kept whole: "abc" passes quietly, while "a;b" also gets a warning because it looks like
      // an unsplit list.
      if (j.is_array()) {
        ValueList items;
        for (const auto& item : j) items.push_back(value_coerce_from_json(item));
        v = std::move(items);
      } else if (!j.is_discarded()) {
        v = ValueList{value_coerce_from_json(j)};
      } else {
        v = ValueList{Value(std::string(t))};
        if (t.find_first_of(",;|") != std::string_view::npos)
          record_warning(warnings, "list_cell_unsplit", name, row, t);
      }
      break;
    }
    case 8: {
      const json j = json::parse(cell, nullptr, false);
      if (j.is_object()) {
        Value m = value_coerce_from_json(j);
        // An object can coerce to a value that is not a map; such a cell stays null.
        if (m.as_map() != nullptr) v = std::move(m);
      }
      break;
    }
    case 9:
      if (auto d = duration_cell(cell)) v = *d;
      break;
    default: break;
  }
  return v;
}

// Adds warnings found over later rows of the same columns to those of the
// earlier rows: counts add up, the first row and example stay.
void merge_warnings(std::vector<TypingWarning>& into, std::vector<TypingWarning>&& later) {
  // Call this in row order, since the record already in `into` keeps its row and example.
  for (auto& w : later) {
    const auto it = std::find_if(into.begin(), into.end(),
                                 [&](const TypingWarning& x) { return x.kind == w.kind && x.column == w.column; });
    if (it != into.end())
      it->count += w.count;
    else
      into.push_back(std::move(w));
  }
}

}  // namespace

MessageOr<void> type_frame_columns(mutation::ColumnFrame& table, const Frame& frame,
                                   const std::vector<std::string>& columns, const OrderedMap<std::string>& types,
                                   const OrderedMap<std::string>& rename, std::vector<TypingWarning>& warnings) {
  // The plan holds what the parallel steps need for a column. Its own warning list lets inference
  // run side by side without a shared list.
  struct ColumnPlan {
    std::size_t col = 0;
    std::uint8_t code = 0;
    bool exact_text = false;
    std::vector<TypingWarning> warnings;
  };
  std::vector<ColumnPlan> plans;
  for (const std::string& name : columns) {
    const auto pos = frame.position(name);
    // Names are checked before any typing, so a missing column fails with the table untouched. The
    // available names are JSON-quoted, which makes blanks or odd characters in a header visible.
    if (!pos) {
      std::string available = "[";
      for (std::size_t i = 0; i < frame.column_names.size(); ++i)
        available += (i ? ", " : "") + json(frame.column_names[i]).dump();
      available += "]";
      return fail_text(fmt::format("Column '{}' not found in CSV (available: {})", name, available));
    }
    ColumnPlan plan;
    plan.col = *pos;
    if (const std::string* word = ordered_find(types, name)) {
      // A word that parse_column_type does not know leaves the code at 0, so the column is
      // inferred as if undeclared.
      if (auto code = parse_column_type(*word)) plan.code = *code;
      plan.exact_text = *word == "text";
    }
    plans.push_back(std::move(plan));
  }
  // Undeclared columns are inferred side by side; then every column's cells
  // are typed in blocks of rows side by side, each block keeping its own
  // warnings, merged in row order.
  tessel::for_each_index(plans.size(), [&](std::size_t i) {
    ColumnPlan& plan = plans[i];
    if (plan.code != 0) return;
    std::optional<std::size_t> mixed_row;
    // Each job writes to its own plan and reads the shared frame, so no lock is needed.
    plan.code = infer_column(frame, plan.col, mixed_row);
    if (mixed_row)
      record_warning(plan.warnings, "mixed_type_column", columns[i], row_number(frame, *mixed_row),
                     frame.rows[*mixed_row][plan.col]);
  });
  const std::size_t rows = frame.rows.size();
  constexpr std::size_t kBlockRows = 16384;
  // Rounds up: 20000 rows give 2 blocks. With no rows there are 0 blocks and therefore no jobs, so
  // the division by `blocks` below is not reached.
  const std::size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
  std::vector<mutation::FrameColumn> typed(plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const std::string* stored = ordered_find(rename, columns[i]);
    typed[i].name = stored ? *stored : columns[i];
    typed[i].kind = kind_of_code(plans[i].code);
    // The cells get their full size before the jobs start. Jobs then write to separate slots, and
    // nothing may grow these vectors while they run.
    typed[i].cells.resize(rows);
  }
  std::vector<std::vector<TypingWarning>> block_warnings(plans.size() * blocks);
  tessel::for_each_index(plans.size() * blocks, [&](std::size_t job) {
    // A job number encodes column and block: with 2 blocks, job 3 is column 1, rows 16384 up to
    // the end.
    const std::size_t i = job / blocks;
    const std::size_t begin = (job % blocks) * kBlockRows;
    const std::size_t end = std::min(rows, begin + kBlockRows);
    const ColumnPlan& plan = plans[i];
    std::vector<Value>& cells = typed[i].cells;
    for (std::size_t r = begin; r < end; ++r) {
      const std::string& cell = frame.rows[r][plan.col];
      // Empty cells keep the default Value, and typed_cell relies on not receiving them.
      if (cell.empty()) continue;
      cells[r] = typed_cell(plan.code, plan.exact_text, cell, columns[i], row_number(frame, r), block_warnings[job]);
    }
  });
  for (std::size_t i = 0; i < plans.size(); ++i) {
    // Warnings are joined on one thread and in block order, so counts, first rows and examples do
    // not depend on how the jobs were scheduled.
    merge_warnings(warnings, std::move(plans[i].warnings));
    for (std::size_t b = 0; b < blocks; ++b) merge_warnings(warnings, std::move(block_warnings[i * blocks + b]));
  }
  for (auto& column : typed) {
    // Compares stored names, after renaming. Columns added earlier in this loop are included, so
    // two inputs renamed to the same name also collide.
    for (const auto& existing : table.columns)
      if (existing.name == column.name)
        return fail_text(fmt::format("add_column failed: Column {} already exists", column.name));
    // The first column of an empty table sets the row count; later ones must match it.
    if (!table.columns.empty() && table.row_count() != rows)
      return fail_text(fmt::format("add_column failed: Column {} has {} rows but the DataFrame has {} rows",
                                   column.name, rows, table.row_count()));
    table.columns.push_back(std::move(column));
  }
  return {};
}

std::vector<Advisory> group_typing_warnings(std::vector<TypingWarning> warnings, std::string_view subject) {
  std::vector<Advisory> out;
  for (auto& w : warnings) {
    std::string shown = w.example;
    std::size_t chars = 0, cut = shown.size();
    for (std::size_t i = 0; i < shown.size(); ++i) {
      // Skips UTF-8 continuation bytes, so characters are counted rather than bytes. The cut falls
      // on the first byte of the 81st character and cannot split one.
      if ((static_cast<unsigned char>(shown[i]) & 0xC0) == 0x80) continue;
      if (chars == 80) {
        cut = i;
        break;
      }
      ++chars;
    }
    if (cut < shown.size()) shown = shown.substr(0, cut) + "…";
    std::string message;
    if (w.kind == "list_cell_unsplit") {
      message = fmt::format(
          "{}: column '{}' is declared list but {} cell(s) are not a JSON array and contain a separator ('|', ';' or "
          "','); each was kept whole as a one-element list. First at row {}: '{}'. Write list cells as JSON arrays, "
          "e.g. [\"a\",\"b\"].",
          subject, w.column, w.count, w.row, shown);
    } else if (w.kind == "date_cell_unparsed") {
      message = fmt::format(
          "{}: column '{}' is declared date but {} cell(s) are not a date and were stored as NULL. First at row {}: "
          "'{}'. A date cell is 'YYYY-MM-DD' (a time after it is dropped), 'YYYYMMDD', or epoch milliseconds (nine "
          "digits or more); declare the column 'string' to keep the text as written.",
          subject, w.column, w.count, w.row, shown);
    } else if (w.kind == "timestamp_cell_unparsed") {
      message = fmt::format(
          "{}: column '{}' is declared timestamp but {} cell(s) are not a timestamp in years 1..9999 and were stored "
          "as NULL. First at row {}: '{}'. A timestamp cell is 'YYYY-MM-DDTHH:MM:SS[.fraction]'; declare the column "
          "'string' to keep the text as written.",
          subject, w.column, w.count, w.row, shown);
    } else {
      message = fmt::format(
          "{}: column '{}' has no declared type and mixes boolean cells with numbers (first boolean at row {}: "
          "'{}'); it was typed string so that no cell is lost. Declare its type in 'properties' to choose another.",
          subject, w.column, w.row, shown);
    }
    // The warning kind doubles as the advisory code, so the kinds recorded in this code must be
    // listed in the group table to get the intended group.
    out.push_back(Advisory{std::move(message), w.kind, group_of_code(w.kind)});
  }
  return out;
}

namespace {

// -1, 0, 1, or none when the cell and the operand do not compare.
std::optional<int> compare_cell(std::string_view cell, const json& operand) {
  // An empty cell does not compare with anything, so all four ordering operators reject it.
  if (cell.empty()) return std::nullopt;
  const std::string_view t = trim_cell(cell);
  if (operand.is_string()) {
    // Strings compare by bytes, not by numeric value: against the operand "9" the cell "10" is
    // smaller.
    const int c = t.compare(operand.get_ref<const std::string&>());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (!operand.is_number()) return std::nullopt;
  if (operand.is_number_integer()) {
    // Two integers compare exactly, without the rounding of large values in a double. A cell such
    // as "5.0" is no integer literal and goes on to the float comparison, where it equals 5.
    if (auto i = parse_integer_literal(t)) {
      const std::int64_t o = operand.is_number_unsigned() && operand.get<std::uint64_t>() > INT64_MAX
                                 ? INT64_MAX
                                 : operand.get<std::int64_t>();
      // An operand above the signed range is larger than any cell that parsed as a 64-bit integer.
      if (operand.is_number_unsigned() && operand.get<std::uint64_t>() > INT64_MAX) return -1;
      return *i < o ? -1 : (*i > o ? 1 : 0);
    }
  }
  const auto f = parse_float_cell(t);
  // NaN has no order; without this test it would fall through both comparisons and count as equal.
  if (!f || std::isnan(*f)) return std::nullopt;
  const double o = operand.get<double>();
  return *f < o ? -1 : (*f > o ? 1 : 0);
}

bool cell_equals(std::string_view cell, const json& operand) {
  // A null operand matches empty cells, and no other operand does. Hence "!=" with null keeps the
  // rows that have a value.
  if (operand.is_null()) return cell.empty();
  if (cell.empty()) return false;
  if (operand.is_boolean()) {
    const auto b = parse_bool_cell(cell);
    return b && *b == operand.get<bool>();
  }
  if (operand.is_number()) {
    // Numbers are equal by value, not by spelling: the cell "007" matches 7.
    const auto c = compare_cell(cell, operand);
    return c && *c == 0;
  }
  if (operand.is_string()) return cell == operand.get_ref<const std::string&>();
  return false;
}

bool passes(std::string_view cell, const json& condition) {
  // A condition that is not an object is shorthand for equality.
  if (!condition.is_object()) return cell_equals(cell, condition);
  // The operators of one object must all hold: {">=": 1, "<": 5} keeps "1" and "3" and drops "5".
  for (const auto& [op, operand] : condition.items()) {
    if (op == "=") {
      if (!cell_equals(cell, operand)) return false;
    } else if (op == "!=") {
      if (cell_equals(cell, operand)) return false;
    } else if (op == "<" || op == "<=" || op == ">" || op == ">=") {
      if (!operand.is_string() && !operand.is_number()) return false;
      const auto c = compare_cell(cell, operand);
      if (!c) return false;
      const bool ok = op == "<" ? *c < 0 : op == "<=" ? *c <= 0 : op == ">" ? *c > 0 : *c >= 0;
      if (!ok) return false;
    }
  }
  return true;
}

}  // namespace

// Keeps the rows that meet every condition, compacting the frame in place and preserving row
// order. It works on the text of the cells, so declared types play no part.
void apply_row_filter(Frame& frame, const OrderedMap<JsonText>& filter) {
  std::vector<std::pair<std::size_t, json>> conditions;
  for (const auto& [column, raw] : filter) {
    const auto pos = frame.position(column);
    // A filter on a column the frame does not have is left out and restricts nothing.
    if (!pos) continue;
    // Each condition is parsed once here rather than once per row.
    conditions.emplace_back(*pos, json::parse(raw, nullptr, false));
  }
  if (conditions.empty()) return;
  std::size_t kept = 0;
  for (std::size_t r = 0; r < frame.rows.size(); ++r) {
    bool ok = true;
    for (const auto& [col, condition] : conditions) {
      if (!passes(frame.rows[r][col], condition)) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    // Moves a kept row down into the gap left by dropped ones and skips moving a row onto itself.
    // If row 1 of four fails, row 2 goes to slot 1 and row 3 to slot 2. The line numbers move
    // along, so later warnings still name the source row.
    if (kept != r) {
      frame.rows[kept] = std::move(frame.rows[r]);
      if (r < frame.lines.size()) frame.lines[kept] = frame.lines[r];
    }
    ++kept;
  }
  frame.rows.resize(kept);
  // The line list may be empty or shorter than the rows, so it is cut but not extended.
  if (frame.lines.size() > kept) frame.lines.resize(kept);
}

}  // namespace tessel::blueprint
