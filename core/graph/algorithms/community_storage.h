// The storage path of the community algorithms: read-only views over a
// graph in mapped storage that hand out each node's neighbours straight from
// the storage's own edge lists, so no neighbour table is held.
//
// A node's walk is its outgoing edges, then its incoming edges, in the order
// the storage keeps them; an edge between two nodes is met once from each end
// and a self-loop twice from its own node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/algorithms/algorithm_frame.h"
#include "graph/algorithms/typed_neighbours.h"
#include "graph/storage/backend/backend_iter.h"

namespace tessel::algo {

// Louvain and Leiden's first level: every live node ascending.
struct StorageCommunityView {
  const DirGraph* g = nullptr;
  std::vector<NodeIndex> nodes;
  std::vector<std::uint32_t> position;  // by node index; kNotListed for vacant slots
  std::optional<std::vector<InternedKey>> keys;
  std::optional<InternedKey> weight_key;
  double total_weight = 0.0;  // admitted live edges
};

StorageCommunityView storage_community_view(const DirGraph& g, const std::optional<std::string>& weight_property,
                                            const std::optional<std::vector<std::string>>& connection_types);

// True when the walk reads neither weights nor more than one connection
// type: the storage's typed walk then serves it directly.
inline bool storage_fast_walk(const StorageCommunityView& view) {
  return !view.weight_key && (!view.keys || view.keys->size() == 1);
}

// Calls f(neighbour position, weight) for every admitted edge of position p.
template <class F>
void storage_node_walk(const StorageCommunityView& view, std::uint32_t p, F&& f) {
  const NodeIndex n = view.nodes[p];
  auto admit = [&](NodeIndex other, EdgeIndex e) {
    const std::uint32_t q = other < view.position.size() ? view.position[other] : kNotListed;
    if (q != kNotListed) f(q, view.weight_key ? edge_weight(*view.g, e, view.weight_key) : 1.0);
  };
  for (storage::Direction dir : {storage::Direction::Outgoing, storage::Direction::Incoming}) {
    if (storage_fast_walk(view)) {
      TypedNeighbourIter it =
          typed_neighbours(*view.g, n, dir, view.keys ? std::optional(view.keys->front()) : std::nullopt);
      while (auto step = it.next()) admit(step->node, step->edge);
      continue;
    }
    storage::EdgesIter it = storage::backend_edges_directed(view.g->backend, n, dir);
    while (auto e = it.next()) {
      if (e->record == nullptr) continue;
      if (view.keys && !edge_key_listed(*view.keys, e->record->connection_type)) continue;
      admit(dir == storage::Direction::Outgoing ? e->target : e->source, e->index);
    }
  }
}

// Label propagation and the coreness: a given node list over storage.
struct StorageLabelView {
  const DirGraph* g = nullptr;
  std::vector<NodeIndex> nodes;
  std::vector<std::uint32_t> position;  // by node index; kNotListed when not listed
  std::optional<std::vector<InternedKey>> keys;
};

StorageLabelView storage_label_view(const DirGraph& g, std::vector<NodeIndex> nodes,
                                    std::optional<std::vector<InternedKey>> keys);

// The sorted, distinct positions of p's listed neighbours, the node itself
// left out (a self-loop adds nothing).
void storage_neighbour_positions(const StorageLabelView& view, std::uint32_t p, std::vector<std::uint32_t>& buffer);

}  // namespace tessel::algo
