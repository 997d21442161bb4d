/*
 * Checks the per-node counts on a graph of three nodes, by direction and by far-node label, and
 * then the work budget. The fixture's relationships include a self-loop, a second type and a
 * deleted one, so each filter changes some expected number. Every direction and label combination
 * gets a fresh slot, because a filled slot would answer with its earlier array.
 */
#include "graph/languages/cypher/executor/aggregation/relationship_counts.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/executor/match/match_testing.h"

namespace tessel::cypher::exec {
namespace {

class RelationshipCountsTest : public ::testing::Test {
 protected:
  testing::GraphFixture f;
  NodeIdx a = 0, b = 0, q = 0;
  std::unique_ptr<DirGraphReader> reader;
  ExecutionContext ctx;

  void SetUp() override {
    a = f.node("P", 1, "a");
    b = f.node("P", 2, "b");
    q = f.node("Q", 3, "q");
    f.edge(a, b, "T");
    f.edge(a, a, "T");
    f.edge(a, q, "T");
    f.edge(b, a, "U");
    // If this one still counted, b would show 1 outgoing and q 2 incoming. Removing it leaves four
    // relationships, the number the budget test relies on.
    const EdgeIdx gone = f.edge(b, q, "T");
    f.graph().backend.heap_mut().graph.remove_edge(gone);
    reader = std::make_unique<DirGraphReader>(f.graph());
    // The context holds a plain pointer, so the fixture keeps the reader alive beside it.
    ctx.graph = reader.get();
  }

  std::vector<std::uint32_t> counts(Direction direction, const NodePattern* other_end) {
    RelationshipCountSlot slot;
    auto first = grouped_relationship_counts(slot, ctx, {"T", direction, other_end});
    EXPECT_TRUE(first.ok()) << first.error().to_string();
    if (!first.ok()) return {};
    // The slot answers every later call with the same array.
    auto again = grouped_relationship_counts(slot, ctx, {"T", direction, other_end});
    EXPECT_TRUE(again.ok() && again->get() == first->get());
    // Ordered a, b, q, then index 1000, which lies past the array and must read as 0.
    return {relationship_count_of(**first, a), relationship_count_of(**first, b), relationship_count_of(**first, q),
            relationship_count_of(**first, 1000)};
  }
};

// A self-loop counts once in every direction; other types, a deleted
// relationship and far nodes without the label do not count.
TEST_F(RelationshipCountsTest, CountsEveryNodeInOnePass) {
  NodePattern labelled;
  labelled.node_type = "P";
  EXPECT_EQ(counts(Direction::Outgoing, nullptr), (std::vector<std::uint32_t>{3, 0, 0, 0}));
  EXPECT_EQ(counts(Direction::Incoming, nullptr), (std::vector<std::uint32_t>{1, 1, 1, 0}));
  // a has its two outgoing relationships plus the loop once, hence 3 and not 4.
  EXPECT_EQ(counts(Direction::Both, nullptr), (std::vector<std::uint32_t>{3, 1, 1, 0}));
  // The label drops a to q, since q is no P.
  EXPECT_EQ(counts(Direction::Outgoing, &labelled), (std::vector<std::uint32_t>{2, 0, 0, 0}));
  // q keeps its 1: the label is tested on the source a, not on the counted node.
  EXPECT_EQ(counts(Direction::Incoming, &labelled), (std::vector<std::uint32_t>{1, 1, 1, 0}));
}

// The pass is charged every relationship up front, whatever type it counts.
TEST_F(RelationshipCountsTest, BudgetBelowTheRelationshipsFailsBeforeThePass) {
  // One below the four relationships present, although only one of them has type U.
  ctx.budget->max_work_units = 3;
  RelationshipCountSlot slot;
  auto counted = grouped_relationship_counts(slot, ctx, {"U", Direction::Outgoing, nullptr});
  ASSERT_FALSE(counted.ok());
  EXPECT_NE(counted.error().to_string().find("while executing grouped relationship count"), std::string::npos);
  ctx.budget->max_work_units = 4;
  // The same slot is used again: the failed call left it empty, and a budget equal to the
  // relationship count is enough.
  EXPECT_TRUE(grouped_relationship_counts(slot, ctx, {"U", Direction::Outgoing, nullptr}).ok());
}

}  // namespace
}  // namespace tessel::cypher::exec
