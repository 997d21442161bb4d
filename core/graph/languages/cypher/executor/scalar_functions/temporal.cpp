// The temporal functions: dates and datetimes from texts, maps and the
// clock, durations, shifts, truncation and differences. Dates are calendar
// days (years -262143..262142), datetimes carry no zone, and times of day are
// answered as "HH:MM:SS" texts.
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

#include "datatypes/date.h"
#include "datatypes/prop_map.h"
#include "datatypes/temporal_text.h"
#include "datatypes/value_arith.h"
#include "datatypes/value_text.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/scalar_functions/families.h"
#include "graph/languages/cypher/planner/conditions.h"

namespace tessel::cypher::exec {
namespace {

using F = FunctionId;

// Now, shifted by `offset_seconds` (0 for UTC).
Timestamp clock_now(std::int64_t offset_seconds) {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The offset is whole seconds, so the nanoseconds need no change. Division rounds toward zero,
  // so the split into day and second of day holds for moments from 1970 on: 90000 seconds become
  // day 1 and second 3600.
  std::int64_t seconds = ns / 1'000'000'000 + offset_seconds;
  auto nanos = static_cast<std::uint32_t>(ns % 1'000'000'000);
  std::int64_t days = seconds / kSecondsPerDay;
  return Timestamp{Date{static_cast<std::int32_t>(days)}, static_cast<std::uint32_t>(seconds - days * kSecondsPerDay),
                   nanos};
}

// Seconds east of UTC as they stand at this moment, daylight saving included. If the local time
// cannot be read the answer is 0, and local times then equal UTC.
std::int64_t local_offset_seconds() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

// A datetime as nanoseconds since 1970-01-01; a date counts as its midnight.
std::optional<__int128> instant_nanos(const Value& v) {
  // The arithmetic is 128 bits wide because 64-bit nanoseconds reach only about 292 years either
  // side of 1970, far less than the supported years.
  if (const auto* d = std::get_if<Date>(&v.data()))
    return static_cast<__int128>(d->days) * kSecondsPerDay * 1'000'000'000;
  if (const auto* ts = std::get_if<Timestamp>(&v.data()))
    return (static_cast<__int128>(ts->date.days) * kSecondsPerDay + ts->seconds) * 1'000'000'000 + ts->nanos;
  return std::nullopt;
}

// Null for a datetime too, so functions using this accept plain dates only. The pointer leads into
// v and must not outlive it.
const Date* as_date(const Value& v) { return std::get_if<Date>(&v.data()); }

// Builds a date or a datetime from a map in fixed stages: unknown keys, then component types, then
// Null, then ranges. The earlier stage decides which error is reported when several apply.
Result<Value> temporal_from_map(const PropMap& map, bool datetime) {
  std::string_view name = datetime ? "datetime" : "date";
  static constexpr std::string_view kDateKeys[] = {"year", "month", "day"};
  static constexpr std::string_view kDatetimeKeys[] = {"year",   "month",       "day",         "hour",      "minute",
                                                       "second", "millisecond", "microsecond", "nanosecond"};
  std::span<const std::string_view> keys =
      datetime ? std::span<const std::string_view>(kDatetimeKeys) : std::span<const std::string_view>(kDateKeys);
  // Keys are checked before values, so date({year: 2020, hour: 5}) fails instead of quietly
  // dropping the hour.
  for (const auto& [key, value] : map.entries) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
      return function_error(fmt::format("{}(): unknown key '{}'; accepted keys are {}", name, key,
                                        datetime ? "year, month, day, hour, minute, second, millisecond, "
                                                   "microsecond, nanosecond"
                                                 : "year, month, day"));
  }
  // A Null component is only noted here, so that a component of a wrong type further on still
  // fails: {year: null, month: 'x'} is an error, not Null.
  bool saw_null = false;
  // Defaults in the order of the keys: month and day 1, times 0. The year has no real default,
  // since leaving it out is an error, so {year: 2020} means 2020-01-01.
  std::int64_t c[9] = {0, 1, 1, 0, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Value* v = prop_map_get(map, keys[i]);
    if (!v) {
      if (i == 0) return function_error(fmt::format("{}(): missing 'year'", name));
      continue;
    }
    if (v->is_null()) {
      saw_null = true;
      c[i] = 0;
    } else if (const std::int64_t* n = v->as_int()) {
      c[i] = *n;
    } else {
      return function_error(
          fmt::format("{}(): {} must be an integer, got {}", name, keys[i], builtin_value_type_name(*v)));
    }
  }
  if (saw_null) return Value();
  // The three sub-second parts add up and only their sum is checked: millisecond 5 and microsecond
  // 20 give 5020000, and microsecond 1500 is accepted as well. The sum is 128 bits wide so that
  // large inputs cannot overflow before the check.
  __int128 nanos =
      static_cast<__int128>(c[8]) + static_cast<__int128>(c[7]) * 1000 + static_cast<__int128>(c[6]) * 1'000'000;
  std::optional<Date> date;
  // A year beyond 32 bits never reaches supported_date; the date stays empty and the error below
  // reports it.
  if (c[0] >= std::numeric_limits<std::int32_t>::min() && c[0] <= std::numeric_limits<std::int32_t>::max())
    date = supported_date(c[0], c[1], c[2]);
  // Second 59 may carry up to just under two seconds of nanoseconds, which leaves room for a leap
  // second. So second 59 with millisecond 1500 passes, while second 58 with the same is refused.
  bool time_ok = c[3] >= 0 && c[3] <= 23 && c[4] >= 0 && c[4] <= 59 && c[5] >= 0 && c[5] <= 59 && nanos >= 0 &&
                 nanos < (c[5] == 59 ? 2'000'000'000 : 1'000'000'000);
  if (!date || (datetime && !time_ok)) {
    std::string time;
    if (datetime) time = fmt::format(" {:02}:{:02}:{:02}.{:09}", c[3], c[4], c[5], static_cast<std::int64_t>(nanos));
    return function_error(fmt::format("{0}(): {1}-{2:02}-{3:02}{4} is not a valid {0}", name, c[0], c[1], c[2], time));
  }
  if (!datetime) return Value(*date);
  // The checks above make the narrowing exact: the second of the day is at most 86399 and the
  // nanoseconds stay below two billion.
  return Value(
      Timestamp{*date, static_cast<std::uint32_t>(c[3] * 3600 + c[4] * 60 + c[5]), static_cast<std::uint32_t>(nanos)});
}

// A text that does not read as a date gives Null, while a value of an unsuitable kind is an error.
// Without an argument it is today's date in UTC, not in local time.
Result<Value> fn_date(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (args.size() > 1) return function_error("date() takes 0 or 1 argument: date() or date('2020-01-15')");
  if (args.empty()) return Value(clock_now(0).date);
  Value v = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  switch (v.tag()) {
    case ValueTag::String: {
      auto reading = parse_date_string(*v.as_string());
      if (const auto* d = std::get_if<DateReading>(&reading)) return Value(d->date);
      return Value();
    }
    case ValueTag::Date: return v;
    // The time of day is cut off, not rounded: 23:59 stays on its own day.
    case ValueTag::Timestamp: return Value(std::get<Timestamp>(v.data()).date);
    case ValueTag::Null: return v;
    case ValueTag::Map: return temporal_from_map(*v.as_map(), false);
    default:
      return function_error(
          fmt::format("date() argument must be a string, a date, a datetime or a map, got {}", value_debug_text(v)));
  }
}

// As with date(), an unreadable text gives Null and an unsuitable kind is an error; without an
// argument it answers the current UTC time.
Result<Value> fn_datetime(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (args.size() > 1)
    return function_error("datetime() requires 0 or 1 argument: datetime() or datetime('2024-03-15T10:30:00')");
  if (args.empty()) return Value(clock_now(0));
  Value v = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  switch (v.tag()) {
    case ValueTag::String: {
      DatetimeReading reading = parse_datetime_string(*v.as_string());
      if (const auto* n = std::get_if<NaiveDatetime>(&reading)) return Value(n->wall);
      // A text with an offset is converted to UTC, so 10:30 at +02:00 becomes 08:30, and gives
      // Null if the conversion has no result. A text without an offset keeps its wall time as
      // written.
      if (const auto* o = std::get_if<OffsetDatetime>(&reading)) {
        auto utc = offset_to_utc(*o);
        return utc ? Value(*utc) : Value();
      }
      return Value();
    }
    case ValueTag::Date: return Value(Timestamp{std::get<Date>(v.data()), 0, 0});
    case ValueTag::Timestamp:
    case ValueTag::Null: return v;
    case ValueTag::Map: return temporal_from_map(*v.as_map(), true);
    default:
      return function_error(fmt::format("datetime() argument must be a string or a map, got {}", value_debug_text(v)));
  }
}

// Serves three functions that differ in two ways: which clock they read without an argument, and
// whether they answer a datetime value or a time of day as text.
Result<Value> fn_local(const ExecutionContext& ctx, FunctionId id, const Args& args, const BindingRow& row) {
  if (args.size() > 1) return function_error("local temporal functions take 0 or 1 string argument");
  if (args.empty()) {
    // Only time() reads UTC; the other two add the local offset, which may also move the date to a
    // neighbouring day.
    Timestamp now = clock_now(id == F::Time ? 0 : local_offset_seconds());
    if (id == F::LocalDatetime) return Value(now);
    return Value(format_time_of_day(now.seconds));
  }
  Value v = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  if (v.is_null()) return v;
  const std::string* text = v.as_string();
  if (!text) return function_error("local temporal argument must be a string");
  if (id == F::LocalDatetime) {
    DatetimeReading reading = parse_datetime_string(*text);
    if (const auto* n = std::get_if<NaiveDatetime>(&reading)) return Value(n->wall);
    // The offset is dropped and the wall time kept, so 10:30 at +02:00 stays 10:30, where
    // datetime() would answer 08:30.
    if (const auto* o = std::get_if<OffsetDatetime>(&reading)) return Value(o->wall);
    return Value();
  }
  // Parsing and writing the time again brings accepted spellings to one form; an unreadable text
  // gives Null.
  auto seconds = parse_time_of_day(*text);
  return seconds ? Value(format_time_of_day(*seconds)) : Value();
}

// Counts first minus second, so a later first argument gives a positive number. Dates and
// datetimes may be mixed, a date counting as its midnight. Texts are not parsed here and fail.
Result<Value> fn_date_diff(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (args.size() != 2) return function_error("date_diff() requires 2 date arguments");
  Value a = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  Value b = TESSEL_TRY(evaluate_expression(ctx, args[1], row));
  if (a.is_null() || b.is_null()) return Value();
  auto x = instant_nanos(a), y = instant_nanos(b);
  if (!x || !y) return function_error("date_diff() arguments must be dates");
  __int128 day = static_cast<__int128>(kSecondsPerDay) * 1'000'000'000;
  // Only full days count, rounded toward zero: 36 hours give 1 and minus 36 hours give -1.
  return Value(static_cast<std::int64_t>((*x - *y) / day));
}

// Measures from the first argument to the second, the reverse of date_diff: a later second
// argument gives a positive duration.
Result<Value> fn_duration_between(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (args.size() != 2) return function_error("duration.between() requires 2 datetime arguments");
  Value a = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  Value b = TESSEL_TRY(evaluate_expression(ctx, args[1], row));
  if (a.is_null() || b.is_null()) return Value();
  auto start = instant_nanos(a), end = instant_nanos(b);
  if (!start || !end) return function_error("duration.between() arguments must be datetime values");
  // Fractions of a second are dropped toward zero, since the duration built here holds whole
  // seconds.
  auto s = static_cast<std::int64_t>((*end - *start) / 1'000'000'000);
  std::int64_t days = s / kSecondsPerDay;
  if (days < std::numeric_limits<std::int32_t>::min() || days > std::numeric_limits<std::int32_t>::max())
    return function_error("duration.between() day component exceeds the supported i32 range");
  // Days and seconds carry the same sign because both / and % round toward zero: -90000 seconds
  // become -1 day and -3600 seconds. Months stay 0, since an elapsed time has no fixed length in
  // months.
  return Value(Duration{0, static_cast<std::int32_t>(days), s % kSecondsPerDay});
}

// Names the offending value only for float minutes and seconds; for other components it names the
// type. So {seconds: 1.5} reports the number with a hint, while {days: 1.5} reports just the kind
// of value.
GraphError duration_component_error(std::string_view key, const Value& v) {
  std::string got, hint;
  const double* d = v.as_float();
  if (d && (key == "minutes" || key == "seconds")) {
    if (std::isnan(*d)) {
      got = "NaN";
    } else if (std::isinf(*d)) {
      got = *d > 0 ? "inf" : "-inf";
    } else {
      got = value_display_string(v);
      if (key == "seconds") hint = " (sub-second durations are not supported)";
    }
  } else {
    got = std::string(builtin_value_type_name(v));
  }
  return function_error(fmt::format("duration(): '{0}' must be a whole number of {0}, got {1}{2}", key, got, hint));
}

// Adds the entries into three separate totals of months, days and seconds, which are not carried
// into each other: {hours: 36} stays 129600 seconds with 0 days.
Result<Value> fn_duration(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (args.size() != 1) return function_error("duration() requires 1 map argument: duration({days: N})");
  // The test is on the written expression, not on its value, so a variable or parameter that holds
  // a map is refused.
  const auto* literal = args[0].as<Expression::MapLiteral>();
  if (!literal) return function_error("duration() requires a map literal: duration({days: N})");
  std::int64_t months = 0, days = 0, seconds = 0;
  // Entries add up, so {weeks: 1, days: 2} gives 9 days and a repeated key counts each time. A
  // Null value counts as 0, unlike in date() and datetime(), where it makes the answer Null.
  for (const auto& [key, expr] : literal->entries) {
    Value v = TESSEL_TRY(evaluate_expression(ctx, expr, row));
    std::int64_t n = 0;
    if (const std::int64_t* i = v.as_int()) {
      n = *i;
    } else if (const double* d = v.as_float()) {
      // A float must be a whole number that fits in 64 bits, so 2.0 passes and 2.5 does not. The
      // upper bound is exclusive because 2^63 is exact as a double but one more than the largest
      // integer; casting it would be undefined.
      if (!std::isfinite(*d) || *d < -9223372036854775808.0 || *d >= 9223372036854775808.0 || std::trunc(*d) != *d)
        return duration_component_error(key, v);
      n = static_cast<std::int64_t>(*d);
    } else if (!v.is_null()) {
      return duration_component_error(key, v);
    }
    std::int64_t* target = nullptr;
    std::int64_t scale = 1;
    if (key == "years")
      target = &months, scale = 12;
    else if (key == "months")
      target = &months;
    else if (key == "weeks")
      target = &days, scale = 7;
    else if (key == "days")
      target = &days;
    else if (key == "hours")
      target = &seconds, scale = 3600;
    else if (key == "minutes")
      target = &seconds, scale = 60;
    else if (key == "seconds")
      target = &seconds;
    else
      return function_error(
          fmt::format("duration(): unknown key '{}' (expected years/months/weeks/days/hours/minutes/seconds)", key));
    std::int64_t scaled = 0;
    // Both the scaling and the running total are checked, as a large count of years can overflow
    // in the product before anything is added.
    if (__builtin_mul_overflow(n, scale, &scaled) || __builtin_add_overflow(*target, scaled, target))
      return function_error(fmt::format("duration() {} component overflow", key));
  }
  // Checked after the last entry and not on each one, so large entries of opposite sign may cancel
  // out. Seconds keep their 64 bits and need no such check.
  if (months < std::numeric_limits<std::int32_t>::min() || months > std::numeric_limits<std::int32_t>::max())
    return function_error("duration() calendar months exceed the supported i32 range");
  if (days < std::numeric_limits<std::int32_t>::min() || days > std::numeric_limits<std::int32_t>::max())
    return function_error("duration() calendar days exceed the supported i32 range");
  return Value(Duration{static_cast<std::int32_t>(months), static_cast<std::int32_t>(days), seconds});
}

// Years are shifted as months, so only days and months have arithmetic of their own. A result
// outside the supported dates is Null, not an error.
Result<Value> fn_shift(const ExecutionContext& ctx, FunctionId id, const Args& args, const BindingRow& row) {
  std::string_view name = id == F::AddDays ? "add_days" : id == F::AddMonths ? "add_months" : "add_years";
  std::string_view unit = id == F::AddDays ? "n_days" : id == F::AddMonths ? "n_months" : "n_years";
  if (args.size() != 2) return function_error(fmt::format("{0}() requires 2 args: {0}(date, {1})", name, unit));
  Value a = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  Value b = TESSEL_TRY(evaluate_expression(ctx, args[1], row));
  const Date* date = as_date(a);
  const std::int64_t* n = b.as_int();
  if (date && n) {
    if (id == F::AddDays) {
      auto out = supported_date_from_days(std::int64_t{date->days} + *n);
      return out ? Value(*out) : Value();
    }
    std::int64_t months = *n;
    // An overflow in years times 12 lies far beyond the supported dates, so it gives Null like any
    // other shift out of range.
    if (id == F::AddYears && __builtin_mul_overflow(*n, 12, &months)) return Value();
    auto out = shift_date_months(*date, months);
    // The shifted date is tested against the supported range separately, so that months follow the
    // same limits as days.
    if (!out || !supported_date_from_days(out->days)) return Value();
    return Value(*out);
  }
  // Null wins whenever the first argument is no date and either one is Null, so add_days('x',
  // null) is Null. A date with a count that is neither an integer nor Null is still an error.
  if ((date && b.is_null()) || (!date && (a.is_null() || b.is_null()))) return Value();
  return function_error(fmt::format("{}() expects (date, integer)", name));
}

// Goes back to the first day of the unit that holds the date. Units are matched exactly, in
// singular or plural, so 'Year' is refused.
Result<Value> fn_truncate(const ExecutionContext& ctx, const Args& args, const BindingRow& row) {
  if (args.size() != 2)
    return function_error("date_truncate() requires 2 args: date_truncate(date, 'year'|'month'|'week'|'day')");
  Value a = TESSEL_TRY(evaluate_expression(ctx, args[0], row));
  Value b = TESSEL_TRY(evaluate_expression(ctx, args[1], row));
  const Date* date = as_date(a);
  const std::string* unit = b.as_string();
  if (date && unit) {
    CivilDate c = civil_from_date(*date);
    // Dereferenced without a test, so the date must lie in a supported year, whose first day and
    // first days of months are then supported too.
    if (*unit == "year" || *unit == "years") return Value(*supported_date(c.year, 1, 1));
    if (*unit == "month" || *unit == "months") return Value(*supported_date(c.year, c.month, 1));
    if (*unit == "week" || *unit == "weeks") {
      // Day 0 gives 3, the steps back from Thursday to Monday. The second remainder keeps days
      // before 1970 within 0 to 6: day -4, a Sunday, gives -1 at first and then 6.
      std::int64_t from_monday = ((std::int64_t{date->days} + 3) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
      // The Monday can fall before the first supported date even when the date itself is
      // supported, hence the test and the Null.
      auto out = supported_date_from_days(date->days - from_monday);
      return out ? Value(*out) : Value();
    }
    if (*unit == "day" || *unit == "days") return a;
    return function_error(fmt::format("date_truncate() unit must be year/month/week/day, got '{}'", *unit));
  }
  if (a.is_null() || b.is_null()) return Value();
  return function_error("date_truncate() expects (date, string)");
}

}  // namespace

// Functions that share a handler pass their id along so it can tell them apart; an id added to
// such a group needs a look at the id tests inside. An id from another family ends as an internal
// error.
Result<Value> eval_temporal_function(const ExecutionContext& ctx, FunctionId id, const Args& args,
                                     const BindingRow& row) {
  switch (id) {
    case F::Date: return fn_date(ctx, args, row);
    case F::Datetime: return fn_datetime(ctx, args, row);
    case F::LocalDatetime:
    case F::LocalTime:
    case F::Time: return fn_local(ctx, id, args, row);
    case F::DateDiff: return fn_date_diff(ctx, args, row);
    case F::DurationBetween: return fn_duration_between(ctx, args, row);
    case F::Duration: return fn_duration(ctx, args, row);
    case F::AddDays:
    case F::AddMonths:
    case F::AddYears: return fn_shift(ctx, id, args, row);
    case F::DateTruncate: return fn_truncate(ctx, args, row);
    default: break;
  }
  return GraphError::internal("not a temporal function", TESSEL_HERE);
}

}  // namespace tessel::cypher::exec
