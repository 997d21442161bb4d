#include "graph/algorithms/bidirectional.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "datatypes/value_text.h"
#include "graph/storage/interner/string_interner.h"
#include "platform/fast_routes.h"

namespace tessel::algo {
namespace {

// node -> (parent, depth); the side's start node is its own parent.
using ParentMap = absl::flat_hash_map<NodeIndex, std::pair<NodeIndex, std::uint32_t>>;

struct Side {
  ParentMap parents;
  std::vector<NodeIndex> frontier;
  std::vector<NodeIndex> next;
  EdgeDirection direction = EdgeDirection::Any;
};

Result<std::vector<NodeIndex>> join_half_paths(const ParentMap& forward, const ParentMap& backward, NodeIndex meet) {
  std::vector<NodeIndex> path;
  path.reserve(16);
  path.push_back(meet);
  for (NodeIndex n = meet;;) {
    auto it = forward.find(n);
    TESSEL_CHECK(it != forward.end(), "missing forward parent while joining a path");
    if (it->second.first == n) break;
    n = it->second.first;
    path.push_back(n);
  }
  std::reverse(path.begin(), path.end());
  for (NodeIndex n = meet;;) {
    auto it = backward.find(n);
    TESSEL_CHECK(it != backward.end(), "missing backward parent while joining a path");
    if (it->second.first == n) break;
    n = it->second.first;
    path.push_back(n);
  }
  return path;
}

struct HeapEntry {
  double cost = 0.0;
  NodeIndex node = 0;
};
// Smallest cost first; among equal (or incomparable) costs the larger index.
struct HeapAfter {
  bool operator()(const HeapEntry& a, const HeapEntry& b) const {
    if (b.cost < a.cost) return true;
    if (a.cost < b.cost) return false;
    return b.node > a.node;
  }
};

// A four-way heap in HeapAfter's order. Its entries are distinct (a node is
// pushed again only at a strictly smaller cost, and no NaN cost is pushed),
// so it pops them in the same order as a binary heap would, over fewer
// levels.
class QuadHeap {
 public:
  explicit QuadHeap(std::size_t room) { items_.reserve(room); }
  bool empty() const { return items_.empty(); }
  const HeapEntry& top() const { return items_.front(); }
  void push(HeapEntry e) {
    std::size_t i = items_.size();
    items_.push_back(e);
    while (i > 0) {
      const std::size_t parent = (i - 1) / 4;
      if (!before(e, items_[parent])) break;
      items_[i] = items_[parent];
      i = parent;
    }
    items_[i] = e;
  }
  void pop() {
    const HeapEntry last = items_.back();
    items_.pop_back();
    const std::size_t n = items_.size();
    if (n == 0) return;
    std::size_t i = 0;
    for (;;) {
      const std::size_t first = 4 * i + 1;
      if (first >= n) break;
      std::size_t best = first;
      for (std::size_t c = first + 1, end = std::min(first + 4, n); c < end; ++c)
        if (before(items_[c], items_[best])) best = c;
      if (!before(items_[best], last)) break;
      items_[i] = items_[best];
      i = best;
    }
    items_[i] = last;
  }

 private:
  static bool before(const HeapEntry& a, const HeapEntry& b) { return HeapAfter{}(b, a); }
  std::vector<HeapEntry> items_;
};

// Buckets are kept for weights up to this; heavier ones stay on the heap.
inline constexpr std::uint64_t kBucketWeightLimit = 1 << 12;

// The unsettled entries of a search whose weights are whole numbers from 0
// to `max_weight`, with exact sums: a ring of max_weight + 1 buckets by
// cost. Every entry lies within max_weight of the nearest one, so no two
// costs share a bucket. The nearest bucket is ordered as a heap by node
// index once it is reached, so the entries come out in QuadHeap's order:
// smallest cost first, the larger index first among equal costs (entries are
// distinct, as there).
class CostBuckets {
 public:
  CostBuckets(std::uint64_t max_weight, double start)
      : ring_(max_weight + 1), current_(static_cast<std::uint64_t>(start)) {}
  bool empty() const { return size_ == 0; }
  // `e.cost` is a whole number from the nearest cost to max_weight beyond.
  void push(HeapEntry e) {
    const auto cost = static_cast<std::uint64_t>(e.cost);
    std::vector<NodeIndex>& bucket = ring_[cost % ring_.size()];
    bucket.push_back(e.node);
    if (ordered_ && cost == current_) std::push_heap(bucket.begin(), bucket.end());
    ++size_;
  }
  // The nearest entry; the queue is not empty.
  HeapEntry top() {
    order_nearest();
    return {static_cast<double>(current_), ring_[current_ % ring_.size()].front()};
  }
  void pop() {
    order_nearest();
    std::vector<NodeIndex>& bucket = ring_[current_ % ring_.size()];
    std::pop_heap(bucket.begin(), bucket.end());
    bucket.pop_back();
    --size_;
    if (bucket.empty()) ordered_ = false;
  }

 private:
  void order_nearest() {
    if (ordered_) return;
    while (ring_[current_ % ring_.size()].empty()) ++current_;
    std::vector<NodeIndex>& bucket = ring_[current_ % ring_.size()];
    std::make_heap(bucket.begin(), bucket.end());
    ordered_ = true;
  }
  std::vector<std::vector<NodeIndex>> ring_;
  std::uint64_t current_ = 0;  // the nearest cost, once ordered_
  std::size_t size_ = 0;
  bool ordered_ = false;  // the bucket of current_ is non-empty and a heap
};

}  // namespace

Result<std::optional<HopPath>> shortest_path(const DirGraph& g, NodeIndex source, NodeIndex target,
                                             const PathSearchOptions& options) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  PreparedFilters f = prepare_filters(options);
  auto nodes = TESSEL_TRY(bidirectional_bfs(g, source, target, f.keys ? &*f.keys : nullptr, f.via ? &*f.via : nullptr,
                                            options.direction, options.deadline, options.guard));
  if (!nodes) return std::optional<HopPath>();
  const std::uint64_t hops = nodes->size() - 1;
  return std::optional<HopPath>(HopPath{std::move(*nodes), hops});
}

Result<std::optional<std::vector<NodeIndex>>> bidirectional_bfs(const DirGraph& g, NodeIndex source, NodeIndex target,
                                                                const std::vector<InternedKey>* keys, const ViaSet* via,
                                                                EdgeDirection direction,
                                                                const AlgorithmDeadline& deadline,
                                                                const VisibilityGuard* guard, std::uint64_t* stepped) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  using Found = std::optional<std::vector<NodeIndex>>;
  std::uint64_t looked_at = 0;
  struct Tally {
    std::uint64_t* into;
    const std::uint64_t& count;
    ~Tally() {
      if (into != nullptr) *into += count;
    }
  } tally{stepped, looked_at};
  if (source == target) return Found(std::vector<NodeIndex>{source});
  Side sides[2];
  sides[0].parents.emplace(source, std::pair{source, 0u});
  sides[0].frontier.push_back(source);
  sides[0].direction = direction;
  sides[1].parents.emplace(target, std::pair{target, 0u});
  sides[1].frontier.push_back(target);
  sides[1].direction = reverse_direction(direction);
  std::optional<NodeIndex> meet;
  std::uint32_t expanded = 0;
  std::optional<GraphError> failure;

  for (;;) {
    const int s = sides[0].frontier.size() > sides[1].frontier.size() ? 1 : 0;
    Side& side = sides[s];
    const Side& other = sides[1 - s];
    side.next.clear();
    for (NodeIndex u : side.frontier) {
      if (++expanded % kPathCheckInterval == 0 && should_stop(deadline)) return algorithm_timeout_error();
      const std::uint32_t depth = side.parents.find(u)->second.second;
      auto visit = [&](NodeIndex v) {
        ++looked_at;
        if (meet || failure || side.parents.contains(v)) return;
        if (v != source && v != target) {
          Result<bool> passes = passes_via_filter(g, v, via);
          if (!passes.ok()) {
            failure = std::move(passes).error();
            return;
          }
          if (!*passes) return;
        }
        side.parents.emplace(v, std::pair{u, depth + 1});
        side.next.push_back(v);
        if (other.parents.contains(v)) meet = v;
      };
      if (guard != nullptr)
        for_each_guarded_neighbour(g, u, side.direction, keys, *guard, visit);
      else
        for_each_neighbour(g, u, side.direction, keys, visit);
      if (failure) return std::move(*failure);
      if (meet) {
        const ParentMap& forward = sides[0].parents;
        const ParentMap& backward = sides[1].parents;
        return Found(TESSEL_TRY(join_half_paths(forward, backward, *meet)));
      }
    }
    std::swap(side.frontier, side.next);
    if (sides[0].frontier.empty() || sides[1].frontier.empty()) return Found();
  }
}

namespace {

// The least total weight from s to t over lists that read the same both
// ways, grown from both ends at once (the side whose nearest unsettled node
// is nearer first) until no path through an unsettled node can beat the
// best meeting found; none when t is not reached. With exact sums this is
// the weight at which the one-sided search settles t. `settled` goes on
// counting the nodes the search settled before it turned here, and the
// deadline is read every kPathCheckInterval of them, as it is there.
template <class Queue>
Result<std::optional<double>> least_weight_both_ways(const WeightedLists& lists, NodeIndex s, NodeIndex t,
                                                     const AlgorithmDeadline& deadline, std::uint32_t& settled,
                                                     Queue (&queues)[2]) {
  const std::size_t bound = lists.offsets.size() - 1;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<double> dist[2] = {std::vector<double>(bound, kInf), std::vector<double>(bound, kInf)};
  dist[0][s] = 0.0;
  dist[1][t] = 0.0;
  queues[0].push({0.0, s});
  queues[1].push({0.0, t});
  double best = kInf;
  const WeightedArc* arcs = lists.arcs.get();
  const double* weights = lists.edge_weights.get();
  const std::uint64_t* offsets = lists.offsets.data();
  while (!queues[0].empty() && !queues[1].empty()) {
    const double near[2] = {queues[0].top().cost, queues[1].top().cost};
    if (near[0] + near[1] >= best) break;
    const int side = near[0] <= near[1] ? 0 : 1;
    const HeapEntry top = queues[side].top();
    queues[side].pop();
    const NodeIndex u = top.node;
    if (top.cost > dist[side][u]) continue;
    if (++settled % kPathCheckInterval == 0 && should_stop(deadline)) return algorithm_timeout_error();
    std::vector<double>& mine = dist[side];
    const std::vector<double>& other = dist[1 - side];
    for (std::uint64_t i = offsets[u], end = offsets[u + 1]; i < end; ++i) {
      const NodeIndex v = arcs[i].target;
      const double sum = top.cost + weights[arcs[i].edge];
      if (sum < mine[v]) {
        mine[v] = sum;
        queues[side].push({sum, v});
      }
      if (other[v] != kInf) best = std::min(best, sum + other[v]);
    }
  }
  if (best == kInf) return std::optional<double>();
  return std::optional<double>(best);
}

Result<std::vector<NodeIndex>> path_by_predecessors(const std::vector<std::uint32_t>& pred, NodeIndex source,
                                                    NodeIndex target) {
  std::vector<NodeIndex> path;
  path.reserve(16);
  path.push_back(target);
  for (NodeIndex n = target; n != source;) {
    n = pred[n];
    TESSEL_CHECK(n != storage::kNoIndex, "missing predecessor while building a weighted path");
    path.push_back(n);
  }
  std::reverse(path.begin(), path.end());
  return path;
}

// What one search from the source keeps while it settles nodes.
struct OneSidedState {
  NodeIndex source = 0;
  NodeIndex target = 0;
  const ViaSet* via = nullptr;
  std::vector<double> dist;
  std::vector<std::uint32_t> pred;
  std::uint32_t settled = 0;
};

// Relaxes the listed arcs of u, settled at `cost`; false when a negative
// weight ends the search.
template <class Queue>
Result<bool> relax_listed(const DirGraph& g, const WeightedLists& lists, OneSidedState& state, NodeIndex u, double cost,
                          Queue& queue) {
  const WeightedArc* arcs = lists.arcs.get();
  for (std::uint64_t i = lists.begin(u), end = lists.end(u); i < end; ++i) {
    const NodeIndex v = arcs[i].target;
    if (state.via != nullptr && v != state.target && !TESSEL_TRY(passes_via_filter(g, v, state.via))) continue;
    const double w = lists.edge_weights[arcs[i].edge];
    // A negative weight ends the whole search: no least-weight path.
    if (w < 0.0) return false;
    const double sum = cost + w;
    if (sum < state.dist[v]) {
      state.dist[v] = sum;
      state.pred[v] = u;
      queue.push({sum, v});
    }
  }
  return true;
}

// The rest of the search from the source over the lists, once u (settled at
// `cost`) is to be expanded and the rest of the unsettled entries are in
// `queue`. Any queue that yields QuadHeap's order settles the same nodes in
// the same order, with the same predecessors.
template <class Queue>
Result<std::optional<WeightedPath>> settle_over_lists(const DirGraph& g, const WeightedLists& lists,
                                                      OneSidedState& state, NodeIndex u, double cost, Queue& queue,
                                                      const AlgorithmDeadline& deadline) {
  using Found = std::optional<WeightedPath>;
  if (!TESSEL_TRY(relax_listed(g, lists, state, u, cost, queue))) return Found();
  while (!queue.empty()) {
    const HeapEntry top = queue.top();
    queue.pop();
    if (top.cost > state.dist[top.node]) continue;
    if (top.node == state.target)
      return Found(WeightedPath{TESSEL_TRY(path_by_predecessors(state.pred, state.source, state.target)), top.cost});
    if (++state.settled % kPathCheckInterval == 0 && should_stop(deadline)) return algorithm_timeout_error();
    if (!TESSEL_TRY(relax_listed(g, lists, state, top.node, top.cost, queue))) return Found();
  }
  return Found();
}

// The one-sided search of weighted_shortest_path. With `weight_only`, an
// undirected search without via types whose lists, once made, hold exact
// whole-number weights goes on from both ends over them, answering the
// weight with no node list. Over lists whose weights are exact whole
// numbers no heavier than kBucketWeightLimit, the unsettled nodes move from
// the heap to cost buckets.
Result<std::optional<WeightedPath>> least_weight_search(const DirGraph& g, NodeIndex source, NodeIndex target,
                                                        const std::string& weight_property,
                                                        const PathSearchOptions& options, bool weight_only) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  using Found = std::optional<WeightedPath>;
  PreparedFilters f = prepare_filters(options);
  const ViaSet* via = f.via ? &*f.via : nullptr;
  if (source == target) return Found(WeightedPath{{source}, 0.0});
  const std::uint32_t bound = node_bound(g);
  if (source >= bound || target >= bound) return Found();
  const InternedKey property = name_key(weight_property);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  OneSidedState state;
  state.source = source;
  state.target = target;
  state.via = via;
  state.dist.assign(bound, kInf);
  state.pred.assign(bound, storage::kNoIndex);
  std::vector<double>& dist = state.dist;
  std::vector<std::uint32_t>& pred = state.pred;
  QuadHeap heap(std::min<std::size_t>(bound, 1 << 16));
  dist[source] = 0.0;
  heap.push({0.0, source});
  // Once the search has walked a sixteenth of the relationships, the rest
  // runs over lists made from the edge slots in the storage's walk order
  // (outgoing newest first, then incoming), each entry with its weight: the
  // same steps in the same order, without following a link per edge.
  const std::uint64_t switch_after = storage::backend_edge_count(g.backend) / 16 + 1;
  std::uint64_t walked = 0;
  bool tried_lists = false;
  while (!heap.empty()) {
    const HeapEntry top = heap.top();
    heap.pop();
    const NodeIndex u = top.node;
    if (top.cost > dist[u]) continue;
    if (u == target) return Found(WeightedPath{TESSEL_TRY(path_by_predecessors(pred, source, target)), top.cost});
    if (++state.settled % kPathCheckInterval == 0 && should_stop(options.deadline)) return algorithm_timeout_error();
    if (!tried_lists && walked >= switch_after) {
      tried_lists = true;
      const SlotListSides sides{options.direction != EdgeDirection::Incoming,
                                options.direction != EdgeDirection::Outgoing, true};
      auto lists = TESSEL_TRY(weighted_slot_lists(g, f.keys ? &*f.keys : nullptr, sides, property, options.deadline));
      if (lists) {
        fast_routes::taken(fast_routes::Route::SlotListSearch);
        const std::optional<double> heaviest = lists->exact_bound;
        const bool buckets = heaviest && *heaviest <= static_cast<double>(kBucketWeightLimit);
        if (buckets) fast_routes::taken(fast_routes::Route::BucketLeastWeight);
        const auto ring = static_cast<std::uint64_t>(heaviest.value_or(0.0));
        if (weight_only && options.direction == EdgeDirection::Any && via == nullptr && heaviest) {
          fast_routes::taken(fast_routes::Route::TwoEndedLeastWeight);
          std::optional<double> weight;
          if (buckets) {
            CostBuckets sides_queues[2] = {CostBuckets(ring, 0.0), CostBuckets(ring, 0.0)};
            weight = TESSEL_TRY(
                least_weight_both_ways(*lists, source, target, options.deadline, state.settled, sides_queues));
          } else {
            QuadHeap sides_queues[2] = {QuadHeap(std::min<std::size_t>(bound, 1 << 12)),
                                        QuadHeap(std::min<std::size_t>(bound, 1 << 12))};
            weight = TESSEL_TRY(
                least_weight_both_ways(*lists, source, target, options.deadline, state.settled, sides_queues));
          }
          if (!weight) return Found();
          return Found(WeightedPath{{}, *weight});
        }
        if (!buckets) return settle_over_lists(g, *lists, state, u, top.cost, heap, options.deadline);
        // Every entry of the heap lies within the heaviest weight of u's cost.
        CostBuckets queue(ring, top.cost);
        while (!heap.empty()) {
          queue.push(heap.top());
          heap.pop();
        }
        return settle_over_lists(g, *lists, state, u, top.cost, queue, options.deadline);
      }
    }
    for (storage::Direction d : {storage::Direction::Outgoing, storage::Direction::Incoming}) {
      if (d == storage::Direction::Outgoing && options.direction == EdgeDirection::Incoming) continue;
      if (d == storage::Direction::Incoming && options.direction == EdgeDirection::Outgoing) continue;
      storage::EdgesIter it = storage::backend_edges_directed(g.backend, u, d);
      while (auto e = it.next()) {
        ++walked;
        const InternedKey type = e->record->connection_type;
        if (f.keys && !edge_key_listed(*f.keys, type)) continue;
        const NodeIndex v = d == storage::Direction::Outgoing ? e->target : e->source;
        if (v >= bound) continue;
        if (v != target && !TESSEL_TRY(passes_via_filter(g, v, via))) continue;
        const double w = record_weight(e->record, property);
        if (w < 0.0) return Found();
        const double sum = top.cost + w;
        if (sum < dist[v]) {
          dist[v] = sum;
          pred[v] = u;
          heap.push({sum, v});
        }
      }
    }
  }
  return Found();
}

}  // namespace

Result<std::optional<WeightedPath>> weighted_shortest_path(const DirGraph& g, NodeIndex source, NodeIndex target,
                                                           const std::string& weight_property,
                                                           const PathSearchOptions& options) {
  return least_weight_search(g, source, target, weight_property, options, false);
}

Result<std::optional<double>> weighted_shortest_path_length(const DirGraph& g, NodeIndex source, NodeIndex target,
                                                            const std::string& weight_property,
                                                            const PathSearchOptions& options) {
  auto found = TESSEL_TRY(least_weight_search(g, source, target, weight_property, options, true));
  if (!found) return std::optional<double>();
  return std::optional<double>(found->weight);
}

Result<std::optional<PathNodeInfo>> path_node_info(const DirGraph& g, NodeIndex n) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  std::optional<InternedKey> type = storage::backend_node_type(g.backend, n);
  if (!type) return std::optional<PathNodeInfo>();
  PathNodeInfo info;
  info.type = std::string(TESSEL_TRY(resolve_key(*g.interner, *type)));
  Value title = storage::backend_node_title(g.backend, n).value_or(Value());
  info.title = title.as_string() != nullptr ? *title.as_string() : value_display_string(title);
  info.id = storage::backend_node_id(g.backend, n).value_or(Value());
  return std::optional<PathNodeInfo>(std::move(info));
}

Result<std::vector<std::optional<std::string>>> path_connection_types(const DirGraph& g,
                                                                      const std::vector<NodeIndex>& nodes) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  std::vector<std::optional<std::string>> out;
  for (std::size_t i = 0; i + 1 < nodes.size(); ++i) {
    std::optional<InternedKey> type;
    for (auto [a, b] : {std::pair{nodes[i], nodes[i + 1]}, std::pair{nodes[i + 1], nodes[i]}}) {
      storage::EdgesIter it = storage::backend_edges_connecting(g.backend, a, b);
      if (auto e = it.next()) {
        type = e->record->connection_type;
        break;
      }
    }
    if (type)
      out.emplace_back(std::string(TESSEL_TRY(resolve_key(*g.interner, *type))));
    else
      out.emplace_back();
  }
  return out;
}

}  // namespace tessel::algo
