#include "graph/indexes/type_index.h"

#include <gtest/gtest.h>

namespace tessel::indexes {
namespace {

NodeList list_of(const TypeIndex& idx, std::string_view type) {
  auto s = idx.nodes_of_type(type);
  return s ? s->to_vector() : NodeList{};
}

TEST(TypeIndex, AppendsAndRemovesKeepOrder) {
  TypeIndex idx;
  for (NodeIndex n : {1u, 2u, 3u, 2u, 4u}) ASSERT_TRUE(idx.append("Person", n).ok());
  ASSERT_TRUE(idx.append("City", 9).ok());
  EXPECT_EQ(list_of(idx, "Person"), (NodeList{1, 2, 3, 2, 4}));
  EXPECT_EQ(idx.nodes_of_type("Person")->kind(), NodeSlice::Kind::Flat);
  EXPECT_EQ(idx.type_count(), 2u);
  ASSERT_TRUE(idx.remove_node("Person", 2).ok());
  EXPECT_EQ(list_of(idx, "Person"), (NodeList{1, 3, 4}));
  ASSERT_TRUE(idx.remove_node("Nobody", 2).ok());
  EXPECT_FALSE(idx.has_node_type("Nobody"));
  EXPECT_FALSE(idx.nodes_of_type("Nobody").has_value());

  // A type whose only node went away still exists, empty.
  ASSERT_TRUE(idx.remove_node("City", 9).ok());
  EXPECT_TRUE(idx.has_node_type("City"));
  EXPECT_TRUE(idx.nodes_of_type("City")->empty());
  EXPECT_EQ(idx.type_count(), 2u);
}

// Whether a type's list is known to ascend, through each kind of write; a
// shared bucket answers as the index did when it was taken.
TEST(TypeIndex, KnowsWhetherATypesListAscends) {
  TypeIndex idx;
  auto ascends = [&](std::string_view type) { return idx.shared_bucket(type)->ascending; };
  for (NodeIndex n : {1u, 4u, 7u}) ASSERT_TRUE(idx.append("T", n).ok());
  EXPECT_TRUE(ascends("T"));
  const TypeBucket before = *idx.shared_bucket("T");
  ASSERT_TRUE(idx.append("T", 7).ok());  // a repeat is not a strict ascent
  EXPECT_FALSE(ascends("T"));
  EXPECT_TRUE(before.ascending);
  EXPECT_EQ(before.to_vector(), (NodeList{1, 4, 7}));

  ASSERT_TRUE(idx.append("U", 5).ok());
  ASSERT_TRUE(idx.append("U", 2).ok());
  EXPECT_FALSE(ascends("U"));
  ASSERT_TRUE(idx.append("V", 2).ok());
  ASSERT_TRUE(idx.append("V", 9).ok());
  ASSERT_TRUE(idx.remove_node("V", 2).ok());  // removals keep an ascent
  auto located = idx.locate_nodes("V", std::vector<NodeIndex>{9});
  ASSERT_TRUE(located.ok() && located->has_value());
  EXPECT_TRUE(ascends("V"));
  ASSERT_TRUE(idx.bucket_mut("V").ok());  // edited in place: not known
  EXPECT_FALSE(ascends("V"));

  NameMap<NodeList> lists;
  lists.emplace("A", NodeList{3, 5});
  lists.emplace("B", NodeList{5, 3});
  idx.replace_all(std::move(lists));
  EXPECT_TRUE(ascends("A"));
  EXPECT_FALSE(ascends("B"));
  EXPECT_FALSE(idx.shared_bucket("T").has_value());
}

TEST(TypeIndex, CopiesShareLevelsAndStayIsolated) {
  TypeIndex a;
  for (NodeIndex n = 0; n < 3; ++n) ASSERT_TRUE(a.append("T", n).ok());
  TypeIndex b = a;  // a graph copy
  EXPECT_EQ(a.bucket("T")->levels[0].use_count(), 2u);

  ASSERT_TRUE(b.append("T", 10).ok());
  ASSERT_TRUE(b.append("T", 11).ok());
  EXPECT_EQ(list_of(a, "T"), (NodeList{0, 1, 2}));
  EXPECT_EQ(list_of(b, "T"), (NodeList{0, 1, 2, 10, 11}));
  ASSERT_EQ(b.bucket("T")->levels.size(), 2u);  // later appends went to the new level
  EXPECT_EQ(b.nodes_of_type("T")->kind(), NodeSlice::Kind::Layered);

  // Removing from a shared level copies, never touches the other holder.
  ASSERT_TRUE(b.remove_node("T", 1).ok());
  EXPECT_EQ(list_of(a, "T"), (NodeList{0, 1, 2}));
  EXPECT_EQ(list_of(b, "T"), (NodeList{0, 2, 10, 11}));

  // The writer's own removal on its private top level keeps the levels.
  TypeIndex c = a;
  ASSERT_TRUE(c.append("T", 20).ok());
  ASSERT_TRUE(c.remove_node("T", 20).ok());
  EXPECT_EQ(c.bucket("T")->levels.size(), 1u);  // the emptied top level was dropped
  EXPECT_EQ(list_of(c, "T"), (NodeList{0, 1, 2}));
}

TEST(TypeIndex, StampsNameOneContentAcrossCopies) {
  TypeIndex a;
  ASSERT_TRUE(a.append("T", 1).ok());
  TypeIndex b = a;
  EXPECT_EQ(a.stamp(), b.stamp());  // a copy lists the same nodes
  // Two copies written apart never meet on one stamp, even after the same
  // number of writes.
  ASSERT_TRUE(a.append("T", 2).ok());
  ASSERT_TRUE(b.append("T", 3).ok());
  EXPECT_NE(a.stamp(), b.stamp());
  const std::uint64_t before = a.stamp();
  for (auto write :
       {+[](TypeIndex& t) { ASSERT_TRUE(t.remove_node("T", 2).ok()); },
        +[](TypeIndex& t) { ASSERT_TRUE(t.bucket_mut("U").ok()); }, +[](TypeIndex& t) { t.remove_type("U"); },
        +[](TypeIndex& t) { t.replace_all({}); }, +[](TypeIndex& t) { t.clear(); }}) {
    const std::uint64_t was = a.stamp();
    write(a);
    EXPECT_NE(a.stamp(), was);
  }
  EXPECT_NE(a.stamp(), before);
  // A moved-from index is empty under a stamp of its own.
  TypeIndex c = b;
  TypeIndex d = std::move(c);
  EXPECT_EQ(d.stamp(), b.stamp());
  EXPECT_NE(c.stamp(), d.stamp());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.type_count(), 0u);    // NOLINT(bugprone-use-after-move)
}

TEST(TypeIndex, ThirtyTwoSharedLevelsFlattenOnThePush) {
  TypeIndex idx;
  std::vector<TypeIndex> snapshots;
  NodeList expected;
  for (NodeIndex n = 0; n < kMaxTypeLevels; ++n) {
    ASSERT_TRUE(idx.append("T", n).ok());
    expected.push_back(n);
    snapshots.push_back(idx);  // shares the top level, so the next push opens a level
  }
  ASSERT_EQ(idx.bucket("T")->levels.size(), kMaxTypeLevels);
  ASSERT_TRUE(idx.append("T", 99).ok());
  expected.push_back(99);
  ASSERT_EQ(idx.bucket("T")->levels.size(), 1u);
  EXPECT_TRUE(idx.bucket("T")->levels[0].is_unique());
  EXPECT_EQ(list_of(idx, "T"), expected);
  EXPECT_EQ(list_of(snapshots[5], "T"), (NodeList{0, 1, 2, 3, 4, 5}));
}

// A run of consecutive nodes lands as single appends land it: on a fresh
// type, after a shared level (a copy keeps its list), and after an ascent
// the run breaks.
TEST(TypeIndex, ARunOfNodesAppendsAsSingleAppends) {
  TypeIndex runs, singles;
  auto both = [&](std::string_view type, NodeIndex first, std::size_t count) {
    ASSERT_TRUE(runs.append_run(type, first, count).ok());
    for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(singles.append(type, first + i).ok());
  };
  both("T", 3, 0);
  EXPECT_FALSE(runs.has_node_type("T"));
  both("T", 3, 4);
  const TypeIndex copy = runs;
  both("T", 7, 2);
  both("T", 5, 3);
  both("U", 0, 1);
  for (std::string_view type : {"T", "U"}) {
    EXPECT_EQ(list_of(runs, type), list_of(singles, type));
    EXPECT_EQ(runs.shared_bucket(type)->ascending, singles.shared_bucket(type)->ascending);
  }
  EXPECT_FALSE(runs.shared_bucket("T")->ascending);
  EXPECT_EQ(list_of(copy, "T"), (NodeList{3, 4, 5, 6}));
}

TEST(TypeIndex, CompactFoldsOnlyPrivateLevels) {
  TypeIndex a;
  ASSERT_TRUE(a.append("T", 1).ok());
  TypeIndex keep = a;  // holds level 0
  ASSERT_TRUE(a.append("T", 2).ok());
  TypeIndex keep2 = a;  // holds levels 0 and 1
  ASSERT_TRUE(a.append("T", 3).ok());
  keep2 = TypeIndex{};  // level 1 is private to `a` again
  ASSERT_TRUE(a.append("T", 4).ok());
  ASSERT_EQ(a.bucket("T")->levels.size(), 3u);
  a.compact_levels();
  ASSERT_EQ(a.bucket("T")->levels.size(), 2u);
  EXPECT_EQ(a.bucket("T")->levels[0].use_count(), 2u);  // still shared with `keep`
  EXPECT_EQ(list_of(a, "T"), (NodeList{1, 2, 3, 4}));
  EXPECT_EQ(list_of(keep, "T"), (NodeList{1}));
}

TEST(TypeIndex, LocateAndRemovePositions) {
  TypeIndex idx;
  for (NodeIndex n : {1u, 3u, 5u, 7u, 9u, 4u}) ASSERT_TRUE(idx.append("T", n).ok());  // 4 out of order at the end
  auto pairs = idx.locate_nodes("T", std::vector<NodeIndex>{9, 4, 3});
  ASSERT_TRUE(pairs.ok());
  ASSERT_TRUE(pairs->has_value());
  EXPECT_EQ(**pairs, (std::vector<std::pair<std::size_t, NodeIndex>>{{1, 3}, {4, 9}, {5, 4}}));

  EXPECT_TRUE(idx.locate_nodes("Missing", {})->value().empty());
  EXPECT_FALSE(idx.locate_nodes("Missing", std::vector<NodeIndex>{1})->has_value());
  EXPECT_FALSE(idx.locate_nodes("T", std::vector<NodeIndex>{3, 3})->has_value());
  EXPECT_FALSE(idx.locate_nodes("T", std::vector<NodeIndex>{2})->has_value());

  std::vector<std::size_t> too_far{1, 6};
  ASSERT_TRUE(idx.remove_positions("T", too_far).ok());
  EXPECT_EQ(list_of(idx, "T"), (NodeList{1, 3, 5, 7, 9, 4}));
  std::vector<std::size_t> positions{1, 4, 5};
  ASSERT_TRUE(idx.remove_positions("T", positions).ok());
  EXPECT_EQ(list_of(idx, "T"), (NodeList{1, 5, 7}));
}

TEST(TypeIndex, OutOfOrderNodeFarFromTheTailIsNotFound) {
  TypeIndex idx;
  ASSERT_TRUE(idx.append("T", 1000).ok());  // out of ascending order, at the front
  for (NodeIndex n = 0; n < 100; ++n) ASSERT_TRUE(idx.append("T", n).ok());
  EXPECT_FALSE(idx.locate_nodes("T", std::vector<NodeIndex>{1000})->has_value());
}

TEST(TypeIndex, ReplaceClearAndRemoveType) {
  TypeIndex idx;
  ASSERT_TRUE(idx.append("Old", 1).ok());
  NameMap<NodeList> lists;
  lists["A"] = {1, 2};
  lists["B"] = {};
  idx.replace_all(std::move(lists));
  EXPECT_FALSE(idx.has_node_type("Old"));
  EXPECT_EQ(idx.type_count(), 2u);
  EXPECT_EQ(idx.entries().size(), 2u);

  TypeIndex copy = idx;
  ASSERT_TRUE(copy.append("A", 3).ok());
  EXPECT_EQ(copy.remove_type("A"), (NodeList{1, 2, 3}));
  EXPECT_FALSE(copy.remove_type("A").has_value());
  EXPECT_EQ(list_of(idx, "A"), (NodeList{1, 2}));
  idx.clear();
  EXPECT_EQ(idx.type_count(), 0u);
}

}  // namespace
}  // namespace tessel::indexes
