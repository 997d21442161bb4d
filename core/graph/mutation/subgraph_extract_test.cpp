/*
 * Runs the extraction on graphs small enough to count by hand. The shared fixture has three live
 * nodes, one removed node and three connections, with references placed in a node property and in
 * a connection property; its tests vary the node list, the date context and the saving of the
 * result. A separate test builds its own graph to check that copied cells keep their kinds when
 * one column holds integers and floats.
 */
#include "graph/mutation/subgraph_extract.h"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "datatypes/value_text.h"
#include "graph/dir_graph/node_write.h"
#include "graph/io/file/disk_directory.h"
#include "graph/io/file/graph_file_io.h"
#include "graph/io/file/subset_save.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/node_view/node_access.h"

namespace tessel::mutation {
namespace {

storage::EdgeRecord edge_of(std::string_view type, std::vector<storage::KeyValue> props = {}) {
  return storage::EdgeRecord{storage::EdgeProperties(std::move(props)), name_key(type)};
}

// a -R-> b -R-> c, a -S-> c; a holds references to b and to a removed node.
struct SubgraphFixture : ::testing::Test {
  DirGraph g = DirGraph::create();
  std::uint32_t a = 0, b = 0, c = 0, gone = 0;
  void SetUp() override {
    // edge_of hands over bare keys, so the names behind them are interned here for the copy and
    // the counts to resolve.
    for (const char* name : {"R", "S", "ref", "w"}) ASSERT_TRUE(intern_name(g.interner, name).ok());
    gone = write_node_row(g, Value("x"), Value::null(), "T", {}).value();
    b = write_node_row(g, Value("b"), Value::null(), "T", {}).value();
    c = write_node_row(g, Value("c"), Value::null(), "U", {}).value();
    a = write_node_row(g, Value("a"), Value("A"), "T",
                       {{"ref", Value(ValueList{Value(NodeRef{b}), Value(NodeRef{gone})})}})
            .value();
    // Removed after the last node write, so that no new node can take the slot and turn a's
    // dangling reference into a live one.
    ASSERT_TRUE(remove_graph_node(g, gone).ok());
    ASSERT_TRUE(add_graph_edge(g, a, b, edge_of("R", {{name_key("w"), Value(NodeRef{c})}})).ok());
    ASSERT_TRUE(add_graph_edge(g, b, c, edge_of("R")).ok());
    ASSERT_TRUE(add_graph_edge(g, a, c, edge_of("S")).ok());
    ASSERT_TRUE(upsert_connection_type_metadata(g, "R", "T", "T", {}).ok());
    ASSERT_TRUE(upsert_connection_type_metadata(g, "S", "T", "U", {}).ok());
  }
};

TEST_F(SubgraphFixture, CopiesListedNodesWithTheirInnerEdgesAndResolvesNodeRefs) {
  const std::vector<NodeIndex> nodes{a, b, a, gone};  // a repeat and a vacant slot
  DirGraph sub = extract_subgraph(g, nodes).value();
  EXPECT_EQ(storage::backend_node_count(sub.backend), 2u);
  // Of the three connections just a -R-> b has both ends in the list; the other two end at c. The
  // repeated a adds nothing.
  EXPECT_EQ(storage::backend_edge_count(sub.backend), 1u);
  // Only the copied types keep their metadata.
  EXPECT_TRUE(sub.node_type_metadata->contains("T"));
  EXPECT_FALSE(sub.node_type_metadata->contains("U"));
  EXPECT_TRUE(sub.connection_type_metadata->contains("R"));
  EXPECT_FALSE(sub.connection_type_metadata->contains("S"));
  // Pruning the copy's table must leave the source's as it was, although the two were shared at
  // first.
  EXPECT_TRUE(g.connection_type_metadata->contains("S"));
  // A reference becomes the id of the node it named; a removed node's, Null.
  NodeIndex new_a = 0;
  auto it = storage::iter_node_indices(sub.backend);
  while (auto n = it.next())
    if (storage::backend_node_id(sub.backend, *n) == Value("a")) new_a = *n;
  auto info = storage::node_record_from_view(*storage::resolve_node_view(sub.backend, new_a), *sub.interner).value();
  EXPECT_EQ(info.title, Value("A"));
  EXPECT_EQ(info.properties.at("ref"), Value(ValueList{Value("b"), Value()}));
  storage::EdgesIter edges = storage::backend_edges_directed(sub.backend, new_a, storage::Direction::Outgoing);
  auto e = edges.next();
  ASSERT_TRUE(e.has_value());
  // c was not copied, yet the reference to it still becomes its id, because it is looked up in the
  // source.
  EXPECT_EQ(e->record->properties.begin()->second, Value("c"));

  // The counts take the list as it is: a repeat counts twice, a vacant slot
  // in no type.
  SubgraphStats stats = compute_subgraph_stats(g, nodes).value();
  EXPECT_EQ(stats.node_count, 4u);
  // a is listed twice and a -R-> b is counted for each, while the connections to c fall outside
  // the list.
  EXPECT_EQ(stats.edge_count, 2u);
  EXPECT_EQ(stats.node_types, (std::vector<std::pair<std::string, std::uint64_t>>{{"T", 3}}));
}

TEST_F(SubgraphFixture, AFluentFilterRefusalDropsThatConnectionTypeOnly) {
  fluent::FluentFilter date;
  date.deferred_refusal = "relationship type 'R' has no declared validity interval";
  date.connection_type = name_key("R");
  const std::vector<NodeIndex> nodes{a, b, c};
  DirGraph sub = extract_subgraph(g, nodes, &date).value();
  // Both R connections go and a -S-> c remains.
  EXPECT_EQ(storage::backend_edge_count(sub.backend), 1u);
  EXPECT_FALSE(sub.connection_type_metadata->contains("R"));
  // The counts ignore the date context.
  EXPECT_EQ(compute_subgraph_stats(g, nodes).value().edge_count, 3u);
}

TEST_F(SubgraphFixture, AboveTheSingleFileLimitTheSubsetBecomesADiskDirectory) {
  const std::string root = ::testing::TempDir() + "subset_dir_" + std::to_string(::getpid());
  std::filesystem::remove_all(root);
  const std::vector<NodeIndex> nodes{a, b, c};
  ASSERT_TRUE(write_subset(extract_subgraph(g, nodes).value(), root, 2).ok());
  ASSERT_TRUE(std::filesystem::is_directory(root));
  auto loaded = graph_file::load_disk_directory(root).value();
  EXPECT_EQ(storage::backend_node_count(loaded.graph->backend), 3u);
  EXPECT_EQ(storage::backend_edge_count(loaded.graph->backend), 3u);
  // The loaded graph is released before the directory it came from is deleted. The lock files lie
  // beside that directory, so they need removing by name.
  loaded = {};
  std::filesystem::remove_all(root);
  std::filesystem::remove(root + ".lock");
  std::filesystem::remove(root + ".lock-owner");
}

// A column that holds integers and, by a later write, a float is copied with
// each cell in its kind, whichever node the copy meets first; the copy keeps
// the type's declared words.
TEST(SubgraphColumns, ACopiedColumnKeepsTheKindOfEachCell) {
  DirGraph g = DirGraph::create();
  const std::uint32_t one = write_node_row(g, Value("a"), Value::null(), "N", {{"k", Value(std::int64_t{1})}}).value();
  const std::uint32_t two = write_node_row(g, Value("b"), Value::null(), "N", {{"k", Value(std::int64_t{5})}}).value();
  ASSERT_TRUE(storage::backend_set_node_property(g.backend, two, name_key("k"), Value(1.5)).ok());
  update_node_type_metadata(g, "N", {{"k", "Float64"}});
  // The node holding 1.5 comes first, so the copy meets the float before the integer 1.
  const std::vector<NodeIndex> nodes{two, one};
  DirGraph sub = extract_subgraph(g, nodes).value();
  // The words used while the rows were copied must not leak into the result: the declared one is
  // back.
  EXPECT_EQ(sub.node_type_metadata->at("N").at("k"), "Float64");
  std::vector<std::string> cells;
  auto it = storage::iter_node_indices(sub.backend);
  while (auto n = it.next()) {
    const std::optional<Value> v = storage::node_property_by_index(sub.backend, *n, name_key("k"));
    cells.push_back(v ? value_debug_string(*v) : "none");
  }
  // The debug texts are compared, and sorting them takes the node order out of the result.
  std::sort(cells.begin(), cells.end());
  EXPECT_EQ(cells,
            (std::vector<std::string>{value_debug_string(Value(1.5)), value_debug_string(Value(std::int64_t{1}))}));
}

}  // namespace
}  // namespace tessel::mutation
