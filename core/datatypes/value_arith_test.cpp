/*
 * Checks the value operators through tables of operand pairs. One table holds rows that must
 * succeed, including unsupported pairs that give Null, and the other holds rows that must fail
 * with an exact message; apply sends each row to the function its Op names. Two smaller tests
 * cover value_concat and shift_date_months directly. The tests share only the constants and
 * builders at the top, so they can run in any order.
 */
#include "datatypes/value_arith.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "datatypes/date.h"
#include "datatypes/prop_map.h"
#include "datatypes/value_text.h"

namespace tessel {
namespace {

// The extreme values put operands right at the edge, where one more step no longer fits in 64
// bits, or in 32 bits for months and days.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();

enum class Op { Add, Sub, Mul, Div, Mod };

// Lets a table row hold its operator as data, so that one loop can cover all five functions.
MessageOr<Value> apply(Op op, const Value& l, const Value& r) {
  switch (op) {
    case Op::Add: return value_add(l, r);
    case Op::Sub: return value_subtract(l, r);
    case Op::Mul: return value_multiply(l, r);
    case Op::Div: return value_divide(l, r);
    case Op::Mod: return value_modulo(l, r);
  }
  return Value();
}

// The result of make_date is dereferenced unchecked, so the arguments must name a real calendar
// date. Dates at the edge of the range are built from a raw day number instead, as in
// Date{kMax32}.
Value date(std::int64_t y, unsigned m, unsigned d) { return Value(*make_date(y, m, d)); }
// `sod` counts seconds from midnight, so 86'399 is the last second of a day and 0 the first.
Value ts(std::int64_t y, unsigned m, unsigned d, std::uint32_t sod, std::uint32_t nanos = 0) {
  return Value(Timestamp{*make_date(y, m, d), sod, nanos});
}

// Every row must return ok, even where the operands do not fit together: those rows expect Null,
// written as Value(). Integer overflow and integer division by zero belong in the failure table
// below. A zero divisor appears here only when at least one side is a float, which turns the error
// into Null.
TEST(ValueArithTest, ResultsByOperandKinds) {
  struct Case {
    const char* what;
    Op op;
    Value l, r;
    Value expected;
  };
  // Months move first, then days, then seconds. March 31, 2024 minus {1, 1, 99} goes to February
  // 29, then February 28, and a date drops the 99 seconds; taking the day first would end on
  // February 29. The last second of December 31, 2024 plus {1, 1, 2} goes to January 31, then
  // February 1, and 86'399 + 2 carries into February 2 at second 1. Fractions are cut toward zero:
  // 1.5 s apart gives 1 or -1, -7 / 2 gives -3, and -7 % 3 keeps the dividend's sign with -1.
  const Case cases[] = {
      {"int sum", Op::Add, 2, 3, 5},
      {"int with float", Op::Add, kMax, 1.0, 9223372036854775808.0},
      {"unique ids add as floats", Op::Add, UniqueId{1}, UniqueId{2}, 3.0},
      {"unique id and int", Op::Add, UniqueId{1}, 2, 3.0},
      {"list + list", Op::Add, ValueList{1, 2}, ValueList{3}, ValueList{1, 2, 3}},
      {"list + item", Op::Add, ValueList{1}, 2, ValueList{1, 2}},
      {"item + list", Op::Add, 0, ValueList{1}, ValueList{0, 1}},
      {"null + list", Op::Add, Value(), ValueList{1}, ValueList{Value(), 1}},
      {"list + null", Op::Add, ValueList{1}, Value(), ValueList{1, Value()}},
      {"string + null", Op::Add, "a", Value(), Value()},
      {"null + string", Op::Add, Value(), "a", Value()},
      {"string + int", Op::Add, "a", 1, "a1"},
      {"int + string", Op::Add, 1, "a", "1a"},
      {"float + string", Op::Add, 1.0, "a", "1.0a"},
      {"string + float", Op::Add, "a", 2.0, "a2.0"},
      {"bool + string", Op::Add, true, "x", "truex"},
      {"string + string", Op::Add, "ab", "cd", "abcd"},
      {"bool + int", Op::Add, true, 1, Value()},
      {"null + int", Op::Add, Value(), 1, Value()},
      {"date + days", Op::Add, date(2024, 2, 28), 2, date(2024, 3, 1)},
      {"days + date", Op::Add, -1, date(2024, 1, 1), date(2023, 12, 31)},
      {"date + huge days", Op::Add, date(2024, 1, 1), kMax / 2, Value()},
      {"date + days past the calendar", Op::Add, Value(Date{kMax32}), 1, Value()},
      {"timestamp + days", Op::Add, ts(2024, 1, 1, 5, 7), 31, ts(2024, 2, 1, 5, 7)},
      {"date + 1 month clamps", Op::Add, date(2024, 1, 31), Duration{1, 0, 0}, date(2024, 2, 29)},
      {"date ignores seconds", Op::Add, date(2024, 1, 31), Duration{0, 0, 86400}, date(2024, 1, 31)},
      {"duration + date: months then days", Op::Add, Duration{1, 1, 0}, date(2024, 1, 31), date(2024, 3, 1)},
      {"timestamp + duration", Op::Add, ts(2024, 12, 31, 86'399, 5), Duration{1, 1, 2}, ts(2025, 2, 2, 1, 5)},
      {"timestamp - seconds across midnight", Op::Add, ts(2024, 1, 1, 0), Duration{0, 0, -1}, ts(2023, 12, 31, 86'399)},
      {"duration sum", Op::Add, Duration{1, 2, 3}, Duration{4, 5, 6}, Duration{5, 7, 9}},
      {"point + int", Op::Add, Point{1, 2}, 1, Value()},

      {"int difference", Op::Sub, 2, 5, -3},
      {"float difference", Op::Sub, 2.5, 1, 1.5},
      {"date - days", Op::Sub, date(2024, 3, 1), 1, date(2024, 2, 29)},
      {"date - min days", Op::Sub, date(2024, 3, 1), kMin, Value()},
      {"date - date", Op::Sub, date(2024, 3, 1), date(2024, 2, 1), Duration{0, 29, 0}},
      {"date - duration", Op::Sub, date(2024, 3, 31), Duration{1, 1, 99}, date(2024, 2, 28)},
      {"date - duration of min months", Op::Sub, date(2024, 3, 31), Duration{kMin32, 0, 0}, Value()},
      {"duration difference", Op::Sub, Duration{1, 2, 3}, Duration{1, 1, 1}, Duration{0, 1, 2}},
      {"timestamp - days", Op::Sub, ts(2024, 3, 1, 9), 1, ts(2024, 2, 29, 9)},
      {"timestamps 1.5 s apart", Op::Sub, ts(2024, 1, 1, 1, 500'000'000), ts(2024, 1, 1, 0), Duration{0, 0, 1}},
      {"timestamps 1.5 s apart reversed", Op::Sub, ts(2024, 1, 1, 0), ts(2024, 1, 1, 1, 500'000'000),
       Duration{0, 0, -1}},
      {"timestamps a day apart", Op::Sub, ts(2024, 1, 2, 0), ts(2024, 1, 1, 0), Duration{0, 0, 86'400}},
      {"timestamp - duration", Op::Sub, ts(2024, 3, 31, 10), Duration{1, 0, 11}, ts(2024, 2, 28, 86'399)},
      {"timestamp - min seconds", Op::Sub, ts(2024, 3, 31, 10), Duration{0, 0, kMin}, Value()},
      {"string - string", Op::Sub, "a", "b", Value()},
      {"list - list", Op::Sub, ValueList{1}, ValueList{1}, Value()},

      {"int product", Op::Mul, -3, 4, -12},
      {"int * duration", Op::Mul, 2, Duration{1, 2, 3}, Duration{2, 4, 6}},
      {"duration * int", Op::Mul, Duration{1, 2, 3}, -1, Duration{-1, -2, -3}},
      {"duration * float", Op::Mul, Duration{1, 2, 3}, 1.5, Value()},
      {"duration * duration", Op::Mul, Duration{1, 2, 3}, Duration{1, 2, 3}, Value()},
      {"float product", Op::Mul, 1.5, 2, 3.0},

      {"7 / 2", Op::Div, 7, 2, 3},
      {"-7 / 2", Op::Div, -7, 2, -3},
      {"7 / 2.0", Op::Div, 7, 2.0, 3.5},
      {"1.0 / 0", Op::Div, 1.0, 0, Value()},
      {"1 / 0.0", Op::Div, 1, 0.0, Value()},
      {"1 / -0.0", Op::Div, 1, -0.0, Value()},
      {"string / int", Op::Div, "4", 2, Value()},

      {"-7 % 3", Op::Mod, -7, 3, -1},
      {"7 % -3", Op::Mod, 7, -3, 1},
      {"5.5 % 0", Op::Mod, 5.5, 0, Value()},
      {"-5.5 % 2", Op::Mod, -5.5, 2, -1.5},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same assertion lines.
    SCOPED_TRACE(c.what);
    auto r = apply(c.op, c.l, c.r);
    // Has to be the ASSERT form: it ends the test before `*r` is read from a failed result.
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_TRUE(value_equals(*r, c.expected)) << value_to_text(*r);
  }
  // NaN does not compare equal to itself, so this case asks isnan instead of having an expected
  // value in the table. It also shows that a NaN divisor is not handled like zero, which would
  // give Null.
  auto nan = value_divide(1.0, std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(std::isnan(*nan->as_float()));
}

// Compares the whole text, so changing the wording of an error breaks these rows. Duration
// messages name the component that overflowed, and so months, days and seconds have their own
// rows.
TEST(ValueArithTest, FailuresNameTheOperation) {
  struct Case {
    Op op;
    Value l, r;
    const char* message;
  };
  // kMin / -1 would be 2^63, one more than kMax. The modulo row expects the same error although
  // the mathematical remainder is 0. In the last row the dates lie 2^32 - 1 days apart, which does
  // not fit the 32-bit day count of a Duration.
  const Case cases[] = {
      {Op::Add, kMax, 1, "Integer overflow in addition: 9223372036854775807 + 1 is outside the 64-bit integer range"},
      {Op::Sub, kMin, 1,
       "Integer overflow in subtraction: -9223372036854775808 - 1 is outside the 64-bit integer range"},
      {Op::Mul, kMax, 2,
       "Integer overflow in multiplication: 9223372036854775807 * 2 is outside the 64-bit integer range"},
      {Op::Div, kMin, -1,
       "Integer overflow in division: -9223372036854775808 / -1 is outside the 64-bit integer range"},
      {Op::Mod, kMin, -1, "Integer overflow in modulo: -9223372036854775808 % -1 is outside the 64-bit integer range"},
      {Op::Div, 1, 0, "Integer division by zero"},
      {Op::Mod, 5, 0, "Integer modulo by zero"},
      {Op::Add, Duration{kMax32, 0, 0}, Duration{1, 0, 0}, "Duration month component overflow during addition"},
      {Op::Add, Duration{0, kMax32, 0}, Duration{0, 1, 0}, "Duration day component overflow during addition"},
      {Op::Add, Duration{0, 0, kMax}, Duration{0, 0, 1}, "Duration second component overflow during addition"},
      {Op::Sub, Duration{kMin32, 0, 0}, Duration{1, 0, 0}, "Duration month component overflow during subtraction"},
      {Op::Sub, Duration{0, 0, kMin}, Duration{0, 0, 1}, "Duration second component overflow during subtraction"},
      {Op::Mul, Duration{kMax32, 0, 0}, 2, "Duration month component overflow during multiplication"},
      {Op::Mul, 2, Duration{0, kMax32, 0}, "Duration day component overflow during multiplication"},
      {Op::Mul, Duration{0, 0, kMax}, 2, "Duration second component overflow during multiplication"},
      {Op::Sub, Value(Date{kMax32}), Value(Date{kMin32}), "Date difference exceeds the supported Duration day range"},
  };
  for (const Case& c : cases) {
    auto r = apply(c.op, c.l, c.r);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.message(), c.message);
  }
}

// Numbers are joined as text, not added: 1 and 2.0 give "12.0", where value_add would give a
// number. A float keeps its ".0" in string form.
TEST(ValueArithTest, ConcatUsesStringForms) {
  EXPECT_TRUE(value_equals(value_concat(1, 2.0), Value("12.0")));
  EXPECT_TRUE(value_equals(value_concat("a", ValueList{1}), Value("a[1]")));
  EXPECT_TRUE(value_concat(Value(), "a").is_null());
  EXPECT_TRUE(value_concat("a", Value()).is_null());
}

// The day is clamped to the length of the target month: 13 months from January 31, 2024 reach
// February 2025, which has 28 days, while 1 month reaches the leap February with 29.
TEST(ShiftDateMonthsTest, ClampsTheDayAndGuardsTheRange) {
  const Date jan31 = *make_date(2024, 1, 31);
  EXPECT_EQ(shift_date_months(jan31, 1), make_date(2024, 2, 29));
  EXPECT_EQ(shift_date_months(jan31, 13), make_date(2025, 2, 28));
  EXPECT_EQ(shift_date_months(jan31, -2), make_date(2023, 11, 30));
  // 24'288 months are 2024 years and lead to January of year 0; one more month back is December of
  // year -1. The calendar used here therefore has a year 0.
  EXPECT_EQ(shift_date_months(jan31, -24'289), make_date(-1, 12, 31));
  EXPECT_EQ(shift_date_months(jan31, 0), jan31);
  // 2^31 is the first month count refused for its size alone, in either direction. One less passes
  // that limit and fails on the resulting date instead.
  EXPECT_FALSE(shift_date_months(jan31, std::int64_t{1} << 31).has_value());
  EXPECT_FALSE(shift_date_months(jan31, -(std::int64_t{1} << 31)).has_value());
  EXPECT_FALSE(shift_date_months(jan31, (std::int64_t{1} << 31) - 1).has_value());  // past 32-bit days
  EXPECT_FALSE(shift_date_months(Date{kMax32}, 1).has_value());
}

}  // namespace
}  // namespace tessel
