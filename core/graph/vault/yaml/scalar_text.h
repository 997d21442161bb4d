// How a vault reads the texts of its YAML: date and date-time texts become
// dates and time stamps, so the writer of exported notes quotes exactly those
// texts that would otherwise come back as something other than a string.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "datatypes/value.h"

namespace tessel::vault {

// "YYYY-MM-DD" forming a real calendar date (after trimming white space).
// Whether s[from, from + count) lies inside s and holds ASCII digits only.
bool ascii_digits(std::string_view s, std::size_t from, std::size_t count);
// The decimal value of s[from, from + count). REQUIRES: ascii_digits.
unsigned digits_value(std::string_view s, std::size_t from, std::size_t count);

std::optional<Date> calendar_date_text(std::string_view text);

// An RFC 3339 date-time: date, "T"/"t"/" ", hh:mm:ss, an optional fraction,
// then "Z"/"z" or an offset of at most a day; the instant in UTC.
std::optional<Timestamp> rfc3339_text(std::string_view text);

// A String holding a date text becomes a Date, one holding a date-time a
// Timestamp (in UTC); every other value is returned unchanged.
Value coerce_scalar_text(Value value);

// Leading and trailing Unicode white space removed.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace tessel::vault
