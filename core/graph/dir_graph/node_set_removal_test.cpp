/*
 * Builds small in-memory graphs, deletes a set of nodes from each and compares the returned pair
 * with what storage, the type lists and the id lookup then hold. The set sizes matter: three
 * indexes stay below the batch threshold of 64 and go node by node, while 150 take the batch path.
 */
#include "graph/dir_graph/node_set_removal.h"

#include <gtest/gtest.h>

#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/storage/backend/backend_write.h"

namespace tessel {
namespace {

// name_key gets no interner here, so each test interns "R" itself before it adds an edge.
storage::EdgeRecord rel() { return storage::EdgeRecord{{}, name_key("R")}; }

TEST(NodeSetRemovalTest, CountsEachEdgeOnceAndSkipsVacantSlots) {
  DirGraph g = DirGraph::create();
  ASSERT_TRUE(intern_name(g.interner, "R").ok());
  std::uint32_t a = write_node_row(g, Value("a"), Value::null(), "T", {}).value();
  std::uint32_t b = write_node_row(g, Value("b"), Value::null(), "T", {}).value();
  std::uint32_t c = write_node_row(g, Value("c"), Value::null(), "U", {}).value();
  ASSERT_TRUE(add_graph_edge(g, a, b, rel()).ok());  // both ends in the set
  ASSERT_TRUE(add_graph_edge(g, a, a, rel()).ok());  // a self-loop
  ASSERT_TRUE(add_graph_edge(g, c, b, rel()).ok());  // one end in the set
  ASSERT_TRUE(add_graph_edge(g, c, c, rel()).ok());  // stays

  EXPECT_EQ(detach_delete_nodes(g, {}).value(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  // 77 was never created, so it adds to the first figure only. Removing a collects a-b and a-a,
  // the loop met in both directions but kept once by edge index; b then adds c-b, giving 3.
  EXPECT_EQ(detach_delete_nodes(g, {a, b, 77}).value(), (std::pair<std::uint64_t, std::uint64_t>{3, 3}));
  EXPECT_EQ(storage::backend_node_count(g.backend), 1u);
  EXPECT_EQ(storage::backend_edge_count(g.backend), 1u);
  EXPECT_EQ(g.type_index.nodes_of_type("T")->size(), 0u);
  EXPECT_EQ(indexes::lookup_node_by_id(g, "T", Value("a")), std::nullopt);
  EXPECT_EQ(indexes::lookup_node_by_id(g, "U", Value("c")), c);
}

TEST(NodeSetRemovalTest, ManyNodesLeaveInOneBatchWithTheirIndexesInStep) {
  DirGraph g = DirGraph::create();
  ASSERT_TRUE(intern_name(g.interner, "R").ok());
  std::vector<std::uint32_t> nodes;
  for (int i = 0; i < 300; ++i)
    nodes.push_back(write_node_row(g, Value(std::int64_t{i}), Value::null(), i % 3 == 0 ? "U" : "T", {}).value());
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(add_graph_edge(g, nodes[i], nodes[(i * 7 + 1) % 300], rel()).ok());
  NodeRemovalSet gone;
  for (int i = 0; i < 300; i += 2) gone.insert(nodes[i]);
  std::uint64_t edges_left = 0;
  // An odd i has an even target (1 goes to 8, 3 to 22), so each edge has exactly one end in the
  // set and edges_left comes to 0.
  for (int i = 0; i < 300; ++i) edges_left += (i % 2 != 0 && ((i * 7 + 1) % 300) % 2 != 0) ? 1 : 0;
  const auto removed = detach_delete_nodes(g, gone).value();
  EXPECT_EQ(removed.first, 150u);
  EXPECT_EQ(removed.second, 300u - edges_left);
  EXPECT_EQ(storage::backend_node_count(g.backend), 150u);
  EXPECT_EQ(storage::backend_edge_count(g.backend), edges_left);
  EXPECT_EQ(g.type_index.nodes_of_type("T")->size() + g.type_index.nodes_of_type("U")->size(), 150u);
  for (int i = 0; i < 300; ++i) {
    const char* type = i % 3 == 0 ? "U" : "T";
    const auto found = indexes::lookup_node_by_id(g, type, Value(std::int64_t{i}));
    if (i % 2 == 0)
      EXPECT_EQ(found, std::nullopt) << i;
    else
      EXPECT_EQ(found, std::optional<storage::NodeIndex>(nodes[i])) << i;
  }
  // The sizes above would also match if the wrong entries had been cut, so the surviving members
  // are checked too.
  const auto kept = g.type_index.nodes_of_type("T");
  ASSERT_TRUE(kept.has_value());
  for (storage::NodeIndex n : *kept) EXPECT_FALSE(gone.contains(n));
}

}  // namespace
}  // namespace tessel
