// Label propagation against a plain sweep over every node, on seeded random
// graphs with hubs, self-loops, parallel and reciprocal edges, isolated
// nodes and a sweep limit that stops before the labels settle.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "graph/algorithms/communities.h"

namespace tessel::algo {
namespace {

struct SweepGraph {
  std::optional<DirGraph> store{DirGraph::create()};
  DirGraph& g = *store;
  std::vector<NodeIndex> nodes;
  std::vector<std::pair<NodeIndex, NodeIndex>> edges;

  SweepGraph(std::uint32_t seed, std::uint32_t n, std::uint32_t m) {
    (void)intern_name(g.interner, "N");
    (void)intern_name(g.interner, "E");
    g.connection_type_keys.insert(name_key("E"));
    auto& heap = g.backend.heap_mut().graph;
    for (std::uint32_t i = 0; i < n; ++i) {
      storage::NodeRecord rec{Value(std::int64_t{i}), Value(std::int64_t{i}), name_key("N"),
                              std::vector<storage::KeyValue>{}};
      nodes.push_back(*heap.add_node(std::move(rec)));
      EXPECT_TRUE(g.type_index.append("N", nodes.back()).ok());
    }
    std::mt19937 rng(seed);
    // Low ids are hubs; the last tenth of the nodes stay isolated.
    const std::uint32_t reach = std::max<std::uint32_t>(1, n * 9 / 10);
    auto pick = [&] {
      const std::uint32_t a = rng() % reach, b = rng() % reach;
      return nodes[rng() % 3 == 0 ? std::min(a, b) / 4 : a];
    };
    for (std::uint32_t i = 0; i < m; ++i) {
      const NodeIndex s = pick();
      const NodeIndex t = rng() % 15 == 0 ? s : pick();
      const int copies = rng() % 9 == 0 ? 2 : 1;
      for (int c = 0; c < copies; ++c) {
        (void)*heap.add_edge(s, t, storage::EdgeRecord{{}, name_key("E")});
        edges.emplace_back(s, t);
      }
      if (rng() % 10 == 0) {
        (void)*heap.add_edge(t, s, storage::EdgeRecord{{}, name_key("E")});
        edges.emplace_back(t, s);
      }
    }
  }
};

// Every node visited in every sweep, ascending, updates at once; the most
// frequent neighbour label wins, ties to the first met.
std::vector<std::uint64_t> plain_label_sweeps(const SweepGraph& r, std::uint64_t max_iterations) {
  const std::size_t n = r.nodes.size();
  std::vector<std::vector<std::uint32_t>> table(n);
  for (auto [s, t] : r.edges) {
    table[s].push_back(t);
    table[t].push_back(s);
  }
  for (auto& list : table) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  std::vector<std::uint64_t> label(n);
  for (std::size_t i = 0; i < n; ++i) label[i] = i;
  bool changed = true;
  for (std::uint64_t it = 0; changed && it < max_iterations; ++it) {
    changed = false;
    for (std::size_t j = 0; j < n; ++j) {
      std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;  // label, count, in first-met order
      for (std::uint32_t u : table[j]) {
        auto at = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == label[u]; });
        if (at == counts.end())
          counts.emplace_back(label[u], 1);
        else
          ++at->second;
      }
      std::uint64_t best = label[j], best_count = 0;
      for (auto [l, c] : counts)
        if (c > best_count) {
          best = l;
          best_count = c;
        }
      if (best != label[j]) {
        label[j] = best;
        changed = true;
      }
    }
  }
  return label;
}

TEST(LabelPropagationTest, PassingOverSettledNodesGivesThePlainSweepsLabels) {
  for (std::uint32_t seed = 1; seed <= 10; ++seed) {
    SweepGraph r(seed, 60 + seed * 23, 80 + seed * 41);
    for (std::uint64_t max_iterations : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{100}}) {
      LabelPropagationOptions options;
      options.max_iterations = max_iterations;
      auto got = label_propagation(r.g, options);
      ASSERT_TRUE(got.ok());
      const auto want = renumber_communities(plain_label_sweeps(r, max_iterations)).first;
      ASSERT_EQ(got->assignments.size(), want.size());
      for (std::size_t j = 0; j < want.size(); ++j) {
        EXPECT_EQ(got->assignments[j].first, r.nodes[j]);
        EXPECT_EQ(got->assignments[j].second, want[j]) << "seed " << seed << " sweeps " << max_iterations;
      }
    }
  }
}

// Large enough for the lists and the modularity's sums to be made on the
// worker pool: the same labels, and the modularity of counting every edge.
TEST(LabelPropagationTest, GraphsSplitAcrossThePoolGiveThePlainSweepsAnswer) {
  SweepGraph r(7, 6000, 250000);
  for (std::uint64_t max_iterations : {std::uint64_t{1}, std::uint64_t{3}}) {
    LabelPropagationOptions options;
    options.max_iterations = max_iterations;
    auto got = label_propagation(r.g, options);
    ASSERT_TRUE(got.ok());
    const auto want = renumber_communities(plain_label_sweeps(r, max_iterations)).first;
    ASSERT_EQ(got->assignments.size(), want.size());
    for (std::size_t j = 0; j < want.size(); ++j) ASSERT_EQ(got->assignments[j].second, want[j]) << j;
    std::vector<double> in(want.size(), 0.0), tot(want.size(), 0.0);
    for (auto [s, t] : r.edges) {
      tot[want[s]] += 1.0;
      tot[want[t]] += 1.0;
      if (want[s] == want[t]) in[want[s]] += 1.0;
    }
    const double m = static_cast<double>(r.edges.size());
    double q = 0.0;
    for (std::size_t c = 0; c < in.size(); ++c) q += in[c] / m - (tot[c] / (2.0 * m)) * (tot[c] / (2.0 * m));
    EXPECT_EQ(got->modularity, q);
  }
}

// A graph of distinct pairs: the same answer as the run scoped to every
// node, small and split across the pool, and the modularity of counting
// every edge (the repeats are counted in the test above).
TEST(LabelPropagationTest, DistinctPairsGiveTheScopedRunsAnswer) {
  for (auto [n, m] : {std::pair<std::uint32_t, std::uint32_t>{50, 120}, {6000, 200000}}) {
    SweepGraph r(11, n, 0);
    auto& heap = r.g.backend.heap_mut().graph;
    std::mt19937 rng(n);
    std::set<std::pair<NodeIndex, NodeIndex>> pairs;
    while (pairs.size() < m) {
      const NodeIndex a = r.nodes[rng() % (n / 4 + 1 + rng() % n) % n], b = r.nodes[rng() % n];
      if (a == b || !pairs.emplace(std::min(a, b), std::max(a, b)).second) continue;
      (void)*heap.add_edge(a, b, storage::EdgeRecord{{}, name_key("E")});
      r.edges.emplace_back(a, b);
    }
    NodeSet all(r.nodes.begin(), r.nodes.end());
    LabelPropagationOptions whole, scoped;
    whole.max_iterations = scoped.max_iterations = 3;
    scoped.node_set = &all;
    auto got = label_propagation(r.g, whole);
    auto other = label_propagation(r.g, scoped);
    ASSERT_TRUE(got.ok() && other.ok());
    const auto want = renumber_communities(plain_label_sweeps(r, 3)).first;
    std::vector<double> in(want.size(), 0.0), tot(want.size(), 0.0);
    for (auto [s, t] : r.edges) {
      tot[want[s]] += 1.0;
      tot[want[t]] += 1.0;
      if (want[s] == want[t]) in[want[s]] += 1.0;
    }
    const double edges = static_cast<double>(r.edges.size());
    double q = 0.0;
    for (std::size_t c = 0; c < in.size(); ++c)
      q += in[c] / edges - (tot[c] / (2.0 * edges)) * (tot[c] / (2.0 * edges));
    EXPECT_EQ(got->modularity, q) << n;
    EXPECT_EQ(other->modularity, q) << n;
    EXPECT_EQ(got->assignments, other->assignments) << n;
    EXPECT_EQ(got->num_communities, other->num_communities) << n;
  }
}

}  // namespace
}  // namespace tessel::algo
