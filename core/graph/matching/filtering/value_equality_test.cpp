#include "graph/matching/filtering/value_equality.h"

#include <cmath>

#include <gtest/gtest.h>

#include "datatypes/date.h"
#include "graph/matching/filtering/property_predicate.h"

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
  EXPECT_FALSE(loose_value_equals(Value(ValueList{Value(std::nan(""))}), Value(ValueList{Value(std::nan(""))})));
  EXPECT_TRUE(loose_value_equals(Value(date(2024, 3, 1)), Value(Timestamp{date(2024, 3, 1), 0, 0})));
  EXPECT_FALSE(loose_value_equals(Value(), Value(0)));

  EXPECT_TRUE(type_name_matches("[\"Person\"]", "Person"));
  EXPECT_TRUE(type_name_matches("[\"Person\"]", "[\"Person\"]"));
  EXPECT_FALSE(type_name_matches("[Person]", "Person"));
}

TEST(ValueEquality, ConditionsAndTristate) {
  EXPECT_FALSE(value_matches_condition(Value(), Value()));
  const Value d(date(2024, 3, 1));
  EXPECT_TRUE(value_matches_condition(d, Value("2024-03-01")));
  EXPECT_FALSE(value_matches_condition(d, Value("2024-03-01T00:00:00")));
  EXPECT_TRUE(value_matches_condition(Value(Timestamp{date(2024, 3, 1), 0, 0}), Value("2024-03-01")));

  EXPECT_EQ(value_equals_tristate(Value(ValueList{I(1), Value()}), Value(ValueList{I(1), I(2)})), Tri::Unknown);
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

  EXPECT_FALSE(equality_lookup_keys(I(9007199254740992)).has_value());
  EXPECT_EQ(equality_lookup_keys(Value(-0.5))->size(), 1u);
  EXPECT_TRUE(equality_lookup_keys(Value(std::nan("")))->empty());
  EXPECT_TRUE(equality_lookup_keys(Value())->empty());
  EXPECT_EQ(equality_lookup_keys(I(5))->size(), 3u);
  EXPECT_EQ(equality_lookup_keys(I(-5))->size(), 2u);
  EXPECT_EQ(equality_lookup_keys(Value("[\"x\"]"))->size(), 3u);
  EXPECT_FALSE(equality_lookup_keys(Value(ValueList{})).has_value());
}

using P = cypher::PropertyPredicate;

TEST(PropertyPredicate, Evaluation) {
  P null_or_gt = P::NullOr{Box<P>(P(P::GreaterThan{I(5)}))};
  EXPECT_TRUE(condition_matches_value(nullptr, Value(), null_or_gt));
  EXPECT_TRUE(condition_matches_value(nullptr, I(7), null_or_gt));
  EXPECT_FALSE(condition_matches_value(nullptr, I(3), null_or_gt));

  P eq_null = P::Equals{Value()};
  EXPECT_FALSE(condition_matches_value(nullptr, I(1), eq_null));
  EXPECT_FALSE(condition_matches_value(nullptr, Value(), eq_null));

  P range = P::Range{I(1), I(5), false, true};
  EXPECT_FALSE(condition_matches_value(nullptr, I(1), range));
  EXPECT_TRUE(condition_matches_value(nullptr, I(5), range));
  EXPECT_TRUE(condition_matches_value(nullptr, Value(3.5), range));

  P param = P::EqualsParam{"x"};
  EXPECT_FALSE(condition_matches_value(nullptr, I(1), param));
  cypher::ParamMap params;
  params["x"] = Value(1.0);
  EXPECT_TRUE(condition_matches_value(&params, I(1), param));

  P starts = P::StartsWith{""};
  EXPECT_TRUE(condition_matches_value(nullptr, Value("anything"), starts));
  EXPECT_FALSE(condition_matches_value(nullptr, I(1), starts));
  EXPECT_TRUE(condition_matches_value(nullptr, Value("alice"), P(P::Contains{"lic"})));
  EXPECT_TRUE(condition_matches_value(nullptr, Value("alice"), P(P::EndsWith{"ce"})));

  cypher::MembershipSet set;
  set.values = {I(1), Value("b")};
  P in = P::In{set};
  EXPECT_TRUE(condition_matches_value(nullptr, Value(1.0), in));
  EXPECT_FALSE(condition_matches_value(nullptr, Value("c"), in));
  EXPECT_FALSE(condition_matches_value(nullptr, I(1), P(P::EqualsVar{"n"})));

  EXPECT_EQ(as_plain_string_predicate(P(P::Equals{Value("2024-01-05")})), nullptr);
  P alice = P::Equals{Value("Alice")};
  EXPECT_EQ(as_plain_string_predicate(alice), &alice);
  EXPECT_EQ(as_plain_string_predicate(P(P::GreaterThan{I(1)})), nullptr);
}

}  // namespace
}  // namespace tessel::filtering
