// The frame every graph algorithm runs in: its scope (connection types and an
// optional node set), the dense numbering of the scoped nodes, the neighbour
// lists of the scope, edge weights, the deadline and cancel checks, and the
// order of scored results.
//
// Algorithms only read the graph. A run stopped by its deadline or by
// cancellation ends with the one timeout failure (algorithm_timeout_error) and
// no partial result.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/parallel/query_deadline.h"
#include "graph/storage/backend/backend_iter.h"

namespace tessel::algo {

// The stop conditions of a run: an optional monotonic deadline (passed only
// when the clock reads strictly later) and an optional cancel flag.
using AlgorithmDeadline = QueryDeadline;

// The direction of an adjacency or of one path step.
enum class EdgeDirection : std::uint8_t { Any = 0, Outgoing = 1, Incoming = 2 };

inline EdgeDirection reverse_direction(EdgeDirection d) {
  switch (d) {
    case EdgeDirection::Outgoing: return EdgeDirection::Incoming;
    case EdgeDirection::Incoming: return EdgeDirection::Outgoing;
    case EdgeDirection::Any: break;
  }
  return EdgeDirection::Any;
}

struct ScoredNode {
  double score = 0.0;
  NodeIndex node = 0;
};
using ScoredResult = std::vector<ScoredNode>;

using NodeSet = absl::flat_hash_set<NodeIndex>;

inline constexpr std::uint32_t kNotListed = 0xFFFFFFFFu;
// Edge scans check the deadline once per this many edges.
inline constexpr std::uint64_t kEdgeScanCheckInterval = 1ULL << 20;

// The node list (position i holds the node numbered i) and, per position, the
// neighbour positions sorted ascending, without repeats and without itself.
struct ScopeAdjacency {
  std::vector<NodeIndex> nodes;
  std::vector<std::vector<std::uint32_t>> neighbours;
};

// The timeout text shared by every algorithm.
inline constexpr std::string_view kAlgorithmTimeoutText =
    "CALL procedure timed out. To extend the deadline, pass timeout_ms=N in Python or in the MCP cypher_query tool, "
    "or --timeout-ms N on the CLI; 0 means no deadline. Scope to a subgraph with {node_type: '...', where: '...'} to "
    "run on fewer nodes.";

// The invalid-argument error carrying the timeout text.
GraphError algorithm_timeout_error();

// True once the deadline has passed (clock read only when one is set) or the
// cancel flag is set.
bool should_stop(const AlgorithmDeadline& deadline);

// The connection type keys of the given names; none stays none.
std::optional<std::vector<InternedKey>> connection_keys(const std::optional<std::vector<std::string>>& names);

// One past the largest node slot index of the graph.
std::uint32_t node_bound(const DirGraph& g);

// The live nodes in ascending index order; only the members of `node_set`
// when one is given.
std::vector<NodeIndex> scope_node_list(const DirGraph& g, const NodeSet* node_set);

// Node types given: their nodes, type by type in the given order. Else
// connection keys given: each endpoint of a listed edge once, in no fixed
// order. Else every live node ascending.
std::vector<NodeIndex> resolve_scope_nodes(const DirGraph& g, const std::optional<std::vector<std::string>>& node_types,
                                           const std::optional<std::vector<InternedKey>>& keys);

// Walks every live edge once, ascending. With a deadline check, the clock is
// read at every 2^20th edge and a passed deadline fails the scan. Edges
// outside the connection keys or (when given) the node set are passed over.
// f(edge, source, target).
template <class F>
Result<void> scan_scope_edges(const DirGraph& g, const std::optional<std::vector<InternedKey>>& keys,
                              const NodeSet* node_set, const AlgorithmDeadline* deadline, F&& f);

// The neighbour lists of the node list under the direction. Self-loops and
// edges with an endpoint outside the list are dropped.
Result<ScopeAdjacency> build_scope_adjacency(const DirGraph& g, std::vector<NodeIndex> nodes,
                                             const std::optional<std::vector<InternedKey>>& keys,
                                             EdgeDirection direction, const AlgorithmDeadline& deadline);

// Neighbour lists by node index in one flat array: the neighbours of node n
// are targets[offsets[n] .. offsets[n + 1]).
struct FlatAdjacency {
  std::vector<std::uint64_t> offsets;  // node_bound + 1 entries
  std::vector<NodeIndex> targets;

  std::span<const NodeIndex> of(NodeIndex n) const {
    return {targets.data() + offsets[n], targets.data() + offsets[n + 1]};
  }
  std::uint64_t degree(NodeIndex n) const { return offsets[n + 1] - offsets[n]; }
};

// The (source, target) pairs of the live edges under the connection keys, in
// ascending edge order, self-loops left out. Fails only by the deadline (the
// scan's check).
Result<std::vector<std::pair<NodeIndex, NodeIndex>>> scope_arcs(const DirGraph& g,
                                                                const std::optional<std::vector<InternedKey>>& keys,
                                                                const AlgorithmDeadline& deadline);

// Lists over node indices below `bound` from arcs (from, to), each list in
// arc order; `both_ways` adds every arc reversed too.
FlatAdjacency flat_adjacency_of(std::uint32_t bound, const std::vector<std::pair<NodeIndex, NodeIndex>>& arcs,
                                bool both_ways);

// Which ends of an edge list which in heap_slot_lists: `outgoing` puts the
// target in the source's list, `incoming` the source in the target's.
struct SlotListSides {
  bool outgoing = true;
  bool incoming = false;
  bool self_loops = false;  // list a self-loop's node in its own list (once per side)
};

// Lists made straight from the edge slots of a graph held in memory or
// mapped (none for the other storage forms), under the connection keys,
// self-loops left out unless the sides keep them. A node's list holds first its outgoing part, then
// its incoming part (as the sides ask), each by descending edge index. When
// `walk_order` is given it is set to whether every adjacency list of the
// storage is itself in descending edge index (true for a graph whose slots
// were never reused), in which case each part runs exactly as the
// storage's own walk of the node's edges; when it is not, no lists are
// made (none). Fails only by the deadline (read every 2^20 edges).
Result<std::optional<FlatAdjacency>> heap_slot_lists(const DirGraph& g, const std::vector<InternedKey>* keys,
                                                     SlotListSides sides, const AlgorithmDeadline& deadline,
                                                     bool* walk_order = nullptr);

// One entry of the weighted lists: the neighbour and the edge it comes by.
struct WeightedArc {
  NodeIndex target = 0;
  EdgeIndex edge = 0;
};

// heap_slot_lists' lists in walk order, each entry with its edge, and the
// weights of the listed edges by edge index, read from the edges' records
// in the pass that counts the lists. `exact_bound` is the heaviest weight
// when every listed weight is a whole number of at least 0 and their total
// over the entries is below 2^53, so that every sum of weights along paths
// is exact in any order (0 for no entries); none otherwise.
struct WeightedLists {
  std::vector<std::uint64_t> offsets;  // node_bound + 1 entries
  std::unique_ptr<WeightedArc[]> arcs;
  std::unique_ptr<double[]> edge_weights;  // set for the listed edges only
  std::optional<double> exact_bound;

  std::uint64_t begin(NodeIndex n) const { return offsets[n]; }
  std::uint64_t end(NodeIndex n) const { return offsets[n + 1]; }
  double weight(std::uint64_t i) const { return edge_weights[arcs[i].edge]; }
};

// The weighted lists under the connection keys and the sides, by the
// property `weight` (record_weight's rules; every weight 1.0 without one); none for a graph not held in
// memory or mapped, or whose adjacency lists left descending edge order.
// Fails only by the deadline (read every 2^20 edges).
Result<std::optional<WeightedLists>> weighted_slot_lists(const DirGraph& g, const std::vector<InternedKey>* keys,
                                                         SlotListSides sides, std::optional<InternedKey> weight,
                                                         const AlgorithmDeadline& deadline);

// The edge's weight: 1.0 without a property name, for a missing edge or
// property, or for a value that is not a number; numbers as read (negative,
// zero and non-finite included).
double edge_weight(const DirGraph& g, EdgeIndex e, std::optional<InternedKey> property);
// The same read from the edge's record when the caller holds it already.
double record_weight(const storage::EdgeRecord* record, std::optional<InternedKey> property);

// Sorts by descending score.
void sort_scored(ScoredResult& result);

// ---- implementation of the scan ----

bool edge_key_listed(std::span<const InternedKey> keys, InternedKey key);

template <class F>
Result<void> scan_scope_edges(const DirGraph& g, const std::optional<std::vector<InternedKey>>& keys,
                              const NodeSet* node_set, const AlgorithmDeadline* deadline, F&& f) {
  std::uint64_t seen = 0;
  const storage::GraphBackend& inner = g.backend.innermost();
  if (inner.kind() == storage::BackendKind::Memory || inner.kind() == storage::BackendKind::Mapped) {
    // The heap forms keep every edge in one slot table: walk it directly.
    const storage::HeapGraph& heap = inner.heap().graph;
    for (EdgeIndex e = 0; e < heap.edge_bound(); ++e) {
      if (deadline != nullptr && (++seen % kEdgeScanCheckInterval) == 0 && should_stop(*deadline))
        return algorithm_timeout_error();
      const storage::EdgeRecord* rec = heap.edge(e);
      if (rec == nullptr) continue;
      const auto ends = heap.endpoints(e);
      if (keys && !edge_key_listed(*keys, rec->connection_type)) continue;
      if (node_set != nullptr && (!node_set->contains(ends->first) || !node_set->contains(ends->second))) continue;
      f(e, ends->first, ends->second);
    }
    return {};
  }
  storage::EdgeIndexIter it = storage::iter_edge_indices(g.backend);
  while (auto e = it.next()) {
    if (deadline != nullptr && (++seen % kEdgeScanCheckInterval) == 0 && should_stop(*deadline))
      return algorithm_timeout_error();
    const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, *e);
    auto ends = storage::edge_endpoints_by_index(g.backend, *e);
    if (rec == nullptr || !ends) continue;
    if (keys && !edge_key_listed(*keys, rec->connection_type)) continue;
    if (node_set != nullptr && (!node_set->contains(ends->first) || !node_set->contains(ends->second))) continue;
    f(*e, ends->first, ends->second);
  }
  return {};
}

}  // namespace tessel::algo
