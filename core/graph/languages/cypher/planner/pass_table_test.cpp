/*
 * Pins the pass table's size, some of its positions and the uniqueness of its names, then checks
 * the two functions that depend on those names.
 */
#include "graph/languages/cypher/planner/pass_table.h"

#include <gtest/gtest.h>

namespace tessel::cypher {
namespace {

TEST(PassTable, NamesInExecutionOrder) {
  const auto names = cypher_pass_names();
  ASSERT_EQ(names.size(), 39u);
  EXPECT_EQ(names[0], "optimize_nested_queries");
  EXPECT_EQ(names[4], "push_where_into_match.1");
  EXPECT_EQ(names[6], "push_where_into_match.2");
  EXPECT_EQ(names[38], "mark_skip_target_type_check");
  // A set drops repeats, so a name listed twice would bring the size below 39.
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), 39u);
}

TEST(PassTable, GuardExactPassesAreAllButTwo) {
  int exact = 0;
  // Two of the 39 names give false, which leaves 37.
  for (const auto& n : cypher_pass_names()) exact += is_guard_exact_pass(n) ? 1 : 0;
  EXPECT_EQ(exact, 37);
  EXPECT_FALSE(is_guard_exact_pass("fuse_unwind_valid_at"));
  EXPECT_FALSE(is_guard_exact_pass("mark_skip_target_type_check"));
  EXPECT_FALSE(is_guard_exact_pass("no_such_pass"));
}

TEST(PassTable, DisabledSet) {
  auto all = build_disabled_passes(true, {});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 39u);

  auto one = build_disabled_passes(false, {"push_where_into_match.1"});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, std::set<std::string>{"push_where_into_match.1"});

  // The first name is valid, but the second lacks its .1 or .2 suffix, so the whole call fails and
  // the message names the second.
  auto bad = build_disabled_passes(false, {"fold_or_to_in", "push_where_into_match"});
  ASSERT_FALSE(bad.ok());
  ASSERT_TRUE(bad.error().is<GraphError::Argument>());
  EXPECT_EQ(bad.error().as<GraphError::Argument>()->message,
            "Unknown optimizer pass: push_where_into_match. See `tessel.cypher_pass_names()` for valid names.");
}

}  // namespace
}  // namespace tessel::cypher
