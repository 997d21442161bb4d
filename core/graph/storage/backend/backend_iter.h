// Traversal over a backend: its live node and edge indices, a node's edges by
// direction and a node's neighbours, plus the counting of a node's edges by
// connection type under a deadline.
//
// Iterators borrow the backend (through every Recording layer) for their
// whole life; the backend must not change while one is alive. They never
// fail: a vacant or unknown start node yields nothing. Each `next()` answers
// the next item or none at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "datatypes/result.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::storage {

enum class Direction : std::uint8_t { Outgoing, Incoming };

// Every live node index once, ascending. Over a fork: the base's live slots
// not removed in the fork, merged with the fork's added nodes.
struct NodeIndexIter {
  const HeapGraph* graph = nullptr;
  NodeIndex cursor = 0;
  const ForkedStorage* fork = nullptr;
  const DiskStorage* disk = nullptr;
  NodeIndex range_cursor = 0;
  absl::btree_set<NodeIndex>::const_iterator other;
  std::optional<NodeIndex> pending_base;
  std::optional<NodeIndex> pending_added;
  bool primed = false;
  std::optional<NodeIndex> next();

 private:
  std::optional<NodeIndex> next_base();
  std::optional<NodeIndex> next_added();
};
// Every live edge index once, ascending. Over a fork: the base's live slots
// not removed in the fork, merged with the fork's added edges. Over a disk
// storage: the live endpoint records.
struct EdgeIndexIter {
  const HeapGraph* graph = nullptr;
  EdgeIndex cursor = 0;
  const ForkedStorage* fork = nullptr;
  const DiskStorage* disk = nullptr;
  std::vector<EdgeIndex> added;  // ascending
  std::size_t added_pos = 0;
  std::optional<EdgeIndex> next();

 private:
  std::optional<EdgeIndex> next_base();
};

struct EdgeRef {
  EdgeIndex index = 0;
  NodeIndex source = 0;
  NodeIndex target = 0;
  const EdgeRecord* record = nullptr;
};

// A node's adjacency list for one direction, newest edge first (over a fork:
// its added edges newest first, then the base list; over a disk storage: the
// node's CSR range by descending edge index). With `only_target` set, edges
// whose target differs are passed over.
struct EdgesIter {
  const HeapGraph* graph = nullptr;
  Direction direction = Direction::Outgoing;
  EdgeIndex current = kNoIndex;
  NodeIndex node = kNoIndex;
  std::optional<NodeIndex> only_target;
  const ForkedStorage* fork = nullptr;
  ForkedEdgesCursor cursor;
  const DiskStorage* disk = nullptr;
  std::vector<EdgeIndex> disk_edges;
  std::size_t disk_pos = 0;
  std::optional<EdgeRef> next();
};

// The far endpoint of each edge: the outgoing list (targets), then the
// incoming list (sources). Incoming edges whose source is `skip_source` are
// passed over, so the undirected walk yields a self-loop once.
struct NeighborsIter {
  EdgesIter out;
  EdgesIter in;
  NodeIndex skip_source = kNoIndex;
  std::optional<NodeIndex> next();
};

NodeIndexIter iter_node_indices(const GraphBackend& backend);
inline std::optional<NodeIndex> node_indices_next(NodeIndexIter& it) { return it.next(); }
EdgeIndexIter iter_edge_indices(const GraphBackend& backend);
EdgesIter node_edges_iter(const GraphBackend& backend, NodeIndex n);
EdgesIter backend_edges_directed(const GraphBackend& backend, NodeIndex n, Direction direction);
// The heap forms have no per-type adjacency: the flag is ignored and every
// edge of the direction is yielded; callers test the connection type.
EdgesIter backend_edges_directed_typed(const GraphBackend& backend, NodeIndex n, Direction direction, bool restrict,
                                       InternedKey connection_type);
EdgesIter backend_edges_connecting(const GraphBackend& backend, NodeIndex source, NodeIndex target);
NeighborsIter backend_neighbors_directed(const GraphBackend& backend, NodeIndex n, Direction direction);
NeighborsIter backend_neighbors_undirected(const GraphBackend& backend, NodeIndex n);

// How count_typed_edges narrows the count.
struct EdgeCountFilter {
  std::optional<InternedKey> connection_type;
  std::optional<InternedKey> peer_type;  // count only edges whose far endpoint has this type
  bool skip_self_loops = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};
// The node's edges in the direction that pass the filter. With a deadline the
// clock is read at the first step and then every 2^20 steps; a passed
// deadline fails with "Query timed out" and no partial count.
Result<std::uint64_t> count_typed_edges(const HeapGraph& graph, NodeIndex n, Direction direction,
                                        const EdgeCountFilter& filter);

}  // namespace tessel::storage
