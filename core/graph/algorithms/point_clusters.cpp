/*
 * Groups points by density or by nearest centroid and answers one label per point. Both density
 * routines reduce their input to neighbour lists, from a distance matrix or from pairwise
 * geodesics, and hand them to one shared expansion that does the labelling. For feature rows the
 * caller scales first if wanted, then builds the matrix, then clusters. The labelling routines
 * answer an empty list when they see a passed deadline; the matrix builder returns a partly filled
 * matrix instead, so the clustering call that follows has to notice the deadline itself.
 */
#include "graph/algorithms/point_clusters.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geometry/geodesic.h"

namespace tessel::algo {
namespace {

// Deadline tests are spread over this many rows, points, pairs or entries.
constexpr std::uint64_t kClusterCheckInterval = 1024;

// Index 0 satisfies the modulo, so a loop tests the deadline before its first item, however short
// it is.
bool stop_at(std::uint64_t i, const AlgorithmDeadline& deadline) {
  return i % kClusterCheckInterval == 0 && should_stop(deadline);
}

// Features beyond the shorter row are ignored. A NaN in a compared feature makes the distance NaN,
// which fails the later eps and nearest-centroid comparisons.
double feature_distance(const std::vector<double>& a, const std::vector<double>& b) {
  const std::size_t d = std::min(a.size(), b.size());
  double sum = -0.0;
  for (std::size_t f = 0; f < d; ++f) sum += (a[f] - b[f]) * (a[f] - b[f]);
  return std::sqrt(sum);
}

}  // namespace

// The first row sets the column count; every other row must be at least as long, as the accesses
// are unchecked.
void normalize_features(FeatureRows& rows) {
  if (rows.empty()) return;
  const std::size_t d = rows.front().size();
  for (std::size_t f = 0; f < d; ++f) {
    double hi = -std::numeric_limits<double>::infinity(), lo = std::numeric_limits<double>::infinity();
    for (const auto& row : rows) {
      if (std::isnan(row[f])) continue;
      hi = std::max(hi, row[f]);
      lo = std::min(lo, row[f]);
    }
    // A column of nothing but NaN leaves hi at minus infinity and lo at plus infinity, so the
    // range is negative and the column becomes 0 like a constant one.
    const double range = hi - lo;
    for (auto& row : rows) row[f] = range > 0 ? (row[f] - lo) / range : 0.0;
  }
}

DistanceMatrix feature_distance_matrix(const FeatureRows& rows, const AlgorithmDeadline& deadline) {
  const std::size_t n = rows.size();
  DistanceMatrix m(n, std::vector<double>(n, 0.0));
  bool stopped = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!stopped && stop_at(i, deadline)) stopped = true;
    // Rows above are finished by now, so each pair is computed once and mirrored: 4 points need 6
    // distances.
    for (std::size_t j = 0; j < i; ++j) m[i][j] = m[j][i];
    // Goes on rather than breaking, so that later rows still mirror what was computed and the
    // matrix stays symmetric.
    if (stopped) continue;
    for (std::size_t j = i + 1; j < n; ++j) m[i][j] = feature_distance(rows[i], rows[j]);
  }
  return m;
}

Labelled dbscan_expand(const std::vector<std::vector<std::uint64_t>>& neighbours, std::uint64_t min_points,
                       const AlgorithmDeadline& deadline) {
  constexpr std::int64_t kUnvisited = -2, kNoise = -1;
  const std::size_t n = neighbours.size();
  std::vector<std::int64_t> label(n, kUnvisited);
  std::vector<bool> queued(n, false);
  std::vector<std::uint64_t> work;
  std::int64_t next_cluster = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (stop_at(i, deadline)) return {};
    if (label[i] != kUnvisited) continue;
    if (neighbours[i].size() < min_points) {
      // Provisional: a cluster found later may still take this point as a border point.
      label[i] = kNoise;
      continue;
    }
    const std::int64_t c = next_cluster++;
    label[i] = c;
    work.assign(neighbours[i].begin(), neighbours[i].end());
    // Marks what is already in the work list, so that expanding core points does not add an index
    // again.
    for (std::uint64_t q : work) queued[q] = true;
    // Walks by index because the list grows inside the loop, and push_back may invalidate
    // iterators.
    for (std::size_t w = 0; w < work.size(); ++w) {
      if (stop_at(w, deadline)) return {};
      const std::uint64_t q = work[w];
      if (label[q] == kNoise) {
        label[q] = c;  // a border point: not expanded
      } else if (label[q] == kUnvisited) {
        label[q] = c;
        if (neighbours[q].size() >= min_points && !neighbours[q].empty())
          for (std::uint64_t r : neighbours[q])
            if ((label[r] == kUnvisited || label[r] == kNoise) && !queued[r]) {
              queued[r] = true;
              work.push_back(r);
            }
      }
    }
    // Clears only the marks this cluster set, which costs less than wiping all n for every
    // cluster.
    for (std::uint64_t q : work) queued[q] = false;
  }
  Labelled out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(i, label[i]);
  return out;
}

Labelled dbscan_clusters(const DistanceMatrix& distances, std::uint64_t min_points, const AlgorithmDeadline& deadline,
                         double eps) {
  const std::size_t n = distances.size();
  std::vector<std::vector<std::uint64_t>> neighbours(n);
  for (std::size_t e = 0; e < n; ++e) {
    if (stop_at(e, deadline)) return {};
    // Skipping i == e keeps the zero on the diagonal from making a point its own neighbour.
    for (std::size_t i = 0; i < n; ++i)
      if (i != e && eps >= distances[e][i]) neighbours[e].push_back(i);
  }
  return dbscan_expand(neighbours, min_points, deadline);
}

Labelled geo_dbscan_clusters(const std::vector<GeoPoint>& points, std::uint64_t min_points,
                             const AlgorithmDeadline& deadline, double eps_metres) {
  // The pair loop first polls after 1024 pairs, and 45 points make only 990.
  if (should_stop(deadline)) return {};
  const std::size_t n = points.size();
  std::vector<std::vector<std::uint64_t>> neighbours(n);
  std::uint64_t pairs = 0;
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = a + 1; b < n; ++b) {
      const double metres = geo::wgs84_geodesic(points[a].first, points[a].second, points[b].first, points[b].second);
      if (eps_metres >= metres) {
        neighbours[a].push_back(b);
        neighbours[b].push_back(a);
      }
      if (++pairs % kClusterCheckInterval == 0 && should_stop(deadline)) return {};
    }
  return dbscan_expand(neighbours, min_points, deadline);
}

Labelled kmeans_clusters(const FeatureRows& rows, std::uint64_t k, std::uint64_t max_iterations,
                         const AlgorithmDeadline& deadline) {
  const std::size_t n = rows.size();
  if (n == 0 || k == 0) return {};
  // Without the cap, seeding would have to pick some row twice.
  k = std::min<std::uint64_t>(k, n);
  const std::size_t d = rows.front().size();
  std::vector<double> mean(d, 0.0);
  for (const auto& row : rows)
    for (std::size_t f = 0; f < d; ++f) mean[f] += row[f];
  for (double& x : mean) x /= static_cast<double>(n);

  FeatureRows centroids;
  // Index of the largest value that is not NaN, the earliest on ties, or 0 if all are NaN.
  auto pick = [&](auto&& better) {
    std::size_t best = 0;
    double best_value = 0.0;
    // Lets the first value win whatever its sign: negated distances would never beat the initial
    // 0.0.
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      const double v = better(i);
      if (std::isnan(v)) continue;
      if (!any || (v > best_value)) {
        best = i;
        best_value = v;
        any = true;
      }
    }
    return best;
  };
  // Nearest the mean (compared as the negated distance), earliest on ties.
  centroids.push_back(rows[pick([&](std::size_t i) { return -feature_distance(rows[i], mean); })]);
  // For 0, 1, 10, 11 the mean is 5.5; rows 1 and 2 tie at 4.5, so 1 is the first centroid, and 11,
  // at distance 10, the second.
  while (centroids.size() < k) {
    if (centroids.size() % kClusterCheckInterval == 0 && should_stop(deadline)) return {};
    centroids.push_back(rows[pick([&](std::size_t i) {
      double nearest = std::numeric_limits<double>::infinity();
      for (const auto& c : centroids) {
        const double dist = feature_distance(rows[i], c);
        if (!std::isnan(dist)) nearest = std::min(nearest, dist);
      }
      return nearest;
    })]);
  }

  std::vector<std::uint64_t> assign(n, 0);
  for (std::uint64_t u = 0; u < max_iterations;) {
    if (u % kClusterCheckInterval == 0 && should_stop(deadline)) return {};
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (stop_at(i, deadline)) return {};
      std::uint64_t best = 0;
      double best_dist = feature_distance(rows[i], centroids[0]);
      for (std::size_t c = 1; c < centroids.size(); ++c) {
        const double dist = feature_distance(rows[i], centroids[c]);
        // Strict, so a tie stays with the lowest centroid number.
        if (dist < best_dist) {
          best = c;
          best_dist = dist;
        }
      }
      if (best != assign[i]) {
        assign[i] = best;
        changed = true;
      }
    }
    // Unchanged members would give the same centroids again. As all points start at 0, a first
    // pass that leaves them there ends here too.
    if (!changed) break;
    FeatureRows sums(centroids.size(), std::vector<double>(d, 0.0));
    std::vector<std::uint64_t> counts(centroids.size(), 0);
    for (std::size_t i = 0; i < n; ++i) {
      ++counts[assign[i]];
      for (std::size_t f = 0; f < d; ++f) sums[assign[i]][f] += rows[i][f];
    }
    for (std::size_t c = 0; c < centroids.size(); ++c) {
      // A centroid that lost all its points stays where it was, which avoids dividing by zero.
      if (counts[c] == 0) continue;
      for (std::size_t f = 0; f < d; ++f) centroids[c][f] = sums[c][f] / static_cast<double>(counts[c]);
    }
    // Counts finished centroid updates. When the limit ends the loop, the labels date from before
    // the last update.
    ++u;
  }
  Labelled out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(i, static_cast<std::int64_t>(assign[i]));
  return out;
}

}  // namespace tessel::algo
