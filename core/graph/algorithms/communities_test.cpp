// Local moving that judges a vertex from the candidates its last walk left
// (while none of its neighbours moved), or leaves it in place by its stay
// margin, against every vertex walked afresh,
// on seeded random weighted levels with hubs, self entries, zero and
// negative weights, at several resolutions, from singletons and from a
// given start, on the level and on the level of its communities.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "graph/algorithms/communities.h"
#include "platform/fast_routes.h"

namespace tessel::algo {
namespace {

// An undirected level of n vertices from m random edges: both ends list
// each edge, a self-loop lists its vertex twice; lists sorted, one entry per
// neighbour with the summed weight.
LevelGraph random_level(std::uint32_t seed, std::uint32_t n, std::uint32_t m, bool odd_weights) {
  std::mt19937 rng(seed);
  std::vector<std::vector<std::pair<std::uint32_t, double>>> lists(n);
  LevelGraph lg;
  auto pick = [&] {
    const std::uint32_t a = rng() % n, b = rng() % n;
    return rng() % 3 == 0 ? std::min(a, b) / 4 : a;  // low ids are hubs
  };
  for (std::uint32_t i = 0; i < m; ++i) {
    const std::uint32_t s = pick(), t = rng() % 20 == 0 ? s : pick();
    double w = 1.0;
    if (odd_weights) {
      const std::uint32_t r = rng() % 12;
      w = r == 0 ? 0.0 : r == 1 ? -0.5 : 0.25 * static_cast<double>(r);
    }
    lists[s].emplace_back(t, w);
    lists[t].emplace_back(s, w);
    lg.total_weight += w;
  }
  lg.offsets.assign(n + 1, 0);
  for (std::uint32_t v = 0; v < n; ++v) {
    auto& list = lists[v];
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [u, w] : list) {
      if (lg.targets.size() > lg.offsets[v] && lg.targets.back() == u) {
        lg.weights.back() += w;
      } else {
        lg.targets.push_back(u);
        lg.weights.push_back(w);
      }
    }
    lg.offsets[v + 1] = lg.targets.size();
  }
  return lg;
}

TEST(LocalMovingTest, KeptCandidatesMoveAsFreshWalks) {
  constexpr double kResolutions[] = {1.0, 0.3, 2.5, 0.0, -1.0};
  const std::uint64_t left_before = fast_routes::route_count(fast_routes::Route::KeptMargins);
  int compared = 0, merged = 0;
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    const std::uint32_t n = 20 + seed * 37;
    LevelGraph level = random_level(seed, n, n * (2 + seed % 5), seed % 3 == 0);
    const double resolution = kResolutions[seed % 5];
    std::optional<std::vector<std::uint64_t>> start;
    if (seed % 4 == 1) {  // a given start, as Leiden's later levels have
      start.emplace(n);
      for (std::uint32_t v = 0; v < n; ++v) (*start)[v] = v / 3;
    }
    for (int depth = 0; depth < 3; ++depth) {
      auto kept = local_moving(level, start, {}, resolution, true);
      auto fresh = local_moving(level, start, {}, resolution, false);
      ASSERT_TRUE(kept.ok() && fresh.ok());
      ASSERT_EQ(*kept, *fresh) << "seed " << seed << " depth " << depth;
      ++compared;
      start.reset();
      auto [dense, count] = renumber_communities(*fresh);
      if (count == level.size()) break;
      ++merged;
      level = aggregate_level_graph(level, dense, count);
    }
  }
  EXPECT_GT(merged, 24);  // the levels of communities were compared too
  // Vertices were also left in place by their stay margins.
  EXPECT_GT(fast_routes::route_count(fast_routes::Route::KeptMargins), left_before);
  EXPECT_GE(compared, 48);
}

// Two triangles joined by one edge settle as the two triangles either way.
TEST(LocalMovingTest, TwoTrianglesKeepTheirCommunities) {
  LevelGraph lg;
  const std::vector<std::vector<std::uint32_t>> lists = {{1, 2}, {0, 2}, {0, 1, 3}, {2, 4, 5}, {3, 5}, {3, 4}};
  for (const auto& list : lists) {
    for (std::uint32_t u : list) {
      lg.targets.push_back(u);
      lg.weights.push_back(1.0);
    }
    lg.offsets.push_back(lg.targets.size());
  }
  lg.total_weight = 7.0;
  for (bool keep : {true, false}) {
    auto moved = local_moving(lg, std::nullopt, {}, 1.0, keep);
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(renumber_communities(*moved).first, (std::vector<std::uint64_t>{0, 0, 0, 1, 1, 1}));
  }
}

}  // namespace
}  // namespace tessel::algo
