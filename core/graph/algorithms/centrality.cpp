#include "graph/algorithms/centrality.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <span>

#include "graph/parallel/query_pool.h"

namespace tessel::algo {
namespace {

// The scope's node list with its position map (64-bit entries, read only for
// listed nodes).
struct Positions {
  std::vector<NodeIndex> nodes;
  std::vector<std::uint64_t> of;
  std::optional<std::vector<InternedKey>> keys;

  std::uint64_t operator[](NodeIndex n) const { return of[n]; }
};

Positions scope_positions(const DirGraph& g, const CentralityScope& scope) {
  Positions p;
  p.nodes = scope_node_list(g, scope.node_set);
  p.of.assign(node_bound(g), 0);
  for (std::size_t i = 0; i < p.nodes.size(); ++i) p.of[p.nodes[i]] = i;
  p.keys = connection_keys(scope.connection_types);
  return p;
}

// Only listed nodes take part: without a node set every live node is listed,
// and the set filters the rest.
template <class F>
void scan_scope(const DirGraph& g, const Positions& p, const CentralityScope& scope, F&& f) {
  Result<void> scanned =
      scan_scope_edges(g, p.keys, scope.node_set, nullptr, [&](EdgeIndex, NodeIndex s, NodeIndex t) { f(p[s], p[t]); });
  (void)scanned;  // a scan without a deadline never fails
}

// Lists by position in one flat array: the list of v is
// targets[offsets[v] .. offsets[v + 1]).
struct PositionLists {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> targets;

  std::span<const std::uint32_t> of(std::size_t v) const {
    return {targets.data() + offsets[v], targets.data() + offsets[v + 1]};
  }
};

// The scope's edges as position pairs, in scan order.
struct PositionArcs {
  std::vector<std::uint32_t> from, to;
};

PositionArcs scope_arcs_by_position(const DirGraph& g, const Positions& p, const CentralityScope& scope) {
  PositionArcs arcs;
  scan_scope(g, p, scope, [&](std::uint64_t s, std::uint64_t t) {
    arcs.from.push_back(static_cast<std::uint32_t>(s));
    arcs.to.push_back(static_cast<std::uint32_t>(t));
  });
  return arcs;
}

// Each arc appends `to` to the list of `from` (and, with both_ways, `from`
// to the list of `to`), lists keeping arc order.
PositionLists lists_of(std::size_t n, const PositionArcs& arcs, bool both_ways) {
  PositionLists lists;
  lists.offsets.assign(n + 1, 0);
  for (std::uint32_t f : arcs.from) ++lists.offsets[f + 1];
  if (both_ways)
    for (std::uint32_t t : arcs.to) ++lists.offsets[t + 1];
  for (std::size_t v = 0; v < n; ++v) lists.offsets[v + 1] += lists.offsets[v];
  lists.targets.resize(lists.offsets[n]);
  std::vector<std::uint64_t> fill(lists.offsets.begin(), lists.offsets.end() - 1);
  for (std::size_t i = 0; i < arcs.from.size(); ++i) {
    lists.targets[fill[arcs.from[i]]++] = arcs.to[i];
    if (both_ways) lists.targets[fill[arcs.to[i]]++] = arcs.from[i];
  }
  return lists;
}

// Sorts every list ascending and drops repeats, closing the gaps.
void sort_unique(PositionLists& lists) {
  const std::size_t n = lists.offsets.size() - 1;
  std::uint64_t out = 0;
  for (std::size_t v = 0; v < n; ++v) {
    auto first = lists.targets.begin() + static_cast<std::ptrdiff_t>(lists.offsets[v]);
    auto last = lists.targets.begin() + static_cast<std::ptrdiff_t>(lists.offsets[v + 1]);
    std::sort(first, last);
    last = std::unique(first, last);
    lists.offsets[v] = out;
    out = static_cast<std::uint64_t>(std::copy(first, last, lists.targets.begin() + static_cast<std::ptrdiff_t>(out)) -
                                     lists.targets.begin());
  }
  lists.offsets[n] = out;
  lists.targets.resize(out);
  lists.targets.shrink_to_fit();
}

bool check_every_tenth(std::size_t i, const AlgorithmDeadline& d) { return i % 10 == 0 && should_stop(d); }

// Runs body(begin, end) over [0, n) on the worker pool.
void pool_ranges(std::size_t n, std::size_t grain, absl::FunctionRef<void(std::size_t, std::size_t)> body) {
  run_in_query_pool([&] { parallel_detail::for_each_range(n, grain, body); });
}

// Breadth-first distances towards `s` over the incoming lists; returns
// (reached count including s, sum of distances). `dist` holds -1 for
// unreached and is restored to that on return.
std::pair<std::uint64_t, std::uint64_t> incoming_bfs(const PositionLists& incoming, std::uint32_t s,
                                                     std::vector<std::int64_t>& dist,
                                                     std::vector<std::uint32_t>& reached) {
  reached.clear();
  reached.push_back(s);
  dist[s] = 0;
  std::uint64_t total = 0;
  std::size_t head = 0;
  while (head < reached.size()) {
    const std::uint32_t u = reached[head++];
    for (std::uint32_t v : incoming.of(u))
      if (dist[v] < 0) {
        dist[v] = dist[u] + 1;
        total += static_cast<std::uint64_t>(dist[v]);
        reached.push_back(v);
      }
  }
  for (std::uint32_t v : reached) dist[v] = -1;
  return {reached.size(), total};
}

double closeness_score(std::uint64_t r, std::uint64_t total, std::size_t n, bool normalized) {
  if (r == 1 || total < 1) return 0.0;
  double score = static_cast<double>(r - 1) / static_cast<double>(total);
  if (normalized) score = score * static_cast<double>(r - 1) / static_cast<double>(n - 1);
  return score;
}

// Brandes' accumulation over a set of sources into `score`. Predecessors
// live in one flat array laid out like the neighbour lists (w's region
// starts at its neighbour offset and can never outgrow it), so no vertex
// owns a list of its own. Each predecessor takes one update from w, so the
// order in which they are visited changes no sum. The queue doubles as the
// stack: vertices leave the queue in the order they would be pushed.
struct BrandesWork {
  std::vector<std::int32_t> dist;
  std::vector<double> sigma, delta;
  std::vector<std::uint32_t> queue;
  std::vector<std::uint32_t> predecessors;
  std::vector<std::uint32_t> predecessor_count;

  BrandesWork(std::size_t n, std::size_t arcs)
      : dist(n, -1), sigma(n, 0.0), delta(n, 0.0), predecessors(arcs), predecessor_count(n, 0) {}

  void run(const PositionLists& adj, std::uint32_t s, std::vector<double>& score) {
    sigma[s] = 1.0;
    dist[s] = 0;
    queue.assign(1, s);
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::uint32_t v = queue[head];
      const std::int32_t next = dist[v] + 1;
      for (std::uint32_t w : adj.of(v)) {
        if (dist[w] < 0) {
          dist[w] = next;
          queue.push_back(w);
        }
        if (dist[w] == next) {
          sigma[w] += sigma[v];
          predecessors[adj.offsets[w] + predecessor_count[w]++] = v;
        }
      }
    }
    for (std::size_t i = queue.size(); i-- > 0;) {
      const std::uint32_t w = queue[i];
      const std::uint32_t* first = predecessors.data() + adj.offsets[w];
      for (const std::uint32_t* v = first; v != first + predecessor_count[w]; ++v)
        delta[*v] = (delta[w] + 1.0) * (sigma[*v] / sigma[w]) + delta[*v];
      if (w != s) score[w] += delta[w];
      predecessor_count[w] = 0;
      sigma[w] = 0.0;
      dist[w] = -1;
      delta[w] = 0.0;
    }
  }
};

}  // namespace

Result<std::vector<std::uint32_t>> choose_sample_sources(std::size_t n, std::optional<std::uint64_t> sample_size) {
  std::vector<std::uint32_t> sources;
  if (sample_size && *sample_size == 0) return GraphError::argument("sample_size must be greater than 0");
  if (!sample_size || *sample_size >= n) {
    sources.resize(n);
    for (std::size_t i = 0; i < n; ++i) sources[i] = static_cast<std::uint32_t>(i);
    return sources;
  }
  const double step = static_cast<double>(n) / static_cast<double>(*sample_size);
  for (std::uint64_t i = 0; i < *sample_size; ++i)
    sources.push_back(static_cast<std::uint32_t>(static_cast<double>(i) * step));
  return sources;
}

Result<ScoredResult> degree_centrality(const DirGraph& g, const DegreeOptions& options) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  const CentralityScope& scope = options.scope;
  std::vector<NodeIndex> nodes = scope_node_list(g, scope.node_set);
  ScoredResult out;
  if (nodes.empty()) return out;
  const std::size_t n = nodes.size();
  const double scale = options.normalized && n > 1 ? 1.0 / static_cast<double>(n - 1) : 1.0;
  std::vector<std::uint64_t> count(node_bound(g), 0);
  TESSEL_TRY(scan_scope_edges(g, connection_keys(scope.connection_types), scope.node_set, &scope.deadline,
                              [&](EdgeIndex, NodeIndex s, NodeIndex t) {
                                ++count[s];
                                ++count[t];
                              }));
  out.reserve(n);
  for (NodeIndex v : nodes) out.push_back({static_cast<double>(count[v]) * scale, v});
  sort_scored(out);
  return out;
}

Result<ScoredResult> closeness_centrality(const DirGraph& g, const SampledOptions& options) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  const CentralityScope& scope = options.scope;
  Positions p = scope_positions(g, scope);
  const std::size_t n = p.nodes.size();
  std::vector<std::uint32_t> sources = TESSEL_TRY(choose_sample_sources(n, options.sample_size));
  ScoredResult out;
  if (n == 0) return out;
  const PositionArcs arcs = scope_arcs_by_position(g, p, scope);
  PositionLists incoming = lists_of(n, PositionArcs{arcs.to, arcs.from}, false);
  sort_unique(incoming);

  out.resize(sources.size());
  if (sources.size() < kParallelCentralityThreshold) {
    std::vector<std::int64_t> dist(n, -1);
    std::vector<std::uint32_t> reached;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (check_every_tenth(i, scope.deadline)) return algorithm_timeout_error();
      auto [r, total] = incoming_bfs(incoming, sources[i], dist, reached);
      out[i] = {closeness_score(r, total, n, options.normalized), p.nodes[sources[i]]};
    }
  } else {
    std::atomic<bool> stop{false};
    pool_ranges(sources.size(), 64, [&](std::size_t begin, std::size_t end) {
      std::vector<std::int64_t> dist(n, -1);
      std::vector<std::uint32_t> reached;
      for (std::size_t i = begin; i < end; ++i) {
        if (i % 100 == 0 && !stop.load(std::memory_order_relaxed) && should_stop(scope.deadline))
          stop.store(true, std::memory_order_relaxed);
        if (stop.load(std::memory_order_relaxed)) continue;
        auto [r, total] = incoming_bfs(incoming, sources[i], dist, reached);
        out[i] = {closeness_score(r, total, n, options.normalized), p.nodes[sources[i]]};
      }
    });
    if (stop.load()) return algorithm_timeout_error();
  }
  sort_scored(out);
  return out;
}

Result<ScoredResult> betweenness_centrality(const DirGraph& g, const SampledOptions& options) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  const CentralityScope& scope = options.scope;
  Positions p = scope_positions(g, scope);
  const std::size_t n = p.nodes.size();
  std::vector<std::uint32_t> sources = TESSEL_TRY(choose_sample_sources(n, options.sample_size));
  ScoredResult out;
  if (n <= 2) {
    for (NodeIndex v : p.nodes) out.push_back({0.0, v});
    return out;
  }
  PositionLists adj = lists_of(n, scope_arcs_by_position(g, p, scope), true);
  sort_unique(adj);

  std::vector<double> score(n, 0.0);
  if (n < kParallelCentralityThreshold) {
    BrandesWork work(n, adj.targets.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (check_every_tenth(i, scope.deadline)) return algorithm_timeout_error();
      work.run(adj, sources[i], score);
    }
  } else {
    const std::size_t k = sources.size();
    const std::size_t chunk = std::max<std::size_t>(1, k / std::max<std::size_t>(1, current_worker_count()));
    const std::size_t chunks = (k + chunk - 1) / chunk;
    std::vector<std::vector<double>> partial(chunks);
    std::atomic<bool> stop{false};
    pool_ranges(chunks, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t c = begin; c < end; ++c) {
        BrandesWork work(n, adj.targets.size());
        partial[c].assign(n, 0.0);
        const std::size_t first = c * chunk, last = std::min(k, first + chunk);
        for (std::size_t i = first; i < last; ++i) {
          if ((i - first) % 10 == 0) {
            if (stop.load(std::memory_order_relaxed)) break;
            if (should_stop(scope.deadline)) {
              stop.store(true, std::memory_order_relaxed);
              break;
            }
          }
          work.run(adj, sources[i], partial[c]);
        }
      }
    });
    if (stop.load()) return algorithm_timeout_error();
    for (const auto& part : partial)
      for (std::size_t v = 0; v < n; ++v) score[v] += part[v];
  }

  const bool sampled = options.sample_size && *options.sample_size < n;
  out.reserve(n);
  for (std::size_t v = 0; v < n; ++v) {
    double s = score[v] * 0.5;
    if (options.normalized) s *= 2.0 / (static_cast<double>(n - 2) * static_cast<double>(n - 1));
    if (sampled) s *= static_cast<double>(n) / static_cast<double>(*options.sample_size);
    out.push_back({s, p.nodes[v]});
  }
  sort_scored(out);
  return out;
}

Result<ScoredResult> pagerank(const DirGraph& g, const PageRankOptions& options) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  const CentralityScope& scope = options.scope;
  Positions p = scope_positions(g, scope);
  const std::size_t n = p.nodes.size();
  ScoredResult out;
  if (n == 0) return out;
  PositionArcs arcs = scope_arcs_by_position(g, p, scope);
  std::vector<std::uint64_t> out_degree(n, 0);
  for (std::uint32_t s : arcs.from) ++out_degree[s];
  const PositionLists incoming = lists_of(n, PositionArcs{std::move(arcs.to), std::move(arcs.from)}, false);
  const double damping = options.damping;
  const double inv_n = 1.0 / static_cast<double>(n);
  std::vector<double> rank(n, inv_n), next(n, 0.0), weight(n, 0.0), share(n, 0.0);
  std::vector<std::uint32_t> dangling;
  for (std::size_t u = 0; u < n; ++u) {
    if (out_degree[u] == 0)
      dangling.push_back(static_cast<std::uint32_t>(u));
    else
      weight[u] = damping / static_cast<double>(out_degree[u]);
  }
  const bool parallel = n >= kParallelCentralityThreshold;
  for (std::uint64_t i = 0; i < options.max_iterations; ++i) {
    if (should_stop(scope.deadline)) return algorithm_timeout_error();
    double dangling_mass = 0.0;
    for (std::uint32_t u : dangling) dangling_mass += rank[u];
    const double base = dangling_mass * damping * inv_n + (1.0 - damping) * inv_n;
    // Each source's share weight[u] * rank[u] is the same product for all of
    // its targets: computed once per iteration, then gathered.
    auto spread = [&](std::size_t begin, std::size_t end) {
      for (std::size_t u = begin; u < end; ++u) share[u] = weight[u] * rank[u];
    };
    auto pull = [&](std::size_t begin, std::size_t end) {
      for (std::size_t v = begin; v < end; ++v) {
        double sum = base;
        for (std::uint32_t u : incoming.of(v)) sum += share[u];
        next[v] = sum;
      }
    };
    if (parallel) {
      pool_ranges(n, 16384, spread);
      pool_ranges(n, 1024, pull);
    } else {
      spread(0, n);
      pull(0, n);
    }
    double diff = 0.0;
    for (std::size_t v = 0; v < n; ++v) diff += std::abs(rank[v] - next[v]);
    std::swap(rank, next);
    if (diff < options.tolerance) break;
  }
  out.reserve(n);
  for (std::size_t v = 0; v < n; ++v) out.push_back({rank[v], p.nodes[v]});
  sort_scored(out);
  return out;
}

}  // namespace tessel::algo
