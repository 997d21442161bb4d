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

// heap_slot_lists over consecutive runs of edges side by side: each run
// counts its own entries per node, a node's part then takes the runs'
// entries from the last run to the first (so descending edge index holds
// across runs), and each run fills its own places, newest edge first. The
// lists, weights, order and deadline checks are those of the one-run fill.
Result<std::optional<FlatAdjacency>> split_slot_lists(const storage::HeapGraph& heap,
                                                      const std::vector<InternedKey>* keys, SlotListSides sides,
                                                      const AlgorithmDeadline& deadline, bool* walk_order,
                                                      SlotListArcs* arcs) {
  const std::uint32_t bound = heap.node_bound();
  const std::uint32_t edges = heap.edge_bound();
  const auto slots = heap.edge_slots(0, edges);
  auto admitted = [&](const storage::HeapGraph::EdgeSlot& slot) { return slot_listed(slot, bound, sides, keys); };
  const std::size_t chunks = std::min(kSlotListChunks, std::max<std::size_t>(2, current_worker_count()));
  auto chunk_begin = [&](std::size_t c) { return static_cast<EdgeIndex>(std::uint64_t{edges} * c / chunks); };
  // Per run: its count (then its cursor) per node, for each side asked.
  std::vector<std::vector<std::uint32_t>> out_at(sides.outgoing ? chunks : 0), in_at(sides.incoming ? chunks : 0);
  std::vector<std::uint8_t> ordered(chunks, 1);
  std::atomic<bool> stopped{false};
  run_in_query_pool([&] {
    for_each_index(chunks, [&](std::size_t c) {
      if (sides.outgoing) out_at[c].assign(bound, 0);
      if (sides.incoming) in_at[c].assign(bound, 0);
      for (EdgeIndex e = chunk_begin(c), end = chunk_begin(c + 1); e < end; ++e) {
        if (((e + 1) % kEdgeScanCheckInterval) == 0 && should_stop(deadline)) {
          stopped.store(true, std::memory_order_relaxed);
          return;
        }
        const auto& slot = slots[e];
        if (slot.source == storage::kNoIndex) continue;
        if (walk_order != nullptr && ((slot.next_out != storage::kNoIndex && slot.next_out >= e) ||
                                      (slot.next_in != storage::kNoIndex && slot.next_in >= e)))
          ordered[c] = 0;
        if (!admitted(slot)) continue;
        if (sides.outgoing) ++out_at[c][slot.source];
        if (sides.incoming) ++in_at[c][slot.target];
      }
    });
  });
  if (stopped.load()) return algorithm_timeout_error();
  if (walk_order != nullptr) {
    *walk_order = std::all_of(ordered.begin(), ordered.end(), [](std::uint8_t o) { return o != 0; });
    if (!*walk_order) return std::optional<FlatAdjacency>();
  }
  FlatAdjacency lists;
  lists.offsets.resize(static_cast<std::size_t>(bound) + 1);
  std::uint64_t total = 0;
  for (std::uint32_t n = 0; n < bound; ++n) {
    lists.offsets[n] = total;
    for (std::size_t c = 0; c < chunks; ++c) {
      if (sides.outgoing) total += out_at[c][n];
      if (sides.incoming) total += in_at[c][n];
    }
  }
  lists.offsets[bound] = total;
  // Counts become cursors: the outgoing part first, the last run first in
  // each part.
  run_in_query_pool([&] {
    parallel_detail::for_each_range(bound, 1 << 14, [&](std::size_t b, std::size_t e) {
      for (std::size_t n = b; n < e; ++n) {
        std::uint64_t at = lists.offsets[n];
        for (auto* side : {&out_at, &in_at})
          for (std::size_t c = side->size(); c-- > 0;) {
            const std::uint32_t count = (*side)[c][n];
            (*side)[c][n] = static_cast<std::uint32_t>(at - lists.offsets[n]);
            at += count;
          }
      }
    });
  });
  lists.targets.resize(total);
  if (arcs != nullptr) arcs->weights.resize(total);
  NodeIndex* out = lists.targets.data();
  const std::uint64_t* start = lists.offsets.data();
  run_in_query_pool([&] {
    for_each_index(chunks, [&](std::size_t c) {
      for (EdgeIndex e = chunk_begin(c + 1); e-- > chunk_begin(c);) {
        const auto& slot = slots[e];
        if (!admitted(slot)) continue;
        const double w = arcs != nullptr ? record_weight(&slot.record, arcs->weight_property) : 0.0;
        if (sides.outgoing) {
          const std::uint64_t at = start[slot.source] + out_at[c][slot.source]++;
          out[at] = slot.target;
          if (arcs != nullptr) arcs->weights[at] = w;
        }
        if (sides.incoming) {
          const std::uint64_t at = start[slot.target] + in_at[c][slot.target]++;
          out[at] = slot.source;
          if (arcs != nullptr) arcs->weights[at] = w;
        }
      }
    });
  });
  return std::optional<FlatAdjacency>(std::move(lists));
}

}  // namespace

Result<std::optional<FlatAdjacency>> heap_slot_lists(const DirGraph& g, const std::vector<InternedKey>* keys,
                                                     SlotListSides sides, const AlgorithmDeadline& deadline,
                                                     bool* walk_order) {
  return heap_slot_lists(g, keys, sides, deadline, walk_order, nullptr);
}

Result<std::optional<FlatAdjacency>> heap_slot_lists(const DirGraph& g, const std::vector<InternedKey>* keys,
                                                     SlotListSides sides, const AlgorithmDeadline& deadline,
                                                     bool* walk_order, SlotListArcs* arcs) {
  const storage::GraphBackend& inner = g.backend.innermost();
  if (inner.kind() != storage::BackendKind::Memory && inner.kind() != storage::BackendKind::Mapped)
    return std::optional<FlatAdjacency>();
  const storage::HeapGraph& heap = inner.heap().graph;
  const std::uint32_t bound = heap.node_bound();
  const std::uint32_t edges = heap.edge_bound();
  const auto slots = heap.edge_slots(0, edges);
  auto admitted = [&](const storage::HeapGraph::EdgeSlot& slot) { return slot_listed(slot, bound, sides, keys); };
  if (edges >= kSplitSlotListsAt && current_worker_count() > 1)
    return split_slot_lists(heap, keys, sides, deadline, walk_order, arcs);
  // Counts: the outgoing part of node n in out_count[n], the incoming part
  // in in_count[n].
  std::vector<std::uint32_t> out_count(sides.outgoing ? bound : 0, 0), in_count(sides.incoming ? bound : 0, 0);
  bool ordered = true;
  for (EdgeIndex e = 0; e < edges; ++e) {
    if (((e + 1) % kEdgeScanCheckInterval) == 0 && should_stop(deadline)) return algorithm_timeout_error();
    const auto& slot = slots[e];
    if (slot.source == storage::kNoIndex) continue;
    if (walk_order != nullptr && ((slot.next_out != storage::kNoIndex && slot.next_out >= e) ||
                                  (slot.next_in != storage::kNoIndex && slot.next_in >= e)))
      ordered = false;
    if (!admitted(slot)) continue;
    if (sides.outgoing) ++out_count[slot.source];
    if (sides.incoming) ++in_count[slot.target];
  }
  if (walk_order != nullptr) {
    *walk_order = ordered;
    if (!ordered) return std::optional<FlatAdjacency>();
  }
  FlatAdjacency lists;
  lists.offsets.resize(static_cast<std::size_t>(bound) + 1);
  std::uint64_t total = 0;
  // Each count becomes the cursor where its part starts.
  for (std::uint32_t n = 0; n < bound; ++n) {
    lists.offsets[n] = total;
    if (sides.outgoing) {
      const std::uint32_t c = out_count[n];
      out_count[n] = static_cast<std::uint32_t>(0);
      total += c;
      if (sides.incoming) {
        const std::uint32_t d = in_count[n];
        in_count[n] = c;  // the incoming part starts after the outgoing one
        total += d;
      }
    } else {
      total += in_count[n];
      in_count[n] = 0;
    }
  }
  lists.offsets[bound] = total;
  lists.targets.resize(total);
  NodeIndex* out = lists.targets.data();
  const std::uint64_t* start = lists.offsets.data();
  if (arcs != nullptr) {
    arcs->weights.resize(total);
  }
  for (EdgeIndex e = edges; e-- > 0;) {
    const auto& slot = slots[e];
    if (!admitted(slot)) continue;
    std::uint64_t at[2] = {0, 0};
    if (sides.outgoing) out[at[0] = start[slot.source] + out_count[slot.source]++] = slot.target;
    if (sides.incoming) out[at[1] = start[slot.target] + in_count[slot.target]++] = slot.source;
    if (arcs != nullptr) {
      const double w = record_weight(&slot.record, arcs->weight_property);
      for (int side = 0; side < 2; ++side) {
        if (side == 0 ? !sides.outgoing : !sides.incoming) continue;
        arcs->weights[at[side]] = w;
      }
    }
  }
  return std::optional<FlatAdjacency>(std::move(lists));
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
