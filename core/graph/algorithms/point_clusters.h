// Clustering of points the caller has already read from nodes: feature
// vectors (k-means, DBSCAN over Euclidean distances, with optional min-max
// scaling) and geographic points (DBSCAN over geodesic metres on WGS-84).
//
// Every routine answers (point index, label) for each point in order: DBSCAN
// labels clusters 0, 1, ... in the order found and noise -1; k-means labels
// each point with its centroid 0..k-1. A passed deadline or a set cancel flag
// answers an empty result, never a partial labelling; the caller turns that
// into its own timeout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "graph/algorithms/algorithm_frame.h"

namespace tessel::algo {

using FeatureRows = std::vector<std::vector<double>>;
using GeoPoint = std::pair<double, double>;  // (latitude, longitude) in degrees
using DistanceMatrix = std::vector<std::vector<double>>;
using Labelled = std::vector<std::pair<std::uint64_t, std::int64_t>>;

// Scales each feature column to [0, 1]; a constant column becomes 0.
void normalize_features(FeatureRows& rows);

// DBSCAN over properties builds the all-pairs distance matrix: more points
// than this are refused rather than given an n×n allocation.
inline constexpr std::size_t kFeatureDbscanPointCap = 20000;

// Euclidean distances over the common features of each pair. A passed
// deadline leaves the remaining rows zero above the diagonal.
DistanceMatrix feature_distance_matrix(const FeatureRows& rows, const AlgorithmDeadline& deadline);

// Points within eps (inclusive) are neighbours; a point with at least
// min_points neighbours (itself not counted) is a core point.
Labelled dbscan_clusters(const DistanceMatrix& distances, std::uint64_t min_points, const AlgorithmDeadline& deadline,
                         double eps);
Labelled geo_dbscan_clusters(const std::vector<GeoPoint>& points, std::uint64_t min_points,
                             const AlgorithmDeadline& deadline, double eps_metres);
// DBSCAN over given neighbour lists (a point's own index never in its list).
Labelled dbscan_expand(const std::vector<std::vector<std::uint64_t>>& neighbours, std::uint64_t min_points,
                       const AlgorithmDeadline& deadline);

// Deterministic k-means: the point nearest the mean, then repeatedly the
// point farthest from its nearest centroid, as initial centroids; k above
// the point count is lowered to it.
Labelled kmeans_clusters(const FeatureRows& rows, std::uint64_t k, std::uint64_t max_iterations,
                         const AlgorithmDeadline& deadline);

}  // namespace tessel::algo
