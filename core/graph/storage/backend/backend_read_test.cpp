/*
 * Checks that reads give the same answers for inline and columnar nodes, and that the heap graph
 * keeps its edge lists linked through removals. The first test fills the heap graph and its column
 * store directly, reads everything back through the backend functions, then removes a node and
 * expects each read to come up empty. It runs once for the Memory kind and once for the Mapped
 * kind. The second works on a bare HeapGraph.
 */
#include "graph/storage/backend/graph_backend.h"

#include <gtest/gtest.h>

#include "graph/storage/test_values.h"

namespace tessel::storage::backend_read_test {
namespace {

using testing::same;

const InternedKey kPerson = name_key("Person");
const InternedKey kKnows = name_key("KNOWS");
const InternedKey kAge = name_key("age");
const InternedKey kSince = name_key("since");

class BackendReadTest : public ::testing::TestWithParam<BackendKind> {
 protected:
  // Both kinds keep a heap graph, so heap_mut() works for either and one set of expectations
  // serves both.
  GraphBackend make() { return GetParam() == BackendKind::Memory ? GraphBackend::memory() : GraphBackend::mapped(); }
};

TEST_P(BackendReadTest, InlineAndColumnarNodesAndEdges) {
  GraphBackend b = make();
  EXPECT_EQ(b.kind(), GetParam());
  MemoryGraph& g = b.heap_mut();
  NodeIndex a = g.graph
                    .add_node(NodeRecord{Value("a"), Value("Ann"), kPerson,
                                         std::vector<KeyValue>{{kAge, Value(3)}, {kSince, Value::null()}}})
                    .value();
  // Columnar node: id and title live in the column store.
  ColumnStore store = column_store_new(make_cow<KeySlots>(), TypeWordMap{}, StringInterner{}).value();
  // The id, the title and the property row pushed here make up one row: a null id, the title Bob
  // and age 40.
  ASSERT_TRUE(column_store_push_id(store, Value::null()).ok());
  ASSERT_TRUE(column_store_push_title(store, Value("Bob")).ok());
  std::uint32_t row = column_store_push_row(store, std::vector<KeyValue>{{kAge, Value(40)}}).value();
  g.column_stores.emplace(kPerson, make_cow<ColumnStore>(std::move(store)));
  NodeIndex c = g.graph.add_node(NodeRecord{Value::null(), Value::null(), kPerson, ColumnarRow{row}}).value();
  // Shares the row of c but carries its own id 7, which sets the record's value against the null
  // in the store.
  NodeIndex d = g.graph.add_node(NodeRecord{Value(7), Value::null(), kPerson, ColumnarRow{row}}).value();
  // The same key stands twice, Null first, so the property read has to go past the first match.
  EdgeIndex e = g.graph.add_edge(a, c, EdgeRecord{{{kSince, Value::null()}, {kSince, Value(2020)}}, kKnows}).value();

  EXPECT_TRUE(same(*backend_node_id(b, a), Value("a")));
  EXPECT_TRUE(same(*node_property_by_index(b, a, kAge), Value(3)));
  EXPECT_FALSE(node_property_by_index(b, a, kSince).has_value());
  auto id_c = backend_node_id(b, c);
  ASSERT_TRUE(id_c.has_value());
  EXPECT_TRUE(id_c->is_null()) << "a null id column cell falls back to the record's Null";
  EXPECT_TRUE(same(*backend_node_title(b, c), Value("Bob")));
  EXPECT_TRUE(same(*backend_node_id(b, d), Value(7))) << "a record id wins over the store";
  EXPECT_TRUE(same(*node_property_by_index(b, c, kAge), Value(40)));
  EXPECT_EQ(backend_node_type(b, c).value(), kPerson);
  EXPECT_EQ(edge_endpoints_by_index(b, e).value(), std::make_pair(a, c));
  EXPECT_TRUE(same(*backend_edge_property(b, e, kSince), Value(2020))) << "a Null entry counts as absent";
  EXPECT_EQ(backend_edge_count(b), 1u);

  SharedInterner in = make_interner();
  for (const char* n : {"age", "since", "title"}) ASSERT_TRUE(intern(in, name_key(n), n).ok());
  absl::flat_hash_set<std::string> names;
  // False means that each key found a name. Only age is in the row of c; the interned since and
  // title belong to no key there.
  EXPECT_FALSE(node_property_names(names, *resolve_node_view(b, c), *in).value());
  EXPECT_EQ(names, (absl::flat_hash_set<std::string>{"age"}));

  // Removal: the node and its edge read as none everywhere.
  (void)b.heap_mut().graph.remove_node(c);
  EXPECT_FALSE(backend_node_id(b, c).has_value());
  EXPECT_FALSE(backend_node_type(b, c).has_value());
  EXPECT_FALSE(resolve_node_view(b, c).has_value());
  EXPECT_FALSE(edge_endpoints_by_index(b, e).has_value());
  EXPECT_FALSE(backend_edge_property(b, e, kSince).has_value());
  EXPECT_EQ(backend_edge_count(b), 0u);
  // Index 99 was never handed out, unlike c, whose slot was emptied.
  EXPECT_FALSE(backend_node_id(b, 99).has_value());
  // The vacated slot is reused first.
  EXPECT_EQ(b.heap_mut().graph.add_node(NodeRecord{Value(1), Value(1), kPerson, std::vector<KeyValue>{}}).value(), c);
}

INSTANTIATE_TEST_SUITE_P(Modes, BackendReadTest, ::testing::Values(BackendKind::Memory, BackendKind::Mapped));

TEST(HeapGraphTest, AdjacencyListsSurviveRemovals) {
  HeapGraph g;
  NodeIndex a = g.add_node({}).value(), b = g.add_node({}).value(), c = g.add_node({}).value();
  EdgeIndex e1 = g.add_edge(a, b, {}).value();
  EdgeIndex e2 = g.add_edge(a, c, {}).value();
  EdgeIndex e3 = g.add_edge(a, b, {}).value();
  // The outgoing list of a runs e3, e2, e1. Taking e2 out of the middle must link e3 to e1 and
  // leave c with no incoming edge.
  EXPECT_EQ(g.first_out(a), e3);
  EXPECT_EQ(g.next_out(e3), e2);
  ASSERT_TRUE(g.remove_edge(e2).has_value());
  EXPECT_EQ(g.next_out(e3), e1);
  EXPECT_EQ(g.first_in(c), kNoIndex);
  EXPECT_EQ(g.add_edge(c, a, {}).value(), e2) << "the vacated edge slot is reused";
  // Node a now has e1 and e3 going out and the reused e2 coming in from c. All three must go with
  // it, which leaves no edge and the nodes b and c.
  ASSERT_TRUE(g.remove_node(a).has_value());
  EXPECT_EQ(g.edge_count(), 0u);
  EXPECT_EQ(g.node_count(), 2u);
  EXPECT_EQ(g.first_in(b), kNoIndex);
  // The slot of a is vacant, so an edge from it must fail.
  EXPECT_FALSE(g.add_edge(a, b, {}).ok());
}

}  // namespace
}  // namespace tessel::storage::backend_read_test
