/*
 * Turns date, datetime and time texts into calendar values by trying the accepted forms one after
 * another. A cursor reads the datetime and time patterns from left to right, and a form counts
 * only if it consumes the whole text. Fields are gathered as plain integers and become a date only
 * through supported_date, which the date and datetime readers share. Date failures come back as
 * messages, while datetime and time failures are empty results. Date keys try the date reader
 * first, then the datetime reader, and reduce offsets to UTC.
 */
#include "datatypes/temporal_text.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <vector>

#include "datatypes/date.h"
#include "datatypes/unicode_chars.h"

namespace tessel::cypher::exec {
namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool all_ascii_digits(std::string_view s) {
  // Empty is not a number, so a lone sign or an empty part between two dashes is refused.
  if (s.empty()) return false;
  for (char c : s)
    if (!ascii_digit(c)) return false;
  return true;
}

// An optional sign from `signs`, then one or more digits, within [lo, hi].
std::optional<std::int64_t> signed_number(std::string_view s, std::string_view signs, std::int64_t lo,
                                          std::int64_t hi) {
  bool negative = false;
  if (!s.empty() && signs.find(s.front()) != std::string_view::npos) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!all_ascii_digits(s)) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // A magnitude above the int64 maximum would not survive the cast below; from_chars itself
  // reports one that overflows 64 unsigned bits.
  if (ec != std::errc() || magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  auto v = static_cast<std::int64_t>(magnitude);
  if (negative) v = -v;
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

// A left-to-right reader for the strftime-like patterns below.
struct TemporalCursor {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i == s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Exactly `min`..`max` digits.
  std::optional<std::int64_t> digits(std::size_t min, std::size_t max) {
    // Takes digits greedily up to max and leaves a further one for the caller's next step to fail
    // on: "20245-" read with (4, 4) gives 2024, then eat('-') meets the 5. No caller asks for more
    // than nine digits, so v cannot overflow.
    std::size_t start = i;
    while (i < s.size() && i - start < max && ascii_digit(s[i])) ++i;
    if (i - start < min) return std::nullopt;
    std::int64_t v = 0;
    for (std::size_t k = start; k < i; ++k) v = v * 10 + (s[k] - '0');
    return v;
  }
  // %Y: four digits, or a sign and any number of digits.
  std::optional<std::int64_t> year() {
    // The sign is what admits years of other than four digits: "+12024" reads as 12024, while
    // "12024" stops after 1202 and fails at the dash.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      bool negative = s[i] == '-';
      ++i;
      auto v = digits(1, 9);
      if (!v) return std::nullopt;
      return negative ? -*v : *v;
    }
    return digits(4, 4);
  }
  // %.f: an optional dot and up to nine digits, as nanoseconds.
  std::optional<std::uint32_t> fraction() {
    if (!eat('.')) return 0u;
    std::size_t start = i;
    auto v = digits(1, 9);
    if (!v) return std::nullopt;
    std::int64_t nanos = *v;
    // Scales by the places missing from nine: ".25" is 25 multiplied by ten seven times,
    // 250000000.
    for (std::size_t n = i - start; n < 9; ++n) nanos *= 10;
    return static_cast<std::uint32_t>(nanos);
  }
  // %:z: sign, hours, colon, minutes.
  std::optional<std::int32_t> offset() {
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return std::nullopt;
    bool negative = s[i] == '-';
    ++i;
    auto h = digits(2, 2);
    if (!h || !eat(':')) return std::nullopt;
    auto m = digits(2, 2);
    if (!m || *h > 23 || *m > 59) return std::nullopt;
    // "-05:30" gives 5 * 3600 + 30 * 60 = 19800, returned as -19800.
    auto seconds = static_cast<std::int32_t>(*h * 3600 + *m * 60);
    return negative ? -seconds : seconds;
  }
};

std::optional<Timestamp> make_timestamp(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h,
                                        std::int64_t mi, std::int64_t sec, std::uint32_t nanos) {
  // The cursor's digit fields are never negative, so upper bounds are enough here. A leap second
  // written as 60 is refused.
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  auto date = supported_date(y, mo, d);
  if (!date) return std::nullopt;
  return Timestamp{*date, static_cast<std::uint32_t>(h * 3600 + mi * 60 + sec), nanos};
}

// RFC 3339: YYYY-MM-DD, T/t/space, HH:MM:SS, optional fraction, Z or offset.
std::optional<OffsetDatetime> rfc3339(std::string_view text) {
  TemporalCursor c{text};
  auto y = c.digits(4, 4);
  if (!y || !c.eat('-')) return std::nullopt;
  auto mo = c.digits(2, 2);
  if (!mo || !c.eat('-')) return std::nullopt;
  auto d = c.digits(2, 2);
  if (!d || !(c.eat('T') || c.eat('t') || c.eat(' '))) return std::nullopt;
  auto h = c.digits(2, 2);
  if (!h || !c.eat(':')) return std::nullopt;
  auto mi = c.digits(2, 2);
  if (!mi || !c.eat(':')) return std::nullopt;
  auto sec = c.digits(2, 2);
  if (!sec) return std::nullopt;
  std::uint32_t nanos = 0;
  if (c.i < text.size() && text[c.i] == '.') {
    ++c.i;
    std::size_t start = c.i;
    while (c.i < text.size() && ascii_digit(text[c.i])) ++c.i;
    if (c.i == start) return std::nullopt;
    std::int64_t v = 0;
    // Runs over nine places whatever was written: short fractions are padded with zeros and digits
    // past the ninth are dropped. ".5" becomes 500000000, and the k < c.i test keeps the read
    // inside the digits.
    for (std::size_t k = start; k < start + 9; ++k) v = v * 10 + (k < c.i ? text[k] - '0' : 0);
    nanos = static_cast<std::uint32_t>(v);
  }
  std::int32_t offset = 0;
  if (!(c.eat('Z') || c.eat('z'))) {
    auto o = c.offset();
    if (!o) return std::nullopt;
    offset = *o;
  }
  if (!c.done()) return std::nullopt;
  auto wall = make_timestamp(*y, *mo, *d, *h, *mi, *sec, nanos);
  if (!wall) return std::nullopt;
  return OffsetDatetime{*wall, offset};
}

// %Y-%m-%dT%H:%M, then either %:z, or :%S%.f, or nothing, as `tail` says.
enum class Tail { Offset, Seconds, None };
// Unlike rfc3339, this takes one-digit months, days, hours and minutes. The offset tail follows
// the minutes directly, so seconds and an offset cannot both appear.
std::optional<OffsetDatetime> datetime_pattern(std::string_view text, Tail tail) {
  TemporalCursor c{text};
  auto y = c.year();
  if (!y || !c.eat('-')) return std::nullopt;
  auto mo = c.digits(1, 2);
  if (!mo || !c.eat('-')) return std::nullopt;
  auto d = c.digits(1, 2);
  if (!d || !c.eat('T')) return std::nullopt;
  auto h = c.digits(1, 2);
  if (!h || !c.eat(':')) return std::nullopt;
  auto mi = c.digits(1, 2);
  if (!mi) return std::nullopt;
  std::int64_t sec = 0;
  std::uint32_t nanos = 0;
  std::int32_t offset = 0;
  if (tail == Tail::Offset) {
    auto o = c.offset();
    if (!o) return std::nullopt;
    offset = *o;
  } else if (tail == Tail::Seconds) {
    if (!c.eat(':')) return std::nullopt;
    auto s = c.digits(1, 2);
    if (!s) return std::nullopt;
    sec = *s;
    // At most nine digits are taken, so a tenth is left over and done() refuses the text, where
    // rfc3339 would cut it off.
    auto f = c.fraction();
    if (!f) return std::nullopt;
    nanos = *f;
  }
  if (!c.done()) return std::nullopt;
  auto wall = make_timestamp(*y, *mo, *d, *h, *mi, sec, nanos);
  if (!wall) return std::nullopt;
  return OffsetDatetime{*wall, offset};
}

std::optional<NaiveDatetime> naive_datetime(std::string_view text) {
  // At most one of the two tails can match, since each must reach the end of the text.
  if (auto dt = datetime_pattern(text, Tail::Seconds)) return NaiveDatetime{dt->wall};
  if (auto dt = datetime_pattern(text, Tail::None)) return NaiveDatetime{dt->wall};
  return std::nullopt;
}

}  // namespace

std::optional<Date> supported_date(std::int64_t year, std::int64_t month, std::int64_t day) {
  // The month has to be within 1 to 12 before it is cast to unsigned and used to look up the
  // month's length.
  if (year < kMinSupportedYear || year > kMaxSupportedYear || month < 1 || month > 12 || day < 1) return std::nullopt;
  if (day > days_in_month(year, static_cast<unsigned>(month))) return std::nullopt;
  return make_date(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

std::optional<Date> supported_date_from_days(std::int64_t days) {
  static const std::int64_t kFirst = days_from_civil(kMinSupportedYear, 1, 1);
  static const std::int64_t kLast = days_from_civil(kMaxSupportedYear, 12, 31);
  // The range check also makes the narrowing to 32 bits below lossless.
  if (days < kFirst || days > kLast) return std::nullopt;
  return Date{static_cast<std::int32_t>(days)};
}

std::variant<DateReading, std::string> parse_date_string(std::string_view text) {
  std::string_view s = trim_white(text, true, true);
  // Eight digits are tried as YYYYMMDD: 20240229 splits into 2024, 2 and 29. If they form no valid
  // date, the text falls through, is read as one large year and fails as out of range.
  if (s.size() == 8 && all_ascii_digits(s)) {
    auto v = signed_number(s, "", 0, 99'999'999);
    if (auto d = supported_date(*v / 10000, *v / 100 % 100, *v % 100)) return DateReading{*d, DatePrecision::Day};
  }
  std::vector<std::string_view> parts;
  // Splits at each dash and keeps empty parts, so parts[0] exists even for an empty text, and
  // "2024-" fails on an empty month.
  for (std::size_t start = 0;;) {
    std::size_t dash = s.find('-', start);
    parts.push_back(s.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  constexpr std::int64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  auto year =
      signed_number(parts[0], "+-", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  if (!year) return fmt::format("Invalid year '{}' in date string '{}'", parts[0], text);
  std::int64_t month = 1, day = 1;
  if (parts.size() >= 2) {
    // The wide limit only decides which message is given: "2024-x" is an invalid month, while
    // "2024-13" passes here and is reported as an out-of-range date.
    auto m = signed_number(parts[1], "+", 0, kU32);
    if (!m) return fmt::format("Invalid month '{}' in date string '{}'", parts[1], text);
    month = *m;
  }
  if (parts.size() >= 3) {
    auto d = signed_number(parts[2], "+", 0, kU32);
    if (!d) return fmt::format("Invalid day '{}' in date string '{}'", parts[2], text);
    day = *d;
  }
  switch (parts.size()) {
    case 1: {
      auto d = supported_date(*year, 1, 1);
      if (!d) return fmt::format("Invalid date: year {} out of range", *year);
      return DateReading{*d, DatePrecision::Year};
    }
    case 2: {
      auto d = supported_date(*year, month, 1);
      if (!d) return fmt::format("Invalid date: {}-{} out of range", *year, month);
      return DateReading{*d, DatePrecision::Month};
    }
    case 3: {
      auto d = supported_date(*year, month, day);
      if (!d) return fmt::format("Invalid date: {}-{}-{} out of range", *year, month, day);
      return DateReading{*d, DatePrecision::Day};
    }
    default: return fmt::format("Invalid date string '{}'. Expected: 'YYYY', 'YYYY-M', 'YYYY-M-D' or 'YYYYMMDD'", text);
  }
}

DatetimeReading parse_datetime_string(std::string_view text) {
  std::string_view s = trim_white(text, true, true);
  // Goes first because it is the one form that reads seconds together with an offset.
  if (auto dt = rfc3339(s)) return *dt;
  if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) {
    // The pattern knows numeric offsets only, so a final Z is spelled out: "2024-1-2T3:04Z" is
    // read as "2024-1-2T3:04+00:00".
    std::string with_offset = std::string(s.substr(0, s.size() - 1)) + "+00:00";
    if (auto dt = datetime_pattern(with_offset, Tail::Offset)) return *dt;
  } else if (auto dt = datetime_pattern(s, Tail::Offset)) {
    return *dt;
  }
  if (auto dt = naive_datetime(s)) return *dt;
  std::string_view year_part = s.substr(0, s.find('-'));
  // An unsigned year of five or more digits gets the plus sign that year() needs, so
  // "12024-01-02T03:04" is read as "+12024-01-02T03:04".
  if (year_part.size() >= 5 && all_ascii_digits(year_part)) {
    if (auto dt = naive_datetime("+" + std::string(s))) return *dt;
  }
  if (s.find('T') == std::string_view::npos) {
    auto date = parse_date_string(s);
    if (const auto* d = std::get_if<DateReading>(&date)) return NaiveDatetime{Timestamp{d->date, 0, 0}};
  }
  return std::monostate{};
}

std::optional<Timestamp> offset_to_utc(const OffsetDatetime& dt) {
  // The offset counts seconds east of UTC, so it is subtracted from the wall clock.
  std::int64_t total = std::int64_t{dt.wall.date.days} * kSecondsPerDay + dt.wall.seconds - dt.offset;
  // Rounds down, since plain division would round negative totals towards zero and leave negative
  // seconds. Day 0 at 00:30 with offset 3600 gives -1800, hence day -1 and 84600 seconds, or
  // 23:30.
  std::int64_t days = total >= 0 ? total / kSecondsPerDay : -((-total + kSecondsPerDay - 1) / kSecondsPerDay);
  auto date = supported_date_from_days(days);
  if (!date) return std::nullopt;
  return Timestamp{*date, static_cast<std::uint32_t>(total - days * kSecondsPerDay), dt.wall.nanos};
}

std::variant<DateReading, std::string> parse_date_key(std::string_view text) {
  auto date = parse_date_string(text);
  if (std::holds_alternative<DateReading>(date)) return date;
  DatetimeReading dt = parse_datetime_string(trim_white(text, true, true));
  if (const auto* n = std::get_if<NaiveDatetime>(&dt)) return DateReading{n->wall.date, DatePrecision::Day};
  if (const auto* o = std::get_if<OffsetDatetime>(&dt)) {
    // The date may differ from the one written: "2024-01-01T00:30+01:00" yields 2023-12-31. A
    // shift beyond the supported years ends in the message below.
    if (auto utc = offset_to_utc(*o)) return DateReading{utc->date, DatePrecision::Day};
  }
  // Reports the date reader's message, which is present because a successful reading has already
  // returned.
  return fmt::format("{}. A datetime such as '2009-06-30T12:00' is also accepted", std::get<std::string>(date));
}

std::optional<std::uint32_t> parse_time_of_day(std::string_view text) {
  // Each pass starts with a fresh cursor: "12:30" fails the first at the missing second colon and
  // gives 45000 in the other.
  for (bool with_seconds : {true, false}) {
    TemporalCursor c{text};
    auto h = c.digits(1, 2);
    if (!h || !c.eat(':')) continue;
    auto m = c.digits(1, 2);
    if (!m) continue;
    std::int64_t s = 0;
    if (with_seconds) {
      if (!c.eat(':')) continue;
      auto sec = c.digits(1, 2);
      if (!sec) continue;
      s = *sec;
    }
    if (!c.done() || *h > 23 || *m > 59 || s > 59) continue;
    return static_cast<std::uint32_t>(*h * 3600 + *m * 60 + s);
  }
  return std::nullopt;
}

std::string format_time_of_day(std::uint32_t seconds) {
  // Hours do not wrap at midnight: 3661 prints as 01:01:01 and 86400 as 24:00:00.
  return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

std::optional<std::string> check_timeseries_resolution(std::string_view word) {
  // An empty result means the word is accepted; the match is case-sensitive.
  if (word == "day" || word == "month" || word == "year") return std::nullopt;
  return fmt::format("Unknown timeseries resolution '{}'. Expected: year, month, or day", word);
}

}  // namespace tessel::cypher::exec
