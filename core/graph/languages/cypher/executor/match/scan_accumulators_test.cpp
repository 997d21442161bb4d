#include "graph/languages/cypher/executor/match/scan_accumulators.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tessel::cypher::exec::fused_scan {
namespace {

// Terms whose sum depends on the order of the additions: a large term
// swamps the small ones added after it one by one.
const std::vector<double> kTerms = {0.1, 1.0e16, 0.3, 0.3, 0.3, 0.7, 1.0, 0.1, 0.3};

AggState summed(std::size_t from, std::size_t to, bool keep_terms) {
  AggState s;
  if (keep_terms) s.terms = std::make_unique<std::vector<double>>();
  for (std::size_t i = from; i < to; ++i) accumulate(s, Value(kTerms[i]), false);
  return s;
}

TEST(ScanAccumulators, ALaterChunksKeptTermsJoinAsOneWalkInOrder) {
  const AggState whole = summed(0, kTerms.size(), false);
  for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
    SCOPED_TRACE(cut);
    AggState first = summed(0, cut, false);
    AggState later = summed(cut, kTerms.size(), true);
    EXPECT_TRUE(merge(first, later));
    EXPECT_EQ(first.float_sum, whole.float_sum);
    EXPECT_EQ(first.numeric_count, kTerms.size());
    EXPECT_FALSE(first.all_integers);
  }
  // The same halves joined as whole sums come out otherwise, and say so.
  AggState first = summed(0, 2, false);
  AggState later = summed(2, kTerms.size(), false);
  EXPECT_FALSE(merge(first, later));
  EXPECT_NE(first.float_sum, whole.float_sum);
}

// Three chunks: the middle one's state keeps the terms it was joined, so
// the last one's follow them.
TEST(ScanAccumulators, TermsFollowTheTermsOfAnEarlierLaterChunk) {
  const AggState whole = summed(0, kTerms.size(), false);
  AggState first = summed(0, 1, false);
  AggState middle = summed(1, 4, true);
  AggState last = summed(4, kTerms.size(), true);
  EXPECT_TRUE(merge(middle, last));
  EXPECT_TRUE(merge(first, middle));
  EXPECT_EQ(first.float_sum, whole.float_sum);
}

// A state that took a sum whole (a block's) no longer knows its terms: it
// joins as a whole sum, which is not in order when both sides hold floats.
TEST(ScanAccumulators, ASumJoinedWholeDropsTheTerms) {
  AggState later = summed(2, kTerms.size(), true);
  AggState block;
  block.count = block.numeric_count = 1;
  block.float_sum = 2.0;
  block.integer_sum.add(2);
  block.int_bound = 2;
  merge(later, block);
  EXPECT_EQ(later.terms, nullptr);
  AggState first = summed(0, 2, false);
  EXPECT_FALSE(merge(first, later));
}

}  // namespace
}  // namespace tessel::cypher::exec::fused_scan
