/*
 * Runs traverse_connections over a small graph of projects and wells and compares the resulting
 * groups by node id. The fixture selects both projects before each test, and most tests traverse
 * copies of that selection so that every call starts from the same level. The cases cover
 * directions, per-group filtering and limits, target types, in-place rewrites and the order of the
 * error checks.
 */
#include "graph/fluent/traverse.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "graph/fluent/fluent_test_graph.h"
#include "graph/fluent/selection_ops.h"

namespace tessel::fluent {
namespace {

// Projects 1 and 2; wells 11..14. 1 -> 11 (twice), 1 -> 12, 2 -> 12, 13 -> 2
// (an incoming one), 14 -> 14 (a self-loop, on a well).
class TraverseTest : public testing::FluentGraphTest {
 protected:
  void SetUp() override {
    run("CREATE (:Project {id: 1, title: 'P1'}), (:Project {id: 2, title: 'P2'}), (:Well {id: 11, title: 'W11', "
        "depth: 5}), (:Well {id: 12, title: 'W12', depth: 3}), (:Well {id: 13, title: 'W13', depth: 9}), "
        "(:Well {id: 14, title: 'W14'})");
    // Two parallel connections to the same well: it must be listed once, and only the second can
    // satisfy a condition on kind 'b'.
    link(1, 11, "{kind: 'a'}");
    link(1, 11, "{kind: 'b'}");
    link(1, 12, "{kind: 'a'}");
    link(2, 12, "{}");
    link(13, 2, "{}");
    link(14, 14, "{}");
    ASSERT_TRUE(select_nodes(g, s, "Project", false, nullptr, std::nullopt, nullptr).ok());
  }
  // Matches by id without a label, so ids must be unique across projects and wells.
  void link(int a, int b, const std::string& props) {
    run("MATCH (a {id: " + std::to_string(a) + "}), (b {id: " + std::to_string(b) + "}) CREATE (a)-[:HAS " + props +
        "]->(b)");
  }
  // Parent id -> child ids (sorted), for every group of the last level.
  std::map<std::int64_t, std::vector<std::int64_t>> groups(const Selection& sel) const {
    std::map<std::int64_t, std::vector<std::int64_t>> out;
    for (const SelectionGroup& group : sel.levels.back().groups.entries()) {
      // Sorting drops the order in which nodes were reached, so comparisons made through this
      // helper check membership only.
      std::vector<std::int64_t> children = ids(group.nodes);
      std::sort(children.begin(), children.end());
      // A root group is stored under -1, which no node here uses as its id.
      out[group.parent ? id_of(*group.parent) : -1] = children;
    }
    return out;
  }
  Selection s = new_selection();
};

TEST_F(TraverseTest, DirectionsGroupByTheNodeReachedFrom) {
  TraverseRequest out{"HAS"};
  out.direction = "outgoing";
  Selection a = s;
  ASSERT_TRUE(traverse_connections(g, a, out).ok());
  EXPECT_EQ(groups(a), (std::map<std::int64_t, std::vector<std::int64_t>>{{1, {11, 12}}, {2, {12}}}));
  EXPECT_EQ(a.levels.size(), 2u);
  EXPECT_EQ(a.current_level, 1u);
  TraverseRequest both{"HAS"};
  Selection b = s;
  ASSERT_TRUE(traverse_connections(g, b, both).ok());
  // Project 2 reaches 12 by its outgoing connection and 13 by the incoming one.
  EXPECT_EQ(groups(b), (std::map<std::int64_t, std::vector<std::int64_t>>{{1, {11, 12}}, {2, {12, 13}}}));
  TraverseRequest in{"HAS"};
  in.direction = "incoming";
  Selection c = s;
  ASSERT_TRUE(traverse_connections(g, c, in).ok());
  // Nothing points at project 1, and the plain path writes no group for a parent that reached
  // nothing.
  EXPECT_EQ(groups(c), (std::map<std::int64_t, std::vector<std::int64_t>>{{2, {13}}}));
}

TEST_F(TraverseTest, TheFilteredPathKeepsEmptyGroupsAndLimitsPerGroup) {
  TraverseRequest r{"HAS"};
  // Sorts by descending depth, so project 1 keeps well 11 (depth 5) over 12 (depth 3). Project 2
  // still keeps 12, which shows that the limit of 1 counts per group.
  SortSpec deepest{{"depth", false}};
  r.sort_target = &deepest;
  r.limit = 1;
  r.direction = "outgoing";
  ASSERT_TRUE(traverse_connections(g, s, r).ok());
  EXPECT_EQ(groups(s), (std::map<std::int64_t, std::vector<std::int64_t>>{{1, {11}}, {2, {12}}}));
  ConditionMap kind_b;
  kind_b.emplace_back("kind", FilterCondition::of(FilterCondition::Kind::Equals, Value("b")));
  TraverseRequest w{"HAS"};
  w.where_connection = &kind_b;
  // Starts again from the projects; the default would be the level of wells just added.
  w.level_index = 0;
  ASSERT_TRUE(traverse_connections(g, s, w).ok());
  // Project 1 passes only through its 'b' connection to 11. The connections of project 2 have no
  // kind, which Equals does not accept, so its group stays but is empty.
  EXPECT_EQ(groups(s), (std::map<std::int64_t, std::vector<std::int64_t>>{{1, {11}}, {2, {}}}));
  // The new level goes to the end even though the source was level 0.
  EXPECT_EQ(s.levels.size(), 3u);
}

TEST_F(TraverseTest, SelfLoopsTargetTypesAndInPlaceRewrites) {
  Selection wells = new_selection();
  ASSERT_TRUE(select_nodes(g, wells, "Well", false, nullptr, std::nullopt, nullptr).ok());
  TraverseRequest r{"HAS"};
  r.target_types = std::vector<std::string>{"Well"};
  ASSERT_TRUE(traverse_connections(g, wells, r).ok());
  // Wells 11, 12 and 13 are connected only to projects, which the target type rejects. Well 14
  // reaches itself in both directions and is listed once.
  EXPECT_EQ(groups(wells), (std::map<std::int64_t, std::vector<std::int64_t>>{{14, {14}}}));
  TraverseRequest none{"HAS"};
  none.target_types = std::vector<std::string>{};
  Selection empty = s;
  ASSERT_TRUE(traverse_connections(g, empty, none).ok());
  EXPECT_TRUE(empty.levels.back().groups.empty());

  // In place: the parents keep their keys, their children are replaced.
  Selection level = s;
  // Traverses both ways first, giving 1 -> {11, 12} and 2 -> {12, 13} as the groups to rewrite.
  ASSERT_TRUE(traverse_connections(g, level, TraverseRequest{"HAS"}).ok());
  TraverseRequest again{"HAS"};
  again.new_level = false;
  again.direction = "outgoing";
  ASSERT_TRUE(traverse_connections(g, level, again).ok());
  EXPECT_EQ(level.levels.size(), 2u);
  // Wells 11 and 12 have no outgoing connections, so parent 1 ends up empty. Well 13 leads to
  // project 2, which therefore becomes a child under its own key.
  EXPECT_EQ(groups(level), (std::map<std::int64_t, std::vector<std::int64_t>>{{1, {}}, {2, {2}}}));
  // The log of the first traversal was replaced, not added to.
  ASSERT_EQ(level.levels.back().operations.size(), 1u);
}

TEST_F(TraverseTest, ChecksComeInOrder) {
  struct Case {
    TraverseRequest request;
    std::string message;
  };
  // The first two requests each hold two mistakes, and the message shows which check runs first:
  // connection type, then level, then direction. The last one fails on its capital letter alone,
  // since directions are compared exactly.
  TraverseRequest ghost{"NOPE"};
  ghost.level_index = 9;
  TraverseRequest level{"HAS"};
  level.level_index = 1;
  level.direction = "Outgoing";
  TraverseRequest dir{"HAS"};
  dir.direction = "Outgoing";
  for (const Case& c : {Case{ghost, "Connection type 'NOPE' does not exist in graph"},
                        Case{level, "No valid source level found for traversal"},
                        Case{dir, "Invalid direction: Outgoing. Must be 'incoming' or 'outgoing'"}}) {
    Selection copy = s;
    auto r = traverse_connections(g, copy, c.request);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Invalid argument: " + c.message);
  }
  // A fresh selection traverses into an empty level and still logs it.
  Selection fresh = new_selection();
  // Succeeds because a new selection already has a level to serve as the source, though it holds
  // no nodes.
  ASSERT_TRUE(traverse_connections(g, fresh, TraverseRequest{"HAS"}).ok());
  EXPECT_TRUE(fresh.levels.back().groups.empty());
  EXPECT_EQ(fresh.levels.back().operations.size(), 1u);
}

}  // namespace
}  // namespace tessel::fluent
