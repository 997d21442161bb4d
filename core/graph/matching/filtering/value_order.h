// The two orders of values the fluent engine (and Cypher's ordering code)
// relies on, and the date-text readers they share.
//
// compare_values_total orders any two values: by type rank (Map < Node <
// NodeRef < Relationship < List < Path < dates < Duration < Point < String <
// Boolean < numbers < Null), then within the rank; numbers compare by exact
// mathematical value across kinds, NaN after every number.
//
// compare_value_to_condition places a stored value relative to a condition
// value as a filter means it: numbers by value across kinds, dates and
// timestamps against texts that spell a date; unrelated types are
// incomparable (every ordering test on them is false).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include "datatypes/value.h"

namespace tessel::filtering {

// 2^63: the first double past the Int64 range.
inline constexpr double kTwoPow63 = 9223372036854775808.0;

enum class ConditionOrder : std::uint8_t { Less, Equal, Greater, Incomparable };

std::weak_ordering compare_values_total(const Value& a, const Value& b);
// Two numbers (UniqueId, Int64 or Float64, in any mix) by exact mathematical
// value: 1 equals 1.0, 2^53 + 1 is greater than 2^53 as a Float64, and NaN
// comes after every number and equals NaN. REQUIRES: both are numbers.
std::weak_ordering compare_numbers_total(const Value& a, const Value& b);
ConditionOrder compare_value_to_condition(const Value& value, const Value& condition);

// "YYYYMMDD" (8 digits, nothing else tried), else "%Y-%m-%d", "%Y/%m/%d",
// "%d-%m-%Y", "%m/%d/%Y", each consuming the whole text.
std::optional<Date> parse_date_flexible(std::string_view text);
// The date of a date-like text ("%Y-%m-%dT%H:%M:%S", else the flexible date).
std::optional<Date> parse_datetime_flexible(std::string_view text);
// "%Y-%m-%dT%H:%M:%S", else the flexible date at midnight; nanoseconds 0.
std::optional<Timestamp> parse_timestamp_flexible(std::string_view text);
// The "%Y-%m-%dT%H:%M:%S" form alone.
std::optional<Timestamp> parse_iso_timestamp(std::string_view text);
// At least 8 bytes, a leading digit, and "-" or "/" among bytes 2 to 5 or
// exactly 8 digits.
bool looks_like_date(std::string_view text);

}  // namespace tessel::filtering
