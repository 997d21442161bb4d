#include "graph/algorithms/structure.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <span>
#include <utility>

#include "graph/algorithms/community_storage.h"
#include "graph/algorithms/path_filters.h"
#include "graph/parallel/query_pool.h"
#include "platform/mutex.h"

namespace tessel::algo {
namespace {

Result<ScopeAdjacency> undirected_scope(const DirGraph& g, const StructureScope& scope) {
  return build_scope_adjacency(g, resolve_scope_nodes(g, scope.node_types, scope.keys), scope.keys, EdgeDirection::Any,
                               scope.deadline);
}

// Links among v's neighbours, each linked pair once: for each neighbour u,
// the entries above u common to u's list and v's list.
std::uint64_t links_among_neighbours(const ScopeAdjacency& adj, std::uint32_t v) {
  const auto& mine = adj.neighbours[v];
  std::uint64_t links = 0;
  for (std::uint32_t u : mine) {
    const auto& theirs = adj.neighbours[u];
    auto a = std::upper_bound(theirs.begin(), theirs.end(), u);
    auto b = std::upper_bound(mine.begin(), mine.end(), u);
    while (a != theirs.end() && b != mine.end()) {
      if (*a < *b) {
        ++a;
      } else if (*b < *a) {
        ++b;
      } else {
        ++links;
        ++a;
        ++b;
      }
    }
  }
  return links;
}

// Coreness by peeling positions in degree order; neighbours(i) answers the
// sorted distinct neighbour positions of i; check(place) may stop the run.
template <class Neighbours, class Check>
Result<std::vector<std::uint32_t>> peel(std::size_t n, Neighbours&& neighbours, Check&& check) {
  std::vector<std::uint32_t> deg(n, 0);
  std::uint32_t largest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    TESSEL_TRY(check(i));
    deg[i] = static_cast<std::uint32_t>(neighbours(static_cast<std::uint32_t>(i)).size());
    largest = std::max(largest, deg[i]);
  }
  std::vector<std::uint64_t> bin(static_cast<std::size_t>(largest) + 2, 0);
  for (std::uint32_t d : deg) ++bin[d + 1];
  for (std::size_t d = 1; d < bin.size(); ++d) bin[d] += bin[d - 1];
  std::vector<std::uint64_t> pos(n);
  std::vector<std::uint32_t> order(n);
  {
    std::vector<std::uint64_t> start(bin.begin(), bin.end());
    for (std::uint32_t i = 0; i < n; ++i) {
      pos[i] = start[deg[i]]++;
      order[pos[i]] = i;
    }
  }
  for (std::size_t place = 0; place < n; ++place) {
    TESSEL_TRY(check(place));
    const std::uint32_t v = order[place];
    for (std::uint32_t u : neighbours(v)) {
      if (deg[u] <= deg[v]) continue;
      const std::uint32_t du = deg[u];
      const std::uint64_t pw = bin[du];
      const std::uint32_t w = order[pw];
      if (u != w) {
        std::swap(order[pos[u]], order[pw]);
        std::swap(pos[u], pos[w]);
      }
      ++bin[du];
      --deg[u];
    }
  }
  return deg;
}

// Per node, the search that last reached it, its depth and from which end.
struct ReachMark {
  std::uint32_t search = 0;
  std::uint32_t depth_and_side = 0;  // depth << 1 | side (0: the source's)
};

struct MeetWorkspace {
  std::vector<ReachMark> marks;
  std::uint32_t search = 0;
  std::vector<NodeIndex> frontier[2];
  std::vector<NodeIndex> next;
};

// Reached-marks for the workers: one per worker running at once, kept for
// the whole batch.
class WorkspaceShelf {
 public:
  explicit WorkspaceShelf(std::uint32_t bound) : bound_(bound) {}
  std::unique_ptr<MeetWorkspace> take() {
    {
      MutexLock lock(mu_);
      if (!free_.empty()) {
        std::unique_ptr<MeetWorkspace> ws = std::move(free_.back());
        free_.pop_back();
        return ws;
      }
    }
    auto ws = std::make_unique<MeetWorkspace>();
    ws->marks.resize(bound_);
    return ws;
  }
  void give_back(std::unique_ptr<MeetWorkspace> ws) {
    MutexLock lock(mu_);
    free_.push_back(std::move(ws));
  }

 private:
  std::uint32_t bound_;
  Mutex mu_;
  std::vector<std::unique_ptr<MeetWorkspace>> free_ ABSL_GUARDED_BY(mu_);
};

// The fewest hops from s to t (distinct), growing from both ends, always the
// end whose frontier has fewer edges to walk. `forward` lists the steps from
// the source's side, `backward` the same steps reversed. Only passable nodes
// are stepped through. The first node reached from both ends fixes the
// distance: a node reached earlier by the other end would have reached this
// frontier already, so every meeting in one level gives the same total.
std::optional<std::uint64_t> meet_in_middle(const FlatAdjacency& forward, const FlatAdjacency& backward,
                                            const std::vector<std::uint8_t>* passable, NodeIndex s, NodeIndex t,
                                            MeetWorkspace& ws) {
  if (++ws.search == 0) {
    std::fill(ws.marks.begin(), ws.marks.end(), ReachMark{});
    ws.search = 1;
  }
  const FlatAdjacency* lists[2] = {&forward, &backward};
  ws.marks[s] = {ws.search, 0};
  ws.marks[t] = {ws.search, 1};
  ws.frontier[0].assign(1, s);
  ws.frontier[1].assign(1, t);
  std::uint32_t level[2] = {0, 0};
  std::uint64_t work[2] = {forward.degree(s), backward.degree(t)};
  while (!ws.frontier[0].empty() && !ws.frontier[1].empty()) {
    const std::uint32_t side = work[0] <= work[1] ? 0 : 1;
    const FlatAdjacency& steps = *lists[side];
    const std::uint32_t reached = (level[side] + 1) << 1 | side;
    ws.next.clear();
    std::uint64_t next_work = 0;
    for (NodeIndex u : ws.frontier[side]) {
      for (NodeIndex v : steps.of(u)) {
        ReachMark& mark = ws.marks[v];
        if (mark.search == ws.search) {
          if ((mark.depth_and_side & 1) != side) return std::uint64_t{level[side]} + 1 + (mark.depth_and_side >> 1);
          continue;
        }
        if (passable != nullptr && (*passable)[v] == 0) continue;
        mark = {ws.search, reached};
        ws.next.push_back(v);
        next_work += steps.degree(v);
      }
    }
    std::swap(ws.frontier[side], ws.next);
    ++level[side];
    work[side] = next_work;
  }
  return std::nullopt;
}

// Pairs one worker takes at a time.
constexpr std::size_t kPairsPerPiece = 8;

}  // namespace

Result<std::vector<NodeCount>> eccentricities(const DirGraph& g, const StructureScope& scope) {
  const ScopeAdjacency adj = TESSEL_TRY(undirected_scope(g, scope));
  const std::size_t n = adj.nodes.size();
  if (n > kEccentricityNodeCap)
    return GraphError::argument(fmt::format(
        "eccentricity/diameter is an all-pairs O(V\u00b7(V+E)) computation; the scoped subgraph has {} nodes (cap "
        "{}). Narrow it with {{node_type, relationship}} scoping, or compute on a smaller subgraph.",
        n, kEccentricityNodeCap));
  std::vector<std::uint32_t> stamp(n, 0), dist(n, 0), queue(n);
  std::uint32_t run = 0;
  std::vector<NodeCount> out;
  out.reserve(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (s % 1024 == 0 && should_stop(scope.deadline)) return algorithm_timeout_error();
    ++run;
    stamp[s] = run;
    dist[s] = 0;
    std::size_t head = 0, tail = 0;
    queue[tail++] = s;
    std::uint64_t ecc = 0, taken = 0;
    while (head < tail) {
      const std::uint32_t u = queue[head++];
      if (++taken % 1024 == 0 && should_stop(scope.deadline)) return algorithm_timeout_error();
      for (std::uint32_t v : adj.neighbours[u]) {
        if (stamp[v] == run) continue;
        stamp[v] = run;
        dist[v] = dist[u] + 1;
        ecc = std::max<std::uint64_t>(ecc, dist[v]);
        queue[tail++] = v;
      }
    }
    out.push_back({adj.nodes[s], ecc});
  }
  return out;
}

Result<std::uint64_t> graph_diameter(const DirGraph& g, const StructureScope& scope) {
  const std::vector<NodeCount> ecc = TESSEL_TRY(eccentricities(g, scope));
  std::uint64_t diameter = 0;
  for (const NodeCount& e : ecc) diameter = std::max(diameter, e.count);
  return diameter;
}

std::vector<std::optional<std::uint64_t>> batch_hop_distances(const DirGraph& g, const std::vector<NodePair>& pairs,
                                                              const BatchDistanceOptions& options) {
  std::vector<std::optional<std::uint64_t>> out(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i)
    if (pairs[i].first == pairs[i].second) out[i] = 0;
  if (std::all_of(out.begin(), out.end(), [](const auto& d) { return d.has_value(); })) return out;
  const auto keys = connection_keys(options.connection_types);
  const std::uint32_t bound = node_bound(g);
  // With via types only their nodes are stepped through; a pair's own ends
  // never need to be.
  std::optional<std::vector<std::uint8_t>> passable;
  if (options.via_types) {
    passable.emplace(bound, 0);
    for (NodeIndex n : resolve_scope_nodes(g, options.via_types, keys))
      if (n < bound) (*passable)[n] = 1;
  }
  // The deadline passed while the edges were read: only pairs of one node
  // are answered.
  auto read = scope_arcs(g, keys, options.deadline);
  if (!read.ok()) return out;
  std::vector<NodePair> arcs = std::move(*read);
  const bool any = options.direction == EdgeDirection::Any;
  const FlatAdjacency outgoing = flat_adjacency_of(bound, arcs, any);
  FlatAdjacency incoming;
  if (!any) {
    for (auto& arc : arcs) std::swap(arc.first, arc.second);
    incoming = flat_adjacency_of(bound, arcs, false);
  }
  arcs = {};
  const bool walks_in = options.direction == EdgeDirection::Incoming;
  const FlatAdjacency& forward = walks_in ? incoming : outgoing;
  const FlatAdjacency& backward = any ? outgoing : walks_in ? outgoing : incoming;

  WorkspaceShelf shelf(bound);
  const std::vector<std::uint8_t>* via = passable ? &*passable : nullptr;
  run_in_query_pool([&] {
    parallel_detail::for_each_range(pairs.size(), kPairsPerPiece, [&](std::size_t begin, std::size_t end) {
      std::unique_ptr<MeetWorkspace> ws;
      for (std::size_t i = begin; i < end; ++i) {
        if (out[i]) continue;
        // A pair whose turn comes after the deadline stays unanswered.
        if (should_stop(options.deadline)) continue;
        const auto [s, t] = pairs[i];
        if (s >= bound || t >= bound) continue;
        if (!ws) ws = shelf.take();
        out[i] = meet_in_middle(forward, backward, via, s, t, *ws);
      }
      if (ws) shelf.give_back(std::move(ws));
    });
  });
  return out;
}

Result<std::vector<NodeCount>> hop_distances_from(const DirGraph& g, NodeIndex source, const PathSearchOptions& options,
                                                  std::optional<std::uint64_t> max_hops) {
  const std::uint32_t bound = node_bound(g);
  std::vector<NodeCount> out;
  if (source >= bound) return out;
  const PreparedFilters filters = prepare_filters(options);
  const std::vector<InternedKey>* keys = filters.keys ? &*filters.keys : nullptr;
  const ViaSet* via = filters.via ? &*filters.via : nullptr;
  std::vector<std::uint8_t> seen(bound, 0);
  std::vector<std::uint64_t> dist(bound, 0);
  std::vector<NodeIndex> queue{source};
  seen[source] = 1;
  out.push_back({source, 0});
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const NodeIndex u = queue[head];
    if ((head + 1) % 1024 == 0 && should_stop(options.deadline)) return algorithm_timeout_error();
    if (max_hops && dist[u] >= *max_hops) break;
    Result<void> walked = {};
    for_each_neighbour(g, u, options.direction, keys, [&](NodeIndex v) {
      if (v >= bound || seen[v] || !walked.ok()) return;
      seen[v] = 1;
      dist[v] = dist[u] + 1;
      out.push_back({v, dist[v]});
      auto passes = passes_via_filter(g, v, via);
      if (!passes.ok()) {
        walked = std::move(passes).error();
        return;
      }
      if (*passes) queue.push_back(v);
    });
    TESSEL_TRY(std::move(walked));
  }
  return out;
}

Result<std::vector<NodeCount>> k_core_decomposition(const DirGraph& g, const StructureScope& scope) {
  std::vector<NodeIndex> nodes;
  std::vector<std::uint32_t> cores;
  auto no_check = [](std::size_t) -> Result<void> { return {}; };
  if (g.backend.innermost().kind() == storage::BackendKind::Mapped) {
    // Neighbours straight from storage into one reused buffer.
    const StorageLabelView view =
        storage_label_view(g, resolve_scope_nodes(g, scope.node_types, scope.keys), scope.keys);
    std::vector<std::uint32_t> buffer;
    cores = TESSEL_TRY(peel(
        view.nodes.size(),
        [&](std::uint32_t p) -> const std::vector<std::uint32_t>& {
          storage_neighbour_positions(view, p, buffer, false);
          return buffer;
        },
        [&](std::size_t i) -> Result<void> {
          if (i % kEdgeScanCheckInterval == 0 && should_stop(scope.deadline)) return algorithm_timeout_error();
          return {};
        }));
    nodes = view.nodes;
  } else {
    ScopeAdjacency adj = TESSEL_TRY(undirected_scope(g, scope));
    cores = TESSEL_TRY(peel(
        adj.nodes.size(), [&](std::uint32_t p) -> const std::vector<std::uint32_t>& { return adj.neighbours[p]; },
        no_check));
    nodes = std::move(adj.nodes);
  }
  std::vector<NodeCount> out;
  out.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) out.push_back({nodes[i], cores[i]});
  return out;
}

Result<std::vector<NodeValue64>> local_clustering_coefficients(const DirGraph& g, const StructureScope& scope) {
  const ScopeAdjacency adj = TESSEL_TRY(undirected_scope(g, scope));
  std::vector<NodeValue64> out;
  out.reserve(adj.nodes.size());
  for (std::uint32_t v = 0; v < adj.nodes.size(); ++v) {
    if (v % 65536 == 0 && should_stop(scope.deadline)) return algorithm_timeout_error();
    const double k = static_cast<double>(adj.neighbours[v].size());
    const double value = k < 2 ? 0.0 : 2.0 * static_cast<double>(links_among_neighbours(adj, v)) / ((k - 1.0) * k);
    out.push_back({adj.nodes[v], value});
  }
  return out;
}

Result<TriangleSummary> triangle_summary(const DirGraph& g, const StructureScope& scope) {
  const ScopeAdjacency adj = TESSEL_TRY(undirected_scope(g, scope));
  std::uint64_t corners = 0, triples = 0;
  for (std::uint32_t v = 0; v < adj.nodes.size(); ++v) {
    if (v % 65536 == 0 && should_stop(scope.deadline)) return algorithm_timeout_error();
    const std::uint64_t k = adj.neighbours[v].size();
    corners += links_among_neighbours(adj, v);
    triples += k * (k - 1) / 2;
  }
  // Each triangle is counted once at each of its three corners.
  TriangleSummary summary;
  summary.triangles = corners / 3;
  summary.transitivity = triples == 0 ? 0.0 : static_cast<double>(corners) / static_cast<double>(triples);
  return summary;
}

Result<std::vector<NodeCount>> find_ready_nodes(const DirGraph& g, const StructureScope& scope, const NodeSet& done) {
  const std::vector<NodeIndex> candidates = resolve_scope_nodes(g, scope.node_types, std::nullopt);
  const std::vector<InternedKey>* keys = scope.keys ? &*scope.keys : nullptr;
  std::vector<NodeCount> out;
  std::uint16_t counter = 0;
  for (NodeIndex c : candidates) {
    if (counter++ == 0 && should_stop(scope.deadline)) return algorithm_timeout_error();
    if (!done.empty() && done.contains(c)) continue;
    const std::vector<NodeIndex> prerequisites = outgoing_neighbours(g, c, keys);
    if (!prerequisites.empty()) {
      if (done.empty()) continue;
      if (!std::all_of(prerequisites.begin(), prerequisites.end(), [&](NodeIndex p) { return done.contains(p); }))
        continue;
    }
    out.push_back({c, prerequisites.size()});
  }
  return out;
}

}  // namespace tessel::algo
