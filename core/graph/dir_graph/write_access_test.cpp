/*
 * Tests that node writes keep a graph's indexes current and that a snapshot is untouched by later
 * writes through the shared handle. Nodes go in through write_node_row, and write access to a
 * shared graph comes from graph_mut, whose pointer must be fetched again once the handle has been
 * shared. The small helpers read back type scans, properties and postings, so that the old and the
 * new graph can be compared side by side.
 */
#include <gtest/gtest.h>

#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/test_values.h"

namespace tessel::write_access_test {
namespace {

using storage::testing::same;

indexes::NodeList type_scan(const DirGraph& g, std::string_view type) {
  auto s = g.type_index.nodes_of_type(type);
  return s ? s->to_vector() : indexes::NodeList{};
}

std::optional<Value> prop(const DirGraph& g, std::uint32_t n, std::string_view name) {
  return storage::node_property_by_index(g.backend, n, name_key(name));
}

// Creates the property index for (T, x) on first use and appends to the value's list. It neither
// checks for duplicates nor takes the node off the list of its former value.
Result<void> index_value(DirGraph& g, const Value& v, std::uint32_t node) {
  PropertyIndex& index = g.indexes.property[{"T", "x"}];
  PostingList* list = TESSEL_TRY(index.posting_mut(v));
  list->push_back(node);
  return ok();
}

// A missing index and a value without postings both read as an empty list.
PostingList posting(const DirGraph& g, const Value& v) {
  auto it = g.indexes.property.find({"T", "x"});
  if (it == g.indexes.property.end()) return {};
  const PostingList* l = it->second.lookup(v);
  return l ? *l : PostingList{};
}

TEST(WriteAccessTest, IdIndexFindsNodesOfTheWritePath) {
  DirGraph g = DirGraph::create();
  std::uint32_t a = write_node_row(g, Value("a"), Value::null(), "T", {}).value();
  // Built on first lookup from the type's nodes...
  EXPECT_EQ(indexes::lookup_node_by_id(g, "T", Value("a")), a);
  // ...then kept current by later writes without a rebuild.
  std::uint32_t b = write_node_row(g, Value("b"), Value::null(), "T", {}).value();
  ASSERT_TRUE(g.id_index.has_id_index("T"));
  EXPECT_EQ(g.id_index.find_indexed_node("T", Value("b")), b);
  EXPECT_EQ(type_scan(g, "T"), (indexes::NodeList{a, b}));

  // Two layers are unwrapped: value() asserts that the call succeeded, and has_value() that a node
  // was there to remove. The repeat below succeeds too, but with an empty optional.
  ASSERT_TRUE(remove_graph_node(g, a).value().has_value());
  EXPECT_EQ(indexes::lookup_node_by_id(g, "T", Value("a")), std::nullopt);
  EXPECT_EQ(type_scan(g, "T"), (indexes::NodeList{b}));
  EXPECT_FALSE(remove_graph_node(g, a).value().has_value()) << "a vacant index removes nothing";
}

TEST(WriteAccessTest, SnapshotKeepsItsDataWhileTheHandleWrites) {
  SharedDirGraph handle = make_cow<DirGraph>(DirGraph::create());
  DirGraph* g = graph_mut(handle).value();
  std::uint32_t a = write_node_row(*g, Value("a"), Value::null(), "T", NodeProperties{{"x", Value(1)}}).value();
  ASSERT_TRUE(index_value(*g, Value(1), a).ok());
  ASSERT_TRUE(indexes::lookup_node_by_id(*g, "T", Value("a")).has_value());

  SharedDirGraph snapshot = handle;
  // The copied handle now shares the graph, so the earlier g points at what the snapshot sees;
  // writing through it would change the snapshot.
  g = graph_mut(handle).value();
  ASSERT_NE(g, snapshot.get()) << "a shared graph is copied";
  // The node write enters b in the index it finds for its type.
  std::uint32_t b = write_node_row(*g, Value("b"), Value::null(), "T", NodeProperties{{"x", Value(1)}}).value();
  // Sets the stored property alone, so the posting for 2 is entered by hand on the next line.
  ASSERT_TRUE(storage::backend_set_node_property(g->backend, a, name_key("x"), Value(2)).ok());
  ASSERT_TRUE(index_value(*g, Value(2), a).ok());

  const DirGraph& old = *snapshot;
  EXPECT_EQ(storage::backend_node_count(old.backend), 1u);
  EXPECT_TRUE(same(*prop(old, a, "x"), Value(1)));
  // Node b also has x = 1 and was indexed by its write, yet the snapshot's posting must still hold
  // just a.
  EXPECT_EQ(posting(old, Value(1)), (PostingList{a}));
  EXPECT_EQ(posting(old, Value(2)), PostingList{});
  EXPECT_EQ(type_scan(old, "T"), (indexes::NodeList{a}));
  EXPECT_EQ(indexes::lookup_node_by_id(old, "T", Value("b")), std::nullopt);

  EXPECT_EQ(storage::backend_node_count(g->backend), 2u);
  EXPECT_TRUE(same(*prop(*g, a, "x"), Value(2)));
  // Node a is still listed under 1 although its x is now 2, since nothing in this test takes it
  // off; b was added by its own write.
  EXPECT_EQ(posting(*g, Value(1)), (PostingList{a, b}));
  EXPECT_EQ(type_scan(*g, "T"), (indexes::NodeList{a, b}));
  EXPECT_EQ(indexes::lookup_node_by_id(*g, "T", Value("b")), b);

  // Once the snapshot is gone, the next write access folds the levels back.
  snapshot = SharedDirGraph{};
  g = graph_mut(handle).value();
  // One level means that the snapshot's layer and the later writes are merged again; the postings
  // checked below must come through unchanged.
  EXPECT_EQ(g->indexes.property.at({"T", "x"}).level_count(), 1u);
  EXPECT_EQ(g->type_index.nodes_of_type("T")->kind(), indexes::NodeSlice::Kind::Flat);
  EXPECT_EQ(posting(*g, Value(1)), (PostingList{a, b}));
}

TEST(WriteAccessTest, GraphMutCountsMutationsAndRunsDeferredBuildsOnce) {
  SharedDirGraph handle = make_cow<DirGraph>(DirGraph::create());
  DirGraph& g0 = dir_graph_make_mut(handle);
  std::uint32_t a = write_node_row(g0, Value("a"), Value::null(), "T", {}).value();
  std::uint64_t instance = g0.instance;
  // Neither dir_graph_make_mut nor the node write raises the version.
  EXPECT_EQ(g0.version, 0u) << "plain write access does not count";
  // A deferred build: the type lists are regrouped from the storage.
  g0.type_index.clear();
  // The flag is what makes the next graph_mut rebuild the cleared type lists; it is reset once
  // that is done.
  g0.pending_index_work = true;
  DirGraph* g = graph_mut(handle).value();
  EXPECT_EQ(g, &g0) << "an unshared graph is not copied";
  EXPECT_EQ(g->instance, instance);
  EXPECT_FALSE(g->pending_index_work);
  EXPECT_EQ(type_scan(*g, "T"), (indexes::NodeList{a}));
  // Cleared again but with the flag left unset, so an empty scan afterwards proves that the build
  // ran just once.
  g->type_index.clear();
  g = graph_mut(handle).value();
  EXPECT_EQ(type_scan(*g, "T"), indexes::NodeList{}) << "no build is pending any more";
  // One for each of the two graph_mut calls, whether or not it had a build to run.
  EXPECT_EQ(g->version, 2u);
}

}  // namespace
}  // namespace tessel::write_access_test
