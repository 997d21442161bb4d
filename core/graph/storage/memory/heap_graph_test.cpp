#include "graph/storage/memory/heap_graph.h"

#include "graph/storage/memory/heap_graph_write.h"
#include "graph/storage/memory/load_links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tessel::storage {
namespace {

KeyValue entry(std::uint64_t key, std::int64_t v) { return {InternedKey{key}, Value(v)}; }

TEST(EdgePropertiesTest, BehavesAsTheVectorItReplaces) {
  EdgeProperties p;
  EXPECT_TRUE(p.empty());
  EXPECT_EQ(p.begin(), p.end());
  for (std::int64_t i = 0; i < 5; ++i) p.emplace_back(InternedKey{static_cast<std::uint64_t>(i)}, Value(i));
  // Appending an entry of the list itself while the block grows.
  while (p.size() < p.capacity()) p.push_back(entry(99, 99));
  p.push_back(p[0]);
  EXPECT_EQ(p.back(), entry(0, 0));
  p.erase(p.begin() + 1);
  EXPECT_EQ(p[1], entry(2, 2));
  p.insert(p.begin(), entry(7, 7));
  EXPECT_EQ(p.front(), entry(7, 7));
  std::vector<KeyValue> as_vector = p;
  EXPECT_EQ(as_vector.size(), p.size());
  EdgeProperties copy = p;
  EXPECT_EQ(copy, p);
  EdgeProperties moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // NOLINT: the moved-from list is empty
  EXPECT_EQ(moved, p);
  moved = std::vector<KeyValue>{entry(1, 1)};
  EXPECT_EQ(moved, (EdgeProperties{entry(1, 1)}));
  moved.erase(moved.begin(), moved.end());
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved, EdgeProperties{});
}

// Runs the ranges one after another, last first, a few items at a time: the
// order a pool might pick them in.
void backwards(std::size_t n, absl::FunctionRef<void(std::size_t, std::size_t)> body) {
  for (std::size_t end = n; end > 0;) {
    const std::size_t begin = end > 3 ? end - 3 : 0;
    body(begin, end);
    end = begin;
  }
}

// A graph of `edges` loops on one node, loaded with properties {k1: i, k2:
// "t<i>"} borrowed from one arena per half, as a file load fills it.
HeapGraph loaded_with_borrowed_properties(std::uint32_t edges) {
  HeapGraph g;
  g.begin_load(1, edges, backwards);
  g.set_loaded_node(0, NodeRecord{Value(int{0}), {}, {}, {}});
  EdgePropertyBlocks halves[2];
  for (EdgeIndex e = 0; e < edges; ++e) {
    EdgeRecord rec{halves[e % 2].make(2), InternedKey{1}};
    rec.properties.emplace_back(InternedKey{1}, Value(std::int64_t{e}));
    rec.properties.emplace_back(InternedKey{2}, Value(fmt::format("t{}", e)));
    g.set_loaded_edge(e, 0, 0, std::move(rec));
  }
  for (EdgePropertyBlocks& h : halves) g.adopt_property_blocks(std::move(h));
  g.finish_load({}, {}, backwards, 1);
  return g;
}

TEST(EdgePropertiesTest, BorrowedBlocksEditInPlaceAndLeaveTheGraphOwned) {
  constexpr std::uint32_t kEdges = 50000;  // several chunks per arena
  HeapGraph g = loaded_with_borrowed_properties(kEdges);
  EXPECT_GT(g.property_blocks().chunk_count(), 2u);
  const EdgeRecord* read = g.edge(4321);
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->properties.borrowed());
  EXPECT_EQ(read->properties[0], entry(1, 4321));
  EXPECT_EQ(read->properties[1].second, Value("t4321"));

  // Changing a value and removing a key stay in the borrowed block; a key
  // beyond its room moves the entries to a block of their own.
  EdgeProperties& set = g.edge_mut(10)->properties;
  set[0].second = Value(std::int64_t{-1});
  set.erase(set.begin() + 1);
  EXPECT_TRUE(set.borrowed());
  EXPECT_EQ(set, (EdgeProperties{entry(1, -1)}));
  set.push_back(entry(3, 3));
  set.push_back(entry(4, 4));
  EXPECT_FALSE(set.borrowed());
  EXPECT_EQ(set, (EdgeProperties{entry(1, -1), entry(3, 3), entry(4, 4)}));

  // Appending past the slot table's room moves every slot; the blocks stay.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(g.add_edge(0, 0, EdgeRecord{{entry(5, i)}, InternedKey{1}}).ok());
  EXPECT_EQ(g.edge(kEdges - 1)->properties[0], entry(1, kEdges - 1));

  // A removed record, a copied graph and a rebuilt one outlive the arena.
  std::optional<EdgeRecord> removed = g.remove_edge(7);
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(removed->properties.borrowed());
  HeapGraph copy = g;
  EXPECT_FALSE(copy.edge(8)->properties.borrowed());
  EXPECT_EQ(copy.property_blocks().chunk_count(), 0u);
  HeapGraph moved = std::move(g);
  g = loaded_with_borrowed_properties(10);  // over a moved-from graph
  g = std::move(moved);                     // over a graph with an arena
  HeapGraph rebuilt;
  rebuilt.begin_load(1, kEdges, backwards);
  rebuilt.set_loaded_node(0, NodeRecord{Value(int{0}), {}, {}, {}});
  for (EdgeIndex e = 0; e < kEdges; ++e)
    if (EdgeRecord* rec = g.edge_mut(e)) rebuilt.set_loaded_edge(e, 0, 0, std::move(*rec));
  rebuilt.take_property_blocks_of(g);
  g = HeapGraph();
  EXPECT_EQ(removed->properties[1].second, Value("t7"));
  EXPECT_EQ(copy.edge(8)->properties[1].second, Value("t8"));
  EXPECT_EQ(rebuilt.edge(9)->properties[1].second, Value("t9"));
  EXPECT_TRUE(rebuilt.edge(9)->properties.borrowed());
}

TEST(EdgePropertiesTest, SharedBlocksAreCopiedByTheFirstWriteAndNeverReachTheOtherHolders) {
  EdgePropertyBlocks arena;
  EdgeProperties first = arena.make(2);
  first.push_back(entry(1, 10));
  first.push_back(entry(2, 20));
  const EdgeProperties expected{entry(1, 10), entry(2, 20)};
  EdgeProperties holders[7];
  for (EdgeProperties& h : holders) h = EdgePropertyBlocks::share(first);
  EXPECT_TRUE(first.shared());
  EXPECT_TRUE(holders[0].same_block(first));

  // Each writing access on its own holder: the value through [], an erase
  // and an insert at positions read before the copy, an append, a clear, a
  // find-and-erase as the relationship REMOVE does, and a taken copy.
  holders[0][0].second = Value(std::int64_t{-1});
  const EdgeProperties& read = holders[1];
  holders[1].erase(read.begin());
  holders[2].insert(std::as_const(holders[2]).begin() + 1, entry(3, 30));
  holders[3].push_back(entry(4, 40));
  holders[4].clear();
  auto& props = holders[5];
  props.erase(std::remove_if(props.begin(), props.end(), [](const KeyValue& kv) { return kv.first.value == 2; }),
              props.end());
  holders[6].make_owned();

  EXPECT_EQ(holders[0], (EdgeProperties{entry(1, -1), entry(2, 20)}));
  EXPECT_EQ(holders[1], (EdgeProperties{entry(2, 20)}));
  EXPECT_EQ(holders[2], (EdgeProperties{entry(1, 10), entry(3, 30), entry(2, 20)}));
  EXPECT_EQ(holders[3], (EdgeProperties{entry(1, 10), entry(2, 20), entry(4, 40)}));
  EXPECT_TRUE(holders[4].empty());
  EXPECT_EQ(holders[5], (EdgeProperties{entry(1, 10)}));
  for (const EdgeProperties& h : holders) EXPECT_FALSE(h.shared());
  EXPECT_FALSE(holders[6].borrowed());
  // The block itself is untouched; holders that never wrote still read it.
  EXPECT_EQ(first, expected);
  EdgeProperties copy = first;
  EXPECT_FALSE(copy.borrowed());
  first = EdgeProperties();  // the last holder of the block goes before its arena
  arena = EdgePropertyBlocks();
  EXPECT_EQ(copy, expected);
  EXPECT_EQ(holders[6], expected);
}

// Every list of the graph, by node, as text.
std::string lists_of(const HeapGraph& g) {
  std::string out;
  for (NodeIndex n = 0; n < g.node_bound(); ++n) {
    out += fmt::format("{}:", n);
    for (EdgeIndex e = g.first_out(n); e != kNoIndex; e = g.next_out(e)) out += fmt::format(" o{}", e);
    for (EdgeIndex e = g.first_in(n); e != kNoIndex; e = g.next_in(e)) out += fmt::format(" i{}", e);
    out += '\n';
  }
  return out;
}

// A table emptied range by range destroys every slot once, whatever the
// ranges, and takes slots again afterwards.
TEST(SlotTableTest, EmptiedRangeByRangeDestroysEverySlotOnce) {
  struct Counted {
    std::vector<int>* destroyed = nullptr;
    int id = 0;
    Counted() = default;
    Counted(std::vector<int>* d, int i) : destroyed(d), id(i) {}
    Counted(Counted&& other) noexcept : destroyed(std::exchange(other.destroyed, nullptr)), id(other.id) {}
    ~Counted() {
      if (destroyed != nullptr) ++(*destroyed)[static_cast<std::size_t>(id)];
    }
  };
  constexpr int kSlots = 5000;
  std::vector<int> destroyed(kSlots, 0);
  SlotTable<Counted> table;
  for (int i = 0; i < kSlots; ++i) table.emplace_back(&destroyed, i);
  std::size_t calls = 0;
  table.clear_split([&](std::size_t n, absl::FunctionRef<void(std::size_t, std::size_t)> body) {
    // Uneven ranges, the last one first.
    const std::size_t cut = n / 3;
    body(cut, n);
    body(0, cut);
    calls += 2;
  });
  EXPECT_EQ(calls, 2u);
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.capacity(), 0u);
  EXPECT_EQ(std::count(destroyed.begin(), destroyed.end(), 1), kSlots);
  table.emplace_back(&destroyed, 0);
  EXPECT_EQ(table.size(), 1u);
}

// A large table that grows moves once into room for many times its size:
// every slot survives the move (strings past their inline room, which a
// byte copy would break), and the appends after it leave the slots where
// they are.
TEST(SlotTableTest, ALargeTableMovesOnceIntoRoomForItsLaterGrowth) {
  auto text = [](std::size_t i) { return "past the inline room " + std::to_string(i); };
  const std::size_t large = kLargeTableBytes / sizeof(std::string) + 1;
  SlotTable<std::string> table;
  table.reserve(large);
  for (std::size_t i = 0; i < large; ++i) table.emplace_back(text(i));
  table.emplace_back(text(large));  // past the room: the table moves
  const std::string* moved = table.begin();
  ASSERT_GE(table.capacity(), 4 * large);
  const std::size_t filled = 4 * large;
  for (std::size_t i = table.size(); i < filled; ++i) table.emplace_back(text(i));
  EXPECT_EQ(table.begin(), moved);
  for (std::size_t i = 0; i < filled; i += 997) ASSERT_EQ(table[i], text(i));
  EXPECT_EQ(table.back(), text(filled - 1));
}

// Nodes appended as a run of column rows are what add_node makes of each.
TEST(HeapGraphTest, ARunOfRowNodesIsWhatAddingEachMakes) {
  HeapGraph graph;
  ASSERT_TRUE(graph.add_node(NodeRecord{Value(1), Value("a"), InternedKey{3}, {}}).ok());
  EXPECT_EQ(graph.append_row_nodes(InternedKey{5}, 10, 0).value(), 1u);
  EXPECT_EQ(graph.append_row_nodes(InternedKey{5}, 10, 3).value(), 1u);
  EXPECT_EQ(graph.node_count(), 4u);
  EXPECT_EQ(graph.node_bound(), 4u);
  for (NodeIndex n = 1; n < 4; ++n) {
    const NodeRecord* record = graph.node(n);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->node_type, InternedKey{5});
    EXPECT_EQ(record->row(), std::optional<std::uint32_t>(9 + n));
    EXPECT_TRUE(record->id.is_null() && record->title.is_null());
    EXPECT_EQ(graph.first_out(n), kNoIndex);
  }
  ASSERT_TRUE(graph.add_edge(1, 3, EdgeRecord{}).ok());
  EXPECT_NE(graph.first_out(1), kNoIndex);
}

// A large table's mapping let go is handed out again, whole or in parts, to
// the next tables that fit in it; each part is writable on its own and
// starts on a huge-page boundary.
TEST(SlotTableTest, AMappingLetGoIsHandedOutAgainToTheTablesThatFitInIt) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // An odd size, so that no mapping another test let go fits it better.
  auto* first = static_cast<char*>(map_table_bytes(46 * kMiB));
  std::fill(first, first + 46 * kMiB, 'a');
  unmap_table_bytes(first, 46 * kMiB);
  auto* head = static_cast<char*>(map_table_bytes(42 * kMiB + 1));  // 44 MiB of whole huge pages
  auto* rest = static_cast<char*>(map_table_bytes(2 * kMiB));
  EXPECT_EQ(head, first);
  EXPECT_EQ(rest, first + 44 * kMiB);
  std::fill(head, head + 42 * kMiB + 1, 'b');
  std::fill(rest, rest + 2 * kMiB, 'c');
  EXPECT_EQ(head[42 * kMiB], 'b');
  EXPECT_EQ(rest[0], 'c');
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(rest) % (2 * kMiB), 0u);
  unmap_table_bytes(head, 42 * kMiB + 1);
  unmap_table_bytes(rest, 2 * kMiB);
}

// Detaching a set of nodes at once leaves the graph as removing their edges
// node by node does: the same edges in the same order, the same lists in
// the same order and the same slots reused next. Hubs, self-loops, parallel
// edges, edges between two leaving nodes, repeated and vacant nodes; a
// small graph, one large enough to share the work out, and one so large
// next to the few leaving nodes that their marks are kept sparse.
// A graph as a file load leaves one: two columnar nodes, four relationships
// with an integer each, borrowed from an arena, both tables declared plain.
HeapGraph loaded_plain() {
  HeapGraph g;
  g.begin_load(2, 4, backwards);
  for (NodeIndex n = 0; n < 2; ++n)
    g.set_loaded_node(n, NodeRecord{Value::null(), Value::null(), InternedKey{1}, ColumnarRow{n}});
  EdgePropertyBlocks arena;
  for (EdgeIndex e = 0; e < 4; ++e) {
    EdgeRecord rec{arena.make(1), InternedKey{2}};
    rec.properties.push_back(entry(3, e));
    g.set_loaded_edge(e, e % 2, 1, std::move(rec));
  }
  g.adopt_property_blocks(std::move(arena));
  g.finish_load({}, {}, backwards, 1);
  g.declare_edge_slots_borrowed();
  g.declare_node_slots_columnar();
  return g;
}

TEST(HeapGraphTest, ALoadsDeclarationThatItsSlotsHoldNothingToReleaseEndsWithTheirFirstChange) {
  struct Case {
    const char* change;
    std::function<void(HeapGraph&)> make;
    bool nodes_plain, edges_plain;
  };
  const Case cases[] = {
      {"none", [](HeapGraph&) {}, true, true},
      {"a node handed out", [](HeapGraph& g) { g.node_mut(0); }, false, true},
      {"a node added",
       [](HeapGraph& g) {
         ASSERT_TRUE(g.add_node(NodeRecord{Value("n"), {}, {}, {}}).ok());
       },
       false, true},
      {"a node put",
       [](HeapGraph& g) {
         g.put_node(5, NodeRecord{Value("n"), {}, {}, {}});
       },
       false, true},
      {"a relationship handed out", [](HeapGraph& g) { g.edge_mut(1); }, true, false},
      {"a relationship added",
       [](HeapGraph& g) {
         ASSERT_TRUE(g.add_edge(0, 1, EdgeRecord{{entry(4, 4)}, InternedKey{2}}).ok());
       },
       true, false},
      {"a relationship appended",
       [](HeapGraph& g) {
         ASSERT_TRUE(g.append_edge_unlinked(0, 1, EdgeRecord{{entry(4, 4)}, InternedKey{2}}).ok());
       },
       true, false},
      {"a relationship put",
       [](HeapGraph& g) {
         g.grow_slots(2, 9);
         ASSERT_TRUE(g.put_edge(8, 0, 1, EdgeRecord{{entry(4, 4)}, InternedKey{2}}));
       },
       true, false},
      {"an arena with texts adopted",
       [](HeapGraph& g) {
         EdgePropertyBlocks texts;
         texts.note_heap_values();
         g.adopt_property_blocks(std::move(texts));
       },
       true, false},
      {"a load begun again", [](HeapGraph& g) { g.begin_load(3, 5, backwards); }, false, false},
      {"another load moved over", [](HeapGraph& g) { g = loaded_plain(); }, true, true},
      {"assigned a copy",
       [](HeapGraph& g) {
         const HeapGraph other = loaded_plain();
         g = other;
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    HeapGraph g = loaded_plain();
    c.make(g);
    EXPECT_EQ(g.drops_node_slots_unvisited(), c.nodes_plain);
    EXPECT_EQ(g.drops_edge_slots_unvisited(), c.edges_plain);
  }
  HeapGraph held = loaded_plain();
  const HeapGraph copy = held;
  EXPECT_FALSE(copy.drops_node_slots_unvisited() || copy.drops_edge_slots_unvisited());
  HeapGraph moved = std::move(held);
  EXPECT_TRUE(moved.drops_node_slots_unvisited() && moved.drops_edge_slots_unvisited());
  EXPECT_FALSE(held.drops_node_slots_unvisited() || held.drops_edge_slots_unvisited());  // NOLINT: moved from
  EXPECT_EQ(moved.edge(3)->properties[0], entry(3, 3));
}

TEST(HeapGraphTest, TheContentStampStaysThroughReadsAndCopiesAndIsWithdrawnByEveryChange) {
  struct Case {
    const char* change;
    std::function<void(HeapGraph&)> make;
  };
  const Case cases[] = {
      {"a node handed out", [](HeapGraph& g) { g.node_mut(0); }},
      {"a node added",
       [](HeapGraph& g) {
         ASSERT_TRUE(g.add_node(NodeRecord{Value("n"), {}, {}, {}}).ok());
       }},
      {"a node put",
       [](HeapGraph& g) {
         g.put_node(5, NodeRecord{Value("n"), {}, {}, {}});
       }},
      {"a node removed", [](HeapGraph& g) { ASSERT_TRUE(g.remove_node(1).has_value()); }},
      {"a node detached",
       [](HeapGraph& g) {
         const NodeIndex n = 0;
         (void)g.detach_nodes(
             {&n, 1}, [](std::size_t) {}, [](EdgeIndex, NodeIndex, NodeIndex, EdgeRecord) {});
       }},
      {"a relationship handed out", [](HeapGraph& g) { g.edge_mut(1); }},
      {"a relationship added",
       [](HeapGraph& g) {
         ASSERT_TRUE(g.add_edge(0, 1, EdgeRecord{{entry(4, 4)}, InternedKey{2}}).ok());
       }},
      {"a relationship appended",
       [](HeapGraph& g) {
         ASSERT_TRUE(g.append_edge_unlinked(0, 1, EdgeRecord{{entry(4, 4)}, InternedKey{2}}).ok());
         g.link_all_edges();
       }},
      {"a relationship removed", [](HeapGraph& g) { ASSERT_TRUE(g.remove_edge(2).has_value()); }},
      {"slots grown", [](HeapGraph& g) { g.grow_slots(2, 9); }},
      {"free slots set", [](HeapGraph& g) { g.set_free_slots({}, {}); }},
      {"an arena adopted", [](HeapGraph& g) { g.adopt_property_blocks(EdgePropertyBlocks{}); }},
      {"a load begun again", [](HeapGraph& g) { g.begin_load(3, 5, backwards); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    HeapGraph g = loaded_plain();
    const std::uint64_t before = g.content_stamp();
    EXPECT_NE(before, 0u);
    EXPECT_EQ(g.content_stamp(), before);
    const HeapGraph copy = g;
    EXPECT_EQ(copy.content_stamp(), before);
    c.make(g);
    const std::uint64_t after = g.content_stamp();
    EXPECT_NE(after, before);
    EXPECT_EQ(copy.content_stamp(), before);
    EXPECT_EQ(g.content_stamp(), after);
  }
  // Two graphs that part from one copy never meet on a number again.
  HeapGraph a = loaded_plain();
  const std::uint64_t shared = a.content_stamp();
  HeapGraph b = a;
  a.node_mut(0);
  b.node_mut(0);
  EXPECT_NE(a.content_stamp(), b.content_stamp());
  EXPECT_NE(a.content_stamp(), shared);
  HeapGraph moved = std::move(a);
  EXPECT_NE(moved.content_stamp(), b.content_stamp());
}

TEST(HeapGraphTest, DetachingNodesMatchesRemovingTheirEdgesOneByOne) {
  struct Case {
    std::uint32_t nodes, edges, leaving;
    bool hub;
  };
  for (const Case c : {Case{40, 400, 12, true}, Case{3000, 20000, 900, true}, Case{100000, 100000, 64, false}}) {
    for (unsigned seed : {1u, 2u}) {
      SCOPED_TRACE(fmt::format("{} nodes, seed {}", c.nodes, seed));
      std::mt19937 rng(seed);
      HeapGraph detached;
      for (std::uint32_t n = 0; n < c.nodes; ++n)
        ASSERT_TRUE(detached.add_node(NodeRecord{Value(int{0}), {}, {}, {}}).ok());
      for (std::uint32_t e = 0; e < c.edges; ++e) {
        // Node 3 may be a hub, at one end of one edge in eight; now and then
        // a loop or a repeat.
        const NodeIndex s = c.hub && e % 8 == 0 ? 3 : rng() % c.nodes;
        const NodeIndex t = e % 29 == 0 ? s : rng() % c.nodes;
        ASSERT_TRUE(detached.add_edge(s, t, EdgeRecord{{}, InternedKey{e % 3}}).ok());
        if (e % 31 == 0) ASSERT_TRUE(detached.add_edge(s, t, EdgeRecord{{}, InternedKey{7}}).ok());
      }
      for (EdgeIndex e = 5; e < c.edges; e += 97) (void)detached.remove_edge(e);
      (void)detached.remove_node(c.nodes - 1);
      std::vector<NodeIndex> leaving{3, 3, c.nodes - 1, c.nodes + 5};
      while (leaving.size() < c.leaving) leaving.push_back(rng() % c.nodes);
      std::sort(leaving.begin(), leaving.end());
      HeapGraph one_by_one = detached;

      using Removal = std::tuple<EdgeIndex, NodeIndex, NodeIndex, std::uint64_t>;
      std::vector<Removal> expected, got;
      for (std::size_t i = 0; i < leaving.size(); ++i) {
        if (i > 0 && leaving[i] == leaving[i - 1]) continue;
        for (EdgeIndex e : incident_edges(one_by_one, leaving[i])) {
          const auto ends = one_by_one.endpoints(e).value();
          const std::uint64_t type = one_by_one.edge(e)->connection_type.value;
          expected.emplace_back(e, ends.first, ends.second, type);
          ASSERT_TRUE(one_by_one.remove_edge(e).has_value());
        }
      }
      std::size_t told = 0;
      const std::vector<EdgeIndex> gone = detached.detach_nodes(
          leaving, [&](std::size_t count) { told = count; },
          [&](EdgeIndex e, NodeIndex s, NodeIndex t, EdgeRecord record) {
            got.emplace_back(e, s, t, record.connection_type.value);
          });
      ASSERT_EQ(got, expected);
      EXPECT_EQ(told, expected.size());
      ASSERT_EQ(gone.size(), expected.size());
      for (std::size_t i = 0; i < gone.size(); ++i) EXPECT_EQ(gone[i], std::get<0>(expected[i]));
      EXPECT_EQ(detached.edge_count(), one_by_one.edge_count());
      EXPECT_EQ(lists_of(detached), lists_of(one_by_one));
      for (NodeIndex n : leaving) {
        EXPECT_EQ(detached.first_out(n), kNoIndex);
        EXPECT_EQ(detached.first_in(n), kNoIndex);
      }
      for (int k = 0; k < 4; ++k)
        EXPECT_EQ(detached.add_edge(1, 2, EdgeRecord{}).value(), one_by_one.add_edge(1, 2, EdgeRecord{}).value());
    }
  }
}

// Each node's relationships of one type in one direction, walked.
std::uint32_t walked_degree(const HeapGraph& g, NodeIndex n, bool outgoing, std::optional<InternedKey> type) {
  std::uint32_t count = 0;
  g.for_each_listed_edge(n, outgoing, [&](EdgeIndex, NodeIndex, NodeIndex, const EdgeRecord& rec) {
    if (!type || rec.connection_type == *type) ++count;
  });
  return count;
}

// Whether every kept degree that answers is the walked one; how many answered.
std::size_t kept_degrees_agree(const HeapGraph& g, std::optional<InternedKey> type) {
  std::size_t answered = 0;
  for (NodeIndex n = 0; n < g.node_bound() + 2; ++n)
    for (bool outgoing : {true, false}) {
      const std::optional<std::uint32_t> kept = g.kept_degree(n, outgoing, type);
      if (!kept) continue;
      ++answered;
      EXPECT_EQ(*kept, walked_degree(g, n, outgoing, type)) << "node " << n << (outgoing ? " out" : " in");
    }
  return answered;
}

TEST(HeapGraphTest, KeptDegreesFollowEveryChangeAfterTheyAreCounted) {
  constexpr std::uint32_t kNodes = 200;
  const InternedKey knows{1}, likes{2};
  std::mt19937 rng(3);
  HeapGraph g;
  for (std::uint32_t n = 0; n < kNodes; ++n) ASSERT_TRUE(g.add_node(NodeRecord{Value(int{0}), {}, {}, {}}).ok());
  for (std::uint32_t e = 0; e < 2000; ++e) {
    const NodeIndex s = rng() % kNodes;
    ASSERT_TRUE(g.add_edge(s, e % 17 == 0 ? s : rng() % kNodes, EdgeRecord{{}, knows}).ok());
  }
  // Nothing is kept before a reader asks.
  EXPECT_FALSE(g.degrees_ready());
  EXPECT_EQ(kept_degrees_agree(g, knows), 0u);
  g.ensure_degrees();
  ASSERT_TRUE(g.degrees_ready());
  EXPECT_EQ(g.sole_edge_type(), knows);
  EXPECT_EQ(kept_degrees_agree(g, knows), 2 * (kNodes + 2));
  EXPECT_EQ(g.kept_degree(5, true, likes), 0u);  // a type no relationship has

  // Single changes, a node removed with its lists, a batch detached.
  for (EdgeIndex e = 3; e < 2000; e += 7) (void)g.remove_edge(e);
  for (int k = 0; k < 300; ++k) ASSERT_TRUE(g.add_edge(rng() % kNodes, rng() % kNodes, EdgeRecord{{}, knows}).ok());
  (void)g.remove_node(7);
  const std::vector<NodeIndex> leaving{1, 2, 3, 150, 150};
  (void)g.detach_nodes(
      leaving, [](std::size_t) {}, [](EdgeIndex, NodeIndex, NodeIndex, EdgeRecord) {});
  ASSERT_TRUE(g.add_node(NodeRecord{Value(int{0}), {}, {}, {}}).ok());  // reuses a vacated slot
  EXPECT_EQ(kept_degrees_agree(g, knows), 2 * (kNodes + 2));
  EXPECT_EQ(kept_degrees_agree(g, std::nullopt), 2 * (kNodes + 2));

  // Copies and moves keep them; a second type leaves typed counts to the walk.
  HeapGraph copy = g;
  ASSERT_TRUE(copy.degrees_ready());
  ASSERT_TRUE(copy.add_edge(10, 11, EdgeRecord{{}, likes}).ok());
  EXPECT_EQ(copy.sole_edge_type(), std::nullopt);
  EXPECT_EQ(kept_degrees_agree(copy, knows), 0u);
  EXPECT_EQ(kept_degrees_agree(copy, std::nullopt), 2 * (kNodes + 2));
  EXPECT_EQ(kept_degrees_agree(g, knows), 2 * (kNodes + 2));  // the original is untouched
  HeapGraph moved = std::move(copy);
  EXPECT_EQ(kept_degrees_agree(moved, std::nullopt), 2 * (kNodes + 2));

  // Once every relationship is gone, the next type counts alone again.
  HeapGraph emptied = g;
  for (EdgeIndex e = 0; e < emptied.edge_bound(); ++e) (void)emptied.remove_edge(e);
  EXPECT_EQ(emptied.kept_degree(4, true, knows), 0u);
  ASSERT_TRUE(emptied.add_edge(4, 5, EdgeRecord{{}, likes}).ok());
  EXPECT_EQ(emptied.sole_edge_type(), likes);
  EXPECT_EQ(emptied.kept_degree(4, true, likes), 1u);
  EXPECT_EQ(emptied.kept_degree(5, false, likes), 1u);

  // A bulk relinking forgets them; the next count is of the lists as they are.
  g.link_all_edges();
  EXPECT_FALSE(g.degrees_ready());
  g.ensure_degrees();
  EXPECT_EQ(kept_degrees_agree(g, knows), 2 * (kNodes + 2));
}

// Compacting in place leaves what moving every live record, in slot order,
// into a graph allocated afresh leaves: the same records at the same new
// slots, the same lists, no free slot. The large cases take tables past
// their mapped size (the node slots in chunks), whose tails go back; those
// with few holes move their slots in runs side by side, one of them after a
// long stretch of slots that stay. Slots reused before the compaction leave
// lists out of slot order, which come out linked as a fresh load links them.
TEST(HeapGraphTest, CompactingInPlaceLeavesWhatARebuildIntoAFreshGraphLeaves) {
  struct Case {
    std::uint32_t nodes, edges;
    std::uint32_t first_hole, node_step, edge_step;  // nodes from first_hole on, every node_step-th, go
    std::uint32_t reused;                            // edges added afterwards into freed slots
  };
  for (const Case c : {Case{200, 3000, 5, 3, 7, 0}, Case{200, 3000, 5, 3, 7, 40}, Case{280000, 150000, 5, 3, 7, 0},
                       Case{280000, 150000, 3, 997, 1009, 50}, Case{280000, 150000, 200000, 991, 1013, 30}}) {
    SCOPED_TRACE(fmt::format("{} nodes, from {} every {}, {} reused", c.nodes, c.first_hole, c.node_step, c.reused));
    std::mt19937 rng(11);
    HeapGraph g;
    for (std::uint32_t n = 0; n < c.nodes; ++n)
      ASSERT_TRUE(g.add_node(NodeRecord{Value(std::int64_t{n}), {}, InternedKey{1}, {}}).ok());
    for (std::uint32_t e = 0; e < c.edges; ++e) {
      const NodeIndex s = rng() % c.nodes, t = e % 17 == 0 ? s : rng() % c.nodes;
      ASSERT_TRUE(g.add_edge(s, t, EdgeRecord{{entry(2, e)}, InternedKey{e % 3}}).ok());
    }
    // Holes of both kinds: whole nodes with their edges, and single edges;
    // the first slots of each table stay, the last ones go.
    for (NodeIndex n = c.first_hole; n < c.nodes; n += c.node_step) (void)g.remove_node(n);
    (void)g.remove_node(c.nodes - 1);
    for (EdgeIndex e = c.first_hole / 2 + 1; e < c.edges; e += c.edge_step) (void)g.remove_edge(e);
    // New edges between live nodes take freed slots: each sits first in its
    // lists though slots above it follow.
    for (std::uint32_t k = 0; k < c.reused; ++k) {
      NodeIndex s = rng() % c.nodes, t = rng() % c.nodes;
      while (g.node(s) == nullptr) s = (s + 1) % c.nodes;
      while (g.node(t) == nullptr) t = (t + 1) % c.nodes;
      ASSERT_TRUE(g.add_edge(s, t, EdgeRecord{{entry(2, -2)}, InternedKey{1}}).ok());
    }
    ASSERT_LT(g.edge_count(), g.edge_bound());
    if (c.reused > 0) {
      bool rises = false;
      for (NodeIndex n = 0; n < g.node_bound() && !rises; ++n)
        for (EdgeIndex e = g.first_out(n); e != kNoIndex && !rises; e = g.next_out(e))
          rises = g.next_out(e) != kNoIndex && g.next_out(e) > e;
      ASSERT_TRUE(rises);
    }

    std::vector<std::uint32_t> node_remap(g.node_bound(), kNoIndex), edge_remap(g.edge_bound(), kNoIndex);
    std::uint32_t nodes_kept = 0, edges_kept = 0;
    for (NodeIndex n = 0; n < g.node_bound(); ++n)
      if (g.node(n) != nullptr) node_remap[n] = nodes_kept++;
    for (EdgeIndex e = 0; e < g.edge_bound(); ++e)
      if (g.edge(e) != nullptr) edge_remap[e] = edges_kept++;

    HeapGraph fresh;
    fresh.begin_load(nodes_kept, edges_kept, backwards);
    for (NodeIndex n = 0; n < g.node_bound(); ++n)
      if (const NodeRecord* rec = g.node(n)) fresh.set_loaded_node(node_remap[n], *rec);
    for (EdgeIndex e = 0; e < g.edge_bound(); ++e)
      if (const EdgeRecord* rec = g.edge(e)) {
        const auto ends = g.endpoints(e).value();
        fresh.set_loaded_edge(edge_remap[e], node_remap[ends.first], node_remap[ends.second], *rec);
      }
    fresh.finish_load({}, {}, backwards, 4);

    g.ensure_degrees();
    g.compact_slots(node_remap, edge_remap, backwards, 4);
    EXPECT_FALSE(g.degrees_ready());  // counted by the old slots
    ASSERT_EQ(g.node_bound(), nodes_kept);
    ASSERT_EQ(g.edge_bound(), edges_kept);
    EXPECT_EQ(g.node_count(), nodes_kept);
    EXPECT_EQ(g.edge_count(), edges_kept);
    for (NodeIndex n = 0; n < nodes_kept; ++n) ASSERT_EQ(g.node(n)->id, fresh.node(n)->id) << n;
    for (EdgeIndex e = 0; e < edges_kept; ++e) {
      ASSERT_EQ(g.endpoints(e), fresh.endpoints(e)) << e;
      ASSERT_EQ(g.edge(e)->properties, fresh.edge(e)->properties) << e;
      ASSERT_EQ(g.edge(e)->connection_type, fresh.edge(e)->connection_type) << e;
    }
    EXPECT_EQ(lists_of(g), lists_of(fresh));
    // New slots follow the live ones, as in the fresh graph.
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(g.add_node(NodeRecord{Value(-1), {}, InternedKey{1}, {}}).value(),
                fresh.add_node(NodeRecord{Value(-1), {}, InternedKey{1}, {}}).value());
      EXPECT_EQ(g.add_edge(0, 1, EdgeRecord{{entry(2, -1)}, InternedKey{1}}).value(),
                fresh.add_edge(0, 1, EdgeRecord{{entry(2, -1)}, InternedKey{1}}).value());
    }
    EXPECT_EQ(lists_of(g), lists_of(fresh));
  }
}

TEST(HeapGraphTest, BulkLoadMatchesEdgeByEdgeBuilding) {
  // Self-loops, parallel edges, vacant node and edge slots, more edges than
  // the chunked linker's smallest chunk.
  constexpr std::uint32_t kNodes = 300, kEdges = 400000;
  std::mt19937 rng(7);
  HeapGraph built;
  for (std::uint32_t n = 0; n < kNodes; ++n) ASSERT_TRUE(built.add_node(NodeRecord{Value(int{0}), {}, {}, {}}).ok());
  std::vector<std::pair<NodeIndex, NodeIndex>> ends;
  for (std::uint32_t e = 0; e < kEdges; ++e) {
    NodeIndex s = rng() % kNodes, t = e % 97 == 0 ? s : rng() % kNodes;
    ends.emplace_back(s, t);
    ASSERT_TRUE(built.add_edge(s, t, EdgeRecord{{}, InternedKey{e % 3}}).ok());
  }
  std::vector<NodeIndex> vacant_nodes;
  std::vector<EdgeIndex> vacant_edges;
  for (NodeIndex n = 5; n < kNodes; n += 50) vacant_nodes.push_back(n);
  for (NodeIndex n : vacant_nodes) (void)built.remove_node(n);
  for (EdgeIndex e = 0; e < kEdges; ++e)
    if (built.edge(e) == nullptr) vacant_edges.push_back(e);
  for (EdgeIndex e = 1000; e < 1100; ++e) {
    if (built.edge(e) == nullptr) continue;
    (void)built.remove_edge(e);
    vacant_edges.push_back(e);
  }
  std::sort(vacant_edges.begin(), vacant_edges.end());
  // A graph loaded over the same slots holds what the built one holds, and
  // reuses the vacant slot vacated last first.
  auto expect_as_built = [&](HeapGraph& loaded) {
    EXPECT_EQ(loaded.node_count(), built.node_count());
    EXPECT_EQ(loaded.edge_count(), built.edge_count());
    EXPECT_EQ(lists_of(loaded), lists_of(built));
    EXPECT_EQ(loaded.add_node(NodeRecord{}).value(), vacant_nodes.back());
    EXPECT_EQ(loaded.add_edge(0, 0, EdgeRecord{}).value(), vacant_edges.back());
  };
  // A second graph over the same slots rebuilt from its records, linked in
  // one pass and in chunks.
  for (std::size_t chunks : {1, 2, 5}) {
    SCOPED_TRACE(chunks);
    HeapGraph loaded;
    loaded.begin_load(kNodes, kEdges, backwards);
    for (NodeIndex n = 0; n < kNodes; ++n)
      if (const NodeRecord* rec = built.node(n)) loaded.set_loaded_node(n, *rec);
    for (EdgeIndex e = 0; e < kEdges; ++e)
      if (const EdgeRecord* rec = built.edge(e)) loaded.set_loaded_edge(e, ends[e].first, ends[e].second, *rec);
    // The one-pass build frees vacant slots in ascending order.
    std::vector<NodeIndex> free_nodes = vacant_nodes;
    loaded.finish_load(free_nodes, vacant_edges, backwards, chunks);
    expect_as_built(loaded);
  }
  // The same slots made once each, already linked, in runs of consecutive
  // slots whose endpoints are noted first; runs of uneven length and more
  // runs than the nodes have edges.
  for (std::size_t runs : {1, 3, 7}) {
    SCOPED_TRACE(runs);
    HeapGraph loaded;
    loaded.begin_linked_load(kNodes, kEdges, backwards);
    for (NodeIndex n = 0; n < kNodes; ++n)
      if (const NodeRecord* rec = built.node(n)) loaded.set_loaded_node(n, *rec);
    auto run_begin = [&](std::size_t r) { return static_cast<EdgeIndex>(kEdges * r * r / (runs * runs)); };
    std::vector<std::size_t> run_slots;
    for (std::size_t r = 0; r < runs; ++r) run_slots.push_back(run_begin(r + 1) - run_begin(r));
    LoadLinks links(kNodes, run_slots);
    for (std::size_t r = runs; r-- > 0;) {
      LoadLinks::Run& run = links.run(r);
      for (EdgeIndex e = run_begin(r); e < run_begin(r + 1); ++e)
        if (built.edge(e) != nullptr) run.note(e, ends[e].first, ends[e].second);
    }
    links.link(loaded, backwards);
    for (std::size_t r = 0; r < runs; ++r) {
      LoadLinks::Run& run = links.run(r);
      for (EdgeIndex e = run_begin(r); e < run_begin(r + 1); ++e) {
        if (const EdgeRecord* rec = built.edge(e)) {
          EdgeIndex next_out = 0, next_in = 0;
          run.take(e, ends[e].first, ends[e].second, next_out, next_in);
          loaded.place_linked_edge(e, ends[e].first, ends[e].second, next_out, next_in, *rec);
        } else {
          loaded.place_vacant_edge(e);
        }
      }
      EXPECT_FALSE(run.overrun());
    }
    loaded.placed_edges(kEdges);
    loaded.finish_linked_load(vacant_nodes, vacant_edges);
    expect_as_built(loaded);
  }
  // The same slots on one thread with the edge slots made first, each
  // linked through the last edges of its ends, and the node slots made last
  // with their heads, the vacant ones made on the way.
  HeapGraph loaded;
  loaded.begin_placed_load(kNodes, kEdges);
  std::vector<EdgeIndex> last_out(kNodes, kNoIndex), last_in(kNodes, kNoIndex);
  for (EdgeIndex e = 0; e < kEdges; ++e) {
    if (const EdgeRecord* rec = built.edge(e))
      loaded.place_linked_edge(e, ends[e].first, ends[e].second, std::exchange(last_out[ends[e].first], e),
                               std::exchange(last_in[ends[e].second], e), *rec);
    else
      loaded.place_vacant_edge(e);
  }
  loaded.placed_edges(kEdges);
  for (NodeIndex n = 0; n < kNodes; ++n)
    if (const NodeRecord* rec = built.node(n)) loaded.place_node(n, *rec, last_out[n], last_in[n]);
  loaded.placed_nodes(kNodes);
  loaded.finish_linked_load(vacant_nodes, vacant_edges);
  expect_as_built(loaded);
}

TEST(HeapGraphTest, APlacedLoadThatStopsEarlyMakesTheSlotsLeftVacant) {
  // Node slots placed with gaps and none after the fourth (as after a fault
  // in the node parts): placed_nodes makes every other slot vacant, and the
  // graph releases what was placed.
  HeapGraph g;
  g.begin_placed_load(10, 0);
  g.placed_edges(0);
  g.place_row_node(2, InternedKey{3}, 0, kNoIndex, kNoIndex);
  g.place_node(4, NodeRecord{Value(std::string(64, 'x')), {}, InternedKey{5}, {}}, kNoIndex, kNoIndex);
  g.placed_nodes(10);
  g.finish_linked_load({0, 1, 3, 5, 6, 7, 8, 9}, {});
  EXPECT_EQ(g.node_bound(), 10u);
  EXPECT_EQ(g.node_count(), 2u);
  for (NodeIndex n = 0; n < 10; ++n) EXPECT_EQ(g.node(n) != nullptr, n == 2 || n == 4) << n;
  EXPECT_EQ(g.node(2)->row(), std::optional<std::uint32_t>(0));
  EXPECT_EQ(g.node(2)->node_type, InternedKey{3});
  EXPECT_EQ(g.node(4)->id, Value(std::string(64, 'x')));
  EXPECT_EQ(g.first_out(4), kNoIndex);
}

}  // namespace
}  // namespace tessel::storage
