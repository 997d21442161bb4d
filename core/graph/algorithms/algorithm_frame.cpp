#include "graph/algorithms/algorithm_frame.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <utility>

#include "graph/parallel/query_pool.h"

namespace tessel::algo {

GraphError algorithm_timeout_error() { return GraphError::argument(std::string(kAlgorithmTimeoutText)); }

bool should_stop(const AlgorithmDeadline& deadline) { return deadline.expired() || deadline.cancelled(); }

std::optional<std::vector<InternedKey>> connection_keys(const std::optional<std::vector<std::string>>& names) {
  if (!names) return std::nullopt;
  std::vector<InternedKey> keys;
  keys.reserve(names->size());
  for (const auto& name : *names) keys.push_back(name_key(name));
  return keys;
}

bool edge_key_listed(std::span<const InternedKey> keys, InternedKey key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::uint32_t node_bound(const DirGraph& g) { return storage::backend_node_bound(g.backend); }

std::vector<NodeIndex> scope_node_list(const DirGraph& g, const NodeSet* node_set) {
  std::vector<NodeIndex> nodes;
  if (node_set != nullptr && node_set->empty()) return nodes;
  storage::NodeIndexIter it = storage::iter_node_indices(g.backend);
  while (auto n = it.next())
    if (node_set == nullptr || node_set->contains(*n)) nodes.push_back(*n);
  return nodes;
}

std::vector<NodeIndex> resolve_scope_nodes(const DirGraph& g, const std::optional<std::vector<std::string>>& node_types,
                                           const std::optional<std::vector<InternedKey>>& keys) {
  std::vector<NodeIndex> nodes;
  if (node_types) {
    for (const auto& type : *node_types)
      if (auto slice = g.type_index.nodes_of_type(type))
        for (NodeIndex n : *slice) nodes.push_back(n);
    return nodes;
  }
  if (keys) {
    NodeSet seen;
    Result<void> scanned = scan_scope_edges(g, keys, nullptr, nullptr, [&](EdgeIndex, NodeIndex s, NodeIndex t) {
      seen.insert(s);
      seen.insert(t);
    });
    (void)scanned;  // a scan without a deadline never fails
    nodes.assign(seen.begin(), seen.end());
    return nodes;
  }
  return scope_node_list(g, nullptr);
}

Result<ScopeAdjacency> build_scope_adjacency(const DirGraph& g, std::vector<NodeIndex> nodes,
                                             const std::optional<std::vector<InternedKey>>& keys,
                                             EdgeDirection direction, const AlgorithmDeadline& deadline) {
  std::vector<std::uint32_t> position(node_bound(g), kNotListed);
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i] < position.size()) position[nodes[i]] = static_cast<std::uint32_t>(i);
  ScopeAdjacency adj{std::move(nodes), {}};
  adj.neighbours.resize(adj.nodes.size());
  auto pos_of = [&](NodeIndex n) { return n < position.size() ? position[n] : kNotListed; };
  TESSEL_TRY(scan_scope_edges(g, keys, nullptr, &deadline, [&](EdgeIndex, NodeIndex s, NodeIndex t) {
    const std::uint32_t ps = pos_of(s), pt = pos_of(t);
    if (ps == pt || ps == kNotListed || pt == kNotListed) return;
    if (direction != EdgeDirection::Incoming) adj.neighbours[ps].push_back(pt);
    if (direction != EdgeDirection::Outgoing) adj.neighbours[pt].push_back(ps);
  }));
  for (auto& list : adj.neighbours) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return adj;
}

Result<std::vector<std::pair<NodeIndex, NodeIndex>>> scope_arcs(const DirGraph& g,
                                                                const std::optional<std::vector<InternedKey>>& keys,
                                                                const AlgorithmDeadline& deadline) {
  const std::uint32_t bound = node_bound(g);
  std::vector<std::pair<NodeIndex, NodeIndex>> arcs;
  arcs.reserve(storage::backend_edge_count(g.backend));
  TESSEL_TRY(scan_scope_edges(g, keys, nullptr, &deadline, [&](EdgeIndex, NodeIndex s, NodeIndex t) {
    if (s != t && s < bound && t < bound) arcs.emplace_back(s, t);
  }));
  return arcs;
}

FlatAdjacency flat_adjacency_of(std::uint32_t bound, const std::vector<std::pair<NodeIndex, NodeIndex>>& arcs,
                                bool both_ways) {
  FlatAdjacency lists;
  lists.offsets.assign(static_cast<std::size_t>(bound) + 1, 0);
  for (const auto& arc : arcs) {
    ++lists.offsets[arc.first + 1];
    if (both_ways) ++lists.offsets[arc.second + 1];
  }
  for (std::size_t i = 1; i < lists.offsets.size(); ++i) lists.offsets[i] += lists.offsets[i - 1];
  lists.targets.resize(lists.offsets.back());
  std::vector<std::uint64_t> fill(lists.offsets.begin(), lists.offsets.end() - 1);
  for (const auto& arc : arcs) {
    lists.targets[fill[arc.first]++] = arc.second;
    if (both_ways) lists.targets[fill[arc.second]++] = arc.first;
  }
  return lists;
}

namespace {

// Graphs of this many edge slots make their slot lists on the worker pool,
// in at most kSlotListChunks runs of consecutive edges.
constexpr std::uint32_t kSplitSlotListsAt = 1 << 18;
constexpr std::size_t kSlotListChunks = 8;

// Whether the slot lists take the slot: a live relationship between nodes
// below `bound`, a self-loop only when the sides ask for them, of one of the
// listed types (any type without a list).
bool slot_listed(const storage::HeapGraph::EdgeSlot& slot, std::uint32_t bound, SlotListSides sides,
                 const std::vector<InternedKey>* keys) {
  return slot.source != storage::kNoIndex && (sides.self_loops || slot.source != slot.target) && slot.source < bound &&
         slot.target < bound && (keys == nullptr || edge_key_listed(*keys, slot.record.connection_type));
}

// A live slot whose list links point at a later (or its own) slot: the
// storage's lists have left descending edge index.
bool breaks_walk_order(const storage::HeapGraph::EdgeSlot& slot, EdgeIndex e) {
  return (slot.next_out != storage::kNoIndex && slot.next_out >= e) ||
         (slot.next_in != storage::kNoIndex && slot.next_in >= e);
}

// Where the lists' entries go, for lists made over consecutive runs of edges
// side by side: each run counts its own entries per node, a node's part
// then takes the runs' entries from the last run to the first (so
// descending edge index holds across runs), and each run fills its own
// places, newest edge first. One run is the plain one-pass fill.
struct SlotListLayout {
  const storage::HeapGraph* heap = nullptr;
  const std::vector<InternedKey>* keys = nullptr;
  SlotListSides sides;
  std::size_t runs = 1;
  std::vector<std::uint64_t> offsets;
  // Per run: its count, then its cursor, per node, for each side asked.
  std::vector<std::vector<std::uint32_t>> out_at, in_at;

  EdgeIndex run_begin(std::size_t c) const {
    return static_cast<EdgeIndex>(std::uint64_t{heap->edge_bound()} * c / runs);
  }
  bool listed(const storage::HeapGraph::EdgeSlot& slot) const {
    return slot_listed(slot, heap->node_bound(), sides, keys);
  }
};

// Runs side by side on the pool, or in the caller's thread for one run.
template <class F>
void for_each_run(std::size_t runs, F&& f) {
  if (runs == 1) {
    f(std::size_t{0});
    return;
  }
  run_in_query_pool([&] { for_each_index(runs, f); });
}

// The counting pass and the offsets. `seen(run, e, slot)` is called for
// every listed slot, in its run's ascending order (runs side by side). With
// `walk_order` it is set to whether the storage's lists keep descending edge
// index, and when they do not the layout is none. Fails only by the
// deadline (read every 2^20 edges).
template <class Seen>
Result<std::optional<SlotListLayout>> count_slot_lists(const storage::HeapGraph& heap,
                                                       const std::vector<InternedKey>* keys, SlotListSides sides,
                                                       const AlgorithmDeadline& deadline, bool* walk_order,
                                                       Seen&& seen) {
  SlotListLayout layout;
  layout.heap = &heap;
  layout.keys = keys;
  layout.sides = sides;
  const std::uint32_t bound = heap.node_bound();
  const std::uint32_t edges = heap.edge_bound();
  if (edges >= kSplitSlotListsAt && current_worker_count() > 1)
    layout.runs = std::min(kSlotListChunks, std::max<std::size_t>(2, current_worker_count()));
  const std::size_t runs = layout.runs;
  const auto slots = heap.edge_slots(0, edges);
  layout.out_at.resize(sides.outgoing ? runs : 0);
  layout.in_at.resize(sides.incoming ? runs : 0);
  std::vector<std::uint8_t> ordered(runs, 1);
  std::atomic<bool> stopped{false};
  for_each_run(runs, [&](std::size_t c) {
    if (sides.outgoing) layout.out_at[c].assign(bound, 0);
    if (sides.incoming) layout.in_at[c].assign(bound, 0);
    std::uint32_t* out = sides.outgoing ? layout.out_at[c].data() : nullptr;
    std::uint32_t* in = sides.incoming ? layout.in_at[c].data() : nullptr;
    for (EdgeIndex e = layout.run_begin(c), end = layout.run_begin(c + 1); e < end; ++e) {
      if (((e + 1) % kEdgeScanCheckInterval) == 0 && should_stop(deadline)) {
        stopped.store(true, std::memory_order_relaxed);
        return;
      }
      const auto& slot = slots[e];
      if (slot.source == storage::kNoIndex) continue;
      if (walk_order != nullptr && breaks_walk_order(slot, e)) ordered[c] = 0;
      if (!layout.listed(slot)) continue;
      if (out != nullptr) ++out[slot.source];
      if (in != nullptr) ++in[slot.target];
      seen(c, e, slot);
    }
  });
  if (stopped.load()) return algorithm_timeout_error();
  if (walk_order != nullptr) {
    *walk_order = std::all_of(ordered.begin(), ordered.end(), [](std::uint8_t o) { return o != 0; });
    if (!*walk_order) return std::optional<SlotListLayout>();
  }
  layout.offsets.resize(static_cast<std::size_t>(bound) + 1);
  std::uint64_t total = 0;
  for (std::uint32_t n = 0; n < bound; ++n) {
    layout.offsets[n] = total;
    for (std::size_t c = 0; c < runs; ++c) {
      if (sides.outgoing) total += layout.out_at[c][n];
      if (sides.incoming) total += layout.in_at[c][n];
    }
  }
  layout.offsets[bound] = total;
  // Counts become cursors: the outgoing part first, the last run first in
  // each part.
  auto cursors = [&](std::size_t b, std::size_t e) {
    for (std::size_t n = b; n < e; ++n) {
      std::uint64_t at = layout.offsets[n];
      for (auto* side : {&layout.out_at, &layout.in_at})
        for (std::size_t c = side->size(); c-- > 0;) {
          const std::uint32_t count = (*side)[c][n];
          (*side)[c][n] = static_cast<std::uint32_t>(at - layout.offsets[n]);
          at += count;
        }
    }
  };
  if (runs == 1)
    cursors(0, bound);
  else
    run_in_query_pool([&] { parallel_detail::for_each_range(bound, 1 << 14, cursors); });
  return std::optional<SlotListLayout>(std::move(layout));
}

// The filling pass: `put(at, neighbour, e)` for every entry of every listed
// slot, each run newest edge first (runs side by side).
template <class Put>
void fill_slot_lists(SlotListLayout& layout, Put&& put) {
  const auto slots = layout.heap->edge_slots(0, layout.heap->edge_bound());
  const std::uint64_t* start = layout.offsets.data();
  const SlotListSides sides = layout.sides;
  for_each_run(layout.runs, [&](std::size_t c) {
    std::uint32_t* out = sides.outgoing ? layout.out_at[c].data() : nullptr;
    std::uint32_t* in = sides.incoming ? layout.in_at[c].data() : nullptr;
    for (EdgeIndex e = layout.run_begin(c + 1); e-- > layout.run_begin(c);) {
      const auto& slot = slots[e];
      if (!layout.listed(slot)) continue;
      if (out != nullptr) put(start[slot.source] + out[slot.source]++, slot.target, e);
      if (in != nullptr) put(start[slot.target] + in[slot.target]++, slot.source, e);
    }
  });
}

// The heaviest weight and the total over the entries, while every weight
// is a whole number of at least 0. Its verdict on the total against 2^53 is
// the same in any order of addition: the terms are not negative, and a sum
// that reaches 2^53 never rounds below it.
struct alignas(64) WholeWeights {  // one cache line a run
  double largest = 0.0;
  double total = 0.0;
  bool whole = true;

  void add(double w, double entries) {
    if (!(w >= 0.0) || !std::isfinite(w) || w != std::floor(w)) {
      whole = false;
      return;
    }
    total += w * entries;
    largest = std::max(largest, w);
  }
  void add(const WholeWeights& other) {
    whole = whole && other.whole;
    total += other.total;
    largest = std::max(largest, other.largest);
  }
  std::optional<double> bound() const {
    if (!whole || !(total < 9007199254740992.0)) return std::nullopt;  // 2^53
    return largest;
  }
};

}  // namespace

Result<std::optional<FlatAdjacency>> heap_slot_lists(const DirGraph& g, const std::vector<InternedKey>* keys,
                                                     SlotListSides sides, const AlgorithmDeadline& deadline,
                                                     bool* walk_order) {
  const storage::GraphBackend& inner = g.backend.innermost();
  if (inner.kind() != storage::BackendKind::Memory && inner.kind() != storage::BackendKind::Mapped)
    return std::optional<FlatAdjacency>();
  auto layout = TESSEL_TRY(count_slot_lists(inner.heap().graph, keys, sides, deadline, walk_order,
                                            [](std::size_t, EdgeIndex, const storage::HeapGraph::EdgeSlot&) {}));
  if (!layout) return std::optional<FlatAdjacency>();
  FlatAdjacency lists;
  lists.targets.resize(layout->offsets.back());
  NodeIndex* out = lists.targets.data();
  fill_slot_lists(*layout, [out](std::uint64_t at, NodeIndex v, EdgeIndex) { out[at] = v; });
  lists.offsets = std::move(layout->offsets);
  return std::optional<FlatAdjacency>(std::move(lists));
}

Result<std::optional<WeightedLists>> weighted_slot_lists(const DirGraph& g, const std::vector<InternedKey>* keys,
                                                         SlotListSides sides, std::optional<InternedKey> weight,
                                                         const AlgorithmDeadline& deadline) {
  const storage::GraphBackend& inner = g.backend.innermost();
  if (inner.kind() != storage::BackendKind::Memory && inner.kind() != storage::BackendKind::Mapped)
    return std::optional<WeightedLists>();
  const storage::HeapGraph& heap = inner.heap().graph;
  WeightedLists lists;
  // Written for the listed edges only, in the counting pass, where each
  // slot's record is at hand; the runs gather their own verdicts.
  lists.edge_weights = std::make_unique_for_overwrite<double[]>(heap.edge_bound());
  double* weights = lists.edge_weights.get();
  std::vector<WholeWeights> verdicts(kSlotListChunks);
  const double entries = static_cast<double>(int{sides.outgoing} + int{sides.incoming});
  bool ordered = false;
  auto layout =
      TESSEL_TRY(count_slot_lists(heap, keys, sides, deadline, &ordered,
                                  [&](std::size_t run, EdgeIndex e, const storage::HeapGraph::EdgeSlot& slot) {
                                    const double w = record_weight(&slot.record, weight);
                                    weights[e] = w;
                                    verdicts[run].add(w, entries);
                                  }));
  if (!layout) return std::optional<WeightedLists>();
  WholeWeights all;
  for (const WholeWeights& v : verdicts) all.add(v);
  lists.exact_bound = all.bound();
  lists.arcs = std::make_unique_for_overwrite<WeightedArc[]>(layout->offsets.back());
  WeightedArc* arcs = lists.arcs.get();
  fill_slot_lists(*layout, [arcs](std::uint64_t at, NodeIndex v, EdgeIndex e) { arcs[at] = WeightedArc{v, e}; });
  lists.offsets = std::move(layout->offsets);
  return std::optional<WeightedLists>(std::move(lists));
}

double record_weight(const storage::EdgeRecord* record, std::optional<InternedKey> property) {
  if (!property || record == nullptr) return 1.0;
  for (const auto& [k, v] : record->properties) {
    if (k != *property || v.is_null()) continue;
    if (const auto* id = std::get_if<UniqueId>(&v.data())) return static_cast<double>(id->value);
    if (const auto* i = v.as_int()) return static_cast<double>(*i);
    if (const auto* f = v.as_float()) return *f;
    return 1.0;
  }
  return 1.0;
}

double edge_weight(const DirGraph& g, EdgeIndex e, std::optional<InternedKey> property) {
  if (!property) return 1.0;
  return record_weight(storage::backend_edge_record(g.backend, e), property);
}

void sort_scored(ScoredResult& result) {
  std::sort(result.begin(), result.end(), [](const ScoredNode& a, const ScoredNode& b) { return a.score > b.score; });
}

}  // namespace tessel::algo
