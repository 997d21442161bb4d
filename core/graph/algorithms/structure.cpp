#include "graph/algorithms/structure.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <span>
#include <utility>

#include "graph/algorithms/bidirectional.h"
#include "graph/algorithms/community_storage.h"
#include "graph/algorithms/path_filters.h"
#include "graph/parallel/query_pool.h"
#include "platform/fast_routes.h"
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

}  // namespace

// Per node, the search that last reached it and from which end: the search's
// stamp shifted left once, or'ed with the side (0: the source's).
using ReachMark = std::uint32_t;

struct MeetWorkspace {
  std::vector<ReachMark> marks;
  std::uint32_t search = 0;
  std::vector<NodeIndex> frontier[2];
  std::vector<NodeIndex> next;
};

// Reached-marks for the workers: one per worker running at once, kept with
// the neighbour lists for the batches that follow.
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

namespace {

// How one search between two nodes ended.
struct MeetOutcome {
  std::optional<std::uint64_t> hops;  // none: no path
  bool stopped = false;               // the deadline passed or the run was cancelled
};

// The searches check the deadline every this many expanded nodes.
constexpr std::uint32_t kMeetCheckInterval = 1024;

// The fewest hops from s to t (distinct), growing from both ends, always the
// end whose frontier has fewer edges to walk. `forward` lists the steps from
// the source's side, `backward` the same steps reversed. Only passable nodes
// are stepped through. The first node reached from both ends fixes the
// distance: a node reached earlier by the other end would have reached this
// frontier already, so every meeting in one level gives the same total, and
// the node met lies on the other end's newest level.
MeetOutcome meet_in_middle(const FlatAdjacency& forward, const FlatAdjacency& backward,
                           const std::vector<std::uint8_t>* passable, NodeIndex s, NodeIndex t, MeetWorkspace& ws,
                           const AlgorithmDeadline& deadline) {
  if (++ws.search > (std::numeric_limits<ReachMark>::max() >> 1)) {
    std::fill(ws.marks.begin(), ws.marks.end(), ReachMark{0});
    ws.search = 1;
  }
  const ReachMark stamp = ws.search << 1;
  const FlatAdjacency* lists[2] = {&forward, &backward};
  ws.marks[s] = stamp;
  ws.marks[t] = stamp | 1;
  ws.frontier[0].assign(1, s);
  ws.frontier[1].assign(1, t);
  std::uint32_t level[2] = {0, 0};
  std::uint64_t work[2] = {forward.degree(s), backward.degree(t)};
  std::uint32_t expanded = 0;
  while (!ws.frontier[0].empty() && !ws.frontier[1].empty()) {
    const std::uint32_t side = work[0] <= work[1] ? 0 : 1;
    const FlatAdjacency& steps = *lists[side];
    const ReachMark mine = stamp | side;
    const ReachMark theirs = stamp | (side ^ 1);
    ws.next.clear();
    std::uint64_t next_work = 0;
    for (NodeIndex u : ws.frontier[side]) {
      if (++expanded % kMeetCheckInterval == 0 && should_stop(deadline)) return {std::nullopt, true};
      for (NodeIndex v : steps.of(u)) {
        ReachMark& mark = ws.marks[v];
        if (mark == theirs) return {std::uint64_t{level[side]} + 1 + level[side ^ 1], false};
        if (mark == mine) continue;
        if (passable != nullptr && (*passable)[v] == 0) continue;
        mark = mine;
        ws.next.push_back(v);
        next_work += steps.degree(v);
      }
    }
    std::swap(ws.frontier[side], ws.next);
    ++level[side];
    work[side] = next_work;
  }
  return {};
}

// Pairs one worker takes at a time.
constexpr std::size_t kPairsPerPiece = 8;

}  // namespace

// The lists a batch walks and the marks of its searches, for one graph state,
// connection filter and direction.
struct BatchAdjacency {
  std::uint64_t instance = 0;
  std::uint64_t version = 0;
  std::optional<std::vector<InternedKey>> keys;
  EdgeDirection direction = EdgeDirection::Any;
  std::uint32_t bound = 0;
  FlatAdjacency outgoing;  // both ways for Any
  FlatAdjacency incoming;  // empty for Any
  WorkspaceShelf shelf;
  // For a mark of a state searched without lists: the neighbours its
  // batches' searches have looked at so far.
  std::uint64_t searched_looks = 0;

  explicit BatchAdjacency(std::uint32_t node_bound) : bound(node_bound), shelf(node_bound) {}
  const FlatAdjacency& forward() const { return direction == EdgeDirection::Incoming ? incoming : outgoing; }
  const FlatAdjacency& backward() const { return direction == EdgeDirection::Outgoing ? incoming : outgoing; }
};

namespace {

bool adjacency_fits(const BatchAdjacency& a, const DirGraph& g, const std::optional<std::vector<InternedKey>>& keys,
                    EdgeDirection direction) {
  return a.instance == g.instance && a.version == g.version && a.bound == node_bound(g) && a.keys == keys &&
         a.direction == direction;
}

// None when the deadline passed while the edges were read.
std::shared_ptr<BatchAdjacency> build_batch_adjacency(const DirGraph& g,
                                                      const std::optional<std::vector<InternedKey>>& keys,
                                                      EdgeDirection direction, const AlgorithmDeadline& deadline) {
  auto a = std::make_shared<BatchAdjacency>(node_bound(g));
  a->instance = g.instance;
  a->version = g.version;
  a->keys = keys;
  a->direction = direction;
  const bool both = direction == EdgeDirection::Any;
  // Over memory storage the lists come straight from the edge slots.
  auto forward = heap_slot_lists(g, keys ? &*keys : nullptr, {true, both}, deadline);
  if (!forward.ok()) return nullptr;
  if (*forward) {
    fast_routes::taken(fast_routes::Route::SlotListSearch);
    a->outgoing = std::move(**forward);
    if (!both) {
      auto backward = heap_slot_lists(g, keys ? &*keys : nullptr, {false, true}, deadline);
      if (!backward.ok() || !*backward) return nullptr;
      a->incoming = std::move(**backward);
    }
    return a;
  }
  auto read = scope_arcs(g, keys, deadline);
  if (!read.ok()) return nullptr;
  std::vector<NodePair> arcs = std::move(*read);
  const bool any = direction == EdgeDirection::Any;
  a->outgoing = flat_adjacency_of(a->bound, arcs, any);
  if (!any) {
    for (auto& arc : arcs) std::swap(arc.first, arc.second);
    a->incoming = flat_adjacency_of(a->bound, arcs, false);
  }
  return a;
}

// Batches of at most this many pairs, with no lists kept for the graph
// state, search the storage's own adjacency: laying out the lists costs
// about as much as a thousand such searches on a graph of ten million edges.
constexpr std::size_t kPairsWithoutLists = 32;

// Larger batches over a graph held in memory search the storage on the
// pool while the searches of the batches over one state together have
// looked at fewer neighbours than this many times the entries the lists
// would hold, per worker; from then on the lists are made and kept. Laying
// out the lists is one pass of scattered writes that more workers barely
// speed up, where the searches divide among them; a state searched that
// much has cost what its lists would, so a caller who goes on asking pays
// at most about twice the better choice.
constexpr std::uint64_t kStorageLooksPerEntryAndWorker = 1;

// Storage whose adjacency the pool's workers may walk at once: a graph held
// in memory or mapped, read in place.
bool storage_walks_on_workers(const DirGraph& g) {
  const storage::BackendKind kind = g.backend.kind();
  return kind == storage::BackendKind::Memory || kind == storage::BackendKind::Mapped;
}

// Searches over the storage of a batch's open pairs.
struct StorageSearch {
  const DirGraph& g;
  const std::vector<NodePair>& pairs;
  const BatchDistanceOptions& options;
  const std::vector<InternedKey>* keys;
  const ViaSet* via;
  std::vector<std::optional<std::uint64_t>>& out;
  std::vector<std::uint8_t>& settled;  // 1: answered
  std::uint64_t looked = 0;            // by the searches on the pool

  // Pair i by one bidirectional search, with the filters and the stop
  // conditions of the batch; `looked` counts the neighbours it looked at.
  Result<void> answer(std::size_t i, std::uint64_t* looked) {
    const auto [s, t] = pairs[i];
    if (s < node_bound(g) && t < node_bound(g)) {
      const auto nodes =
          TESSEL_TRY(bidirectional_bfs(g, s, t, keys, via, options.direction, options.deadline, nullptr, looked));
      if (nodes) out[i] = nodes->size() - 1;
    }
    settled[i] = 1;
    return {};
  }

  // Every open pair, in order, on the calling thread.
  Result<void> serial() {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (settled[i] != 0) continue;
      if (should_stop(options.deadline)) return algorithm_timeout_error();
      TESSEL_TRY(answer(i, nullptr));
    }
    return {};
  }

  // The open pairs on the pool until the searches together have looked at
  // `budget` neighbours; true when every pair is answered. A failure fails
  // the batch: the one of the first pair that failed.
  Result<bool> on_pool(std::uint64_t budget) {
    std::atomic<std::uint64_t> looks{0};
    std::atomic<bool> stopped{false};
    Mutex failed_mu;
    std::optional<std::pair<std::size_t, GraphError>> failed;
    run_in_query_pool([&] {
      parallel_detail::for_each_range(pairs.size(), kPairsPerPiece, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          if (settled[i] != 0) continue;
          if (stopped.load(std::memory_order_relaxed) || looks.load(std::memory_order_relaxed) >= budget) break;
          if (should_stop(options.deadline)) {
            stopped.store(true, std::memory_order_relaxed);
            break;
          }
          std::uint64_t mine = 0;
          Result<void> done = answer(i, &mine);
          looks.fetch_add(mine, std::memory_order_relaxed);
          if (!done.ok()) {
            stopped.store(true, std::memory_order_relaxed);
            MutexLock lock(failed_mu);
            if (!failed || i < failed->first) failed.emplace(i, std::move(done).error());
            break;
          }
        }
      });
    });
    looked = looks.load();
    if (failed) return std::move(failed->second);
    if (stopped.load()) return algorithm_timeout_error();
    return std::all_of(settled.begin(), settled.end(), [](std::uint8_t d) { return d != 0; });
  }
};

}  // namespace

Result<std::vector<NodeCount>> eccentricities(const DirGraph& g, const StructureScope& scope) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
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
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  const std::vector<NodeCount> ecc = TESSEL_TRY(eccentricities(g, scope));
  std::uint64_t diameter = 0;
  for (const NodeCount& e : ecc) diameter = std::max(diameter, e.count);
  return diameter;
}

Result<std::vector<std::optional<std::uint64_t>>> batch_hop_distances(const DirGraph& g,
                                                                      const std::vector<NodePair>& pairs,
                                                                      const BatchDistanceOptions& options,
                                                                      BatchAdjacencyCache* cache) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  std::vector<std::optional<std::uint64_t>> out(pairs.size());
  std::vector<std::uint8_t> settled(pairs.size(), 0);
  for (std::size_t i = 0; i < pairs.size(); ++i)
    if (pairs[i].first == pairs[i].second) {
      out[i] = 0;
      settled[i] = 1;
    }
  const auto open = static_cast<std::size_t>(std::count(settled.begin(), settled.end(), std::uint8_t{0}));
  if (open == 0) return out;
  if (should_stop(options.deadline)) return algorithm_timeout_error();
  const auto keys = connection_keys(options.connection_types);
  const std::uint32_t bound = node_bound(g);
  std::shared_ptr<BatchAdjacency> adjacency = cache != nullptr ? cache->get() : nullptr;
  if (adjacency && !adjacency_fits(*adjacency, g, keys, options.direction)) {
    // The lists of another state are let go first: the cache never keeps two.
    adjacency.reset();
    if (cache != nullptr) cache->put(nullptr);
  }
  if (!adjacency) {
    std::optional<ViaSet> via;
    if (options.via_types) via = ViaSet(options.via_types->begin(), options.via_types->end());
    StorageSearch search{g, pairs, options, keys ? &*keys : nullptr, via ? &*via : nullptr, out, settled};
    if (open <= kPairsWithoutLists) {
      TESSEL_TRY(search.serial());
      return out;
    }
    const std::shared_ptr<const BatchAdjacency> searched = cache != nullptr ? cache->searched() : nullptr;
    const std::uint64_t before =
        searched && adjacency_fits(*searched, g, keys, options.direction) ? searched->searched_looks : 0;
    const std::size_t workers = current_worker_count();
    const std::uint64_t budget = 2 * storage::backend_edge_count(g.backend) * workers * kStorageLooksPerEntryAndWorker;
    if (workers > 1 && before < budget && storage_walks_on_workers(g)) {
      const bool answered = TESSEL_TRY(search.on_pool(budget - before));
      if (answered && cache != nullptr) {
        auto mark = std::make_shared<BatchAdjacency>(bound);
        mark->instance = g.instance;
        mark->version = g.version;
        mark->keys = keys;
        mark->direction = options.direction;
        mark->searched_looks = before + search.looked;
        cache->put_searched(std::move(mark));
      }
      if (answered) return out;
    }
  }
  // With via types only their nodes are stepped through; a pair's own ends
  // never need to be.
  std::optional<std::vector<std::uint8_t>> passable;
  if (options.via_types) {
    passable.emplace(bound, 0);
    for (NodeIndex n : resolve_scope_nodes(g, options.via_types, keys))
      if (n < bound) (*passable)[n] = 1;
  }
  if (!adjacency) {
    adjacency = build_batch_adjacency(g, keys, options.direction, options.deadline);
    if (!adjacency) return algorithm_timeout_error();
    if (cache != nullptr) cache->put(adjacency);
  }
  const FlatAdjacency& forward = adjacency->forward();
  const FlatAdjacency& backward = adjacency->backward();
  const std::vector<std::uint8_t>* via = passable ? &*passable : nullptr;
  std::atomic<bool> stopped{false};
  run_in_query_pool([&] {
    parallel_detail::for_each_range(pairs.size(), kPairsPerPiece, [&](std::size_t begin, std::size_t end) {
      std::unique_ptr<MeetWorkspace> ws;
      for (std::size_t i = begin; i < end; ++i) {
        if (settled[i] != 0) continue;
        if (stopped.load(std::memory_order_relaxed) || should_stop(options.deadline)) {
          stopped.store(true, std::memory_order_relaxed);
          break;
        }
        const auto [s, t] = pairs[i];
        if (s >= bound || t >= bound) continue;
        if (!ws) ws = adjacency->shelf.take();
        const MeetOutcome met = meet_in_middle(forward, backward, via, s, t, *ws, options.deadline);
        if (met.stopped) stopped.store(true, std::memory_order_relaxed);
        out[i] = met.hops;
      }
      if (ws) adjacency->shelf.give_back(std::move(ws));
    });
  });
  if (stopped.load()) return algorithm_timeout_error();
  return out;
}

namespace {

// A level is grown from the unreached side once its frontier's lists hold
// this many times the entries of the unreached nodes' lists.
constexpr std::uint64_t kUnreachedSideFactor = 2;
// How many queue places ahead a level's walk fetches a node's offsets, and
// the start of its list.
constexpr std::size_t kFetchOffsetsAhead = 16;
constexpr std::size_t kFetchListAhead = 8;

// hop_distances_from over flat lists in the storage's walk order.
//
// Over lists of both directions (`symmetric`), a level whose frontier holds
// far more list entries than the nodes not yet reached is grown from those
// nodes instead: each finds its neighbour earliest in the queue among the
// frontier, and each such neighbour's list is then walked, in queue order,
// only until it has handed out the nodes that found it: the order in which
// walking the whole frontier would first reach each node, so the list, its
// order and the deadline checks are those of the plain walk.
Result<std::vector<NodeCount>> flat_hop_distances(const DirGraph& g, const FlatAdjacency& lists, bool symmetric,
                                                  NodeIndex source, const ViaSet* via,
                                                  const AlgorithmDeadline& deadline,
                                                  std::optional<std::uint64_t> max_hops) {
  const std::size_t bound = lists.offsets.size() - 1;
  constexpr std::uint32_t kUnreached = std::numeric_limits<std::uint32_t>::max();
  // A self-loop is left out of the lists: its far end is the node itself,
  // reached already.
  std::vector<std::uint32_t> dist(bound, kUnreached);
  // Room for every node at once: pages are only taken as the search fills
  // them, and a search that reaches most of the graph never copies its queue
  // or its answer into a larger array (and faults the pages in again).
  std::vector<NodeIndex> queue;
  queue.reserve(bound);
  std::vector<NodeCount> out;
  out.reserve(bound);
  queue.push_back(source);
  dist[source] = 0;
  out.push_back({source, 0});
  const NodeIndex* targets = lists.targets.data();
  const std::uint64_t* offsets = lists.offsets.data();
  // The entries of the lists of the nodes not yet reached.
  std::uint64_t unreached_entries = lists.targets.size() - lists.degree(source);
  std::vector<std::uint32_t> place;   // queue place + 1 by node (0: not queued yet)
  std::size_t placed = 0;             // queue places written so far
  std::vector<std::uint32_t> finder;  // by unreached node: the place + 1 of the neighbour it found
  std::vector<std::uint32_t> handed;  // by queue place in the level: how many nodes found it
  std::vector<NodeIndex> unreached;   // a superset of the unreached nodes with a neighbour
  bool unreached_listed = false;
  auto reach = [&](NodeIndex v, std::uint32_t d) -> Result<void> {
    dist[v] = d;
    out.push_back({v, d});
    unreached_entries -= lists.degree(v);
    if (via == nullptr || TESSEL_TRY(passes_via_filter(g, v, via))) queue.push_back(v);
    return {};
  };
  std::size_t begin = 0;
  for (std::uint32_t level = 0; begin < queue.size(); ++level) {
    const std::size_t end = queue.size();
    if (max_hops && level >= *max_hops) {
      // The walk takes the level's first node, then stops.
      if ((begin + 1) % 1024 == 0 && should_stop(deadline)) return algorithm_timeout_error();
      break;
    }
    std::uint64_t frontier_entries = 0;
    if (symmetric)
      for (std::size_t k = begin; k < end; ++k) frontier_entries += lists.degree(queue[k]);
    if (!symmetric || frontier_entries <= kUnreachedSideFactor * unreached_entries) {
      if (via == nullptr) {
        // Every node reached is queued. The lists of the nodes a few places
        // ahead in the queue are fetched while this one is walked: the nodes
        // of one level lie all over the lists.
        std::uint32_t* reached = dist.data();
        const std::uint32_t next = level + 1;
        for (std::size_t head = begin; head < end; ++head) {
          const NodeIndex* queued = queue.data();
          if (head + kFetchOffsetsAhead < queue.size()) __builtin_prefetch(&offsets[queued[head + kFetchOffsetsAhead]]);
          if (head + kFetchListAhead < queue.size())
            __builtin_prefetch(&targets[offsets[queued[head + kFetchListAhead]]]);
          const NodeIndex u = queued[head];
          if ((head + 1) % 1024 == 0 && should_stop(deadline)) return algorithm_timeout_error();
          for (std::uint64_t i = offsets[u], stop = offsets[u + 1]; i < stop; ++i) {
            const NodeIndex v = targets[i];
            if (reached[v] != kUnreached) continue;
            reached[v] = next;
            out.push_back({v, next});
            unreached_entries -= offsets[v + 1] - offsets[v];
            queue.push_back(v);
          }
        }
        begin = end;
        continue;
      }
      for (std::size_t head = begin; head < end; ++head) {
        const NodeIndex u = queue[head];
        if ((head + 1) % 1024 == 0 && should_stop(deadline)) return algorithm_timeout_error();
        for (std::uint64_t i = offsets[u], stop = offsets[u + 1]; i < stop; ++i) {
          const NodeIndex v = targets[i];
          if (dist[v] == kUnreached) TESSEL_TRY(reach(v, level + 1));
        }
      }
      begin = end;
      continue;
    }
    for (std::size_t head = begin; head < end; ++head)
      if ((head + 1) % 1024 == 0 && should_stop(deadline)) return algorithm_timeout_error();
    if (place.empty()) {
      place.assign(bound, 0);
      finder.assign(bound, 0);
    }
    for (; placed < end; ++placed) place[queue[placed]] = static_cast<std::uint32_t>(placed + 1);
    if (!unreached_listed) {
      for (NodeIndex n = 0; n < bound; ++n)
        if (dist[n] == kUnreached && lists.degree(n) > 0) unreached.push_back(n);
      unreached_listed = true;
    } else {
      std::erase_if(unreached, [&](NodeIndex n) { return dist[n] != kUnreached; });
    }
    handed.assign(end - begin, 0);
    const auto first = static_cast<std::uint32_t>(begin + 1), last = static_cast<std::uint32_t>(end + 1);
    for (NodeIndex v : unreached) {
      std::uint32_t best = last;
      for (std::uint64_t i = offsets[v], stop = offsets[v + 1]; i < stop; ++i) {
        const std::uint32_t q = place[targets[i]];
        if (q >= first && q < best) best = q;
      }
      if (best == last) continue;
      finder[v] = best;
      ++handed[best - first];
    }
    for (std::size_t head = begin; head < end; ++head) {
      std::uint32_t left = handed[head - begin];
      if (left == 0) continue;
      const NodeIndex u = queue[head];
      const auto mark = static_cast<std::uint32_t>(head + 1);
      for (std::uint64_t i = offsets[u], stop = offsets[u + 1]; left > 0 && i < stop; ++i) {
        const NodeIndex v = targets[i];
        if (finder[v] != mark || dist[v] != kUnreached) continue;
        --left;
        TESSEL_TRY(reach(v, level + 1));
      }
    }
    begin = end;
  }
  return out;
}

}  // namespace

Result<std::vector<NodeCount>> hop_distances_from(const DirGraph& g, NodeIndex source, const PathSearchOptions& options,
                                                  std::optional<std::uint64_t> max_hops) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  const std::uint32_t bound = node_bound(g);
  std::vector<NodeCount> out;
  if (source >= bound) return out;
  const PreparedFilters filters = prepare_filters(options);
  const std::vector<InternedKey>* keys = filters.keys ? &*filters.keys : nullptr;
  const ViaSet* via = filters.via ? &*filters.via : nullptr;
  if (keys == nullptr) {
    // Over every connection type the storage's walk of a node is its
    // outgoing edges, then its incoming ones, newest first: flat lists in
    // that order, made in two passes over the edge slots, answer the same
    // search without following a link per edge.
    bool walk_order = false;
    const SlotListSides sides{options.direction != EdgeDirection::Incoming,
                              options.direction != EdgeDirection::Outgoing};
    auto lists = TESSEL_TRY(heap_slot_lists(g, nullptr, sides, options.deadline, &walk_order));
    if (lists && walk_order) {
      fast_routes::taken(fast_routes::Route::SlotListSearch);
      return flat_hop_distances(g, *lists, options.direction == EdgeDirection::Any, source, via, options.deadline,
                                max_hops);
    }
  }
  return hop_distances_walked(g, source, options, max_hops);
}

Result<std::vector<NodeCount>> hop_distances_walked(const DirGraph& g, NodeIndex source,
                                                    const PathSearchOptions& options,
                                                    std::optional<std::uint64_t> max_hops) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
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
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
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
          storage_neighbour_positions(view, p, buffer);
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
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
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
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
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
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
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
