// A node's neighbours in one direction, optionally only over the edges of one
// connection type: the walk the storage paths of the algorithms (community
// detection, coreness, components, path searches) share.
//
// The walk follows the storage's own edge list of the node (newest edge
// first on the heap forms; over a working copy its added edges, then the
// base's), through every recording layer. It reads no property and builds
// no list: each step answers the far endpoint and the edge.
#pragma once

#include <optional>

#include "graph/dir_graph/dir_graph.h"
#include "graph/storage/backend/backend_iter.h"

namespace tessel::algo {

// One admitted edge of the walked node: the other endpoint and the edge. A
// self-loop answers the node itself.
struct TypedNeighbour {
  NodeIndex node = 0;
  EdgeIndex edge = 0;
};

struct TypedNeighbourIter {
  storage::EdgesIter edges;
  storage::Direction direction = storage::Direction::Outgoing;
  std::optional<InternedKey> key;  // none: every connection type

  std::optional<TypedNeighbour> next() {
    while (auto e = edges.next()) {
      if (key && (e->record == nullptr || e->record->connection_type != *key)) continue;
      return TypedNeighbour{direction == storage::Direction::Outgoing ? e->target : e->source, e->index};
    }
    return std::nullopt;
  }
};

// The walk of n's edges in `direction`, only those of connection type `key`
// when one is given. A vacant or unknown node yields nothing.
inline TypedNeighbourIter typed_neighbours(const DirGraph& g, NodeIndex n, storage::Direction direction,
                                           std::optional<InternedKey> key) {
  return TypedNeighbourIter{
      storage::backend_edges_directed_typed(g.backend, n, direction, key.has_value(), key.value_or(InternedKey{})),
      direction, key};
}

}  // namespace tessel::algo
