#include "graph/embeddings/lane_kernels.h"

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace tessel::embeddings {
namespace {

std::vector<float> random_vector(std::mt19937& rng, std::size_t n, float scale) {
  std::normal_distribution<float> normal(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

// The vector-unit sums give the portable sums' bits, whatever the length:
// shorter than one group of lanes, whole groups, and groups with a remainder.
TEST(LaneKernelsTest, WideAndPortableSumsAgreeBitForBit) {
  std::mt19937 rng(7);
  for (std::size_t n : {0u, 1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 100u, 127u, 128u, 129u, 768u, 1023u}) {
    for (float scale : {1e-3f, 1.0f, 1e3f}) {
      const std::vector<float> a = random_vector(rng, n, scale);
      const std::vector<float> b = random_vector(rng, n, scale);
      const std::vector<float> zeros(n, 0.0f);
      for (const auto& [x, y] : {std::pair{&a, &b}, std::pair{&a, &zeros}, std::pair{&zeros, &zeros}}) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(lane_dot_wide(x->data(), y->data(), n)),
                  std::bit_cast<std::uint32_t>(lane_dot_portable(x->data(), y->data(), n)))
            << "dot, n " << n << ", scale " << scale;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(lane_squared_distance_wide(x->data(), y->data(), n)),
                  std::bit_cast<std::uint32_t>(lane_squared_distance_portable(x->data(), y->data(), n)))
            << "squared distance, n " << n << ", scale " << scale;
      }
    }
  }
}

// The lanes are summed in order and then the remainder: with values whose
// sum depends on that order, the result is the order's, on both forms.
TEST(LaneKernelsTest, SumsFollowTheLaneOrder) {
  // Lane 0 takes 1e8 and then -1e8, lane 1 takes 1: the lanes give 1,
  // where a left-to-right sum would lose the 1 against 1e8 and give 0.
  std::vector<float> a(16, 0.0f);
  a[0] = 1e8f;
  a[1] = 1.0f;
  a[8] = -1e8f;
  const std::vector<float> ones(16, 1.0f);
  EXPECT_EQ(lane_dot_portable(a.data(), ones.data(), 16), 1.0f);
  EXPECT_EQ(lane_dot_wide(a.data(), ones.data(), 16), 1.0f);
  EXPECT_EQ(lane_dot(a.data(), ones.data(), 16), 1.0f);

  const std::vector<float> b = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<float> c = {0, 2, 3, 4, 5, 6, 7, 8, 9, 12};
  EXPECT_EQ(lane_squared_distance(b.data(), c.data(), b.size()), 5.0f);
}

TEST(LaneKernelsTest, NotANumberAndInfinityCarryThrough) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> a(20, 1.0f);
  std::vector<float> b(20, 1.0f);
  a[3] = nan;
  EXPECT_TRUE(std::isnan(lane_dot_wide(a.data(), b.data(), 20)));
  EXPECT_TRUE(std::isnan(lane_squared_distance_wide(a.data(), b.data(), 20)));
  a[3] = inf;
  EXPECT_EQ(lane_dot_wide(a.data(), b.data(), 20), inf);
  b[3] = inf;
  EXPECT_TRUE(std::isnan(lane_squared_distance_wide(a.data(), b.data(), 20))) << "inf - inf";
}

}  // namespace
}  // namespace tessel::embeddings
