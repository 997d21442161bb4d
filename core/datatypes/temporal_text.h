// Readers of date, datetime and time-of-day texts, shared by the temporal
// and time-series functions and by callers outside the query language. The
// accepted forms are a contract: dates of the proleptic Gregorian calendar
// with years -262143..262142, times of day to the nanosecond, no zones
// beyond a fixed offset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "datatypes/value.h"

namespace tessel::cypher::exec {

inline constexpr std::int64_t kMinSupportedYear = -262'143;
inline constexpr std::int64_t kMaxSupportedYear = 262'142;

// The Date of a valid calendar date within the supported years, else none.
std::optional<Date> supported_date(std::int64_t year, std::int64_t month, std::int64_t day);
std::optional<Date> supported_date_from_days(std::int64_t days);

enum class DatePrecision : std::uint8_t { Year, Month, Day };

struct DateReading {
  Date date;
  DatePrecision precision = DatePrecision::Day;
};

// "YYYY", "YYYY-M", "YYYY-M-D" or "YYYYMMDD", white space around allowed;
// the failure is the message callers report or drop.
std::variant<DateReading, std::string> parse_date_string(std::string_view text);

struct NaiveDatetime {
  Timestamp wall;
};
struct OffsetDatetime {
  Timestamp wall;           // the wall clock as written
  std::int32_t offset = 0;  // seconds east of UTC
};
using DatetimeReading = std::variant<std::monostate, NaiveDatetime, OffsetDatetime>;  // monostate: invalid

// RFC 3339 date-times, "%Y-%m-%dT%H:%M" with an offset or "Z", naive
// "%Y-%m-%dT%H:%M:%S%.f" and "%Y-%m-%dT%H:%M", and plain dates (midnight).
DatetimeReading parse_datetime_string(std::string_view text);

// A date text, or failing that a datetime reduced to its UTC date.
std::variant<DateReading, std::string> parse_date_key(std::string_view text);

// "%H:%M:%S" or "%H:%M" (no white space): seconds from midnight.
std::optional<std::uint32_t> parse_time_of_day(std::string_view text);
// HH:MM:SS
std::string format_time_of_day(std::uint32_t seconds);

// "year", "month" or "day"; anything else is the message.
std::optional<std::string> check_timeseries_resolution(std::string_view word);

// The UTC instant of a datetime read with an offset; none outside the
// supported dates.
std::optional<Timestamp> offset_to_utc(const OffsetDatetime& dt);

}  // namespace tessel::cypher::exec
