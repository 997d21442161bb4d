/*
 * Checks the limits and eviction order of both regex caches, the matching rules of
 * `regex_full_match`, and the value comparisons that =~ is one operator of. The caches outlive a
 * single test, so the cache tests use pattern texts of their own, and the one that counts thread
 * entries runs in a new thread, whose matcher list starts empty.
 */
#include "graph/languages/cypher/planner/regex_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "graph/languages/cypher/planner/conditions.h"

namespace tessel::cypher::exec {
namespace {

// Nine patterns go into eight places, so storing number 8 pushes out number 0, while the shared
// cache still has it in its anchored form. Asking for number 0 again puts it back as the newest
// entry and pushes out number 1.
TEST(RegexCache, ThreadCacheHoldsEightSharedCacheHoldsMore) {
  std::thread([] {
    std::vector<std::string> patterns;
    for (int i = 0; i < 9; ++i) patterns.push_back("ninth-test-" + std::to_string(i) + "[a-z]*");
    // Only the compilation matters here: "x" matches none of the patterns, yet each call succeeds
    // and leaves a matcher behind.
    for (const auto& p : patterns) ASSERT_TRUE(regex_full_match(p, "x").ok());
    EXPECT_FALSE(thread_matcher_cache_holds(patterns[0]));
    EXPECT_TRUE(thread_matcher_cache_holds(patterns[1]));
    EXPECT_TRUE(thread_matcher_cache_holds(patterns[8]));
    EXPECT_TRUE(shared_regex_cache_holds("^(?:" + patterns[0] + ")$"));
    auto again = regex_full_match(patterns[0], "ninth-test-0abc");
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(*again);
    EXPECT_TRUE(thread_matcher_cache_holds(patterns[0]));
    EXPECT_FALSE(thread_matcher_cache_holds(patterns[1]));  // the oldest left to make room
  }).join();
}

// Holds whatever earlier tests left in the cache: `first` is older than all 128 fillers, so once
// the last of them is stored, the fillers alone take up every place.
TEST(RegexCache, SharedCacheEvictsTheOldestBeyondCapacity) {
  std::string first = "evict-first-[0-9]+";
  ASSERT_TRUE(compile_regex_shared(first).ok());
  for (std::size_t i = 0; i < kSharedRegexCapacity; ++i)
    ASSERT_TRUE(compile_regex_shared("evict-fill-" + std::to_string(i)).ok());
  EXPECT_FALSE(shared_regex_cache_holds(first));
  EXPECT_TRUE(shared_regex_cache_holds("evict-fill-" + std::to_string(kSharedRegexCapacity - 1)));
}

// `a)` has a closing parenthesis too many, both alone and as `^(?:a))$`. The check with `rfind` at
// position 0 compares only the start of the message, leaving the engine's own wording open.
TEST(RegexCache, FailuresAreNotCachedAndNameThePattern) {
  auto r = regex_full_match("a)", "a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(failure_message(r.error()).rfind("Invalid regular expression 'a)': ", 0), 0u) << failure_message(r.error());
  EXPECT_FALSE(thread_matcher_cache_holds("a)"));
  EXPECT_FALSE(shared_regex_cache_holds("^(?:a))$"));
  EXPECT_EQ(invalid_regex_message("p", "boom"), "Invalid regular expression 'p': boom");
}

// "ab" is refused because each alternative must cover the whole text by itself. An inline option
// such as `(?i)` still works inside the group the pattern is wrapped in.
TEST(RegexCache, WholeTextAndUnicode) {
  EXPECT_TRUE(*regex_full_match("a|b", "b"));
  EXPECT_FALSE(*regex_full_match("a|b", "ab"));
  EXPECT_TRUE(*regex_full_match("...", "ßäö"));  // characters, not bytes
  EXPECT_TRUE(*regex_full_match("(?i)straße", "STRAßE"));
}

// Each thread cycles through ten patterns with room for eight, so a pattern is always gone from
// its own list when its turn comes again, and every call reaches the shared cache.
TEST(RegexCache, ThreadsShareCompiledExpressions) {
  std::atomic<int> matches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // The count in braces runs from 1 to 10, and "shared-1" has one digit, so only `{1}`
        // matches. That is every tenth of 200 calls: 20 per thread, 80 in all.
        auto r = regex_full_match("shared-[0-9]{" + std::to_string(i % 10 + 1) + "}", "shared-1");
        if (r.ok() && *r) matches.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(matches.load(), 4 * 20);
}

// Covers three-valued results: a null on either side gives Unknown, as does ordering a number
// against a string, while ordering against NaN gives False.
TEST(Comparison, TruthTable) {
  struct Row {
    Value left;
    ComparisonOp op;
    Value right;
    Tri expected;
  };
  const double nan = std::nan("");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; converted, it would round to 2^53
  // and compare equal, so True requires an exact comparison of integer and float.
  const std::vector<Row> rows = {
      {Value(), ComparisonOp::Equals, Value(), Tri::Unknown},
      {Value(1), ComparisonOp::NotEquals, Value(), Tri::Unknown},
      {Value(), ComparisonOp::RegexMatch, Value("x"), Tri::Unknown},
      {Value(1), ComparisonOp::Equals, Value(1.0), Tri::True},
      {Value(UniqueId{4}), ComparisonOp::Equals, Value(4), Tri::True},
      {Value(std::int64_t{9007199254740993}), ComparisonOp::GreaterThan, Value(9007199254740992.0), Tri::True},
      {Value(1), ComparisonOp::LessThan, Value("a"), Tri::Unknown},
      {Value("a"), ComparisonOp::GreaterThanEq, Value(true), Tri::Unknown},
      {Value(nan), ComparisonOp::LessThan, Value(1), Tri::False},
      {Value(nan), ComparisonOp::GreaterThanEq, Value(nan), Tri::False},
      {Value(Date{1}), ComparisonOp::LessThan, Value(Timestamp{Date{1}, 1, 0}), Tri::True},
      {Value("1970-01-02"), ComparisonOp::Equals, Value(Date{1}), Tri::True},
      // Lists, durations and points have no order under <, <=, > and >=.
      {Value(ValueList{Value(1), Value(2)}), ComparisonOp::LessThan, Value(ValueList{Value(1), Value(3)}),
       Tri::Unknown},
      {Value(Duration{0, 1, 0}), ComparisonOp::LessThanEq, Value(Duration{0, 2, 0}), Tri::Unknown},
      {Value(Point{1, 2}), ComparisonOp::GreaterThanEq, Value(Point{1, 2}), Tri::Unknown},
      {Value(false), ComparisonOp::LessThan, Value(true), Tri::True},
      {Value("abc"), ComparisonOp::RegexMatch, Value("b"), Tri::False},
      {Value("abc"), ComparisonOp::RegexMatch, Value(".*b.*"), Tri::True},
      {Value(1), ComparisonOp::RegexMatch, Value("x"), Tri::False},
  };
  for (const auto& r : rows) {
    auto got = evaluate_comparison(r.left, r.op, r.right);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(static_cast<int>(*got), static_cast<int>(r.expected))
        << value_debug_text(r.left) << " op " << static_cast<int>(r.op) << " " << value_debug_text(r.right);
  }
  EXPECT_EQ(condition_ge(Value(2), Value(2)), Tri::True);
  EXPECT_EQ(condition_lt(Value("x"), Value(2)), Tri::Unknown);
  // This function returns a plain bool, so null against null, Unknown in the table, comes out as
  // false.
  EXPECT_FALSE(value_matches_condition(Value(), Value()));
  EXPECT_TRUE(value_matches_condition(Value(2), Value(2.0)));
}

}  // namespace
}  // namespace tessel::cypher::exec

namespace tessel::cypher::exec {
namespace {

// Every repetition of the group leaves a point to backtrack to, and 20000 of them can exhaust the
// JIT's stack. The match must then be decided by the interpreter and not end in an error.
TEST(RegexCache, DeepBacktrackingStillDecides) {
  std::string text(20000, 'a');
  auto r = regex_full_match("(a|b)*", text);
  ASSERT_TRUE(r.ok()) << failure_message(r.error());
  EXPECT_TRUE(*r);
  // Neither alternative accepts "c", so the anchored match has to fail, and the answer must be a
  // plain false, not a failure.
  text += "c";
  r = regex_full_match("(a|b)*", text);
  ASSERT_TRUE(r.ok()) << failure_message(r.error());
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace tessel::cypher::exec
