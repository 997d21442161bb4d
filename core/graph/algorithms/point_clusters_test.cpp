/*
 * Checks the clustering routines on inputs small enough to work out by hand. One-feature rows
 * place points on a number line, results are compared as labels in point order, and a deadline one
 * second in the past makes the stop paths repeatable.
 */
#include "graph/algorithms/point_clusters.h"

#include <chrono>

#include <gtest/gtest.h>

namespace tessel::algo {
namespace {

FeatureRows line(std::initializer_list<double> xs) {
  FeatureRows rows;
  for (double x : xs) rows.push_back({x});
  return rows;
}

std::vector<std::int64_t> labels_of(const Labelled& result) {
  std::vector<std::int64_t> out;
  for (const auto& [index, label] : result) out.push_back(label);
  return out;
}

AlgorithmDeadline passed() {
  AlgorithmDeadline d;
  d.deadline = AlgorithmDeadline::Clock::now() - std::chrono::seconds(1);
  return d;
}

TEST(PointClusters, NormalizeScalesEachColumnAndZeroesConstantOnes) {
  FeatureRows rows = {{0, 7}, {5, 7}, {10, 7}};
  normalize_features(rows);
  EXPECT_EQ(rows, (FeatureRows{{0, 0}, {0.5, 0}, {1, 0}}));
}

TEST(PointClusters, DbscanCoreBorderAndNoise) {
  const DistanceMatrix d = feature_distance_matrix(line({0, 1, 2, 10}), {});
  // Only point 1 has two neighbours. Point 0 is first marked noise, then taken as a border point
  // once point 1 starts the cluster.
  EXPECT_EQ(labels_of(dbscan_clusters(d, 2, {}, 1.5)), (std::vector<std::int64_t>{0, 0, 0, -1}));
  EXPECT_EQ(labels_of(dbscan_clusters(d, 3, {}, 1.5)), (std::vector<std::int64_t>{-1, -1, -1, -1}));
  // With min_points 0 an isolated point is a cluster of its own.
  EXPECT_EQ(labels_of(dbscan_clusters(d, 0, {}, 1.5)), (std::vector<std::int64_t>{0, 0, 0, 1}));
  // Point 4 borders two clusters and keeps the first that reached it.
  const std::vector<std::vector<std::uint64_t>> lists = {{1, 2, 3},    {0, 2, 3}, {0, 1, 3}, {0, 1, 2, 4}, {3, 5},
                                                         {4, 6, 7, 8}, {5, 7, 8}, {5, 6, 8}, {5, 6, 7}};
  // Point 4 has two neighbours, so it joins through point 3 but is not expanded; point 5 then
  // starts cluster 1 and leaves it alone.
  EXPECT_EQ(labels_of(dbscan_expand(lists, 3, {})), (std::vector<std::int64_t>{0, 0, 0, 0, 0, 1, 1, 1, 1}));
}

TEST(PointClusters, GeographicDbscanUsesMetres) {
  // About 500 m apart along a meridian, and one point far away.
  const std::vector<GeoPoint> points = {{48.0, 11.0}, {48.0045, 11.0}, {49.0, 11.0}};
  EXPECT_EQ(labels_of(geo_dbscan_clusters(points, 1, {}, 1000)), (std::vector<std::int64_t>{0, 0, -1}));
  EXPECT_EQ(labels_of(geo_dbscan_clusters(points, 1, {}, 400)), (std::vector<std::int64_t>{-1, -1, -1}));
}

TEST(PointClusters, KmeansIsDeterministic) {
  EXPECT_EQ(labels_of(kmeans_clusters(line({0, 1, 10, 11}), 2, 100, {})), (std::vector<std::int64_t>{0, 0, 1, 1}));
  EXPECT_EQ(labels_of(kmeans_clusters(line({0, 1, 10, 11}), 1, 100, {})), (std::vector<std::int64_t>{0, 0, 0, 0}));
  // k drops to 3. Value 2 equals the mean and seeds centroid 0; 3 and 1 then tie at distance 1,
  // and the earlier row, 3, goes first.
  EXPECT_EQ(labels_of(kmeans_clusters(line({3, 1, 2}), 9, 100, {})), (std::vector<std::int64_t>{1, 2, 0}));
  // With no iterations the initial assignment comes back, although two centroids were seeded.
  EXPECT_EQ(labels_of(kmeans_clusters(line({0, 10}), 2, 0, {})), (std::vector<std::int64_t>{0, 0}));
  EXPECT_TRUE(kmeans_clusters({}, 3, 10, {}).empty());
}

TEST(PointClusters, PassedDeadlineGivesEmptyResults) {
  const FeatureRows rows = line({0, 1, 2});
  const DistanceMatrix d = feature_distance_matrix(rows, passed());
  ASSERT_EQ(d.size(), 3u);
  // The true distance is 1, so the zero shows that the row was never filled.
  EXPECT_EQ(d[0][1], 0.0);
  EXPECT_TRUE(dbscan_clusters(d, 1, passed(), 1.0).empty());
  // A single point forms no pair, so the pair loop's own deadline test is not reached.
  EXPECT_TRUE(geo_dbscan_clusters({{0, 0}}, 1, passed(), 1.0).empty());
  EXPECT_TRUE(kmeans_clusters(rows, 2, 1, passed()).empty());
}

}  // namespace
}  // namespace tessel::algo
