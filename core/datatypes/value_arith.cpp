/*
 * Implements the arithmetic operators on Value: add, subtract, multiply, divide, modulo and text
 * concatenation. Each operator tests its operands for one pairing of variants after another, and
 * the first pairing that fits decides the result, so the order of the tests is part of the
 * behaviour. Pairings of two Int64 come before the conversion to double, which is the last attempt
 * before falling back to Null. Integer and Duration overflow and integer division by zero come
 * back as failure texts, while a date or timestamp that cannot be shifted becomes Null. The
 * functions keep no state and leave their operands unchanged.
 */
#include "datatypes/value_arith.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "datatypes/date.h"
#include "datatypes/value_number.h"
#include "datatypes/value_text.h"

namespace tessel {
namespace {

constexpr std::int64_t kSecondsPerDay64 = kSecondsPerDay;

// These accessors return a pointer into the operand, or nullptr for another variant, so the
// pointer must not outlive the Value.
const std::int64_t* int_of(const Value& v) { return v.as_int(); }
const Date* date_of(const Value& v) { return std::get_if<Date>(&v.data()); }
const Timestamp* timestamp_of(const Value& v) { return std::get_if<Timestamp>(&v.data()); }
const Duration* duration_of(const Value& v) { return std::get_if<Duration>(&v.data()); }

// This is where a shift that produced no date turns into Null instead of a failure.
Value from_optional_date(std::optional<Date> d) { return d ? Value(*d) : Value::null(); }
Value from_optional_timestamp(std::optional<Timestamp> t) { return t ? Value(*t) : Value::null(); }

// The date n days later; none when n days cannot be computed with (n times
// 86400 seconds overflows) or the date leaves the calendar.
std::optional<Date> add_days(Date date, std::int64_t n) {
  // Only the overflow flag matters; the product is thrown away. The test limits n to about 1.07e14
  // either way, which also keeps the sum of days below from overflowing.
  std::int64_t unused = 0;
  if (__builtin_mul_overflow(n, kSecondsPerDay64, &unused)) return std::nullopt;
  return date_from_days(static_cast<std::int64_t>(date.days) + n);
}

// Only the date changes. Seconds and nanos are carried over as they are, including the nanos of a
// leap second.
std::optional<Timestamp> timestamp_add_days(const Timestamp& ts, std::int64_t n) {
  auto date = add_days(ts.date, n);
  if (!date) return std::nullopt;
  Timestamp out = ts;
  out.date = *date;
  return out;
}

std::optional<Timestamp> timestamp_add_months(const Timestamp& ts, std::int64_t months) {
  auto date = shift_date_months(ts.date, months);
  if (!date) return std::nullopt;
  Timestamp out = ts;
  out.date = *date;
  return out;
}

// Moves a timestamp by whole seconds, keeping the nanoseconds. A leap second
// moved by a non-zero amount first counts as the next minute's first second.
std::optional<Timestamp> timestamp_add_seconds(const Timestamp& ts, std::int64_t seconds) {
  // Returning early keeps a leap second as it is; the folding below would move it into the next
  // minute even for a shift of zero.
  if (seconds == 0) return ts;
  std::int64_t sod = ts.seconds;
  std::uint32_t nanos = ts.nanos;
  // Example: seconds 86399 with nanos 1'200'000'000, moved by 1, becomes sod 86400 and nanos
  // 200'000'000. The total of 86401 then splits into one day and second 1, giving 00:00:01.2 on
  // the next day.
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    sod += 1;
  }
  std::int64_t total = 0;
  if (__builtin_add_overflow(sod, seconds, &total)) return std::nullopt;
  std::int64_t day_shift = total / kSecondsPerDay64;
  std::int64_t rest = total % kSecondsPerDay64;
  // Division truncates toward zero, so a negative total leaves a negative remainder. Second 10
  // moved by -20 gives total -10, day_shift 0 and rest -10, corrected here to second 86390 of the
  // previous day.
  if (rest < 0) {
    rest += kSecondsPerDay64;
    day_shift -= 1;
  }
  auto date = date_from_days(static_cast<std::int64_t>(ts.date.days) + day_shift);
  if (!date) return std::nullopt;
  return Timestamp{*date, static_cast<std::uint32_t>(rest), nanos};
}

// Months first, then days (a date ignores the seconds).
std::optional<Date> date_plus_duration(Date date, std::int64_t months, std::int64_t days) {
  // The order shows in the result because the month step may clamp the day: January 30 plus one
  // month and one day in a common year goes to February 28, then March 1. Days first would give
  // January 31, then February 28.
  auto shifted = shift_date_months(date, months);
  if (!shifted) return std::nullopt;
  return add_days(*shifted, days);
}

// Months, then days, then seconds.
std::optional<Timestamp> timestamp_plus_duration(const Timestamp& ts, std::int64_t months, std::int64_t days,
                                                 std::int64_t seconds) {
  // Each later step runs only if the one before gave a timestamp, so leaving the calendar midway
  // yields none even if a later step would lead back.
  auto out = timestamp_add_months(ts, months);
  if (out) out = timestamp_add_days(*out, days);
  if (out) out = timestamp_add_seconds(*out, seconds);
  return out;
}

enum class DurationOp { Add, Subtract, Multiply };

std::string_view op_word(DurationOp op) {
  switch (op) {
    case DurationOp::Add: return "addition";
    case DurationOp::Subtract: return "subtraction";
    case DurationOp::Multiply: return "multiplication";
  }
  return "";
}

// Builds texts such as "Duration month component overflow during addition".
FailureText duration_overflow(std::string_view component, DurationOp op) {
  return fail_text(fmt::format("Duration {} component overflow during {}", component, op_word(op)));
}

// Returns true when the result fits T, so months and days are judged as 32-bit values and seconds
// as 64-bit. On false, out holds a wrapped number that must not be used.
template <class T>
bool checked(DurationOp op, T a, T b, T* out) {
  switch (op) {
    case DurationOp::Add: return !__builtin_add_overflow(a, b, out);
    case DurationOp::Subtract: return !__builtin_sub_overflow(a, b, out);
    case DurationOp::Multiply: return !__builtin_mul_overflow(a, b, out);
  }
  return false;
}

// Works component by component without carrying between them. If several overflow, the message
// names the first in the order month, day, second.
MessageOr<Value> combine_durations(DurationOp op, const Duration& a, const Duration& b) {
  Duration out;
  if (!checked(op, a.months, b.months, &out.months)) return duration_overflow("month", op);
  if (!checked(op, a.days, b.days, &out.days)) return duration_overflow("day", op);
  if (!checked(op, a.seconds, b.seconds, &out.seconds)) return duration_overflow("second", op);
  return Value(out);
}

MessageOr<Value> scale_duration(const Duration& d, std::int64_t n) {
  Duration out;
  std::int64_t months = 0;
  std::int64_t days = 0;
  // The factor is 64-bit, so the product is formed in 64 bits and then tested against the 32-bit
  // field. For example, 1'000'000 months times 3000 is 3'000'000'000, above 2'147'483'647, and
  // fails.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(d.months), n, &months) ||
      months < std::numeric_limits<std::int32_t>::min() || months > std::numeric_limits<std::int32_t>::max()) {
    return duration_overflow("month", DurationOp::Multiply);
  }
  if (__builtin_mul_overflow(static_cast<std::int64_t>(d.days), n, &days) ||
      days < std::numeric_limits<std::int32_t>::min() || days > std::numeric_limits<std::int32_t>::max()) {
    return duration_overflow("day", DurationOp::Multiply);
  }
  if (__builtin_mul_overflow(d.seconds, n, &out.seconds)) return duration_overflow("second", DurationOp::Multiply);
  out.months = static_cast<std::int32_t>(months);
  out.days = static_cast<std::int32_t>(days);
  return Value(out);
}

// A side that is not a list counts as one element: [1, 2] + 3 gives [1, 2, 3], and 3 + [1, 2]
// gives [3, 1, 2]. Only the outer lists are joined, so [1] + [[2]] gives [1, [2]].
ValueList concat_lists(const Value& left, const Value& right) {
  ValueList out;
  const ValueList* l = left.as_list();
  const ValueList* r = right.as_list();
  out.reserve((l ? l->size() : 1) + (r ? r->size() : 1));
  if (l) {
    out.insert(out.end(), l->begin(), l->end());
  } else {
    out.push_back(left);
  }
  if (r) {
    out.insert(out.end(), r->begin(), r->end());
  } else {
    out.push_back(right);
  }
  return out;
}

}  // namespace

std::string integer_overflow_error(std::string_view operation, std::int64_t left, std::string_view symbol,
                                   std::int64_t right) {
  return fmt::format("Integer overflow in {}: {} {} {} is outside the 64-bit integer range", operation, left, symbol,
                     right);
}

std::optional<Date> shift_date_months(Date date, std::int64_t months) {
  constexpr std::int64_t kLimit = std::int64_t{1} << 31;
  // Both bounds are excluded, so a shift by the smallest 32-bit month count, or by its negation,
  // yields no date.
  if (months <= -kLimit || months >= kLimit) return std::nullopt;
  const CivilDate c = civil_from_date(date);
  // Counts months from January of year 0. For 2024-01-31 plus 1 month, the index is 2024 * 12 + 0
  // + 1 = 24289, which splits into year 2024 and month0 1, February; the day is then clamped from
  // 31 to 29.
  const std::int64_t index = c.year * 12 + static_cast<std::int64_t>(c.month - 1) + months;
  std::int64_t year = index / 12;
  std::int64_t month0 = index % 12;
  // Needed for years before 0: index -1 divides into year 0 and month0 -1, which is corrected to
  // December of year -1.
  if (month0 < 0) {
    month0 += 12;
    year -= 1;
  }
  const auto month = static_cast<unsigned>(month0 + 1);
  return make_date(year, month, std::min(c.day, days_in_month(year, month)));
}

MessageOr<Value> value_add(const Value& left, const Value& right) {
  // Lists absorb the other side, Null included.
  if (left.is<ValueTag::List>() || right.is<ValueTag::List>()) return Value(concat_lists(left, right));

  const std::int64_t* li = int_of(left);
  const std::int64_t* ri = int_of(right);
  // An Int64 added to a Date or Timestamp counts days, on either side.
  if (const Date* d = date_of(left); d && ri) return from_optional_date(add_days(*d, *ri));
  if (const Date* d = date_of(right); d && li) return from_optional_date(add_days(*d, *li));
  if (const Timestamp* t = timestamp_of(left); t && ri) return from_optional_timestamp(timestamp_add_days(*t, *ri));
  if (const Timestamp* t = timestamp_of(right); t && li) return from_optional_timestamp(timestamp_add_days(*t, *li));

  const Duration* ld = duration_of(left);
  const Duration* rd = duration_of(right);
  if (ld && rd) return combine_durations(DurationOp::Add, *ld, *rd);
  // Two durations were handled above, so at most one side is a Duration here and other is the
  // remaining operand. If that is neither Date nor Timestamp, the later cases still apply; a
  // String, for instance, is joined with the duration's display text.
  if (const Duration* dur = ld ? ld : rd) {
    const Value& other = ld ? right : left;
    if (const Date* d = date_of(other)) return from_optional_date(date_plus_duration(*d, dur->months, dur->days));
    if (const Timestamp* t = timestamp_of(other)) {
      return from_optional_timestamp(timestamp_plus_duration(*t, dur->months, dur->days, dur->seconds));
    }
  }

  // Adding as integers keeps the sum exact; a double cannot hold every integer beyond 2^53.
  if (li && ri) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(*li, *ri, &out)) return fail_text(integer_overflow_error("addition", *li, "+", *ri));
    return Value(out);
  }

  const std::string* ls = left.as_string();
  const std::string* rs = right.as_string();
  if (ls || rs) {
    // Null must be tested before the joins below, which would otherwise append its display text.
    if (left.is_null() || right.is_null()) return Value::null();
    if (ls && rs) return Value(*ls + *rs);
    if (ls) return Value(*ls + value_display_string(right));
    return Value(value_display_string(left) + *rs);
  }

  if (auto l = number_as_double(left), r = number_as_double(right); l && r) return Value(*l + *r);
  return Value::null();
}

MessageOr<Value> value_subtract(const Value& left, const Value& right) {
  const std::int64_t* li = int_of(left);
  const std::int64_t* ri = int_of(right);

  if (const Date* d = date_of(left)) {
    if (ri) {
      // The smallest Int64 has no positive counterpart, so negating it would overflow.
      if (*ri == std::numeric_limits<std::int64_t>::min()) return Value::null();
      return from_optional_date(add_days(*d, -*ri));
    }
    if (const Date* e = date_of(right)) {
      // Widening first keeps the subtraction itself from overflowing, so the range test sees the
      // true difference.
      const std::int64_t diff = static_cast<std::int64_t>(d->days) - e->days;
      if (diff < std::numeric_limits<std::int32_t>::min() || diff > std::numeric_limits<std::int32_t>::max()) {
        return fail_text("Date difference exceeds the supported Duration day range");
      }
      return Value(Duration{0, static_cast<std::int32_t>(diff), 0});
    }
    if (const Duration* dur = duration_of(right)) {
      if (dur->months == std::numeric_limits<std::int32_t>::min() ||
          dur->days == std::numeric_limits<std::int32_t>::min()) {
        return Value::null();
      }
      return from_optional_date(date_plus_duration(*d, -std::int64_t{dur->months}, -std::int64_t{dur->days}));
    }
  }

  const Duration* ld = duration_of(left);
  const Duration* rd = duration_of(right);
  if (ld && rd) return combine_durations(DurationOp::Subtract, *ld, *rd);

  if (const Timestamp* t = timestamp_of(left)) {
    if (ri) {
      if (*ri == std::numeric_limits<std::int64_t>::min()) return Value::null();
      return from_optional_timestamp(timestamp_add_days(*t, -*ri));
    }
    if (const Timestamp* u = timestamp_of(right)) {
      // Exact difference in nanoseconds, then whole seconds toward zero.
      const __int128 l =
          (static_cast<__int128>(t->date.days) * kSecondsPerDay64 + t->seconds) * kNanosPerSecond + t->nanos;
      // 128 bits are needed because 32-bit days expressed in nanoseconds can reach about 1.9e23,
      // far beyond 64 bits.
      const __int128 r =
          (static_cast<__int128>(u->date.days) * kSecondsPerDay64 + u->seconds) * kNanosPerSecond + u->nanos;
      // Everything goes into seconds: two days apart gives 172800 seconds and 0 days. A difference
      // of -1.5 seconds gives -1.
      return Value(Duration{0, 0, static_cast<std::int64_t>((l - r) / kNanosPerSecond)});
    }
    if (rd) {
      // Only seconds needs this test, as months and days are widened to 64 bits before being
      // negated.
      if (rd->seconds == std::numeric_limits<std::int64_t>::min()) return Value::null();
      return from_optional_timestamp(
          timestamp_plus_duration(*t, -std::int64_t{rd->months}, -std::int64_t{rd->days}, -rd->seconds));
    }
  }

  if (li && ri) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(*li, *ri, &out)) {
      return fail_text(integer_overflow_error("subtraction", *li, "-", *ri));
    }
    return Value(out);
  }
  if (auto l = number_as_double(left), r = number_as_double(right); l && r) return Value(*l - *r);
  return Value::null();
}

MessageOr<Value> value_multiply(const Value& left, const Value& right) {
  const std::int64_t* li = int_of(left);
  const std::int64_t* ri = int_of(right);
  // A Duration is scaled only by an Int64, on either side.
  if (const Duration* d = duration_of(right); d && li) return scale_duration(*d, *li);
  if (const Duration* d = duration_of(left); d && ri) return scale_duration(*d, *ri);
  if (li && ri) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(*li, *ri, &out)) {
      return fail_text(integer_overflow_error("multiplication", *li, "*", *ri));
    }
    return Value(out);
  }
  if (auto l = number_as_double(left), r = number_as_double(right); l && r) return Value(*l * *r);
  return Value::null();
}

MessageOr<Value> value_divide(const Value& left, const Value& right) {
  const std::int64_t* li = int_of(left);
  const std::int64_t* ri = int_of(right);
  if (li && ri) {
    if (*ri == 0) return fail_text("Integer division by zero");
    // The quotient would be 2^63, one more than Int64 can hold, and the division would be
    // undefined behaviour.
    if (*li == std::numeric_limits<std::int64_t>::min() && *ri == -1) {
      return fail_text(integer_overflow_error("division", *li, "/", *ri));
    }
    // Truncates toward zero: -7 / 2 gives -3.
    return Value(*li / *ri);
  }
  if (auto l = number_as_double(left), divisor = number_as_double(right); l && divisor) {
    // Unlike the integer case, a zero divisor here gives Null, not a failure or an infinity; -0.0
    // compares equal to 0 and is caught too.
    if (*divisor == 0) return Value::null();
    return Value(*l / *divisor);
  }
  return Value::null();
}

MessageOr<Value> value_modulo(const Value& left, const Value& right) {
  const std::int64_t* li = int_of(left);
  const std::int64_t* ri = int_of(right);
  if (li && ri) {
    if (*ri == 0) return fail_text("Integer modulo by zero");
    // The remainder would be 0, but C++ leaves % undefined when the matching quotient does not
    // fit, so this pair is reported as overflow.
    if (*li == std::numeric_limits<std::int64_t>::min() && *ri == -1) {
      return fail_text(integer_overflow_error("modulo", *li, "%", *ri));
    }
    // The result takes the sign of the left operand, as std::fmod does below: -7 % 3 gives -1.
    return Value(*li % *ri);
  }
  if (auto l = number_as_double(left), divisor = number_as_double(right); l && divisor) {
    if (*divisor == 0) return Value::null();
    return Value(std::fmod(*l, *divisor));
  }
  return Value::null();
}

// Unlike value_add, this joins display texts whatever the variants, so two Int64 values are not
// summed and lists are not merged.
Value value_concat(const Value& left, const Value& right) {
  if (left.is_null() || right.is_null()) return Value::null();
  return Value(value_display_string(left) + value_display_string(right));
}

}  // namespace tessel
