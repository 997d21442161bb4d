// Arithmetic on values: the binary operators "+", "-", "*", "/", "%" and
// string concatenation of the query language.
//
// Numeric operands are UniqueId, Int64 and Float64; two Int64 operands use
// checked 64-bit arithmetic, any other numeric pair works in doubles. Lists
// concatenate with "+", strings concatenate with "+" (a non-string side in its
// string form), and dates, timestamps and durations combine by calendar rules.
// Only integer overflow, integer division or modulo by zero, duration
// component overflow and a date difference beyond 32-bit days fail; every
// other unsupported combination and every unrepresentable date gives Null so
// a query carries on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "datatypes/message_or.h"
#include "datatypes/value.h"

namespace tessel {

MessageOr<Value> value_add(const Value& left, const Value& right);
MessageOr<Value> value_subtract(const Value& left, const Value& right);
MessageOr<Value> value_multiply(const Value& left, const Value& right);
MessageOr<Value> value_divide(const Value& left, const Value& right);
MessageOr<Value> value_modulo(const Value& left, const Value& right);
// Null when either side is Null, else the two string forms joined.
Value value_concat(const Value& left, const Value& right);

// "Integer overflow in {name}: {left} {symbol} {right} is outside the 64-bit integer range"
std::string integer_overflow_error(std::string_view operation, std::int64_t left, std::string_view symbol,
                                   std::int64_t right);

// The date moved by a number of months, the day clamped to the end of the
// target month (January 31 + 1 month is the last day of February). None when
// |months| >= 2^31 or the result leaves the supported calendar.
std::optional<Date> shift_date_months(Date date, std::int64_t months);

}  // namespace tessel
