// The level-0 graph of the community algorithms: every scoped edge as an
// entry in both end vertices' lists, each list sorted by neighbour with the
// entries of one neighbour merged into one.
//
// Over a graph held in memory (or mapped) without a scope, the lists come
// from the edge slots on the worker pool when every weight is a whole
// number of at least 0 and their sum stays below 2^53: every sum is then
// exact, so any order of addition gives the bits of the one-by-one scan.
// Otherwise the edges are scanned one by one and every sum is made in
// scan order.
#include <algorithm>
#include <span>

#include "graph/algorithms/communities.h"
#include "graph/parallel/query_pool.h"

namespace tessel::algo {
namespace {

// Lists are sorted side by side from this many vertices, in ranges of this
// many.
constexpr std::size_t kSplitSortAt = 2048;
constexpr std::size_t kSortGrain = 512;

template <class F>
void over_ranges(std::size_t n, F&& f) {
  if (n >= kSplitSortAt && current_worker_count() > 1)
    run_in_query_pool([&] { parallel_detail::for_each_range(n, kSortGrain, f); });
  else
    f(std::size_t{0}, n);
}

// The lists from the edge slots: each node's entries (its outgoing part,
// then its incoming part, a self-loop once in each) mapped to positions,
// sorted, the entries of one neighbour merged. None when the slots cannot
// be listed or a weight is not whole.
std::optional<LevelGraph> slot_level_graph(const DirGraph& g, const std::vector<NodeIndex>& nodes,
                                           const std::vector<std::uint32_t>& position,
                                           const std::optional<std::vector<InternedKey>>& keys,
                                           std::optional<InternedKey> weight) {
  auto made = weighted_slot_lists(g, keys ? &*keys : nullptr, {true, true, true}, weight, AlgorithmDeadline{});
  if (!made.ok() || !*made || !(*made)->exact_bound) return std::nullopt;
  const WeightedLists& lists = **made;
  const std::size_t n = nodes.size();
  // Merged in place at each node's own offsets, then closed up.
  const std::uint64_t entries = lists.offsets.back();
  auto targets = std::make_unique_for_overwrite<std::uint32_t[]>(entries);
  auto weights = std::make_unique_for_overwrite<double[]>(entries);
  std::vector<std::uint64_t> kept(n + 1, 0);
  std::vector<double> range_total(n, 0.0);
  over_ranges(n, [&](std::size_t b, std::size_t e) {
    std::vector<std::pair<std::uint32_t, double>> list;
    for (std::size_t j = b; j < e; ++j) {
      const NodeIndex v = nodes[j];
      list.clear();
      double total = 0.0;
      for (std::uint64_t k = lists.begin(v); k != lists.end(v); ++k) {
        const double w = lists.weight(k);
        list.emplace_back(position[lists.arcs[k].target], w);
        total += w;
      }
      range_total[j] = total;
      std::sort(list.begin(), list.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      std::uint64_t out = lists.begin(v);
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (out > lists.begin(v) && targets[out - 1] == list[i].first) {
          weights[out - 1] += list[i].second;
        } else {
          targets[out] = list[i].first;
          weights[out] = list[i].second;
          ++out;
        }
      }
      kept[j + 1] = out - lists.begin(v);
    }
  });
  LevelGraph lg;
  // Every edge stands twice among the entries (a self-loop once on each
  // side): half their exact sum is the edge sum.
  double twice = 0.0;
  for (double t : range_total) twice += t;
  lg.total_weight = twice / 2.0;
  for (std::size_t j = 0; j < n; ++j) kept[j + 1] += kept[j];
  lg.offsets = std::move(kept);
  lg.targets.resize(lg.offsets[n]);
  lg.weights.resize(lg.offsets[n]);
  over_ranges(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) {
      const std::uint64_t from = lists.begin(nodes[j]), count = lg.offsets[j + 1] - lg.offsets[j];
      std::copy(targets.get() + from, targets.get() + from + count, lg.targets.data() + lg.offsets[j]);
      std::copy(weights.get() + from, weights.get() + from + count, lg.weights.data() + lg.offsets[j]);
    }
  });
  return lg;
}

}  // namespace

std::pair<std::vector<NodeIndex>, LevelGraph> build_level_graph(const DirGraph& g, const CommunityOptions& options) {
  std::vector<NodeIndex> nodes = scope_node_list(g, options.node_set);
  std::vector<std::uint32_t> position(node_bound(g), kNotListed);
  for (std::size_t i = 0; i < nodes.size(); ++i) position[nodes[i]] = static_cast<std::uint32_t>(i);
  const auto keys = connection_keys(options.connection_types);
  const std::optional<InternedKey> weight =
      options.weight_property ? std::optional<InternedKey>(name_key(*options.weight_property)) : std::nullopt;
  if (options.node_set == nullptr)
    if (std::optional<LevelGraph> lg = slot_level_graph(g, nodes, position, keys, weight))
      return {std::move(nodes), std::move(*lg)};
  // The edges in scan order, then each list filled in that order: a
  // source's entry first, then the target's.
  std::vector<std::uint32_t> from, to;
  std::vector<double> weight_of;
  LevelGraph lg;
  Result<void> scanned =
      scan_scope_edges(g, keys, options.node_set, nullptr, [&](EdgeIndex e, NodeIndex s, NodeIndex t) {
        const std::uint32_t ps = position[s], pt = position[t];
        if (ps == kNotListed || pt == kNotListed) return;
        const double w = edge_weight(g, e, weight);
        from.push_back(ps);
        to.push_back(pt);
        weight_of.push_back(w);
        lg.total_weight += w;
      });
  (void)scanned;  // a scan without a deadline never fails
  const std::size_t n = nodes.size();
  lg.offsets.assign(n + 1, 0);
  for (std::size_t i = 0; i < from.size(); ++i) {
    ++lg.offsets[from[i] + 1];
    ++lg.offsets[to[i] + 1];
  }
  for (std::size_t v = 0; v < n; ++v) lg.offsets[v + 1] += lg.offsets[v];
  lg.targets.resize(lg.offsets[n]);
  lg.weights.resize(lg.offsets[n]);
  {
    std::vector<std::uint64_t> fill(lg.offsets.begin(), lg.offsets.end() - 1);
    for (std::size_t i = 0; i < from.size(); ++i) {
      std::uint64_t k = fill[from[i]]++;
      lg.targets[k] = to[i];
      lg.weights[k] = weight_of[i];
      k = fill[to[i]]++;
      lg.targets[k] = from[i];
      lg.weights[k] = weight_of[i];
    }
  }
  // Each list sorted by neighbour (ties keep list order), then entries with
  // one neighbour merged, summing in list order; the lists close up.
  std::vector<std::pair<std::uint32_t, double>> list;
  std::uint64_t out = 0;
  for (std::size_t v = 0; v < n; ++v) {
    list.clear();
    for (std::uint64_t k = lg.offsets[v]; k != lg.offsets[v + 1]; ++k) list.emplace_back(lg.targets[k], lg.weights[k]);
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    lg.offsets[v] = out;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (out > lg.offsets[v] && lg.targets[out - 1] == list[i].first) {
        lg.weights[out - 1] += list[i].second;
      } else {
        lg.targets[out] = list[i].first;
        lg.weights[out] = list[i].second;
        ++out;
      }
    }
  }
  lg.offsets[n] = out;
  lg.targets.resize(out);
  lg.weights.resize(out);
  return {std::move(nodes), std::move(lg)};
}

}  // namespace tessel::algo
