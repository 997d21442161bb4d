/*
 * Checks the sort-key order, the run-and-merge position sort and the top-k heap against small
 * orders written out by hand and against a reference. The reference is std::stable_sort over the
 * positions 0..n-1 under compare_sort_keys, so a fault in the comparison itself shows only in the
 * hand-written cases. The top-k tests in turn take sorted_positions as their reference, so they
 * rest on the sort tests above them. Results are compared as input positions, not values, which
 * makes a swap of two equal rows visible.
 */
#include "graph/languages/cypher/executor/aggregation/sort_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessel::cypher::exec {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Never stops a sort, so the callers may take value() of the result directly.
Result<void> unchecked(std::uint64_t) { return {}; }

// Sorts one-key lists; entry i of the result is the input position of the value placed i-th.
std::vector<std::size_t> order_of(const std::vector<Value>& values, SortKeySpec spec) {
  std::vector<std::vector<Value>> keys;
  for (const Value& v : values) keys.push_back({v});
  std::vector<SortKeySpec> specs{spec};
  return sorted_positions(keys, specs, unchecked).value();
}

TEST(SortKeys, NullPlacementIsDecidedBeforeDirection) {
  std::vector<Value> v{Value(3), Value(), Value(1)};
  EXPECT_EQ(order_of(v, {true, true}), (std::vector<std::size_t>{2, 0, 1}));
  EXPECT_EQ(order_of(v, {false, false}), (std::vector<std::size_t>{1, 0, 2}));
  EXPECT_EQ(order_of(v, {true, false}), (std::vector<std::size_t>{1, 2, 0}));
  // Descending with Nulls last gives 3, 1, Null. Were the Null comparison reversed along with the
  // values, Null would come first here.
  EXPECT_EQ(order_of(v, {false, true}), (std::vector<std::size_t>{0, 2, 1}));
}

TEST(SortKeys, NumbersAcrossKindsNaNAndTies) {
  // NaN after every number and before null; two NaN and 1 / 1.0 tie and keep
  // their input order.
  std::vector<Value> v{Value(kNaN), Value(), Value(2), Value(1.0), Value(kNaN), Value(1)};
  EXPECT_EQ(order_of(v, {true, true}), (std::vector<std::size_t>{3, 5, 2, 0, 4, 1}));
  // The integer is 2^53 + 1, which no double holds. Converting it would round to 2^53 and make the
  // two equal, so the comparison has to be exact.
  EXPECT_EQ(compare_values_total(Value(std::int64_t{9007199254740993}), Value(9007199254740992.0)),
            std::weak_ordering::greater);
  EXPECT_EQ(compare_values_total(Value(-1), Value(-0.5)), std::weak_ordering::less);
  EXPECT_EQ(compare_values_total(Value(UniqueId{3}), Value(kNaN)), std::weak_ordering::less);
  // Kinds by rank: a list before a text, a text before a boolean, a boolean
  // before a number; inside a list a Null comes after every value.
  EXPECT_EQ(compare_values_total(Value(ValueList{Value(9)}), Value("a")), std::weak_ordering::less);
  EXPECT_EQ(compare_values_total(Value("a"), Value(true)), std::weak_ordering::less);
  EXPECT_EQ(compare_values_total(Value(true), Value(0.5)), std::weak_ordering::less);
  EXPECT_EQ(compare_values_total(Value(ValueList{Value(1), Value()}), Value(ValueList{Value(1), Value(2)})),
            std::weak_ordering::greater);
}

TEST(SortKeys, ShortKeyListsReadAsNull) {
  std::vector<SortKeySpec> specs{{true, true}, {true, true}};
  std::vector<Value> a{Value(1)};
  std::vector<Value> b{Value(1), Value(5)};
  // The missing second key of `a` reads as Null and goes after 5; in the next check both sides
  // lack it and tie.
  EXPECT_EQ(compare_sort_keys(a, b, specs), std::weak_ordering::greater);
  EXPECT_EQ(compare_sort_keys(a, a, specs), std::weak_ordering::equivalent);
}

TEST(SortKeys, LongListsSortInCheckedStepsToTheStableOrder) {
  // Few distinct keys, so that ties across runs must keep their input order.
  std::vector<std::vector<Value>> keys;
  // 12305 lists make three full runs and one of 17.
  for (std::size_t i = 0; i < 3 * kSortRun + 17; ++i)
    keys.push_back({Value(static_cast<std::int64_t>((i * 7919) % 5))});
  std::vector<SortKeySpec> specs{{false, true}};
  std::vector<std::size_t> expected(keys.size());
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
  std::stable_sort(expected.begin(), expected.end(), [&](std::size_t a, std::size_t b) {
    return compare_sort_keys(keys[a], keys[b], specs) == std::weak_ordering::less;
  });
  std::uint64_t placed = 0;
  int steps = 0;
  auto sorted = sorted_positions(keys, specs, [&](std::uint64_t n) -> Result<void> {
    placed += n;
    ++steps;
    return {};
  });
  ASSERT_TRUE(sorted.ok());
  EXPECT_EQ(*sorted, expected);
  // Four runs merge to two lists, then to one; each of the three passes places every position
  // once.
  EXPECT_EQ(placed, keys.size() * 3);  // the runs, then two merge passes
  EXPECT_EQ(steps, 4 + 2 + 1);

  int calls = 0;
  auto stopped = sorted_positions(keys, specs, [&](std::uint64_t) -> Result<void> {
    // Fails at the second report; the count below shows that no further step ran after it.
    if (++calls == 2) return GraphError::cancelled();
    return {};
  });
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().is<GraphError::Cancelled>());
  EXPECT_EQ(calls, 2);
}

TEST(SortKeys, DifferentKindsOrderByRankReversedByDesc) {
  std::vector<Value> v{Value("a"), Value(1), Value(true)};
  auto asc = order_of(v, {true, true});
  auto desc = order_of(v, {false, false});
  EXPECT_EQ(asc, (std::vector<std::size_t>{0, 2, 1}));  // string, boolean, number
  EXPECT_EQ(desc, (std::vector<std::size_t>{1, 2, 0}));
}

TEST(SortKeys, IntegerKeyListsSortAsTheGeneralOrder) {
  // Two integer keys with ties over several runs, in each direction pair;
  // then the same lists with one text key, which leaves the integer order.
  // Both layouts must give a stable sort under compare_sort_keys.
  std::vector<std::vector<Value>> keys;
  // The first key runs from -6 to 6 and the second from 0 to 4, so 65 distinct pairs repeat over
  // three runs.
  for (std::int64_t i = 0; i < 9000; ++i) keys.push_back({Value((i * 7919) % 13 - 6), Value((i * 104729) % 5)});
  std::vector<std::vector<Value>> mixed = keys;
  mixed[4500][1] = Value("x");
  for (const auto& lists : {keys, mixed}) {
    // The last spec list has one item for lists of two keys: the second key must not affect the
    // order, and the flat layout must still step by its width of 2.
    for (std::vector<SortKeySpec> specs :
         {std::vector<SortKeySpec>{{true, true}, {false, false}},
          std::vector<SortKeySpec>{{false, false}, {true, true}}, std::vector<SortKeySpec>{{false, false}}}) {
      std::vector<std::size_t> expected(lists.size());
      for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
      std::stable_sort(expected.begin(), expected.end(), [&](std::size_t a, std::size_t b) {
        return compare_sort_keys(lists[a], lists[b], specs) == std::weak_ordering::less;
      });
      EXPECT_EQ(sorted_positions(lists, specs, unchecked).value(), expected);
      std::vector<Value> flat;
      for (const auto& l : lists) flat.insert(flat.end(), l.begin(), l.end());
      EXPECT_EQ(sorted_positions(flat, lists.size(), 2, specs, unchecked).value(), expected);
    }
  }
}

// The position serves as both arrival number and payload, so the payloads returned compare
// directly with sorted positions.
std::vector<std::uint64_t> top_k(const std::vector<Value>& values, std::uint64_t k, SortKeySpec spec) {
  TopKHeap heap({spec}, k);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::vector<Value> keys{values[i]};
    topk_offer(heap, keys, i, i);
  }
  std::vector<std::uint64_t> out;
  for (auto& [keys, payload] : topk_into_sorted(std::move(heap))) out.push_back(payload);
  return out;
}

TEST(TopK, EqualsThePrefixOfAStableFullSort) {
  std::vector<Value> v{Value(5), Value(), Value(3), Value(5), Value(1.5), Value("x"), Value(3), Value(kNaN), Value(0)};
  for (SortKeySpec spec : {SortKeySpec{true, true}, SortKeySpec{false, false}, SortKeySpec{false, true}}) {
    std::vector<std::vector<Value>> keys;
    for (const Value& x : v) keys.push_back({x});
    std::vector<SortKeySpec> specs{spec};
    auto full = sorted_positions(keys, specs, unchecked).value();
    // k runs past the nine rows to 11, where the heap must return them all; the min below keeps
    // the expected range inside `full`.
    for (std::uint64_t k = 0; k <= v.size() + 2; ++k) {
      std::vector<std::uint64_t> expected(full.begin(), full.begin() + std::min<std::size_t>(k, full.size()));
      EXPECT_EQ(top_k(v, k, spec), expected) << "k=" << k << " ascending=" << spec.ascending;
    }
  }
}

TEST(TopK, TiesKeepTheFirstOffered) {
  std::vector<Value> v(10, Value(7));
  // A later equal row has a higher arrival number, so it ranks after the three held and never
  // displaces one.
  EXPECT_EQ(top_k(v, 3, {true, true}), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_TRUE(top_k(v, 0, {true, true}).empty());
}

}  // namespace
}  // namespace tessel::cypher::exec
