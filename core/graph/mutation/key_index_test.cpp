/*
 * Checks the key index edits and the node list tail on small in-memory graphs. The reindex test
 * works on one index throughout, so each step starts from the state the previous one left behind.
 */
#include "graph/mutation/key_index.h"

#include <gtest/gtest.h>

#include "graph/dir_graph/node_write.h"
#include "graph/schema/base/graph_key_reader.h"

namespace tessel::mutation {
namespace {

TEST(KeyIndexTest, ReindexMovesOnlyThisNodesTuples) {
  DirGraph g = DirGraph::create();
  auto a = write_node_row(g, Value("a"), Value::null(), "P", NodeProperties{{"email", Value("a@x")}}).value();
  auto b = write_node_row(g, Value("b"), Value::null(), "P", NodeProperties{{"email", Value("b@x")}}).value();
  // Added once both rows exist, so the index starts with a@x for a and b@x for b.
  ASSERT_FALSE(add_key_constraint(g.schema, key_reader_of(g), "P", {"email"}).has_value());
  const KeyConstraintId key{"P", {"email"}};
  const auto& index = *g.schema.key_indexes.at(key);

  // Same old and new tuple: one entry for the node.
  reindex_node_constraint_keys(g, {{{key, {Value("a@x")}}}, {{key, {Value("a@x")}}}}, a);
  EXPECT_EQ(g.schema.key_indexes.at(key)->size(), 2u);
  // A removed tuple held by another node stays.
  reindex_node_constraint_keys(g, {{{key, {Value("b@x")}}}, {}}, a);
  EXPECT_EQ(g.schema.key_indexes.at(key)->at(ValueList{Value("b@x")}), b);
  // A move.
  reindex_node_constraint_keys(g, {{{key, {Value("a@x")}}}, {{key, {Value("new@x")}}}}, a);
  // Looked up again, not read through the earlier reference, because edits go through make_mut,
  // which may put another map in its place.
  const auto& moved = *g.schema.key_indexes.at(key);
  EXPECT_FALSE(moved.contains(ValueList{Value("a@x")}));
  EXPECT_EQ(moved.at(ValueList{Value("new@x")}), a);
  (void)index;
  // Keys without an index are ignored.
  reindex_node_constraint_keys(g, {{}, {{KeyConstraintId{"Q", {"x"}}, {Value(1)}}}}, a);
  EXPECT_FALSE(g.schema.key_indexes.contains(KeyConstraintId{"Q", {"x"}}));
}

TEST(KeyIndexTest, DropRemovesEveryListingAndLastNodes) {
  DirGraph g = DirGraph::create();
  std::vector<storage::NodeIndex> nodes;
  for (int i = 0; i < 3; ++i) {
    nodes.push_back(write_node_row(g, Value(i), Value::null(), "P", {}).value());
    // The node write leaves the type index to its caller.
    if (!g.type_index.nodes_of_type("P") || g.type_index.nodes_of_type("P")->size() <= static_cast<std::size_t>(i))
      ASSERT_TRUE(g.type_index.append("P", nodes.back()).ok());
  }
  const KeyConstraintId key{"P", {"id"}};
  // The key is listed twice, around another key of the same type, so removing just the first match
  // would fail the size check.
  g.schema.unique_constraint_keys = {key, KeyConstraintId{"P", {"x"}}, key};
  drop_constraint_key_index(g, key);
  ASSERT_EQ(g.schema.unique_constraint_keys.size(), 1u);
  EXPECT_EQ(g.schema.unique_constraint_keys[0].properties, std::vector<std::string>{"x"});

  // With three nodes listed, n = 1 starts at position 2 and n = 4 asks for too many. For n = 0 the
  // known type gives an empty list, while the unknown type still gives none.
  EXPECT_EQ(last_nodes_of_type(g, "P", 3), nodes);
  EXPECT_EQ(last_nodes_of_type(g, "P", 1), std::vector<storage::NodeIndex>{nodes[2]});
  EXPECT_FALSE(last_nodes_of_type(g, "P", 4).has_value());
  EXPECT_FALSE(last_nodes_of_type(g, "Nope", 0).has_value());
  EXPECT_TRUE(last_nodes_of_type(g, "P", 0)->empty());
}

}  // namespace
}  // namespace tessel::mutation
