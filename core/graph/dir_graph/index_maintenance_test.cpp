/*
 * Checks that the type lists and the id index follow node writes one at a time, and that a
 * wholesale rebuild reaches the same lists. The create helper adds the node to the heap graph
 * first and then hands it to index_node_added, since that call needs the node's index.
 */
#include "graph/dir_graph/index_maintenance.h"

#include <gtest/gtest.h>

#include "graph/dir_graph/type_id_index_entries.h"

namespace tessel::indexes {
namespace {

NodeIndex create(DirGraph& g, std::string_view type, Value id) {
  (void)intern_name(g.interner, type);
  storage::NodeRecord rec{id, Value("t"), name_key(type), std::vector<storage::KeyValue>{}};
  NodeIndex n = *g.backend.heap_mut().graph.add_node(std::move(rec));
  EXPECT_TRUE(index_node_added(g, type, n, id).ok());
  return n;
}

TEST(IndexMaintenance, WritesKeepBothIndexesCurrent) {
  DirGraph g = DirGraph::create();
  NodeIndex a = create(g, "P", Value("a"));
  EXPECT_EQ(lookup_node_by_id(g, "P", Value("a")), a);  // builds the id index
  NodeIndex b = create(g, "P", Value("b"));             // goes straight in
  EXPECT_EQ(g.id_index.find_indexed_node("P", Value("b")), b);

  // The second "a" goes into an id index that is already built, so it is reported as a duplicate,
  // and the id then finds the newer node.
  std::vector<std::string> warnings;
  {
    ScopedWarningCollector collect(warnings);
    NodeIndex again = create(g, "P", Value("a"));
    EXPECT_EQ(g.id_index.find_indexed_node("P", Value("a")), again);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{duplicate_id_message("P", 1)}));

  // Index removal comes before the node's own, while its id can still be read.
  ASSERT_TRUE(index_node_removed(g, "P", b, Value("b")).ok());
  (void)g.backend.heap_mut().graph.remove_node(b);
  EXPECT_FALSE(g.id_index.find_indexed_node("P", Value("b")).has_value());
  // Three nodes of P were created and b was taken out, which leaves 2.
  EXPECT_EQ(g.type_index.nodes_of_type("P")->size(), 2u);
}

TEST(IndexMaintenance, RebuildRegroupsLiveNodes) {
  DirGraph g = DirGraph::create();
  create(g, "P", Value(1));
  NodeIndex q = create(g, "Q", Value(2));
  NodeIndex p2 = create(g, "P", Value(3));
  ensure_id_index(g, "P");
  // With the lists emptied, what the rebuild yields can only come from the nodes themselves.
  g.type_index.clear();
  ASSERT_TRUE(rebuild_type_index(g).ok());
  EXPECT_EQ(g.type_index.nodes_of_type("P")->to_vector(), (NodeList{0, p2}));
  EXPECT_EQ(g.type_index.nodes_of_type("Q")->to_vector(), (NodeList{q}));
  EXPECT_FALSE(g.id_index.has_id_index("P"));
  EXPECT_EQ(lookup_node_by_id(g, "P", Value(std::int64_t{3})), p2);
}

}  // namespace
}  // namespace tessel::indexes
