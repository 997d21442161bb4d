// The four text forms of a Value, each with its own rule per variant; which
// one a caller uses decides what users see, so they stay distinct:
//
//   value_to_text         plain text where a value leaves the graph as text
//                         (exports, reports, messages); Null is "".
//   value_display_string  the engine's string conversion (toString, "+" with
//                         a string, concatenation); Null is "null", 2.0 is
//                         "2.0".
//   format_value          the human-readable display form of listings and
//                         messages; strings, dates and timestamps are quoted,
//                         Null is "NULL", floats have two decimals.
//   value_to_csv_cell     the cell text of query results written as CSV, with
//                         value_to_csv_nested for items inside lists and maps.
//
// Floats written "shortest" use the fewest digits that read back to the same
// double, in positional notation (never an exponent), with "NaN", "inf" and
// "-inf" for the special values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/value.h"

namespace tessel {

// The ordinary display of a value, and the pattern of window functions (which
// keeps the fraction of a second).
inline constexpr std::string_view kDisplayTimestampPattern = "%Y-%m-%dT%H:%M:%S";
inline constexpr std::string_view kFractionTimestampPattern = "%Y-%m-%dT%H:%M:%S%.f";

std::string value_to_text(const Value& value);
std::string value_display_string(const Value& value);
// The timestamp pattern is applied to Timestamp values, nested ones included.
// It understands %Y %m %d %H %M %S %.f and %%; other text is copied.
std::string format_value(const Value& value, std::string_view timestamp_pattern);
std::string value_to_csv_cell(const Value& value);
std::string value_to_csv_nested(const Value& value);

// The debug form that fills "{:?}" in messages: the variant name and the
// payload in parentheses, Null alone: Int64(5), Float64(1.0), String("a\"b"),
// Boolean(true), DateTime(2024-01-31), Point(Point { lat: 1.5, lon: 2.0 }),
// List([Int64(1), Null]), Map({"k": Int64(1)}).
std::string value_debug_string(const Value& value);

// "a: [x, y]; b: [z]" in ascending key order; none for an empty map.
std::optional<std::string> format_name_list_map(const std::map<std::string, std::vector<std::string>>& map);

// Float renderers shared with other text producers.
void append_float_shortest(std::string& out, double v);      // 2.0 -> "2", 1e21 -> 22 digits
void append_float_string_form(std::string& out, double v);   // 2.0 -> "2.0", -0.0 -> "-0.0"
void append_float_two_decimals(std::string& out, double v);  // correctly rounded; NaN -> "NULL"
// Debug form of a float: always with a point or an exponent ("1.0", "1e16",
// "1e-5", "0.0001"), exponent form below 1e-4 and from 1e16 on.
void append_float_debug(std::string& out, double v);

// Formats a timestamp by a strftime-style pattern (see format_value).
void append_timestamp_pattern(std::string& out, const Timestamp& ts, std::string_view pattern);

}  // namespace tessel
