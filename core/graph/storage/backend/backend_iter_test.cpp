/*
 * Checks the order and contents of backend walks and the filtered edge count on small hand-built
 * graphs. Each test adds nodes and edges through the write functions, then drains an iterator into
 * a vector and compares the whole sequence, so a change of order fails as surely as a missing
 * item. The first test expects indices counted up from 0 in the order of the adds; the others keep
 * the indices the adds return.
 */
#include "graph/storage/backend/backend_iter.h"

#include <gtest/gtest.h>

#include "graph/storage/backend/backend_write.h"

namespace tessel::storage {
namespace {

const InternedKey kPerson = name_key("Person");
const InternedKey kCity = name_key("City");
const InternedKey kKnows = name_key("KNOWS");
const InternedKey kLives = name_key("LIVES_IN");

NodeRecord node(InternedKey type = kPerson) {
  return NodeRecord{Value(1), Value::null(), type, std::vector<KeyValue>{}};
}

// The iterator is taken by value, so the drain moves a copy and not the caller's cursor. The
// element type comes from what next() holds; that call stands inside decltype and is never run.
template <class It>
auto drain(It it) {
  std::vector<std::decay_t<decltype(*it.next())>> out;
  while (auto v = it.next()) out.push_back(*v);
  return out;
}

// Compares edges by index alone, since EdgeRef declares no equality of its own.
std::vector<EdgeIndex> edge_ids(EdgesIter it) {
  std::vector<EdgeIndex> out;
  while (auto r = it.next()) out.push_back(r->index);
  return out;
}

TEST(BackendIterTest, NodeAndEdgeIndicesSkipVacantSlots) {
  GraphBackend b = GraphBackend::memory();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(backend_add_node(b, node()).ok());
  ASSERT_TRUE(backend_add_edge(b, 0, 1, EdgeRecord{{}, kKnows}).ok());
  ASSERT_TRUE(backend_add_edge(b, 3, 4, EdgeRecord{{}, kKnows}).ok());
  ASSERT_TRUE(backend_add_edge(b, 2, 3, EdgeRecord{{}, kKnows}).ok());
  // Removing node 2 also takes edge 2 (2 to 3) with it, so both walks have a gap to deal with:
  // edges 0 and 1 stay.
  ASSERT_TRUE(backend_remove_node(b, 2).value().has_value());
  EXPECT_EQ(drain(iter_node_indices(b)), (std::vector<NodeIndex>{0, 1, 3, 4}));
  EXPECT_EQ(drain(iter_edge_indices(b)), (std::vector<EdgeIndex>{0, 1}));
  // Through a Recording layer the walk is the inner backend's.
  wrap_for_capture(b);
  EXPECT_EQ(drain(iter_node_indices(b)), (std::vector<NodeIndex>{0, 1, 3, 4}));
  // Unknown and vacant start nodes yield nothing.
  EXPECT_TRUE(edge_ids(backend_edges_directed(b, 2, Direction::Outgoing)).empty());
  // Only five nodes were added, so 99 lies past the last slot, while 2 above is a slot that was
  // emptied.
  EXPECT_TRUE(edge_ids(backend_edges_directed(b, 99, Direction::Incoming)).empty());
  EXPECT_TRUE(drain(backend_neighbors_undirected(b, 99)).empty());
}

TEST(BackendIterTest, EdgesComeNewestFirstAndSelfLoopsOnceUndirected) {
  GraphBackend b = GraphBackend::mapped();
  NodeIndex a = backend_add_node(b, node()).value(), c = backend_add_node(b, node()).value();
  EdgeIndex e1 = backend_add_edge(b, a, c, EdgeRecord{{}, kKnows}).value();
  EdgeIndex e2 = backend_add_edge(b, a, c, EdgeRecord{{}, kKnows}).value();
  EdgeIndex e3 = backend_add_edge(b, a, c, EdgeRecord{{}, kKnows}).value();
  // The self-loop stands in both the outgoing and the incoming list of a, which is what the
  // undirected walk below has to allow for.
  EdgeIndex loop = backend_add_edge(b, a, a, EdgeRecord{{}, kKnows}).value();
  EdgeIndex back = backend_add_edge(b, c, a, EdgeRecord{{}, kKnows}).value();
  EXPECT_EQ(edge_ids(node_edges_iter(b, a)), (std::vector<EdgeIndex>{loop, e3, e2, e1}));
  EXPECT_EQ(edge_ids(backend_edges_directed(b, a, Direction::Incoming)), (std::vector<EdgeIndex>{back, loop}));
  EXPECT_EQ(edge_ids(backend_edges_connecting(b, a, c)), (std::vector<EdgeIndex>{e3, e2, e1}));
  // No edge here is of type LIVES_IN, yet all four outgoing edges come back because the type
  // restriction is ignored.
  EXPECT_EQ(edge_ids(backend_edges_directed_typed(b, a, Direction::Outgoing, true, kLives)).size(), 4u)
      << "the heap forms leave the type test to the caller";
  EXPECT_EQ(drain(backend_neighbors_directed(b, a, Direction::Outgoing)), (std::vector<NodeIndex>{a, c, c, c}));
  EXPECT_EQ(drain(backend_neighbors_directed(b, a, Direction::Incoming)), (std::vector<NodeIndex>{c, a}));
  // The outgoing part gives a, c, c, c; the incoming part adds c for the edge back and passes over
  // the loop, whose source is a.
  EXPECT_EQ(drain(backend_neighbors_undirected(b, a)), (std::vector<NodeIndex>{a, c, c, c, c}))
      << "the self-loop is yielded once";
  // The loop was the last outgoing edge added, so it comes first and both its ends are a.
  auto r = node_edges_iter(b, a).next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->source, a);
  EXPECT_EQ(r->target, a);
  EXPECT_EQ(r->record->connection_type, kKnows);
}

TEST(BackendIterTest, CountTypedEdgesFiltersAndTimesOut) {
  GraphBackend b = GraphBackend::memory();
  NodeIndex a = backend_add_node(b, node()).value();
  NodeIndex p = backend_add_node(b, node()).value();
  NodeIndex city = backend_add_node(b, node(kCity)).value();
  ASSERT_TRUE(backend_add_edge(b, a, a, EdgeRecord{{}, kKnows}).ok());
  ASSERT_TRUE(backend_add_edge(b, a, p, EdgeRecord{{}, kKnows}).ok());
  ASSERT_TRUE(backend_add_edge(b, a, city, EdgeRecord{{}, kLives}).ok());
  const HeapGraph& g = b.heap().graph;
  struct Case {
    EdgeCountFilter filter;
    Direction dir;
    std::uint64_t want;
  };
  // Node a has three outgoing edges: KNOWS to itself, KNOWS to p and LIVES_IN to the city. The
  // peer type Person counts 2, since the loop's far end is a itself. The only incoming edge is the
  // loop, so skipping loops leaves 0.
  const Case cases[] = {
      {{}, Direction::Outgoing, 3},
      {{kKnows, std::nullopt, false, std::nullopt}, Direction::Outgoing, 2},
      {{kKnows, std::nullopt, true, std::nullopt}, Direction::Outgoing, 1},
      {{std::nullopt, kPerson, false, std::nullopt}, Direction::Outgoing, 2},
      {{std::nullopt, kCity, false, std::nullopt}, Direction::Outgoing, 1},
      {{}, Direction::Incoming, 1},
      {{std::nullopt, std::nullopt, true, std::nullopt}, Direction::Incoming, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(count_typed_edges(g, a, c.dir, c.filter).value(), c.want);
  // The deadline already lies one second back, so the clock read at the first step fails the count
  // even for three edges.
  EdgeCountFilter late{std::nullopt, std::nullopt, false, std::chrono::steady_clock::now() - std::chrono::seconds(1)};
  auto r = count_typed_edges(g, a, Direction::Outgoing, late);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Query timed out");
  EXPECT_EQ(count_typed_edges(g, 99, Direction::Outgoing, late).value(), 0u) << "no step, no clock read";
}

}  // namespace
}  // namespace tessel::storage
