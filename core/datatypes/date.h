// Calendar arithmetic on the proleptic Gregorian calendar, and the date and
// timestamp texts that the serialised forms and the text forms share.
//
// A Date is a day number since 1970-01-01 (signed 32-bit), so the supported
// calendar is every date whose day number fits in 32 bits: roughly years
// -5,877,641 to 5,881,580. Year 0 exists (it is 1 BC) and is a leap year.
//
// Date text: "YYYY-MM-DD", the year as four digits when it lies in 0..9999 and
// otherwise with its sign and at least four digits ("+10000-01-01",
// "-0001-12-31"). Timestamp text: the date text, "T", "HH:MM:SS" and a
// fraction only when the nanoseconds are not zero: 3 digits for whole
// milliseconds, 6 for whole microseconds, else 9. A leap second (nanos of
// 1e9 or more within second 59) is written as second 60.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "datatypes/value.h"

namespace tessel {

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

inline constexpr std::uint32_t kSecondsPerDay = 86'400;
inline constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

bool is_leap_year(std::int64_t year);
// REQUIRES: 1 <= month <= 12.
unsigned days_in_month(std::int64_t year, unsigned month);

// Day number of a calendar date; no range check. Exact for |year| < 2^40.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(std::int64_t days);
inline CivilDate civil_from_date(Date date) { return civil_from_days(date.days); }

// The Date of a valid calendar date inside the supported range, else none.
std::optional<Date> make_date(std::int64_t year, unsigned month, unsigned day);
// A Date from a day number; none outside the supported range.
std::optional<Date> date_from_days(std::int64_t days);

// "%Y" of the text forms: four digits with leading zeros in 0..9999, otherwise
// an explicit sign and at least four digits.
void append_year(std::string& out, std::int64_t year);
// ".NNN", ".NNNNNN", ".NNNNNNNNN" or nothing, from nanoseconds within a second
// (REQUIRES: nanos < 1e9).
void append_fraction(std::string& out, std::uint32_t nanos);

// Hour, minute, second (60 for a leap second) and nanoseconds of the second.
struct ClockTime {
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanos = 0;
};
ClockTime clock_of(const Timestamp& ts);

std::string format_date_text(Date date);
void append_date_text(std::string& out, Date date);
std::string format_timestamp_text(const Timestamp& ts);
void append_timestamp_text(std::string& out, const Timestamp& ts);

// Inverses of the writers above: they accept every text the writers produce
// (a fraction of 1 to 9 digits is read) and refuse malformed text: other
// separators, missing digits, a day past the month's end, an hour of 24, a
// date outside the supported range, trailing text.
std::optional<Date> parse_date_text(std::string_view text);
std::optional<Timestamp> parse_timestamp_text(std::string_view text);

// Whether a timestamp's fields are in range: seconds < 86400, nanos < 1e9, or
// a leap second (nanos in 1e9..2e9) within the 59th second of a minute.
bool timestamp_is_valid(const Timestamp& ts);

}  // namespace tessel
