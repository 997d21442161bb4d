// The level-0 community graph over every node (lists from the edge slots,
// on the worker pool when large) against the same graph scoped to every
// node (lists from the one-by-one scan), with parallel, reciprocal and
// self-loop edges, removed edges and whole, fractional or missing weights;
// and Louvain and Leiden over both, which must agree to the bit.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/algorithms/communities.h"

namespace tessel::algo {
namespace {

enum class Weights { Whole, Fractional, SomeMissing };

struct WeightedGraph {
  std::optional<DirGraph> store{DirGraph::create()};
  DirGraph& g = *store;
  NodeSet all;

  WeightedGraph(std::uint32_t seed, std::uint32_t n, std::uint32_t m, Weights weights) {
    (void)intern_name(g.interner, "N");
    (void)intern_name(g.interner, "E");
    (void)intern_name(g.interner, "w");
    g.connection_type_keys.insert(name_key("E"));
    auto& heap = g.backend.heap_mut().graph;
    std::vector<NodeIndex> nodes;
    for (std::uint32_t i = 0; i < n; ++i) {
      storage::NodeRecord rec{Value(std::int64_t{i}), Value(std::int64_t{i}), name_key("N"),
                              std::vector<storage::KeyValue>{}};
      nodes.push_back(*heap.add_node(std::move(rec)));
      EXPECT_TRUE(g.type_index.append("N", nodes.back()).ok());
      all.insert(nodes.back());
    }
    std::mt19937 rng(seed);
    auto pick = [&] {
      const std::uint32_t a = rng() % n, b = rng() % n;
      return nodes[rng() % 3 == 0 ? std::min(a, b) / 4 : a];  // low ids are hubs
    };
    auto weight = [&]() -> std::vector<storage::KeyValue> {
      const std::uint32_t r = rng() % 10;
      if (weights == Weights::SomeMissing && r == 0) return {};
      if (weights == Weights::Fractional) return {{name_key("w"), Value(0.1 * static_cast<double>(r))}};
      return {{name_key("w"), Value(std::int64_t{r})}};
    };
    std::vector<EdgeIndex> made;
    for (std::uint32_t i = 0; i < m; ++i) {
      const NodeIndex s = pick();
      const NodeIndex t = rng() % 15 == 0 ? s : pick();
      made.push_back(*heap.add_edge(s, t, storage::EdgeRecord{weight(), name_key("E")}));
      if (rng() % 9 == 0) made.push_back(*heap.add_edge(s, t, storage::EdgeRecord{weight(), name_key("E")}));
      if (rng() % 10 == 0) made.push_back(*heap.add_edge(t, s, storage::EdgeRecord{weight(), name_key("E")}));
    }
    // Vacant slots among the live ones.
    for (std::size_t k = 0; k < made.size(); k += 17) (void)heap.remove_edge(made[k]);
  }
};

TEST(LevelGraphTest, SlotListsGiveTheScannedGraphAndTheSameCommunities) {
  struct Case {
    std::uint32_t seed, n, m;
    Weights weights;
    const char* weight_property;
    double resolution;
  };
  // The large cases make their lists and aggregate their levels on the pool.
  const Case cases[] = {
      {1, 40, 90, Weights::Whole, "w", 1.0},
      {2, 300, 1200, Weights::SomeMissing, "w", 0.5},
      {3, 300, 1200, Weights::Fractional, "w", 1.0},
      {4, 500, 2500, Weights::Whole, nullptr, 1.5},
      {5, 30000, 200000, Weights::Whole, nullptr, 1.0},
      {6, 30000, 200000, Weights::SomeMissing, "w", 0.7},
  };
  for (const Case& c : cases) {
    WeightedGraph r(c.seed, c.n, c.m, c.weights);
    CommunityOptions whole, scoped;
    if (c.weight_property != nullptr) whole.weight_property = scoped.weight_property = std::string(c.weight_property);
    whole.resolution = scoped.resolution = c.resolution;
    scoped.node_set = &r.all;
    const auto [nodes_a, a] = build_level_graph(r.g, whole);
    const auto [nodes_b, b] = build_level_graph(r.g, scoped);
    ASSERT_EQ(nodes_a, nodes_b) << "seed " << c.seed;
    EXPECT_EQ(a.offsets, b.offsets) << "seed " << c.seed;
    EXPECT_EQ(a.targets, b.targets) << "seed " << c.seed;
    EXPECT_EQ(a.weights, b.weights) << "seed " << c.seed;
    EXPECT_EQ(a.total_weight, b.total_weight) << "seed " << c.seed;
    for (auto* run : {&louvain_communities, &leiden_communities}) {
      auto x = run(r.g, whole);
      auto y = run(r.g, scoped);
      ASSERT_TRUE(x.ok() && y.ok());
      EXPECT_EQ(x->levels, y->levels) << "seed " << c.seed;
      EXPECT_EQ(x->num_communities, y->num_communities) << "seed " << c.seed;
      EXPECT_EQ(x->modularity, y->modularity) << "seed " << c.seed;
    }
  }
}

// Aggregation split across the pool sums each link in the order of the
// one-run aggregation: a level of odd weights aggregated both ways.
TEST(LevelGraphTest, AggregationOnThePoolSumsAsOneRun) {
  WeightedGraph r(9, 40000, 160000, Weights::Fractional);
  CommunityOptions options;
  options.weight_property = "w";
  const LevelGraph level = build_level_graph(r.g, options).second;
  std::vector<std::uint64_t> dense(level.size());
  for (std::size_t v = 0; v < dense.size(); ++v) dense[v] = (v * 7919) % 1500;
  const auto [ids, count] = renumber_communities(dense);
  const LevelGraph made = aggregate_level_graph(level, ids, count);
  // The plain aggregation: members ascending per community, entries in list
  // order, each community's links sorted.
  std::vector<std::vector<std::uint32_t>> members(count);
  for (std::uint32_t v = 0; v < level.size(); ++v) members[ids[v]].push_back(v);
  LevelGraph want;
  std::vector<double> link(count, 0.0);
  std::vector<std::uint8_t> seen(count, 0);
  for (std::size_t c = 0; c < count; ++c) {
    std::vector<std::uint32_t> linked;
    for (std::uint32_t v : members[c])
      for (std::uint64_t k = level.offsets[v]; k != level.offsets[v + 1]; ++k) {
        const auto d = static_cast<std::uint32_t>(ids[level.targets[k]]);
        if (!seen[d]) linked.push_back(d);
        seen[d] = 1;
        link[d] += level.weights[k];
      }
    std::sort(linked.begin(), linked.end());
    for (std::uint32_t d : linked) {
      want.targets.push_back(d);
      want.weights.push_back(link[d]);
      link[d] = 0.0;
      seen[d] = 0;
    }
    want.offsets.push_back(want.targets.size());
  }
  EXPECT_EQ(made.offsets, want.offsets);
  EXPECT_EQ(made.targets, want.targets);
  EXPECT_EQ(made.weights, want.weights);
}

}  // namespace
}  // namespace tessel::algo
