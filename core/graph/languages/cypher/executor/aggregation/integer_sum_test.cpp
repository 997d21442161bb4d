/*
 * Pins the two ranges an integer sum lives in: the running total may pass Int64 and come back,
 * while result() refuses a final value outside it, and merging keeps both rules.
 */
#include "graph/languages/cypher/executor/aggregation/integer_sum.h"

#include <gtest/gtest.h>

namespace tessel::cypher::exec {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::string_view kOverflow = "Integer overflow in sum: result is outside the 64-bit integer range";

TEST(IntegerSum, PartialSumsMayLeaveTheRangeButTheResultMayNot) {
  IntegerSum s;
  s.add(kMax);
  s.add(kMax);
  s.add(-kMax);
  ASSERT_TRUE(s.result().ok());
  EXPECT_EQ(*s.result().value().as_int(), kMax);
  // The total stands at kMax again, so one more makes 2^63, the first value past the range.
  s.add(1);
  ASSERT_FALSE(s.result().ok());
  EXPECT_EQ(failure_message(s.result().error()), kOverflow);

  IntegerSum low;
  low.add(kMin);
  ASSERT_TRUE(low.result().ok());
  low.add(-1);
  EXPECT_FALSE(low.result().ok());
}

TEST(IntegerSum, MergeAddsPartialsAndKeepsAnOverflow) {
  IntegerSum a, b;
  a.add(kMax);
  b.add(kMax);
  b.add(kMin);
  a.merge(b);  // kMax + (-1)
  ASSERT_TRUE(a.result().ok());
  EXPECT_EQ(*a.result().value().as_int(), kMax - 1);

  IntegerSum wide;
  const __int128 half = static_cast<__int128>(1) << 126;
  wide.add(half);
  wide.add(half);  // 2^127: the 128-bit total itself overflows
  // The overflow flag is sticky: after the merge, add(-1) returns at once and cannot bring the sum
  // back.
  IntegerSum into;
  into.merge(wide);
  into.add(-1);
  EXPECT_FALSE(into.result().ok());
}

}  // namespace
}  // namespace tessel::cypher::exec
