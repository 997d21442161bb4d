#include "datatypes/output_keys.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tessel::py {
namespace {

using Keys = std::vector<std::string>;

// Tie-break by a per-entry number (smaller sorts first).
TieBreak by_rank(const std::vector<int>& ranks) {
  return [ranks](std::size_t a, std::size_t b) { return ranks[a] <=> ranks[b]; };
}

TEST(UniqueOutputKeys, DistinctLabelsComeBackUnchanged) {
  bool called = false;
  const TieBreak spy = [&](std::size_t, std::size_t) {
    called = true;
    return std::weak_ordering::equivalent;
  };
  EXPECT_EQ(unique_output_keys({}, spy), Keys{});
  EXPECT_EQ(unique_output_keys({"b", "a", "c"}, spy), (Keys{"b", "a", "c"}));
  EXPECT_FALSE(called);
}

TEST(UniqueOutputKeys, SuffixesFollowTheTieBreakNotTheInputOrder) {
  // Parents 7 and 3 both titled X: parent 3 keeps X, whatever came first.
  EXPECT_EQ(unique_output_keys({"X", "X"}, by_rank({7, 3})), (Keys{"X_2", "X"}));
  EXPECT_EQ(unique_output_keys({"X", "X"}, by_rank({3, 7})), (Keys{"X", "X_2"}));
  // Equal tie-breaks: input order decides.
  EXPECT_EQ(unique_output_keys({"X", "X"}, by_rank({1, 1})), (Keys{"X", "X_2"}));
}

TEST(UniqueOutputKeys, Table) {
  struct Case {
    Keys labels;
    std::vector<int> ranks;
    Keys reserved;
    Keys expected;
  };
  const Case cases[] = {
      // a_2 is an input label, so the second a skips it.
      {{"a", "a", "a_2"}, {0, 1, 2}, {}, {"a", "a_3", "a_2"}},
      // Counters are per label and carry on from one entry to the next.
      {{"a", "b", "a", "b", "a"}, {0, 0, 1, 1, 2}, {}, {"a", "b", "a_2", "b_2", "a_3"}},
      {{"", "", ""}, {0, 1, 2}, {}, {"", "_2", "_3"}},
      // A reserved name is never handed out, even to the first entry with it.
      {{"parent_title", "n"}, {0, 0}, {"parent_title", "parent_idx"}, {"parent_title_2", "n"}},
      // A reserved suffix is skipped too.
      {{"x", "x"}, {0, 1}, {"x_2"}, {"x", "x_3"}},
      // Labels sort bytewise, a prefix before the longer label.
      {{"ab", "a", "a"}, {0, 1, 0}, {}, {"ab", "a_2", "a"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unique_output_keys(c.labels, by_rank(c.ranks), c.reserved), c.expected) << c.labels.size();
  }
}

TEST(UniqueOutputKeys, GroupKeyForms) {
  // Parents 7 and 3 titled X: the group of parent 3 is X, kept in input order.
  const std::vector<std::optional<OutputNodeIndex>> parents{7, 3};
  EXPECT_EQ(unique_output_keys({"X", "X"}, parent_slot_tie(parents)), (Keys{"X_2", "X"}));
  // The parentless group "Root" keeps its label against a parent titled Root.
  const std::vector<std::optional<OutputNodeIndex>> root{0, std::nullopt};
  EXPECT_EQ(unique_output_keys({"Root", "Root"}, parent_slot_tie(root)), (Keys{"Root_2", "Root"}));
  // Group rows: the smaller rows sort first; NaN after every number, Null first.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<std::vector<Value>>> groups{
      {{Value(nan)}}, {{Value(2.0)}}, {{Value()}}, {{Value(2.0)}, {Value(1)}}};
  EXPECT_EQ(unique_output_keys({"T", "T", "T", "T"}, group_rows_tie(groups)), (Keys{"T_4", "T_2", "T", "T_3"}));
}

TEST(UniqueOutputKeys, ManyEqualLabelsAllDistinct) {
  Keys labels(1000, "Unknown");
  std::vector<int> ranks(1000, 0);
  const Keys keys = unique_output_keys(labels, by_rank(ranks));
  EXPECT_EQ(keys.front(), "Unknown");
  EXPECT_EQ(keys[1], "Unknown_2");
  EXPECT_EQ(keys.back(), "Unknown_1000");
}

TEST(TieBreakParts, OrdersAsValuesDo) {
  EXPECT_TRUE(compare_text("a", "ab") < 0);
  EXPECT_TRUE(compare_text("Z", "a") < 0);
  EXPECT_TRUE(compare_text("z", "\xc3\xa9") < 0);  // bytes compare unsigned
  EXPECT_TRUE(compare_index(std::nullopt, 0) < 0);
  EXPECT_TRUE(compare_index(7, 3) > 0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(compare_value_lists({Value(1e300)}, {Value(nan)}) < 0);
  EXPECT_TRUE(compare_value_lists({Value()}, {Value(std::int64_t{-5})}) < 0);
  EXPECT_TRUE(compare_value_lists({Value(1)}, {Value(1), Value(0)}) < 0);
  EXPECT_TRUE(compare_value_rows({{Value(1)}}, {{Value(1)}, {}}) < 0);
  PropMap a{{{"k", Value(1)}}};
  PropMap b{{{"k", Value(2)}}};
  PropMap longer{{{"k", Value(1)}, {"m", Value(0)}}};
  EXPECT_TRUE(compare_prop_lists(&a, &b) < 0);
  EXPECT_TRUE(compare_prop_lists(&a, &longer) < 0);
  EXPECT_TRUE(compare_prop_lists(nullptr, &a) < 0);
}

}  // namespace
}  // namespace tessel::py
