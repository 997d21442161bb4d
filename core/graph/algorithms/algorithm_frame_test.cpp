#include "graph/algorithms/algorithm_frame.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "graph/algorithms/bidirectional.h"
#include "graph/algorithms/path_filters.h"

namespace tessel::algo {
namespace {

// a -E-> b (twice), b -E-> a, a -E-> a, b -F-> c; d isolated.
class AlgorithmFrameTest : public ::testing::Test {
 protected:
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
  NodeIndex add(std::string_view id) {
    (void)intern_name(g.interner, "N");
    storage::NodeRecord rec{Value(id), Value(id), name_key("N"), std::vector<storage::KeyValue>{}};
    NodeIndex n = *g.backend.heap_mut().graph.add_node(std::move(rec));
    EXPECT_TRUE(g.type_index.append("N", n).ok());
    return n;
  }
  EdgeIndex link(NodeIndex s, NodeIndex t, std::string_view type, std::optional<Value> w = std::nullopt) {
    (void)intern_name(g.interner, type);
    (void)intern_name(g.interner, "w");
    g.connection_type_keys.insert(name_key(type));
    storage::EdgeRecord rec{{}, name_key(type)};
    if (w) rec.properties.push_back(storage::KeyValue{name_key("w"), *w});
    return *g.backend.heap_mut().graph.add_edge(s, t, std::move(rec));
  }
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
  EXPECT_EQ(partial->neighbours, (Lists{{1}, {0}}));
}

TEST_F(AlgorithmFrameTest, EdgeWeightReadsNumbersAndDefaultsToOne) {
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
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<NodeIndex>{a, a, a, c}));  // two a->b, one b->a, b->c

  std::vector<bool> nodes(3, true);
  nodes[c] = false;  // d lies beyond the bitset and stays admitted
  VisibilityGuard hide_c;
  hide_c.node_bits = &nodes;
  hide_c.edge_test = [&](EdgeIndex e, InternedKey, NodeIndex, NodeIndex) { return e != ab; };
  seen.clear();
  for_each_guarded_neighbour(g, b, EdgeDirection::Any, nullptr, hide_c, collect);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [&](NodeIndex v) { return v == a; }));
}

TEST(AlgorithmDeadlineTest, APassedDeadlineIsTheTimeoutErrorNotNoPath) {
  std::optional<DirGraph> store{DirGraph::create()};
  DirGraph& g = *store;
  (void)intern_name(g.interner, "N");
  (void)intern_name(g.interner, "E");
  std::vector<NodeIndex> chain;
  for (int i = 0; i < 3000; ++i)
    chain.push_back(*g.backend.heap_mut().graph.add_node(
        storage::NodeRecord{Value(std::int64_t{i}), Value(), name_key("N"), std::vector<storage::KeyValue>{}}));
  for (std::size_t i = 0; i + 1 < chain.size(); ++i)
    (void)g.backend.heap_mut().graph.add_edge(chain[i], chain[i + 1], storage::EdgeRecord{{}, name_key("E")});

  PathSearchOptions options;
  options.deadline.deadline = AlgorithmDeadline::Clock::now() - std::chrono::seconds(1);
  auto hops = shortest_path(g, chain.front(), chain.back(), options);
  ASSERT_FALSE(hops.ok());
  EXPECT_EQ(hops.error().to_string(), "Invalid argument: " + std::string(kAlgorithmTimeoutText));
  auto weighted = weighted_shortest_path(g, chain.front(), chain.back(), "w", options);
  ASSERT_FALSE(weighted.ok());
  // The equal-endpoint answer needs no search and so no deadline check.
  EXPECT_TRUE(shortest_path(g, chain.front(), chain.front(), options).ok());
  // A cancel flag stops a search the same way.
  std::atomic<bool> cancel{true};
  PathSearchOptions cancelled;
  cancelled.deadline.cancel = &cancel;
  EXPECT_FALSE(shortest_path(g, chain.front(), chain.back(), cancelled).ok());
}

}  // namespace
}  // namespace tessel::algo
