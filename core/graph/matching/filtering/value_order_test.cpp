/*
 * Checks the total order, the condition order and the date parsers against literal expectations.
 * Several cases use values where a simpler comparison would go wrong, such as integers beyond
 * double precision, NaN, and dates against timestamps of the same day. Dates are built through a
 * helper that dereferences make_date, so its arguments must name a real day.
 */
#include "graph/matching/filtering/value_order.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "datatypes/date.h"
#include "datatypes/prop_map.h"

namespace tessel::filtering::value_order_test {
namespace {

Date date(int y, unsigned m, unsigned d) { return *make_date(y, m, d); }

TEST(CompareValuesTotal, RanksAndNumbers) {
  // One value for each of several ranks, with three numbers of mixed kinds, so the sort exercises
  // both the ranks and the order inside the number rank. NaN lands after 2 but before null.
  std::vector<Value> v{Value(std::int64_t{2}), Value(1.5), Value(), Value("a"), Value(true), Value(std::nan(""))};
  std::sort(v.begin(), v.end(), [](const Value& a, const Value& b) { return compare_values_total(a, b) < 0; });
  EXPECT_EQ(*v[0].as_string(), "a");
  EXPECT_TRUE(*v[1].as_bool());
  EXPECT_EQ(*v[2].as_float(), 1.5);
  EXPECT_EQ(*v[3].as_int(), 2);
  EXPECT_TRUE(std::isnan(*v[4].as_float()));
  EXPECT_TRUE(v[5].is_null());

  // 2^53 + 1 would round to 2^53 as a double, so this fails if the integer is ever converted
  // before comparing.
  EXPECT_TRUE(compare_values_total(Value(std::int64_t{9007199254740993}), Value(9007199254740992.0)) > 0);
  // The float on the left takes the reversed path and the next line the direct one; the pair
  // checks that both agree on negative fractions.
  EXPECT_TRUE(compare_values_total(Value(-2.5), Value(std::int64_t{-2})) < 0);
  EXPECT_TRUE(compare_values_total(Value(std::int64_t{-2}), Value(-2.5)) > 0);
  EXPECT_TRUE(compare_values_total(Value(UniqueId{3}), Value(3.0)) == 0);
  // 1e19 lies past 2^63, so the range check has to answer before the float is cast.
  EXPECT_TRUE(compare_values_total(Value(std::int64_t{INT64_MAX}), Value(1e19)) < 0);

  auto map = [](std::vector<std::pair<std::string, Value>> e) {
    auto m = std::make_shared<PropMap>();
    m->entries = std::move(e);
    return Value(m);
  };
  // The first entries are equal, so the map that runs out of entries sorts first.
  EXPECT_TRUE(compare_values_total(map({{"a", Value(1)}}), map({{"a", Value(1)}, {"b", Value(2)}})) < 0);
  // A date counts as midnight, so one second past it is already later, and exact midnight on the
  // next line is equivalent.
  EXPECT_TRUE(compare_values_total(Value(date(2024, 3, 1)), Value(Timestamp{date(2024, 3, 1), 1, 0})) < 0);
  EXPECT_TRUE(compare_values_total(Value(date(2024, 3, 1)), Value(Timestamp{date(2024, 3, 1), 0, 0})) == 0);
}

TEST(CompareValuesTotal, RelationshipsUseTheRelationshipOrder) {
  // Property values of relationships follow the value order (an Int64 before
  // any Float64), not the numeric order this total order gives bare numbers.
  auto rel = [](Value w) { return Value(RelValue{3, 1, 2, "K", prop_map_from_entries({{"w", std::move(w)}}), {}}); };
  EXPECT_EQ(compare_values_total(Value(std::int64_t{5}), Value(1.0)), std::weak_ordering::greater);
  EXPECT_EQ(compare_values_total(rel(Value(std::int64_t{5})), rel(Value(1.0))), std::weak_ordering::less);
  // The two relationships differ only in their incarnation, which the order must ignore.
  RelValue a{3, 1, 2, "K", prop_map_from_entries({}), RelationshipIncarnation{1, 1}};
  RelValue b{3, 1, 2, "K", prop_map_from_entries({}), RelationshipIncarnation{2, 2}};
  EXPECT_EQ(compare_values_total(Value(a), Value(b)), std::weak_ordering::equivalent);
}

TEST(CompareValueToCondition, Table) {
  const Value d(date(2024, 3, 1));
  EXPECT_EQ(compare_value_to_condition(d, Value("2024-03-01")), ConditionOrder::Equal);
  EXPECT_EQ(compare_value_to_condition(d, Value("2024/03/01")), ConditionOrder::Equal);
  EXPECT_EQ(compare_value_to_condition(d, Value("20240301")), ConditionOrder::Equal);
  // A text that spells no date makes the pair Incomparable; there is no fallback to comparing
  // texts.
  EXPECT_EQ(compare_value_to_condition(d, Value("March 1")), ConditionOrder::Incomparable);
  // 36000 seconds is 10:00, later than the midnight that d stands for.
  const Value ten(Timestamp{date(2024, 3, 1), 36000, 0});
  EXPECT_EQ(compare_value_to_condition(ten, d), ConditionOrder::Greater);
  EXPECT_EQ(compare_value_to_condition(d, ten), ConditionOrder::Less);
  // Texts are read as dates but never as numbers, so 5 and "5" have no order.
  EXPECT_EQ(compare_value_to_condition(Value(std::int64_t{5}), Value("5")), ConditionOrder::Incomparable);
  EXPECT_EQ(compare_value_to_condition(Value(2.5), Value(std::int64_t{2})), ConditionOrder::Greater);
  EXPECT_EQ(compare_value_to_condition(Value(std::nan("")), Value(std::int64_t{2})), ConditionOrder::Incomparable);
  EXPECT_EQ(compare_value_to_condition(Value(), Value()), ConditionOrder::Equal);
  EXPECT_EQ(compare_value_to_condition(Value(), Value(1)), ConditionOrder::Less);
  EXPECT_EQ(compare_value_to_condition(Value(1), Value()), ConditionOrder::Greater);
  EXPECT_EQ(compare_value_to_condition(Value("b"), Value("a")), ConditionOrder::Greater);
  EXPECT_EQ(compare_value_to_condition(Value(true), Value(false)), ConditionOrder::Greater);
  // Even identical lists have no order as a condition, whereas compare_values_total would call
  // them equivalent.
  EXPECT_EQ(compare_value_to_condition(Value(ValueList{}), Value(ValueList{})), ConditionOrder::Incomparable);
}

TEST(DateTexts, FlexibleParsers) {
  EXPECT_FALSE(parse_date_flexible("20241301").has_value());  // no fallback for eight digits
  EXPECT_EQ(parse_date_flexible("2024/03/01"), date(2024, 3, 1));
  EXPECT_EQ(parse_date_flexible("01-03-2024"), date(2024, 3, 1));
  // The year-first slash layout reads year 3, month 1, day 20 and fails on the leftover "24", so
  // the month-first layout gets its turn.
  EXPECT_EQ(parse_date_flexible("3/1/2024"), date(2024, 3, 1));
  // Day 30 passes the general limit of 31 and is refused only because February lacks it.
  EXPECT_FALSE(parse_date_flexible("2024-02-30").has_value());
  EXPECT_FALSE(parse_date_flexible("2024-03-01x").has_value());
  EXPECT_EQ(parse_datetime_flexible("2024-03-01T10:20:30"), date(2024, 3, 1));
  // Seven digits fall short of the eight-byte minimum for a date-like text.
  EXPECT_FALSE(parse_datetime_flexible("1234567").has_value());
  auto ts = parse_timestamp_flexible("2024-03-01T10:20:30");
  ASSERT_TRUE(ts.has_value());
  // The clock is stored as seconds of the day, here 37230.
  EXPECT_EQ(ts->seconds, 10u * 3600 + 20 * 60 + 30);
  EXPECT_EQ(parse_timestamp_flexible("2024-03-01")->seconds, 0u);
}

}  // namespace
}  // namespace tessel::filtering::value_order_test
