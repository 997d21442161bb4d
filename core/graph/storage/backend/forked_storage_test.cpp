/*
 * Exercises the copy-on-write fork of a graph backend: what a fork reads, where its writes land,
 * which slots it hands out and when it folds into a plain heap graph. Most tests build a base with
 * chain, clone it into a fork, write through the backend functions and compare the text from
 * describe, which lists slots by index so that equal text means equal indices as well as equal
 * values. Holding the base in a live variable matters: a fork that is the sole holder of its base
 * folds on a write, so tests that want an overlay keep a second holder. The later tests call
 * fold_overlay and the collapse functions directly, including on overlays or targets altered so
 * that the fold must refuse.
 */
#include "graph/storage/backend/forked_storage.h"

#include <random>

#include <gtest/gtest.h>

#include "datatypes/value_text.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"

namespace tessel::storage::forked_storage_test {
namespace {

const InternedKey kPerson = name_key("Person");
const InternedKey kKnows = name_key("KNOWS");
const InternedKey kAge = name_key("age");

// The id, the title and the age all derive from the one argument, so person(3) reads as id 3,
// title "t3" and age 3. Later checks for untouched titles such as "t0" rest on this.
NodeRecord person(std::int64_t id) {
  return NodeRecord{Value(id), Value("t" + std::to_string(id)), kPerson, std::vector<KeyValue>{{kAge, Value(id)}}};
}

// The edge's number is stored under the same key as a node's age, which is why describe reads an
// edge's w through kAge.
EdgeRecord knows(std::int64_t w = 0) { return EdgeRecord{{{kAge, Value(w)}}, kKnows}; }

// n nodes 0..n-1 and the edges i -> i+1.
GraphBackend chain(std::uint32_t n) {
  GraphBackend b = GraphBackend::memory();
  // EXPECT is used because the ASSERT macros return from the function without a value and so do
  // not compile in one that returns a backend.
  for (std::uint32_t i = 0; i < n; ++i) EXPECT_TRUE(backend_add_node(b, person(i)).ok());
  // Written as i + 1 < n because n is unsigned: with n = 0, n - 1 would wrap to a huge bound.
  // chain(4) yields edges 0, 1 and 2, each numbered after its source node.
  for (std::uint32_t i = 0; i + 1 < n; ++i) EXPECT_TRUE(backend_add_edge(b, i, i + 1, knows(i)).ok());
  return b;
}

// Works on anything whose next() gives a value that tests false at the end. The iterator is taken
// by value, so the caller's own copy is not advanced.
template <class It>
auto drain(It it) {
  // The decay strips references and const from the dereferenced item, so the vector owns copies
  // that outlive the iterator.
  std::vector<std::decay_t<decltype(*it.next())>> out;
  while (auto v = it.next()) out.push_back(*v);
  return out;
}

// Keeps the order in which the traversal yields edges instead of sorting, since tests compare that
// order too.
std::vector<EdgeIndex> edges_of(const GraphBackend& b, NodeIndex n, Direction d) {
  std::vector<EdgeIndex> out;
  EdgesIter it = backend_edges_directed(b, n, d);
  while (auto r = it.next()) out.push_back(r->index);
  return out;
}

std::string V(const std::optional<Value>& v) { return v ? value_to_text(*v) : std::string("none"); }

// Everything a reader can see of a backend, index for index.
std::string describe(const GraphBackend& b) {
  std::string out =
      "nodes=" + std::to_string(backend_node_count(b)) + " edges=" + std::to_string(backend_edge_count(b));
  // Slot indices go into the text, so two graphs with equal contents in different slots describe
  // differently.
  for (NodeIndex n : drain(iter_node_indices(b))) {
    out += "\n n" + std::to_string(n) + " id=" + V(backend_node_id(b, n)) + " title=" + V(backend_node_title(b, n));
    auto age = node_property_by_index(b, n, kAge);
    out += " age=" + (age ? value_to_text(*age) : std::string("-"));
    // Both directions are printed, so an edge missing from just one end's list still shows up as a
    // difference.
    for (Direction d : {Direction::Outgoing, Direction::Incoming}) {
      out += d == Direction::Outgoing ? " out:" : " in:";
      for (EdgeIndex e : edges_of(b, n, d)) out += " " + std::to_string(e);
    }
  }
  for (EdgeIndex e : drain(iter_edge_indices(b))) {
    // The endpoints are dereferenced unchecked: this relies on the edge iterator yielding live
    // edges, which have endpoints.
    auto ends = edge_endpoints_by_index(b, e);
    out += "\n e" + std::to_string(e) + " " + std::to_string(ends->first) + "->" + std::to_string(ends->second) +
           " w=" + V(backend_edge_property(b, e, kAge));
  }
  return out;
}

TEST(ForkedStorageTest, CloneOfMemoryIsAForkThatReadsLikeItsBase) {
  GraphBackend base = chain(5);
  // Removing node 2 leaves a hole and takes edges 1 and 2 with it, so the comparison covers vacant
  // slots as well as live ones.
  ASSERT_TRUE(backend_remove_node(base, 2).value().has_value());
  GraphBackend fork = clone_backend(base);
  ASSERT_EQ(fork.kind(), BackendKind::Forked);
  EXPECT_EQ(describe(fork), describe(base));
  // Compares identity, not contents: an equal copy of the graph would pass the describe check
  // above but fail here.
  EXPECT_TRUE(fork.forked()->base.same(std::get<MemoryBackend>(base.variant).graph)) << "the base is shared";
}

TEST(ForkedStorageTest, WritesThroughAForkLeaveTheBaseAndItsOtherHolders) {
  GraphBackend base = chain(4);
  // A second fork taken before the writes, to show that they reach neither the base nor another
  // fork over it.
  GraphBackend other = clone_backend(base);
  const std::string before = describe(base);
  GraphBackend fork = clone_backend(base);

  NodeIndex added = backend_add_node(fork, person(9)).value();
  // The base has no holes in 0..3, so the new node is appended at the first index past them.
  EXPECT_EQ(added, 4u);
  ASSERT_TRUE(backend_add_edge(fork, 3, added, knows(7)).ok());
  ASSERT_TRUE(backend_set_node_title(fork, 0, Value("renamed")).ok());
  ASSERT_TRUE(backend_set_node_property(fork, 1, kAge, Value(41)).ok());
  ASSERT_TRUE(backend_remove_edge(fork, 0).has_value());
  // The removed node still has edges 1->2 and 2->3 at this point, so the removal must also hide
  // two base edges without touching the base.
  ASSERT_TRUE(backend_remove_node(fork, 2).value().has_value());

  EXPECT_EQ(*backend_node_title(fork, 0), Value("renamed"));
  EXPECT_EQ(*node_property_by_index(fork, 1, kAge), Value(41));
  EXPECT_EQ(*backend_node_id(fork, added), Value(9));
  EXPECT_FALSE(backend_node_record(fork, 2)) << "removed in the fork";
  // Four base nodes plus one added minus one removed.
  EXPECT_EQ(backend_node_count(fork), 4u);
  EXPECT_EQ(backend_edge_count(fork), 1u);  // 0->1 removed, 1->2 and 2->3 went with node 2, 3->4 added
  EXPECT_EQ(drain(iter_node_indices(fork)), (std::vector<NodeIndex>{0, 1, 3, 4}));

  EXPECT_EQ(describe(base), before);
  EXPECT_EQ(describe(other), before);
  EXPECT_EQ(*backend_node_title(base, 0), Value("t0"));
  EXPECT_TRUE(backend_node_record(base, 2));

  // Writing to the base copies it away from the forks that share it.
  ASSERT_TRUE(backend_set_node_title(base, 3, Value("base only")).ok());
  EXPECT_EQ(*backend_node_title(fork, 3), Value("t3"));
  EXPECT_EQ(*backend_node_title(other, 3), Value("t3"));
}

TEST(ForkedStorageTest, NodeIndicesStayAscendingAcrossReusedAndFreshSlots) {
  struct Case {
    const char* name;
    std::vector<NodeIndex> base_removed;  // removed before the fork
    std::vector<NodeIndex> fork_removed;  // removed in the fork, then one node added per entry
    std::uint32_t extra;                  // nodes added after that
    std::vector<NodeIndex> expect;
  };
  // Each fork removal is paired with one add before the extras. Case one frees 3, takes it back,
  // then appends 10 and 11. Case two fills the holes 2 and 5 first and appends 10. Case three
  // frees 0, 9 and 4 and its three adds refill them, ending at 0..9 again.
  const std::vector<Case> cases = {
      {"re-added base node and fresh ones", {}, {3}, 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"base holes reused inside the live range", {2, 5}, {}, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"removed and not re-added", {}, {0, 9, 4}, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphBackend base = chain(10);
    for (NodeIndex n : c.base_removed) ASSERT_TRUE(backend_remove_node(base, n).value().has_value());
    GraphBackend fork = clone_backend(base);
    ASSERT_EQ(fork.kind(), BackendKind::Forked);
    for (NodeIndex n : c.fork_removed) ASSERT_TRUE(backend_remove_node(fork, n).value().has_value());
    for (std::size_t i = 0; i < c.fork_removed.size(); ++i) ASSERT_TRUE(backend_add_node(fork, person(50)).ok());
    for (std::uint32_t i = 0; i < c.extra; ++i) ASSERT_TRUE(backend_add_node(fork, person(60)).ok());
    EXPECT_EQ(drain(iter_node_indices(fork)), c.expect);
    // Checked apart from the iteration, because a count that missed a reused slot would not show
    // in the index list.
    EXPECT_EQ(backend_node_count(fork), c.expect.size());
  }
}

TEST(ForkedStorageTest, RemovingAnAddedNodeInsideTheAddedRangeKeepsTheOthers) {
  GraphBackend base = chain(2);
  GraphBackend fork = clone_backend(base);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(backend_add_node(fork, person(10 + i)).ok());  // 2..6
  // Index 4 lies inside the added run 2..6, so neither end of the run moves and the gap must be
  // known from something other than the range.
  ASSERT_TRUE(backend_remove_node(fork, 4).value().has_value());
  EXPECT_EQ(drain(iter_node_indices(fork)), (std::vector<NodeIndex>{0, 1, 2, 3, 5, 6}));
  EXPECT_EQ(backend_add_node(fork, person(20)).value(), 4u) << "the freed slot is reused first";
  EXPECT_EQ(drain(iter_node_indices(fork)), (std::vector<NodeIndex>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(ForkedStorageTest, TraversalYieldsAddedEdgesNewestFirstThenBaseEdges) {
  GraphBackend base = GraphBackend::memory();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(backend_add_node(base, person(i)).ok());
  ASSERT_TRUE(backend_add_edge(base, 0, 1, knows()).ok());  // e0
  ASSERT_TRUE(backend_add_edge(base, 0, 2, knows()).ok());  // e1
  GraphBackend fork = clone_backend(base);
  ASSERT_TRUE(backend_add_edge(fork, 0, 1, knows()).ok());  // e2
  ASSERT_TRUE(backend_add_edge(fork, 0, 0, knows()).ok());  // e3, a self-loop
  // Edges 3 and 2 come from the fork and 1 and 0 from the base; within both groups the latest
  // addition comes first.
  EXPECT_EQ(edges_of(fork, 0, Direction::Outgoing), (std::vector<EdgeIndex>{3, 2, 1, 0}));
  EXPECT_EQ(edges_of(fork, 1, Direction::Incoming), (std::vector<EdgeIndex>{2, 0}));
  // The neighbours follow edges 3, 2, 1 and 0. Node 1 appears twice because two parallel edges
  // reach it: neighbours are not deduplicated, while the self-loop, which is both outgoing and
  // incoming, is yielded once.
  EXPECT_EQ(drain(backend_neighbors_undirected(fork, 0)), (std::vector<NodeIndex>{0, 1, 2, 1})) << "a self-loop once";
  EdgesIter connecting = backend_edges_connecting(fork, 0, 1);
  std::vector<EdgeIndex> joined;
  while (auto r = connecting.next()) joined.push_back(r->index);
  EXPECT_EQ(joined, (std::vector<EdgeIndex>{2, 0}));
  // Iterating over all edges goes by ascending index, unlike the newest-first traversal from a
  // node.
  EXPECT_EQ(drain(iter_edge_indices(fork)), (std::vector<EdgeIndex>{0, 1, 2, 3}));
  EXPECT_EQ(edges_of(base, 0, Direction::Outgoing), (std::vector<EdgeIndex>{1, 0}));
}

TEST(ForkedStorageTest, EdgeCountAddsOverlayEdges) {
  GraphBackend base = chain(11);  // ten edges
  GraphBackend fork = clone_backend(base);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(backend_add_edge(fork, 0, 5, knows()).ok());
  ASSERT_TRUE(backend_remove_edge(fork, 4).has_value());
  // Ten base edges plus three added minus one removed. A removal of a base edge has to be
  // subtracted although the base still counts it.
  EXPECT_EQ(backend_edge_count(fork), 12u);
  EXPECT_FALSE(edge_endpoints_by_index(fork, 4));
  EXPECT_FALSE(backend_edge_property(fork, 4, kAge));
  EXPECT_EQ(backend_edge_count(base), 10u);
}

// A random mix of writes applied to a fork and to a plain heap graph that
// started equal: every read agrees after every write, the collapsed fork
// equals the plain graph, and both hand out the same slots afterwards.
TEST(ForkedStorageTest, ForkMatchesAPlainGraphUnderRandomWritesAndCollapsesToIt) {
  // Fixed seeds make a failing sequence repeatable, and the trace names the seed that failed.
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    GraphBackend base = chain(12);
    for (NodeIndex n : {3u, 7u}) ASSERT_TRUE(backend_remove_node(base, n).value().has_value());
    // Built again from scratch, since cloning the base would give another fork and not an
    // independent reference. The removals run in the same order on both sides because the order of
    // the free list decides which slots later adds receive.
    GraphBackend plain = chain(12);
    for (NodeIndex n : {3u, 7u}) ASSERT_TRUE(backend_remove_node(plain, n).value().has_value());
    const std::string base_before = describe(base);
    GraphBackend fork = clone_backend(base);
    ASSERT_EQ(fork.kind(), BackendKind::Forked);

    for (int step = 0; step < 300; ++step) {
      // Candidates come from the plain graph but are valid for the fork too, as the previous step
      // ended with equal descriptions.
      std::vector<NodeIndex> nodes = drain(iter_node_indices(plain));
      std::vector<EdgeIndex> edges = drain(iter_edge_indices(plain));
      int op = static_cast<int>(rng() % 6);
      // Forces an add when few nodes are left. A step removes at most one node, so the node list
      // is not empty when pick is called on it.
      if (nodes.size() < 3) op = 0;
      // Needs a non-empty list: the modulus by the size would otherwise divide by zero.
      auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
      switch (op) {
        case 0: {
          auto a = backend_add_node(fork, person(step));
          auto b = backend_add_node(plain, person(step));
          // Equal indices are required, not just success, because later steps address both graphs
          // with one index.
          ASSERT_EQ(a.value(), b.value());
          break;
        }
        case 1:
        case 2: {
          // The two picks may coincide or repeat an earlier pair, so self-loops and parallel edges
          // are part of the mix.
          NodeIndex s = pick(nodes), t = pick(nodes);
          ASSERT_EQ(backend_add_edge(fork, s, t, knows(step)).value(),
                    backend_add_edge(plain, s, t, knows(step)).value());
          break;
        }
        case 3: {
          NodeIndex n = pick(nodes);
          ASSERT_EQ(backend_remove_node(fork, n).value().has_value(),
                    backend_remove_node(plain, n).value().has_value());
          break;
        }
        case 4: {
          // Node removals also take edges away, so there may be none left to pick even while nodes
          // remain.
          if (edges.empty()) break;
          EdgeIndex e = pick(edges);
          ASSERT_EQ(backend_remove_edge(fork, e).has_value(), backend_remove_edge(plain, e).has_value());
          break;
        }
        default: {
          NodeIndex n = pick(nodes);
          // The step number is the new value, so a write that was lost or applied to the wrong
          // node differs from older values in the description.
          ASSERT_TRUE(backend_set_node_property(fork, n, kAge, Value(step)).ok());
          ASSERT_TRUE(backend_set_node_property(plain, n, kAge, Value(step)).ok());
          ASSERT_TRUE(backend_set_node_title(fork, n, Value("s" + std::to_string(step))).ok());
          ASSERT_TRUE(backend_set_node_title(plain, n, Value("s" + std::to_string(step))).ok());
        }
      }
      ASSERT_EQ(fork.kind(), BackendKind::Forked) << "the overlay stays below its limit";
      ASSERT_EQ(describe(fork), describe(plain)) << "step " << step;
    }
    // The whole-graph view of the fork is the same graph.
    EXPECT_EQ(fork.heap().graph.node_count(), plain.heap().graph.node_count());
    // The bound covers vacant slots as well as live ones, so this compares the slot layout and not
    // just the number of edges.
    EXPECT_EQ(fork.heap().graph.edge_bound(), plain.heap().graph.edge_bound());

    // Copied before the collapse, to show that folding one fork does not disturb another taken
    // from it with the same writes.
    GraphBackend snapshot = clone_backend(fork);
    ASSERT_TRUE(collapse_overlay(fork).ok());
    ASSERT_EQ(fork.kind(), BackendKind::Memory);
    EXPECT_EQ(describe(fork), describe(plain));
    EXPECT_EQ(describe(snapshot), describe(plain));
    EXPECT_EQ(describe(base), base_before);
    // Same free slots: the next writes land on the same indices.
    for (int i = 0; i < 4; ++i) {
      NodeIndex a = backend_add_node(fork, person(1000 + i)).value();
      ASSERT_EQ(a, backend_add_node(plain, person(1000 + i)).value());
      // A self-loop on the new node also draws from the free edge slots, so both free lists are
      // compared over four rounds.
      ASSERT_EQ(backend_add_edge(fork, a, a, knows()).value(), backend_add_edge(plain, a, a, knows()).value());
    }
    EXPECT_EQ(describe(fork), describe(plain));
  }
}

TEST(ForkedStorageTest, CollapseKeepsASharedBaseAndAnyRecordingWrapper) {
  GraphBackend base = chain(3);
  const std::string before = describe(base);
  GraphBackend fork = clone_backend(base);
  ASSERT_TRUE(backend_add_node(fork, person(5)).ok());
  const std::string forked = describe(fork);
  ASSERT_TRUE(collapse_overlay(fork).ok());
  EXPECT_EQ(fork.kind(), BackendKind::Memory);
  EXPECT_EQ(describe(fork), forked);
  EXPECT_EQ(describe(base), before) << "the snapshot's base is untouched";
  // With the base still held elsewhere, the fold has to go into a copy; sharing the same graph
  // here would mean the base had been written.
  EXPECT_FALSE(std::get<MemoryBackend>(fork.variant).graph.same(std::get<MemoryBackend>(base.variant).graph));

  // Sole holder of the base: folded in place, under a Recording wrapper.
  GraphBackend lone = clone_backend(chain(3));
  ASSERT_EQ(lone.kind(), BackendKind::Forked);
  // The chain passed to the clone was a temporary and is gone by now, which leaves the fork as the
  // sole holder.
  ASSERT_TRUE(lone.forked()->base.is_unique());
  ASSERT_TRUE(backend_remove_node(lone, 1).value().has_value());
  // Ownership moves into the wrapper, so from here on the storage is reached through wrapped and
  // not through lone.
  GraphBackend wrapped{CaptureState(std::move(lone))};
  ASSERT_TRUE(collapse_overlay(wrapped).ok());
  // kind() names the outer layer, so the wrapper still answers Recording; innermost() is needed to
  // see what became of the storage beneath.
  EXPECT_EQ(wrapped.kind(), BackendKind::Recording);
  EXPECT_EQ(wrapped.innermost().kind(), BackendKind::Memory);
  EXPECT_EQ(drain(iter_node_indices(wrapped)), (std::vector<NodeIndex>{0, 2}));

  GraphBackend plain = chain(2);
  ASSERT_TRUE(collapse_overlay(plain).ok());
  EXPECT_EQ(plain.kind(), BackendKind::Memory) << "other variants stay as they are";
}

TEST(ForkedStorageTest, RecordingOverAForkAnswersAsTheFork) {
  GraphBackend fork = clone_backend(chain(4));
  ASSERT_TRUE(backend_add_edge(fork, 3, 0, knows(5)).ok());
  ASSERT_TRUE(backend_remove_node(fork, 1).value().has_value());
  const std::string alone = describe(fork);
  // Cloning leaves the underlying graph held by fork as well. Without that second holder the title
  // write below could fold the overlay away.
  GraphBackend wrapped{CaptureState(clone_backend(fork))};
  EXPECT_EQ(describe(wrapped), alone);
  ASSERT_TRUE(backend_set_node_title(wrapped, 2, Value("w")).ok());
  EXPECT_EQ(wrapped.innermost().kind(), BackendKind::Forked) << "writes through the wrapper stay in the overlay";
  EXPECT_EQ(*backend_node_title(wrapped, 2), Value("w"));
  // The edge added and the node removed earlier were written to fork before the wrapper existed,
  // so the title is the one recorded change.
  EXPECT_EQ(wrapped.recording()->changes.size(), 1u);
}

TEST(ForkedStorageTest, HeapWritesCollapseTheForkFirst) {
  GraphBackend base = chain(3);
  GraphBackend fork = clone_backend(base);
  ASSERT_TRUE(backend_set_node_title(fork, 0, Value("x")).ok());
  // Installed after the title write, so the journal holds one record, for the node added next.
  fork.install_journal();
  ASSERT_TRUE(backend_add_node(fork, person(8)).ok());
  ASSERT_NE(fork.journal(), nullptr);
  EXPECT_EQ(fork.journal()->records.size(), 1u);
  // This reference points into the collapsed graph, which fork owns, so it is used here before any
  // further write through fork.
  MemoryGraph& g = fork.heap_mut();
  EXPECT_EQ(fork.kind(), BackendKind::Memory);
  EXPECT_EQ(g.graph.node_count(), 4u);
  EXPECT_EQ(g.graph.node(0)->title, Value("x"));
  ASSERT_NE(fork.journal(), nullptr) << "the journal moves with the collapse";
  EXPECT_EQ(fork.journal()->records.size(), 1u);
  // The base still holds its graph, so exclusive access had to be given to a different one.
  EXPECT_EQ(base.heap().graph.node(0)->title, Value("t0"));
}

TEST(ForkedStorageTest, WholeGraphViewIsBuiltOnceThenBecomesTheGraph) {
  GraphBackend base = chain(3);
  GraphBackend fork = clone_backend(base);
  // Addresses are compared, to show that no graph is built while there is nothing to overlay.
  EXPECT_EQ(&fork.heap(), &base.heap()) << "an untouched fork reads its base";
  ASSERT_TRUE(backend_add_edge(fork, 2, 0, knows()).ok());
  // The address is kept to prove further down that the graph built here is the one the fork
  // continues with, not a second copy.
  const MemoryGraph* view = &fork.heap();
  EXPECT_EQ(view->graph.edge_count(), 3u);
  EXPECT_EQ(base.heap().graph.edge_count(), 2u);
  ASSERT_TRUE(backend_add_node(fork, person(4)).ok());
  EXPECT_EQ(fork.kind(), BackendKind::Memory) << "the next write adopts the view";
  // The same address after a write means the view was changed in place: it now holds the earlier
  // edge and the new node, 3 + 1 = 4 nodes.
  EXPECT_EQ(&fork.heap(), view);
  EXPECT_EQ(fork.heap().graph.node_count(), 4u);
}

TEST(ForkedStorageTest, ColumnarWritesGoToTheForksOwnStore) {
  GraphBackend base = GraphBackend::memory();
  ColumnStore store = column_store_new(make_cow<KeySlots>(), TypeWordMap{}, StringInterner{}).value();
  // Id, title and properties are pushed together for one row, so that row r lines up in all the
  // columns. Row 1 has id 101, title "T1" and age 1.
  for (std::int64_t r = 0; r < 2; ++r) {
    ASSERT_TRUE(column_store_push_id(store, Value(100 + r)).ok());
    ASSERT_TRUE(column_store_push_title(store, Value("T" + std::to_string(r))).ok());
    ASSERT_TRUE(column_store_push_row(store, std::vector<KeyValue>{{kAge, Value(r)}}).ok());
  }
  backend_install_column_store(base, kPerson, make_cow<ColumnStore>(std::move(store)));
  for (std::uint32_t r = 0; r < 2; ++r)
    ASSERT_TRUE(backend_add_node(base, NodeRecord{Value::null(), Value::null(), kPerson, ColumnarRow{r}}).ok());
  GraphBackend fork = clone_backend(base);
  ASSERT_EQ(fork.kind(), BackendKind::Forked);
  // The node record itself was added with a null id, so 101 can only have come from row 1 of the
  // column store.
  EXPECT_EQ(*backend_node_id(fork, 1), Value(101));
  ASSERT_TRUE(backend_set_node_property(fork, 1, kAge, Value(77)).ok());
  ASSERT_TRUE(backend_set_node_title(fork, 0, Value("new")).ok());
  // Removing a columnar node also marks its row as removed in the store, a second kind of store
  // write that must not reach the base.
  ASSERT_TRUE(backend_remove_node(fork, 0).value().has_value());
  EXPECT_EQ(*node_property_by_index(fork, 1, kAge), Value(77));
  EXPECT_EQ(*node_property_by_index(base, 1, kAge), Value(1));
  EXPECT_EQ(*backend_node_title(base, 0), Value("T0"));
  const ColumnStore& base_store = **column_store_for_type(base, kPerson);
  // A mark list that is empty and one with 0 at this row both mean the row is not removed, so
  // either is accepted.
  EXPECT_TRUE(base_store.removed_rows.empty() || base_store.removed_rows[0] == 0) << "the row mark stays in the fork";
  const ColumnStore& fork_store = **column_store_for_type(fork, kPerson);
  ASSERT_FALSE(fork_store.removed_rows.empty());
  EXPECT_EQ(fork_store.removed_rows[0], 1);
}

TEST(ForkedStorageTest, OverlayPastItsLimitCollapsesOnTheNextEdgeWrite) {
  GraphBackend base = chain(100);
  GraphBackend fork = clone_backend(base);
  // Endpoints stay within the 100 existing nodes, so the overlay grows by edges alone. The base
  // remains held, so the fork is not folded early as a sole holder.
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(backend_add_edge(fork, i % 100, (i * 7) % 100, knows()).ok());
  EXPECT_EQ(fork.kind(), BackendKind::Forked) << "4096 changes is the limit itself";
  ASSERT_TRUE(backend_add_edge(fork, 0, 1, knows()).ok());
  EXPECT_EQ(fork.kind(), BackendKind::Memory);
  // The 99 chain edges, the 4096 from the loop and the one that went past the limit: none is lost
  // or counted twice in the fold.
  EXPECT_EQ(backend_edge_count(fork), 99u + 4097u);
  EXPECT_EQ(backend_edge_count(base), 99u);

  // Cloning a fork with a large overlay hands out a plain graph. The base
  // stays held: a fork that alone holds its base folds into it on a write.
  GraphBackend small = chain(10);
  GraphBackend big = clone_backend(small);
  for (int i = 0; i < 4000; ++i) ASSERT_TRUE(backend_add_edge(big, 1, 2, knows()).ok());
  for (int i = 0; i < 97; ++i) ASSERT_TRUE(backend_add_node(big, person(i)).ok());
  // 4000 edges and 97 nodes make 4097 changes, one past the limit, yet the fork must still be an
  // overlay here; otherwise the clone below would be plain for another reason.
  ASSERT_EQ(big.kind(), BackendKind::Forked);
  ASSERT_TRUE(backend_set_node_title(big, 0, Value("z")).ok());
  EXPECT_EQ(clone_backend(big).kind(), BackendKind::Memory);
  EXPECT_EQ(describe(clone_backend(big)), describe(big));
}

TEST(ForkedStorageTest, AForkThatKeepsReusingOneSlotCollapsesOnceItsWritesPassTheLimit) {
  // Each round takes slot 3 and gives it back: the overlay stays empty, the
  // writes a fold must replay do not.
  GraphBackend base = chain(3);
  GraphBackend fork = clone_backend(base);
  for (int round = 0; round < 2048; ++round) {
    // The base fills 0..2, so 3 is the first slot past it and is free again after each round's
    // removal.
    ASSERT_EQ(backend_add_node(fork, person(9)).value(), 3u);
    ASSERT_TRUE(backend_remove_node(fork, 3).value().has_value());
  }
  EXPECT_EQ(fork.kind(), BackendKind::Forked) << "4096 writes is the limit itself";
  ASSERT_TRUE(backend_add_node(fork, person(9)).ok());
  // This pair brings the total to 4098 writes, past the limit, although the overlay ends up with
  // nothing in it.
  ASSERT_TRUE(backend_remove_node(fork, 3).value().has_value());
  EXPECT_EQ(fork.kind(), BackendKind::Memory);
  EXPECT_EQ(describe(fork), describe(base));
}

TEST(ForkedStorageTest, AForkWhoseBaseNoOneElseHoldsFoldsIntoItOnTheNextWrite) {
  GraphBackend fork = clone_backend(chain(5));
  ASSERT_EQ(fork.kind(), BackendKind::Forked);
  // The temporary base is gone, so no other reader needs it unchanged and one write is enough to
  // fold, far below the limit.
  ASSERT_TRUE(backend_add_edge(fork, 0, 2, knows()).ok());
  EXPECT_EQ(fork.kind(), BackendKind::Memory);
  EXPECT_EQ(backend_edge_count(fork), 5u);
}

// The slots, free lists and counts of a fold target: what a refused fold
// must leave as it was.
std::string slots_of(const MemoryGraph& g) {
  // Live count and slot bound are printed side by side: a chain of four without node 1 gives
  // nodes=3/4 and edges=1/3.
  std::string out = "nodes=" + std::to_string(g.graph.node_count()) + "/" + std::to_string(g.graph.node_bound()) +
                    " edges=" + std::to_string(g.graph.edge_count()) + "/" + std::to_string(g.graph.edge_bound()) +
                    " mirror=" + std::to_string(g.slot_mirror) + " free:";
  // The free lists are printed in stored order, because the last entry is the next slot handed
  // out; the same slots in another order would allocate differently.
  for (NodeIndex n : g.vacated_nodes) out += " n" + std::to_string(n);
  for (EdgeIndex e : g.vacated_edges) out += " e" + std::to_string(e);
  return out;
}

TEST(ForkedStorageTest, AFoldIsRefusedBeforeItWritesWhenTheTargetWouldHandOutOtherSlots) {
  struct Case {
    const char* name;
    // The three steps are plain function pointers, so the lambdas cannot capture. A null skew or
    // corrupt step is skipped by the loop.
    void (*write)(GraphBackend&);     // through the fork
    void (*skew)(MemoryGraph&);       // the fold target, after the fork was made
    void (*corrupt)(ForkedStorage&);  // the fork's own bookkeeping
    std::string message;
  };
  const Case cases[] = {
      {"an unsynced target predicts nothing for the first addition",
       [](GraphBackend& f) {
         // Frees 3 after the base freed 1, so the following add takes 3, the last one vacated. The
         // target with its mirror off cannot predict a slot, hence None in the message.
         ASSERT_TRUE(backend_remove_node(f, 3).value().has_value());
         ASSERT_TRUE(backend_add_node(f, person(9)).ok());
       },
       [](MemoryGraph& g) { g.slot_mirror = false; }, nullptr,
       "the overlay handed out node 3, but the fold target would allocate None"},
      {"a target that lost its free node list predicts the bound",
       [](GraphBackend& f) { ASSERT_TRUE(backend_add_node(f, person(9)).ok()); },
       [](MemoryGraph& g) { g.vacated_nodes.clear(); }, nullptr,
       "the overlay handed out node 1, but the fold target would allocate Some(4)"},
      {"a target with another free edge predicts that one",
       [](GraphBackend& f) { ASSERT_TRUE(backend_add_edge(f, 0, 2, knows()).ok()); },
       [](MemoryGraph& g) {
         // The last entry counts, so this target would give 7. The fork gave 0, because removing
         // node 1 vacated edge 1 and then edge 0.
         g.vacated_edges = {1, 7};
       },
       nullptr, "the overlay handed out edge 0, but the fold target would allocate Some(7)"},
      {"an added node whose record is gone from the overlay",
       [](GraphBackend& f) {
         // The first add takes the free slot 1 and the second is appended as 4, the record that
         // the corrupt step then erases.
         ASSERT_TRUE(backend_add_node(f, person(8)).ok());
         ASSERT_TRUE(backend_add_node(f, person(9)).ok());
       },
       nullptr, [](ForkedStorage& f) { f.changed.erase(4); }, "appended node 4 has no weight in the overlay"},
      {"an added node outside the contiguous run without its mark",
       [](GraphBackend& f) {
         // The adds land on 1, 4 and 5, and removing 5 leaves 4 as the sole appended node. Its
         // record is still in the overlay, but clearing its bit makes the fold refuse it all the
         // same.
         for (int i = 0; i < 3; ++i) ASSERT_TRUE(backend_add_node(f, person(10 + i)).ok());
         ASSERT_TRUE(backend_remove_node(f, 5).value().has_value());
       },
       nullptr, [](ForkedStorage& f) { f.changed_bits.reset(4); }, "appended node 4 has no weight in the overlay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Node 1 and its two edges are vacated before the fork, so the base has
    // free slots the fork takes first.
    GraphBackend base = chain(4);
    ASSERT_TRUE(backend_remove_node(base, 1).value().has_value());
    GraphBackend fork = clone_backend(base);
    ASSERT_EQ(fork.kind(), BackendKind::Forked);
    c.write(fork);
    ASSERT_EQ(fork.kind(), BackendKind::Forked);
    if (c.corrupt != nullptr) c.corrupt(*fork.forked());
    // The fold is run on a copy of the base's contents, so skewing it does not change what the
    // fork reads.
    MemoryGraph target = *fork.forked()->base;
    if (c.skew != nullptr) c.skew(target);
    const std::string before = slots_of(target);
    // Taken after the corruption, so the later comparison shows the effect of the fold alone.
    const std::string view = describe(fork);

    Result<void> folded = fold_overlay(*fork.forked(), target);
    ASSERT_FALSE(folded.ok());
    const auto* internal = folded.error().as<GraphError::Internal>();
    ASSERT_NE(internal, nullptr);
    EXPECT_EQ(internal->message, c.message);
    EXPECT_EQ(slots_of(target), before) << "nothing was written";
    EXPECT_EQ(describe(fork), view) << "the fork is unchanged";
  }
}

TEST(ForkedStorageTest, AFoldReplaysRemovalsBeforeAdditionsOntoTheTargetsFreeLists) {
  // Removing a base node and then adding nodes and edges takes the removed
  // slots back, last vacated first, on both sides.
  GraphBackend base = chain(5);
  ASSERT_TRUE(backend_remove_node(base, 0).value().has_value());
  GraphBackend fork = clone_backend(base);
  // Vacates edge 2 and then edge 1, and puts node 2 behind node 0 on the free list.
  ASSERT_TRUE(backend_remove_node(fork, 2).value().has_value());
  // The fold must apply the removal of node 2 first: with additions first, the target's free list
  // would hold node 0 alone and this node would land there instead of in 2.
  ASSERT_EQ(backend_add_node(fork, person(7)).value(), 2u);
  ASSERT_EQ(backend_add_node(fork, person(8)).value(), 0u);
  ASSERT_EQ(backend_add_node(fork, person(9)).value(), 5u);
  ASSERT_EQ(backend_add_edge(fork, 5, 2, knows()).value(), 1u) << "edge 1 (1->2) left last, with node 2";
  ASSERT_EQ(fork.kind(), BackendKind::Forked);
  MemoryGraph target = *fork.forked()->base;
  ASSERT_TRUE(fold_overlay(*fork.forked(), target).ok());
  // The folded graph is wrapped as a Memory backend without a journal so that describe can read it
  // like the fork.
  GraphBackend plain(MemoryBackend{make_cow<MemoryGraph>(std::move(target)), {}});
  EXPECT_EQ(describe(plain), describe(fork));
}

TEST(ForkedStorageTest, ARefusedFoldLeavesTheForkAndItsSharedBaseInPlace) {
  GraphBackend base = chain(3);
  GraphBackend fork = clone_backend(base);
  ASSERT_TRUE(backend_add_node(fork, person(4)).ok());
  // Drops the record of the node just added at index 3, which makes the overlay impossible to
  // fold.
  fork.forked()->changed.erase(3);
  Result<void> collapsed = collapse_overlay(fork);
  ASSERT_FALSE(collapsed.ok());
  const std::string text = collapsed.error().to_string();
  EXPECT_NE(text.find("cannot collapse the copy-on-write overlay: "), std::string::npos) << text;
  EXPECT_NE(text.find("appended node 3 has no weight in the overlay"), std::string::npos) << text;
  EXPECT_NE(text.find("; the overlay is left intact (see storage/forked)"), std::string::npos) << text;
  EXPECT_EQ(fork.kind(), BackendKind::Forked);

  // The in-place fold (the fork alone holds the base) refuses the same way
  // and leaves the base untouched.
  base = GraphBackend::memory();
  // Assigning a new backend to base released its share of the graph, so the fold now works on the
  // held base itself instead of a copy.
  ASSERT_TRUE(fork.forked()->base.is_unique());
  const std::string held = slots_of(*fork.forked()->base);
  // Returns no error, so the refusal can be seen only from the kind and the slots checked next.
  collapse_overlay_in_place(fork);
  EXPECT_EQ(fork.kind(), BackendKind::Forked);
  EXPECT_EQ(slots_of(*fork.forked()->base), held);
}

TEST(ForkedStorageTest, AForkIsOnlyMadeOverASyncedSlotMirror) {
  GraphBackend base = chain(3);
  // Nothing else holds the graph yet, so this switches the mirror off in the very graph that base
  // uses.
  std::get<MemoryBackend>(base.variant).graph.make_mut().slot_mirror = false;
  // Without the mirror a fork could not foresee which slots the base would hand out, so the clone
  // shares the graph as a plain Memory backend.
  EXPECT_EQ(clone_backend(base).kind(), BackendKind::Memory);
  EXPECT_FALSE(make_fork(std::get<MemoryBackend>(base.variant).graph).has_value());
}

}  // namespace
}  // namespace tessel::storage::forked_storage_test
