// Hop distances from one node and for many pairs against a plain search over
// the storage's own neighbour walk, on seeded random graphs: both
// directions and neither, unreachable nodes, self-loops, parallel edges,
// and edge slots reused after removals (where the storage's lists leave
// edge order).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/algorithms/bidirectional.h"
#include "graph/algorithms/path_filters.h"
#include "graph/algorithms/structure.h"
#include "graph/parallel/query_pool.h"
#include "platform/fast_routes.h"

namespace tessel::algo {
namespace {

struct RandomGraph {
  std::optional<DirGraph> store{DirGraph::create()};
  DirGraph& g = *store;
  std::vector<NodeIndex> nodes;

  // n nodes of type N; `edges` random edges among the first three quarters
  // (the rest stay unreachable), some of them self-loops and repeats; with
  // `churn`, a third of them removed and as many added again, so that new
  // edges take the vacated slots.
  // `weight` gives the "w" of a relationship that has one (by default a
  // whole number from 0 to 3).
  RandomGraph(std::uint32_t seed, std::uint32_t n, std::uint32_t edges, bool churn,
              const std::function<Value(std::mt19937&)>& weight = nullptr) {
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
    const std::uint32_t reach = std::max<std::uint32_t>(1, n * 3 / 4);
    std::vector<EdgeIndex> made;
    (void)intern_name(g.interner, "w");
    // Weights 0 to 3, so that many paths tie; a few relationships have none.
    auto record = [&] {
      storage::EdgeRecord rec{{}, name_key("E")};
      if (rng() % 12 != 0)
        rec.properties.push_back(
            storage::KeyValue{name_key("w"), weight ? weight(rng) : Value(std::int64_t(rng() % 4))});
      return rec;
    };
    auto add = [&] {
      const NodeIndex s = nodes[rng() % reach];
      const NodeIndex t = rng() % 10 == 0 ? s : nodes[rng() % reach];
      made.push_back(*heap.add_edge(s, t, record()));
      if (rng() % 8 == 0) made.push_back(*heap.add_edge(s, t, record()));
    };
    for (std::uint32_t i = 0; i < edges; ++i) add();
    if (churn) {
      std::shuffle(made.begin(), made.end(), rng);
      const std::size_t gone = made.size() / 3;
      for (std::size_t i = 0; i < gone; ++i) heap.remove_edge(made[i]);
      for (std::size_t i = 0; i < gone; ++i) add();
    }
  }
};

// The search as the storage walks it: each node's neighbours in the
// backend's order, the first to reach a node fixing its distance.
std::vector<NodeCount> reference_from(const DirGraph& g, NodeIndex source, EdgeDirection direction,
                                      std::optional<std::uint64_t> max_hops) {
  std::vector<std::uint64_t> dist(node_bound(g), std::numeric_limits<std::uint64_t>::max());
  std::vector<NodeCount> out{{source, 0}};
  std::deque<NodeIndex> queue{source};
  dist[source] = 0;
  while (!queue.empty()) {
    const NodeIndex u = queue.front();
    queue.pop_front();
    if (max_hops && dist[u] >= *max_hops) break;
    for_each_neighbour(g, u, direction, nullptr, [&](NodeIndex v) {
      if (dist[v] != std::numeric_limits<std::uint64_t>::max()) return;
      dist[v] = dist[u] + 1;
      out.push_back({v, dist[v]});
      queue.push_back(v);
    });
  }
  return out;
}

std::optional<std::uint64_t> reference_hops(const DirGraph& g, NodeIndex s, NodeIndex t, EdgeDirection direction) {
  for (const NodeCount& r : reference_from(g, s, direction, std::nullopt))
    if (r.node == t) return r.count;
  return std::nullopt;
}

const EdgeDirection kDirections[] = {EdgeDirection::Any, EdgeDirection::Outgoing, EdgeDirection::Incoming};

TEST(HopSearchTest, DistancesFromOneNodeListNodesInTheStoragesWalkOrder) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    const bool churn = seed % 2 == 0;
    RandomGraph r(seed, 40 + seed * 7, 60 + seed * 11, churn);
    for (EdgeDirection direction : kDirections) {
      for (std::optional<std::uint64_t> max_hops : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{2}}) {
        for (NodeIndex source : {r.nodes[0], r.nodes[seed % r.nodes.size()], r.nodes.back()}) {
          PathSearchOptions options;
          options.direction = direction;
          auto got = hop_distances_from(r.g, source, options, max_hops);
          ASSERT_TRUE(got.ok());
          const auto want = reference_from(r.g, source, direction, max_hops);
          ASSERT_EQ(got->size(), want.size()) << "seed " << seed << " churn " << churn;
          for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ((*got)[i].node, want[i].node) << "seed " << seed << " at " << i;
            EXPECT_EQ((*got)[i].count, want[i].count) << "seed " << seed << " at " << i;
          }
        }
      }
    }
  }
}

// Dense graphs, where the middle levels hold most list entries and grow
// from the unreached side: the same nodes, distances and order.
TEST(HopSearchTest, DistancesFromOneNodeOnDenseGraphsKeepTheWalkOrder) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    const bool churn = seed % 4 == 0;
    RandomGraph r(seed, 150 + seed * 40, 1500 + seed * 600, churn);
    for (std::optional<std::uint64_t> max_hops : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{2}}) {
      for (NodeIndex source : {r.nodes[0], r.nodes[seed * 5 % r.nodes.size()]}) {
        PathSearchOptions options;
        if (seed % 2 == 0) options.via_types = std::vector<std::string>{"N"};
        auto got = hop_distances_from(r.g, source, options, max_hops);
        ASSERT_TRUE(got.ok());
        const auto want = reference_from(r.g, source, EdgeDirection::Any, max_hops);
        ASSERT_EQ(got->size(), want.size()) << "seed " << seed;
        for (std::size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ((*got)[i].node, want[i].node) << "seed " << seed << " at " << i;
          EXPECT_EQ((*got)[i].count, want[i].count) << "seed " << seed << " at " << i;
        }
      }
    }
  }
}

TEST(HopSearchTest, DistancesFromOneNodeStopAtViaTypesAndDeadline) {
  RandomGraph r(3, 60, 150, false);
  // A node outside the via types is listed but not walked through.
  PathSearchOptions none_passable;
  none_passable.via_types = std::vector<std::string>{"Other"};
  auto got = hop_distances_from(r.g, r.nodes[0], none_passable, std::nullopt);
  ASSERT_TRUE(got.ok());
  for (std::size_t i = 1; i < got->size(); ++i) EXPECT_EQ((*got)[i].count, 1u);

  // A deadline already passed stops a search that takes 1024 nodes.
  RandomGraph big(4, 3000, 12000, false);
  PathSearchOptions late;
  late.deadline.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto stopped = hop_distances_from(big.g, big.nodes[0], late, std::nullopt);
  ASSERT_FALSE(stopped.ok());
  EXPECT_NE(stopped.error().to_string().find("timed out"), std::string::npos);
}

TEST(HopSearchTest, BatchDistancesAgreeWithOneSearchPerPair) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    RandomGraph r(seed, 50 + seed * 5, 70 + seed * 9, seed % 2 == 0);
    std::mt19937 rng(seed * 31);
    std::vector<NodePair> pairs;
    // More pairs than a batch answers without building lists, the pair of
    // one node among them.
    for (int i = 0; i < 60; ++i) pairs.emplace_back(r.nodes[rng() % r.nodes.size()], r.nodes[rng() % r.nodes.size()]);
    pairs.emplace_back(r.nodes[1], r.nodes[1]);
    for (EdgeDirection direction : kDirections) {
      BatchDistanceOptions options;
      options.direction = direction;
      auto got = batch_hop_distances(r.g, pairs, options);
      ASSERT_TRUE(got.ok());
      for (std::size_t i = 0; i < pairs.size(); ++i)
        EXPECT_EQ((*got)[i], reference_hops(r.g, pairs[i].first, pairs[i].second, direction))
            << "seed " << seed << " pair " << i;
    }
  }
}

// Batches over one kept cache search the storage (on the pool) until their
// searches over one state have cost what its lists would, then make the lists
// and keep them. Near pairs stay within the storage's share; far ones run
// past it and finish over the lists.
TEST(HopSearchTest, BatchDistancesAgreeOverTheStorageAndOverKeptLists) {
  const std::size_t workers = current_worker_count();
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    RandomGraph r(seed, 80 + seed * 7, 160 + seed * 11, seed % 2 == 1);
    std::mt19937 rng(seed * 17);
    std::vector<NodePair> near, far;
    while (near.size() < 80) {
      const NodeIndex a = r.nodes[rng() % r.nodes.size()];
      storage::EdgesIter it = storage::backend_edges_directed(r.g.backend, a, storage::Direction::Outgoing);
      if (const auto e = it.next(); e && e->target != a) near.emplace_back(a, e->target);
    }
    for (int i = 0; i < 2000; ++i) far.emplace_back(r.nodes[rng() % r.nodes.size()], r.nodes[rng() % r.nodes.size()]);
    for (EdgeDirection direction : kDirections)
      for (const std::vector<NodePair>* pairs : {&near, &far}) {
        BatchDistanceOptions options;
        options.direction = direction;
        BatchAdjacencyCache cache;
        for (int round = 0; round < 3; ++round) {
          auto got = batch_hop_distances(r.g, *pairs, options, &cache);
          ASSERT_TRUE(got.ok());
          for (std::size_t i = 0; i < pairs->size(); ++i)
            ASSERT_EQ((*got)[i], reference_hops(r.g, (*pairs)[i].first, (*pairs)[i].second, direction))
                << "seed " << seed << " round " << round << " pair " << i;
          if (round == 0 && pairs == &near && direction == EdgeDirection::Any && workers > 1) {
            EXPECT_EQ(cache.get(), nullptr) << "near pairs are answered without lists";
            EXPECT_NE(cache.searched(), nullptr);
          }
        }
        if (pairs == &far && workers <= 16) EXPECT_NE(cache.get(), nullptr) << "far pairs end up over kept lists";
      }
  }
}

// The least-weight search over the storage's walk of each settled node:
// smallest cost first, the larger index among equal costs, a distance
// replaced only by a strictly smaller one.
std::optional<WeightedPath> reference_weighted(const DirGraph& g, NodeIndex s, NodeIndex t, EdgeDirection direction) {
  if (s == t) return WeightedPath{{s}, 0.0};
  const std::uint32_t bound = node_bound(g);
  std::vector<double> dist(bound, std::numeric_limits<double>::infinity());
  std::vector<NodeIndex> pred(bound, storage::kNoIndex);
  auto after = [](const std::pair<double, NodeIndex>& a, const std::pair<double, NodeIndex>& b) {
    if (b.first < a.first) return true;
    if (a.first < b.first) return false;
    return b.second > a.second;
  };
  std::priority_queue<std::pair<double, NodeIndex>, std::vector<std::pair<double, NodeIndex>>, decltype(after)> heap(
      after);
  dist[s] = 0.0;
  heap.push({0.0, s});
  while (!heap.empty()) {
    const auto [cost, u] = heap.top();
    heap.pop();
    if (cost > dist[u]) continue;
    if (u == t) {
      WeightedPath path{{t}, cost};
      for (NodeIndex n = t; n != s;) path.nodes.push_back(n = pred[n]);
      std::reverse(path.nodes.begin(), path.nodes.end());
      return path;
    }
    for (storage::Direction d : {storage::Direction::Outgoing, storage::Direction::Incoming}) {
      if (d == storage::Direction::Outgoing && direction == EdgeDirection::Incoming) continue;
      if (d == storage::Direction::Incoming && direction == EdgeDirection::Outgoing) continue;
      storage::EdgesIter it = storage::backend_edges_directed(g.backend, u, d);
      while (auto e = it.next()) {
        const NodeIndex v = d == storage::Direction::Outgoing ? e->target : e->source;
        const double sum = cost + edge_weight(g, e->index, name_key("w"));
        if (sum < dist[v]) {
          dist[v] = sum;
          pred[v] = u;
          heap.push({sum, v});
        }
      }
    }
  }
  return std::nullopt;
}

TEST(HopSearchTest, LeastWeightPathsAgreeWithTheWalkedSearchOnTies) {
  for (std::uint32_t seed = 1; seed <= 10; ++seed) {
    RandomGraph r(seed, 60 + seed * 9, 120 + seed * 17, seed % 3 == 0);
    std::mt19937 rng(seed * 7);
    for (EdgeDirection direction : kDirections) {
      PathSearchOptions options;
      options.direction = direction;
      for (int k = 0; k < 12; ++k) {
        const NodeIndex s = r.nodes[rng() % r.nodes.size()], t = r.nodes[rng() % r.nodes.size()];
        auto got = weighted_shortest_path(r.g, s, t, "w", options);
        ASSERT_TRUE(got.ok());
        const auto want = reference_weighted(r.g, s, t, direction);
        ASSERT_EQ(got->has_value(), want.has_value()) << "seed " << seed << " pair " << s << "-" << t;
        if (!want) continue;
        EXPECT_EQ((*got)->nodes, want->nodes) << "seed " << seed << " pair " << s << "-" << t;
        EXPECT_EQ((*got)->weight, want->weight) << "seed " << seed;
      }
    }
  }
}

// Over the lists, whole-number weights no heavier than the bucket limit are
// searched with cost buckets, others on the heap, and lengths of exact
// whole-number sums grow from both ends: each kind of weight gives the
// walked search's path and weight (ties among equal costs and zero weights
// included), and unreachable targets give none.
TEST(HopSearchTest, LeastWeightPathsAgreeWithTheWalkedSearchWhateverTheWeights) {
  struct Kind {
    const char* name;
    std::function<Value(std::mt19937&)> weight;
    bool buckets;
    bool two_ended;
  };
  const Kind kinds[] = {
      {"zero or one", [](std::mt19937& rng) { return Value(std::int64_t(rng() % 2)); }, true, true},
      {"whole up to the limit",
       [](std::mt19937& rng) { return Value(std::int64_t(rng() % 2 == 0 ? 4096 : rng() % 5)); }, true, true},
      {"whole as floats", [](std::mt19937& rng) { return Value(double(rng() % 7)); }, true, true},
      {"whole or text (1.0)",
       [](std::mt19937& rng) { return rng() % 5 == 0 ? Value(std::string("heavy")) : Value(std::int64_t(rng() % 3)); },
       true, true},
      {"whole beyond the limit", [](std::mt19937& rng) { return Value(std::int64_t(rng() % 2 == 0 ? 4097 : 1)); },
       false, true},
      {"whole, summing past 2^53",
       [](std::mt19937& rng) { return Value(std::int64_t(rng() % 2 == 0 ? (std::int64_t{1} << 50) : 2)); }, false,
       false},
      {"whole or not a number",
       [](std::mt19937& rng) {
         return rng() % 9 == 0 ? Value(std::numeric_limits<double>::quiet_NaN()) : Value(std::int64_t(rng() % 4));
       },
       false, false},
      {"fractional", [](std::mt19937& rng) { return Value(double(rng() % 8) / 4.0); }, false, false},
      {"tenths", [](std::mt19937& rng) { return Value(double(rng() % 10) / 10.0); }, false, false},
  };
  for (const Kind& kind : kinds) {
    const std::uint64_t before = fast_routes::route_count(fast_routes::Route::BucketLeastWeight);
    const std::uint64_t both_before = fast_routes::route_count(fast_routes::Route::TwoEndedLeastWeight);
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      RandomGraph r(seed, 300 + seed * 40, 700 + seed * 90, false, kind.weight);
      std::mt19937 rng(seed * 13);
      for (EdgeDirection direction : kDirections) {
        PathSearchOptions options;
        options.direction = direction;
        for (int k = 0; k < 10; ++k) {
          const NodeIndex s = r.nodes[rng() % r.nodes.size()], t = r.nodes[rng() % r.nodes.size()];
          const auto want = reference_weighted(r.g, s, t, direction);
          auto got = weighted_shortest_path(r.g, s, t, "w", options);
          ASSERT_TRUE(got.ok());
          ASSERT_EQ(got->has_value(), want.has_value()) << kind.name << " seed " << seed << " pair " << s << "-" << t;
          auto length = weighted_shortest_path_length(r.g, s, t, "w", options);
          ASSERT_TRUE(length.ok());
          if (!want) {
            EXPECT_FALSE(length->has_value()) << kind.name;
            continue;
          }
          EXPECT_EQ((*got)->nodes, want->nodes) << kind.name << " seed " << seed << " pair " << s << "-" << t;
          EXPECT_EQ((*got)->weight, want->weight) << kind.name << " seed " << seed;
          EXPECT_EQ(*length, std::optional<double>(want->weight)) << kind.name << " seed " << seed;
        }
      }
    }
    const bool bucketed = fast_routes::route_count(fast_routes::Route::BucketLeastWeight) > before;
    EXPECT_EQ(bucketed, kind.buckets) << kind.name;
    const bool both_ends = fast_routes::route_count(fast_routes::Route::TwoEndedLeastWeight) > both_before;
    EXPECT_EQ(both_ends, kind.two_ended) << kind.name;
  }
}

TEST(HopSearchTest, LeastWeightPathsEndWithNoPathOnANegativeWeightMetOverTheLists) {
  RandomGraph r(5, 400, 1600, false);
  // Node 0's neighbourhood is walked first, the rest over the lists; a
  // negative weight met there ends the search with no path.
  auto& heap = r.g.backend.heap_mut().graph;
  const NodeIndex far = r.nodes[r.nodes.size() * 3 / 4 - 1];
  storage::EdgeRecord rec{{}, name_key("E")};
  rec.properties.push_back(storage::KeyValue{name_key("w"), Value(-1.0)});
  (void)*heap.add_edge(r.nodes[1], far, std::move(rec));
  PathSearchOptions options;
  auto got = weighted_shortest_path(r.g, r.nodes[0], r.nodes.back(), "w", options);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

// Enough edge slots for the lists to be made in runs on the worker pool:
// the same walk order across the runs, and the same least-weight paths.
TEST(HopSearchTest, DistancesFromOneNodeOverListsMadeInRunsKeepTheWalkOrder) {
  RandomGraph r(5, 30000, 300000, false);
  for (EdgeDirection direction : kDirections) {
    PathSearchOptions options;
    options.direction = direction;
    for (NodeIndex source : {r.nodes[0], r.nodes[12345]}) {
      auto got = hop_distances_from(r.g, source, options, std::nullopt);
      ASSERT_TRUE(got.ok());
      const auto want = reference_from(r.g, source, direction, std::nullopt);
      ASSERT_EQ(got->size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ((*got)[i].node, want[i].node) << "at " << i;
        ASSERT_EQ((*got)[i].count, want[i].count) << "at " << i;
      }
    }
    for (auto [s, t] : {std::pair{r.nodes[1], r.nodes[29000]}, std::pair{r.nodes[777], r.nodes[4242]}}) {
      auto got = weighted_shortest_path(r.g, s, t, "w", options);
      ASSERT_TRUE(got.ok());
      const auto want = reference_weighted(r.g, s, t, direction);
      ASSERT_EQ(got->has_value(), want.has_value());
      if (!want) continue;
      EXPECT_EQ((*got)->nodes, want->nodes);
      EXPECT_EQ((*got)->weight, want->weight);
      auto length = weighted_shortest_path_length(r.g, s, t, "w", options);
      ASSERT_TRUE(length.ok());
      EXPECT_EQ(*length, std::optional<double>(want->weight));
    }
  }
}

// A chain of whole-number weights (its relationships pointing either way),
// searched from both ends once the lists are made: the weight the one-sided
// search finds, and the same timeout failure when the deadline has passed
// before the thousandth settled node.
TEST(HopSearchTest, LeastWeightLengthsFromBothEndsKeepTheWeightAndTheDeadline) {
  RandomGraph r(6, 6000, 0, false);
  auto& heap = r.g.backend.heap_mut().graph;
  double total = 0.0;
  for (std::size_t i = 0; i + 1 < r.nodes.size(); ++i) {
    storage::EdgeRecord rec{{}, name_key("E")};
    rec.properties.push_back(storage::KeyValue{name_key("w"), Value(std::int64_t(i % 3))});
    total += static_cast<double>(i % 3);
    (void)*heap.add_edge(r.nodes[i + (i % 2)], r.nodes[i + 1 - (i % 2)], std::move(rec));
  }
  const NodeIndex s = r.nodes.front(), t = r.nodes.back();
  PathSearchOptions options;
  const std::uint64_t before = fast_routes::route_count(fast_routes::Route::TwoEndedLeastWeight);
  auto length = weighted_shortest_path_length(r.g, s, t, "w", options);
  ASSERT_TRUE(length.ok());
  EXPECT_EQ(*length, std::optional<double>(total));
  EXPECT_GT(fast_routes::route_count(fast_routes::Route::TwoEndedLeastWeight), before);
  auto path = weighted_shortest_path(r.g, s, t, "w", options);
  ASSERT_TRUE(path.ok() && path->has_value());
  EXPECT_EQ((*path)->weight, total);

  PathSearchOptions late;
  late.deadline.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto stopped = weighted_shortest_path_length(r.g, s, t, "w", late);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().to_string(), algorithm_timeout_error().to_string());
  auto stopped_one_sided = weighted_shortest_path(r.g, s, t, "w", late);
  ASSERT_FALSE(stopped_one_sided.ok());
  EXPECT_EQ(stopped_one_sided.error().to_string(), stopped.error().to_string());

  // A fractional weight anywhere keeps the search on one side.
  storage::EdgeRecord rec{{}, name_key("E")};
  rec.properties.push_back(storage::KeyValue{name_key("w"), Value(0.5)});
  (void)*heap.add_edge(s, s, std::move(rec));
  const std::uint64_t taken = fast_routes::route_count(fast_routes::Route::TwoEndedLeastWeight);
  length = weighted_shortest_path_length(r.g, s, t, "w", options);
  ASSERT_TRUE(length.ok());
  EXPECT_EQ(*length, std::optional<double>(total));
  EXPECT_EQ(fast_routes::route_count(fast_routes::Route::TwoEndedLeastWeight), taken);
}

}  // namespace
}  // namespace tessel::algo
