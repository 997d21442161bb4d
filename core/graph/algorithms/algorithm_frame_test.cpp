/*
 * Checks the neighbour lists, edge weights, guarded and typed neighbour walks and the timeout
 * error on small graphs held in memory. The fixture builds one graph of five edges anew for each
 * test, and the tests name edges by their offset from the first, so the order of the calls in
 * SetUp is part of what they expect. The deadline test uses its own long chain instead, because
 * searches look at the clock only now and then.
 */
#include "graph/algorithms/algorithm_frame.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "graph/algorithms/bidirectional.h"
#include "graph/algorithms/path_filters.h"
#include "graph/algorithms/typed_neighbours.h"
#include "graph/storage/backend/forked_storage.h"

namespace tessel::algo {
namespace {

// a -E-> b (twice), b -E-> a, a -E-> a, b -F-> c; d isolated.
class AlgorithmFrameTest : public ::testing::Test {
 protected:
  // The order here fixes the indices: ab + 1 is the second a->b, ab + 2 is b->a and ab + 3 the
  // self-loop. The guarded walk test also needs d added last, so that a bitset of three entries
  // ends just before it.
  void SetUp() override {
    a = add("a");
    b = add("b");
    c = add("c");
    d = add("d");
    ab = link(a, b, "E", Value(std::int64_t{3}));
    link(a, b, "E", Value(-2.5));
    link(b, a, "E", Value(std::string("heavy")));
    link(a, a, "E");
    bc = link(b, c, "F");
  }
  // Writing to the heap graph directly leaves the type index untouched, so the node is appended
  // there by hand.
  NodeIndex add(std::string_view id) {
    (void)intern_name(g.interner, "N");
    storage::NodeRecord rec{Value(id), Value(id), name_key("N"), std::vector<storage::KeyValue>{}};
    NodeIndex n = *g.backend.heap_mut().graph.add_node(std::move(rec));
    EXPECT_TRUE(g.type_index.append("N", n).ok());
    return n;
  }
  // Without `w` the record gets no such property at all, which is the missing-property case of the
  // weight test.
  EdgeIndex link(NodeIndex s, NodeIndex t, std::string_view type, std::optional<Value> w = std::nullopt) {
    (void)intern_name(g.interner, type);
    (void)intern_name(g.interner, "w");
    g.connection_type_keys.insert(name_key(type));
    storage::EdgeRecord rec{{}, name_key(type)};
    if (w) rec.properties.push_back(storage::KeyValue{name_key("w"), *w});
    return *g.backend.heap_mut().graph.add_edge(s, t, std::move(rec));
  }
  // Must stay declared before g, which binds to its content when the members are initialised in
  // order.
  std::optional<DirGraph> store{DirGraph::create()};
  DirGraph& g = *store;
  NodeIndex a = 0, b = 0, c = 0, d = 0;
  EdgeIndex ab = 0, bc = 0;
};

TEST_F(AlgorithmFrameTest, AdjacencyDropsSelfLoopsAndFoldsParallelEdgesPerDirection) {
  using Lists = std::vector<std::vector<std::uint32_t>>;
  struct Case {
    EdgeDirection direction;
    std::optional<std::vector<std::string>> types;
    Lists expected;
  };
  // The numbers are list positions. Under Any, b meets a through three edges yet lists 0 once, and
  // c adds 2. An empty type list admits no edge, whereas nullopt admits every type.
  const Case cases[] = {
      {EdgeDirection::Any, std::nullopt, {{1}, {0, 2}, {1}, {}}},
      {EdgeDirection::Outgoing, std::nullopt, {{1}, {0, 2}, {}, {}}},
      {EdgeDirection::Incoming, std::nullopt, {{1}, {0}, {1}, {}}},
      {EdgeDirection::Outgoing, std::vector<std::string>{"F"}, {{}, {2}, {}, {}}},
      {EdgeDirection::Any, std::vector<std::string>{}, {{}, {}, {}, {}}},
  };
  for (const Case& k : cases) {
    auto adj = build_scope_adjacency(g, {a, b, c, d}, connection_keys(k.types), k.direction, AlgorithmDeadline{});
    ASSERT_TRUE(adj.ok());
    EXPECT_EQ(adj->neighbours, k.expected) << static_cast<int>(k.direction);
  }
  // An endpoint outside the list drops the edge for both ends.
  auto partial = build_scope_adjacency(g, {b, c}, std::nullopt, EdgeDirection::Any, AlgorithmDeadline{});
  ASSERT_TRUE(partial.ok());
  // Positions follow the list passed in, so b is now 0 and c is 1; only b->c has both ends listed.
  EXPECT_EQ(partial->neighbours, (Lists{{1}, {0}}));
}

TEST_F(AlgorithmFrameTest, EdgeWeightReadsNumbersAndDefaultsToOne) {
  // With no property name, the 3 stored on this edge is not read.
  EXPECT_EQ(edge_weight(g, ab, std::nullopt), 1.0);
  EXPECT_EQ(edge_weight(g, ab, name_key("w")), 3.0);
  EXPECT_EQ(edge_weight(g, ab + 1, name_key("w")), -2.5);
  EXPECT_EQ(edge_weight(g, ab + 2, name_key("w")), 1.0);  // a text
  EXPECT_EQ(edge_weight(g, bc, name_key("w")), 1.0);      // missing
  EXPECT_EQ(edge_weight(g, 999, name_key("w")), 1.0);     // no such edge
}

TEST_F(AlgorithmFrameTest, GuardedWalkAppliesBitsetsAndTestsWithoutFoldingRepeats) {
  VisibilityGuard open;
  std::vector<NodeIndex> seen;
  auto collect = [&](NodeIndex v) { seen.push_back(v); };
  for_each_guarded_neighbour(g, b, EdgeDirection::Any, nullptr, open, collect);
  // Sorted because the order of the walk is not what is tested.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<NodeIndex>{a, a, a, c}));  // two a->b, one b->a, b->c

  std::vector<bool> nodes(3, true);
  nodes[c] = false;  // d lies beyond the bitset and stays admitted
  VisibilityGuard hide_c;
  hide_c.node_bits = &nodes;
  hide_c.edge_test = [&](EdgeIndex e, InternedKey, NodeIndex, NodeIndex) { return e != ab; };
  seen.clear();
  for_each_guarded_neighbour(g, b, EdgeDirection::Any, nullptr, hide_c, collect);
  // Of b's four steps, the edge test refuses ab and the bitset hides c, leaving the second a->b
  // and b->a, which both answer a.
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [&](NodeIndex v) { return v == a; }));
}

TEST_F(AlgorithmFrameTest, TypedNeighboursFilterByTypeAndFollowAWorkingCopy) {
  // Gathers the steps as sorted (node, edge) pairs, so the expectations don't depend on walk
  // order; no type means every type.
  auto walk = [](const DirGraph& graph, NodeIndex n, storage::Direction dir, std::optional<std::string_view> type) {
    std::vector<std::pair<NodeIndex, EdgeIndex>> steps;
    TypedNeighbourIter it = typed_neighbours(graph, n, dir, type ? std::optional(name_key(*type)) : std::nullopt);
    while (auto step = it.next()) steps.emplace_back(step->node, step->edge);
    std::sort(steps.begin(), steps.end());
    return steps;
  };
  using Steps = std::vector<std::pair<NodeIndex, EdgeIndex>>;
  const auto out = storage::Direction::Outgoing;
  const auto in = storage::Direction::Incoming;
  // a's outgoing E edges: two to b and the self-loop, which answers a.
  EXPECT_EQ(walk(g, a, out, "E"), (Steps{{a, ab + 3}, {b, ab}, {b, ab + 1}}));
  EXPECT_EQ(walk(g, b, out, std::nullopt), (Steps{{a, ab + 2}, {c, bc}}));
  EXPECT_EQ(walk(g, b, out, "F"), (Steps{{c, bc}}));
  EXPECT_EQ(walk(g, c, in, std::nullopt), (Steps{{b, bc}}));
  EXPECT_EQ(walk(g, b, in, "F"), Steps{});
  EXPECT_EQ(walk(g, d, out, std::nullopt), Steps{});
  // An index past the last node yields an empty walk, the same as the isolated d.
  EXPECT_EQ(walk(g, 999, in, std::nullopt), Steps{});

  // Over a working copy: the copy's own edge beside the base's, and an edge
  // the copy removed is gone.
  auto fork = storage::make_fork(std::get<storage::MemoryBackend>(g.backend.variant).graph);
  ASSERT_TRUE(fork.has_value());
  // Both edits are made on the fork before it is moved into the new graph's backend.
  const auto cd = storage::forked_add_edge(*fork, c, d, storage::EdgeRecord{{}, name_key("F")});
  ASSERT_TRUE(cd.ok());
  ASSERT_TRUE(storage::forked_remove_edge(*fork, bc).has_value());
  std::optional<DirGraph> copy{DirGraph::create()};
  copy->backend = storage::GraphBackend(std::move(*fork));
  // The type filter works although F was never interned in this graph: the key is made from the
  // text alone.
  EXPECT_EQ(walk(*copy, c, out, "F"), (Steps{{d, *cd}}));
  EXPECT_EQ(walk(*copy, c, in, std::nullopt), Steps{});
  // The two edges to b and the self-loop all come from the base, as the fork changed nothing at a.
  EXPECT_EQ(walk(*copy, a, out, "E").size(), 3u);
}

TEST(AlgorithmDeadlineTest, APassedDeadlineIsTheTimeoutErrorNotNoPath) {
  std::optional<DirGraph> store{DirGraph::create()};
  DirGraph& g = *store;
  (void)intern_name(g.interner, "N");
  (void)intern_name(g.interner, "E");
  // The chain has a single path of 2999 edges, so the two ends meet only after nearly every node
  // is expanded. A short chain could finish before the periodic check is reached, and the search
  // would succeed despite the passed deadline.
  std::vector<NodeIndex> chain;
  for (int i = 0; i < 3000; ++i)
    chain.push_back(*g.backend.heap_mut().graph.add_node(
        storage::NodeRecord{Value(std::int64_t{i}), Value(), name_key("N"), std::vector<storage::KeyValue>{}}));
  for (std::size_t i = 0; i + 1 < chain.size(); ++i)
    (void)g.backend.heap_mut().graph.add_edge(chain[i], chain[i + 1], storage::EdgeRecord{{}, name_key("E")});

  PathSearchOptions options;
  // A deadline already in the past trips at the first check, with no waiting.
  options.deadline.deadline = AlgorithmDeadline::Clock::now() - std::chrono::seconds(1);
  auto hops = shortest_path(g, chain.front(), chain.back(), options);
  ASSERT_FALSE(hops.ok());
  EXPECT_EQ(hops.error().to_string(), "Invalid argument: " + std::string(kAlgorithmTimeoutText));
  // No edge here has a property w, so each weighs 1.0 and the search must still settle node after
  // node until the check.
  auto weighted = weighted_shortest_path(g, chain.front(), chain.back(), "w", options);
  ASSERT_FALSE(weighted.ok());
  // The equal-endpoint answer needs no search and so no deadline check.
  EXPECT_TRUE(shortest_path(g, chain.front(), chain.front(), options).ok());
  // A cancel flag stops a search the same way.
  std::atomic<bool> cancel{true};
  // Fresh options carry no deadline, so only the flag can stop this search.
  PathSearchOptions cancelled;
  cancelled.deadline.cancel = &cancel;
  EXPECT_FALSE(shortest_path(g, chain.front(), chain.back(), cancelled).ok());
}

}  // namespace
}  // namespace tessel::algo
