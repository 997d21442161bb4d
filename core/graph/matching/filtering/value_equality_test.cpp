/*
 * Pins down the equality rules through gtest cases: the loose two-valued form, the
 * filter-condition form, the three-valued form and the index probe keys. Expected results are
 * spelled out as literals, so a rule changed in one form shows up here. The key tests mostly check
 * counts and tags, which ties them to the order in which keys are produced.
 */
#include "graph/matching/filtering/value_equality.h"

#include <cmath>

#include <gtest/gtest.h>

#include "datatypes/date.h"

namespace tessel::filtering {
namespace {

Date date(int y, unsigned m, unsigned d) { return *make_date(y, m, d); }
const Value I(std::int64_t v) { return Value(v); }

TEST(ValueEquality, LooseAndTextForms) {
  EXPECT_FALSE(loose_value_equals(Value(std::nan("")), Value(std::nan(""))));
  EXPECT_TRUE(loose_value_equals(I(3), Value(3.0)));
  EXPECT_FALSE(loose_value_equals(I(3), Value(3.5)));
  EXPECT_FALSE(loose_value_equals(Value(UniqueId{7}), I(-7)));
  EXPECT_TRUE(loose_value_equals(Value(UniqueId{7}), I(7)));
  // NaN equals nothing even inside a list, so these two lists differ although they are built
  // alike.
  EXPECT_FALSE(loose_value_equals(Value(ValueList{Value(std::nan(""))}), Value(ValueList{Value(std::nan(""))})));
  EXPECT_TRUE(loose_value_equals(Value(date(2024, 3, 1)), Value(Timestamp{date(2024, 3, 1), 0, 0})));
  EXPECT_FALSE(loose_value_equals(Value(), Value(0)));

  EXPECT_TRUE(type_name_matches("[\"Person\"]", "Person"));
  EXPECT_TRUE(type_name_matches("[\"Person\"]", "[\"Person\"]"));
  // Without the inner quotes the text is not the JSON list form, so brackets alone do not match.
  EXPECT_FALSE(type_name_matches("[Person]", "Person"));
}

TEST(ValueEquality, ConditionsAndTristate) {
  // Null does not match a null condition here, although compare_value_to_condition answers Equal
  // for the same pair.
  EXPECT_FALSE(value_matches_condition(Value(), Value()));
  const Value d(date(2024, 3, 1));
  EXPECT_TRUE(value_matches_condition(d, Value("2024-03-01")));
  // A Date refuses a text with a clock part, even midnight, while the Timestamp below accepts a
  // bare date text as midnight.
  EXPECT_FALSE(value_matches_condition(d, Value("2024-03-01T00:00:00")));
  EXPECT_TRUE(value_matches_condition(Value(Timestamp{date(2024, 3, 1), 0, 0}), Value("2024-03-01")));

  EXPECT_EQ(value_equals_tristate(Value(ValueList{I(1), Value()}), Value(ValueList{I(1), I(2)})), Tri::Unknown);
  // The pair 1 and 2 is a definite False, which outweighs the Unknown of the null pair.
  EXPECT_EQ(value_equals_tristate(Value(ValueList{I(1), Value()}), Value(ValueList{I(2), Value()})), Tri::False);
  auto map = [](std::string k) {
    auto m = std::make_shared<PropMap>();
    m->entries = {{std::move(k), Value(1)}};
    return Value(m);
  };
  EXPECT_EQ(value_equals_tristate(map("a"), map("b")), Tri::False);
  EXPECT_EQ(value_equals_tristate(map("a"), map("a")), Tri::True);
}

TEST(ValueEquality, LookupKeys) {
  auto keys = equality_lookup_keys(Value("2024-03-01"));
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 4u);
  EXPECT_EQ(*(*keys)[1].as_string(), "[\"2024-03-01\"]");
  EXPECT_EQ((*keys)[2].tag(), ValueTag::Date);
  EXPECT_EQ((*keys)[3].tag(), ValueTag::Timestamp);

  // This is 2^53, from where neighbouring integers can round to the same double, so no key list is
  // expected.
  EXPECT_FALSE(equality_lookup_keys(I(9007199254740992)).has_value());
  EXPECT_EQ(equality_lookup_keys(Value(-0.5))->size(), 1u);
  EXPECT_TRUE(equality_lookup_keys(Value(std::nan("")))->empty());
  EXPECT_TRUE(equality_lookup_keys(Value())->empty());
  EXPECT_EQ(equality_lookup_keys(I(5))->size(), 3u);
  // A negative integer has no UniqueId equal, which leaves one key fewer than for 5.
  EXPECT_EQ(equality_lookup_keys(I(-5))->size(), 2u);
  EXPECT_EQ(equality_lookup_keys(Value("[\"x\"]"))->size(), 3u);
  EXPECT_FALSE(equality_lookup_keys(Value(ValueList{})).has_value());
}

}  // namespace
}  // namespace tessel::filtering
