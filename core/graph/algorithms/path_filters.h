// What a path search may walk: the direction of travel, the connection type
// filter, the via-type filter on the nodes a path passes through and the
// visibility guard a Cypher query may impose; and the neighbour walks that
// apply them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "graph/algorithms/algorithm_frame.h"

namespace tessel::algo {

// A query's visibility restriction as the path searches see it. A bitset
// admits an index whose bit is set and any index at or beyond its length.
struct VisibilityGuard {
  const std::vector<bool>* edge_bits = nullptr;
  const std::vector<bool>* node_bits = nullptr;
  // (edge, connection type, source, target) -> may the edge be used.
  std::function<bool(EdgeIndex, InternedKey, NodeIndex, NodeIndex)> edge_test;
  std::function<bool(NodeIndex)> node_test;
};

struct PathSearchOptions {
  std::optional<std::vector<std::string>> connection_types;  // none: every type; empty: none
  std::optional<std::vector<std::string>> via_types;         // none: any intermediate node; empty: none
  const VisibilityGuard* guard = nullptr;
  AlgorithmDeadline deadline;
  EdgeDirection direction = EdgeDirection::Any;
};

using ViaSet = absl::flat_hash_set<std::string>;

// The filters of one search, prepared once before it starts.
struct PreparedFilters {
  std::optional<std::vector<InternedKey>> keys;
  std::optional<ViaSet> via;
};
PreparedFilters prepare_filters(const PathSearchOptions& options);

// True without a via set; false for a vacant slot or an empty set; otherwise
// whether the node's type name is in the set. A type key the interner cannot
// name is an internal error.
Result<bool> passes_via_filter(const DirGraph& g, NodeIndex n, const ViaSet* via);

// One entry per qualifying edge, repeats kept, in the backend's order.
std::vector<NodeIndex> outgoing_neighbours(const DirGraph& g, NodeIndex n, const std::vector<InternedKey>* keys);
std::vector<NodeIndex> incoming_neighbours(const DirGraph& g, NodeIndex n, const std::vector<InternedKey>* keys);
// Each neighbour once, ascending.
std::vector<NodeIndex> any_direction_neighbours(const DirGraph& g, NodeIndex n, const std::vector<InternedKey>* keys);

// Calls visit(neighbour) per neighbour entry. With keys: the lists above (Any
// once per neighbour, ascending). Without: the backend's neighbour walk as it
// comes, repeats included.
template <class Visit>
void for_each_neighbour(const DirGraph& g, NodeIndex n, EdgeDirection direction, const std::vector<InternedKey>* keys,
                        Visit&& visit) {
  if (keys != nullptr) {
    std::vector<NodeIndex> list = direction == EdgeDirection::Any        ? any_direction_neighbours(g, n, keys)
                                  : direction == EdgeDirection::Outgoing ? outgoing_neighbours(g, n, keys)
                                                                         : incoming_neighbours(g, n, keys);
    for (NodeIndex v : list) visit(v);
    return;
  }
  storage::NeighborsIter it =
      direction == EdgeDirection::Any
          ? storage::backend_neighbors_undirected(g.backend, n)
          : storage::backend_neighbors_directed(
                g.backend, n,
                direction == EdgeDirection::Outgoing ? storage::Direction::Outgoing : storage::Direction::Incoming);
  while (auto v = it.next()) visit(*v);
}

// Outgoing then incoming edges (as the direction allows), each filtered by
// the keys, the guard's bitsets and its tests; no sorting, no repeat removal.
void for_each_guarded_neighbour(const DirGraph& g, NodeIndex n, EdgeDirection direction,
                                const std::vector<InternedKey>* keys, const VisibilityGuard& guard,
                                const std::function<void(NodeIndex)>& visit);

}  // namespace tessel::algo
