/*
 * Converts between calendar dates and day numbers and writes and reads the date and timestamp
 * texts. Both directions of the conversion count years from March 1 in 400-year eras, so they must
 * change together. make_date is the checked way in: it validates the calendar fields and then the
 * day range, and the text reader ends in it. The readers pass a position along the text, each step
 * consuming its part or failing, and the public parsers then require that nothing is left. A leap
 * second is held as second 59 with a further 1e9 nanoseconds, which clock_of unfolds and
 * parse_timestamp_text folds back.
 */
#include "datatypes/date.h"
#include "datatypes/text_util.h"

#include <charconv>
#include <limits>

namespace tessel {
namespace {

// Floor division for a positive divisor.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) { return (a >= 0 ? a : a - (b - 1)) / b; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n decimal digits at text[pos..]; advances pos.
std::optional<unsigned> read_digits(std::string_view text, std::size_t& pos, std::size_t n) {
  // The first test keeps the unsigned subtraction from wrapping when pos is past the end. pos
  // moves only after all n characters prove to be digits, so a failed read leaves it where it was.
  if (pos > text.size() || text.size() - pos < n) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  pos += n;
  return v;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  // The end of the text counts as a mismatch, and pos moves only on a match.
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// The date text at the start of `text`; pos is left after it.
std::optional<Date> read_date(std::string_view text, std::size_t& pos) {
  bool negative = false;
  bool signed_year = false;
  // The sign is remembered apart from the number because it also decides how many year digits are
  // allowed: "12345-01-01" is refused while "+12345-01-01" is read.
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    signed_year = true;
    ++pos;
  }
  std::size_t start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  std::size_t ndigits = pos - start;
  // Unsigned years have exactly four digits; signed ones at least four. Ten
  // digits are far beyond the supported range and keep the number exact.
  if (ndigits < 4 || (!signed_year && ndigits != 4) || ndigits > 10) return std::nullopt;
  std::int64_t year = 0;
  for (std::size_t i = start; i < pos; ++i) year = year * 10 + (text[i] - '0');
  if (negative) year = -year;
  if (!expect(text, pos, '-')) return std::nullopt;
  auto month = read_digits(text, pos, 2);
  if (!month || !expect(text, pos, '-')) return std::nullopt;
  auto day = read_digits(text, pos, 2);
  if (!day) return std::nullopt;
  // Only the shape of the text has been checked so far; make_date refuses month 13, February 30
  // and years out of range.
  return make_date(year, *month, *day);
}

}  // namespace

// Century years are leap only when divisible by 400: 2000 is, 1900 is not. The remainders are only
// compared with zero, so negative years work too.
bool is_leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[(month - 1) % 12];
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Shift the year to start on March 1 so the leap day is the year's last.
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  // Flooring keeps yoe in range for negative years: y = -1 gives era -1 and yoe 399, where plain
  // division would give era 0 and yoe -1.
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;                                            // [0, 399]
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;                         // [0, 11]
  // Months count from March = 0, and (153 * mp + 2) / 5 is the number of days before month mp: 0,
  // 31, 61, 92 and so on.
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(day) - 1;  // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                    // [0, 146096]
  // An era has 146097 days, and 719468 is the day count from 0000-03-01 to 1970-01-01. For
  // 1970-01-01, y is 1969, era 4, yoe 369 and doy 306, so doe is 135080 and 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
  // Takes out the leap days so that dividing by 365 gives the year. The last term matters only on
  // the era's final day: 146096 - 100 + 4 - 1 = 145999 gives 399, while without it the result
  // would be 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  // Inverts the month formula: doy 30, March 31, gives 152 / 153 = 0, and doy 31, April 1, gives
  // 157 / 153 = 1.
  const std::int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  CivilDate out;
  out.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  out.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  out.year = yoe + era * 400 + (out.month <= 2 ? 1 : 0);
  return out;
}

std::optional<Date> date_from_days(std::int64_t days) {
  // The check must come before the cast, which would otherwise turn a day number too large for 32
  // bits into a different date.
  if (days < std::numeric_limits<std::int32_t>::min() || days > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return Date{static_cast<std::int32_t>(days)};
}

std::optional<Date> make_date(std::int64_t year, unsigned month, unsigned day) {
  // The month is tested first because days_in_month requires a valid one.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  // Years this far out are beyond 32-bit day numbers anyway; the bound keeps
  // the day arithmetic exact.
  if (year < -10'000'000 || year > 10'000'000) return std::nullopt;
  return date_from_days(days_from_civil(year, month, day));
}

void append_year(std::string& out, std::int64_t year) {
  if (year < 0 || year > 9999) out.push_back(year < 0 ? '-' : '+');
  // Negating in unsigned arithmetic also works for the smallest 64-bit year, whose positive value
  // does not fit the signed type.
  std::uint64_t magnitude = year < 0 ? 0 - static_cast<std::uint64_t>(year) : static_cast<std::uint64_t>(year);
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude);
  (void)ec;  // 24 bytes hold any 64-bit number
  for (auto n = end - buf; n < 4; ++n) out.push_back('0');
  out.append(buf, end);
}

void append_fraction(std::string& out, std::uint32_t nanos) {
  if (nanos == 0) return;
  unsigned digits = 9;
  std::uint32_t v = nanos;
  // Picks the shortest of the three widths that loses nothing: 250'000'000 becomes 250 in 3
  // digits, and 1'500'000 becomes 1500 in 6.
  if (nanos % 1'000'000 == 0) {
    digits = 3;
    v = nanos / 1'000'000;
  } else if (nanos % 1'000 == 0) {
    digits = 6;
    v = nanos / 1'000;
  }
  char buf[9];
  // Filling from the last digit backwards produces the leading zeros, so 1500 in 6 digits comes
  // out as 001500.
  for (unsigned i = digits; i-- > 0;) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.push_back('.');
  out.append(buf, digits);
}

ClockTime clock_of(const Timestamp& ts) {
  ClockTime c;
  c.hour = ts.seconds / 3600;
  c.minute = ts.seconds / 60 % 60;
  c.second = ts.seconds % 60;
  c.nanos = ts.nanos;
  // Second 59 with 1'250'000'000 nanoseconds becomes second 60 with 250'000'000. This also brings
  // the nanoseconds below 1e9, as append_fraction requires.
  if (ts.nanos >= kNanosPerSecond) {  // a leap second
    c.second += 1;
    c.nanos -= kNanosPerSecond;
  }
  return c;
}

void append_date_text(std::string& out, Date date) {
  CivilDate c = civil_from_date(date);
  append_year(out, c.year);
  out.push_back('-');
  append_two(out, c.month);
  out.push_back('-');
  append_two(out, c.day);
}

std::string format_date_text(Date date) {
  std::string out;
  append_date_text(out, date);
  return out;
}

void append_timestamp_text(std::string& out, const Timestamp& ts) {
  append_date_text(out, ts.date);
  ClockTime c = clock_of(ts);
  out.push_back('T');
  append_two(out, c.hour);
  out.push_back(':');
  append_two(out, c.minute);
  out.push_back(':');
  append_two(out, c.second);
  append_fraction(out, c.nanos);
}

std::string format_timestamp_text(const Timestamp& ts) {
  std::string out;
  append_timestamp_text(out, ts);
  return out;
}

std::optional<Date> parse_date_text(std::string_view text) {
  std::size_t pos = 0;
  auto date = read_date(text, pos);
  // A good date followed by more text, as in "2024-01-31x", is refused.
  if (!date || pos != text.size()) return std::nullopt;
  return date;
}

std::optional<Timestamp> parse_timestamp_text(std::string_view text) {
  std::size_t pos = 0;
  auto date = read_date(text, pos);
  if (!date || !expect(text, pos, 'T')) return std::nullopt;
  auto hour = read_digits(text, pos, 2);
  if (!hour || *hour > 23 || !expect(text, pos, ':')) return std::nullopt;
  auto minute = read_digits(text, pos, 2);
  if (!minute || *minute > 59 || !expect(text, pos, ':')) return std::nullopt;
  auto second = read_digits(text, pos, 2);
  // Second 60 is accepted in any minute, matching timestamp_is_valid.
  if (!second || *second > 60) return std::nullopt;
  std::uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    std::size_t n = pos - start;
    if (n < 1 || n > 9) return std::nullopt;
    for (std::size_t i = start; i < pos; ++i) nanos = nanos * 10 + static_cast<std::uint32_t>(text[i] - '0');
    // Scales the digits read to nanoseconds: ".5" gives 5, then eight multiplications by ten make
    // 500'000'000. The limit of nine digits keeps the number within 32 bits.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }
  if (pos != text.size()) return std::nullopt;
  Timestamp ts;
  ts.date = *date;
  unsigned sec = *second;
  if (sec == 60) {
    sec = 59;
    // The sum stays below 2e9, which fits an unsigned 32-bit number.
    nanos += kNanosPerSecond;
  }
  ts.seconds = *hour * 3600 + *minute * 60 + sec;
  ts.nanos = nanos;
  return ts;
}

bool timestamp_is_valid(const Timestamp& ts) {
  if (ts.seconds >= kSecondsPerDay) return false;
  if (ts.nanos < kNanosPerSecond) return true;
  // A leap second may end any minute, not only the day's last, so only the second within the
  // minute is tested.
  return ts.nanos < 2 * kNanosPerSecond && ts.seconds % 60 == 59;
}

}  // namespace tessel
