/*
 * Exercises the predicate rules on literal values without a graph, including the cases where Null,
 * a missing parameter map or a value of another kind must give false.
 */
#include "graph/fluent/property_predicate.h"

#include <gtest/gtest.h>

namespace tessel::filtering {
namespace {

const Value Int(std::int64_t v) { return Value(v); }

using P = cypher::PropertyPredicate;

TEST(PropertyPredicate, Evaluation) {
  // Null passes through the wrapper; 7 and 3 are left to the inner > 5.
  P null_or_gt = P::NullOr{Box<P>(P(P::GreaterThan{Int(5)}))};
  EXPECT_TRUE(condition_matches_value(nullptr, Value(), null_or_gt));
  EXPECT_TRUE(condition_matches_value(nullptr, Int(7), null_or_gt));
  EXPECT_FALSE(condition_matches_value(nullptr, Int(3), null_or_gt));

  // Equality with Null does not hold even for Null, because only an outermost NullOr accepts it.
  P eq_null = P::Equals{Value()};
  EXPECT_FALSE(condition_matches_value(nullptr, Int(1), eq_null));
  EXPECT_FALSE(condition_matches_value(nullptr, Value(), eq_null));

  P range = P::Range{Int(1), Int(5), false, true};
  EXPECT_FALSE(condition_matches_value(nullptr, Int(1), range));
  EXPECT_TRUE(condition_matches_value(nullptr, Int(5), range));
  // A float is compared with integer bounds: 3.5 lies between 1 and 5.
  EXPECT_TRUE(condition_matches_value(nullptr, Value(3.5), range));

  P param = P::EqualsParam{"x"};
  // Without a map the parameter cannot be resolved; with x = 1.0 below, the integer 1 matches.
  EXPECT_FALSE(condition_matches_value(nullptr, Int(1), param));
  cypher::ParamMap params;
  params["x"] = Value(1.0);
  EXPECT_TRUE(condition_matches_value(&params, Int(1), param));

  // An empty prefix fits any text, yet an integer still fails for not being text.
  P starts = P::StartsWith{""};
  EXPECT_TRUE(condition_matches_value(nullptr, Value("anything"), starts));
  EXPECT_FALSE(condition_matches_value(nullptr, Int(1), starts));
  EXPECT_TRUE(condition_matches_value(nullptr, Value("alice"), P(P::Contains{"lic"})));
  EXPECT_TRUE(condition_matches_value(nullptr, Value("alice"), P(P::EndsWith{"ce"})));

  cypher::MembershipSet set;
  set.values = {Int(1), Value("b")};
  P in = P::In{set};
  EXPECT_TRUE(condition_matches_value(nullptr, Value(1.0), in));
  EXPECT_FALSE(condition_matches_value(nullptr, Value("c"), in));
  EXPECT_FALSE(condition_matches_value(nullptr, Int(1), P(P::EqualsVar{"n"})));

  EXPECT_EQ(as_plain_string_predicate(P(P::Equals{Value("2024-01-05")})), nullptr);
  // Named rather than temporary, because the next check compares the returned address with it.
  P alice = P::Equals{Value("Alice")};
  EXPECT_EQ(as_plain_string_predicate(alice), &alice);
  EXPECT_EQ(as_plain_string_predicate(P(P::GreaterThan{Int(1)})), nullptr);
}

}  // namespace
}  // namespace tessel::filtering
