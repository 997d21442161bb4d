/*
 * Walks the node indices, the edge indices, or the edges and neighbors of one node, whichever
 * storage holds the graph. The factory functions look through Recording layers and point the
 * iterator at disk storage, at a fork with its base graph, or at a heap graph; the next methods
 * then branch on which pointer is set. Over a fork, removed base entries are passed over and added
 * ones are merged in. Iterators hold plain pointers into the backend, so it must outlive them, and
 * a heap_mut call that replaces a fork or disk storage leaves them dangling.
 */
#include "graph/storage/backend/backend_iter.h"

#include <algorithm>

namespace tessel::storage {

// The cursor moves past a slot before the slot is judged, so a call resumes behind the last one
// looked at. Empty slots are skipped, which means the indices returned can have gaps.
std::optional<NodeIndex> NodeIndexIter::next_base() {
  if (disk != nullptr) {
    while (cursor < disk_storage_node_bound(*disk)) {
      NodeIndex n = cursor++;
      if (disk_storage_node_type(*disk, n)) return n;
    }
    return std::nullopt;
  }
  while (cursor < graph->node_bound()) {
    NodeIndex n = cursor++;
    if (graph->node(n) == nullptr) continue;
    // The base graph still holds the nodes the fork removed; only the bitmap hides them. The count
    // spares the bit test when nothing was removed.
    if (fork != nullptr && fork->removed_count != 0 && fork->removed_bits.test(n)) continue;
    return n;
  }
  return std::nullopt;
}

// Merges the range from added_first up to, not including, added_next with the set added_other,
// smaller index first. The two must not overlap: an index in both would come out twice. Needs the
// cursors that next() sets on its first call.
std::optional<NodeIndex> NodeIndexIter::next_added() {
  bool in_range = range_cursor < fork->added_next;
  bool in_set = other != fork->added_other.end();
  if (in_range && (!in_set || range_cursor <= *other)) return range_cursor++;
  if (in_set) return *other++;
  return std::nullopt;
}

// Merges base and added nodes by holding one pending index from each side and refilling the side
// it returns from. With live base nodes 0, 2, 5, an added range of 6 to 7 and 3 in added_other,
// the order is 0, 2, 3, 5, 6, 7.
std::optional<NodeIndex> NodeIndexIter::next() {
  if (fork == nullptr) return next_base();
  if (!primed) {
    primed = true;
    range_cursor = fork->added_first;
    other = fork->added_other.begin();
    pending_base = next_base();
    pending_added = next_added();
  }
  // The two sides are disjoint: an added index is never a live base slot.
  if (pending_base && (!pending_added || *pending_base < *pending_added)) {
    NodeIndex n = *pending_base;
    pending_base = next_base();
    return n;
  }
  if (pending_added) {
    NodeIndex n = *pending_added;
    pending_added = next_added();
    return n;
  }
  return std::nullopt;
}

std::optional<EdgeIndex> EdgeIndexIter::next_base() {
  if (disk != nullptr) {
    while (cursor < disk_storage_edge_bound(*disk)) {
      EdgeIndex e = cursor++;
      if (disk_storage_endpoints(*disk, e)) return e;
    }
    return std::nullopt;
  }
  while (cursor < graph->edge_bound()) {
    EdgeIndex e = cursor++;
    if (graph->edge(e) == nullptr) continue;
    if (fork != nullptr && fork->edges.removed_count != 0 && fork->edges.removed.test(e)) continue;
    return e;
  }
  return std::nullopt;
}

std::optional<EdgeIndex> EdgeIndexIter::next() {
  if (fork == nullptr || added_pos >= added.size()) return next_base();
  // An added edge may reuse the slot of a base edge removed in the fork, so
  // both sides can offer the same index only when that base edge was
  // removed, which next_base passes over: the sides are disjoint.
  EdgeIndex saved_cursor = cursor;
  std::optional<EdgeIndex> base = next_base();
  if (base && *base < added[added_pos]) return base;
  // The base edge just found was not returned, so the cursor goes back for a later call to find it
  // again. With base edges 0 and 3 and added edge 2, the second call finds 3, rewinds and returns
  // 2; the third returns 3. Without the rewind, 3 would be lost.
  cursor = saved_cursor;
  return added[added_pos++];
}

std::optional<EdgeRef> EdgesIter::next() {
  if (disk != nullptr) {
    while (disk_pos < disk_edges.size()) {
      EdgeIndex e = disk_edges[disk_pos++];
      auto ends = disk_storage_endpoints(*disk, e);
      if (!ends) continue;
      if (only_target && ends->second != *only_target) continue;
      return EdgeRef{e, ends->first, ends->second, disk_storage_edge_record(*disk, e)};
    }
    return std::nullopt;
  }
  if (fork != nullptr) {
    while (auto e = cursor.next()) {
      auto ends = forked_edge_endpoints(*fork, *e);
      if (!ends) continue;
      if (only_target && ends->second != *only_target) continue;
      return EdgeRef{*e, ends->first, ends->second, forked_edge_record(*fork, *e)};
    }
    return std::nullopt;
  }
  while (current != kNoIndex) {
    EdgeIndex e = current;
    // Step on before the checks, or a skipped edge would be looked at forever.
    current = direction == Direction::Outgoing ? graph->next_out(e) : graph->next_in(e);
    auto ends = graph->endpoints(e);
    if (!ends) continue;
    if (only_target && ends->second != *only_target) continue;
    return EdgeRef{e, ends->first, ends->second, graph->edge(e)};
  }
  return std::nullopt;
}

// Yields one neighbor per edge, so parallel edges repeat a node. In an undirected walk a self-loop
// is in both lists; skip_source drops the incoming one, so the node is reported once per loop.
std::optional<NodeIndex> NeighborsIter::next() {
  if (auto r = out.next()) return r->target;
  while (auto r = in.next()) {
    if (r->source == skip_source) continue;
    return r->source;
  }
  return std::nullopt;
}

NodeIndexIter iter_node_indices(const GraphBackend& backend) {
  const GraphBackend& b = backend.innermost();
  NodeIndexIter it;
  if (const ForkedStorage* fork = b.forked()) {
    it.graph = &fork->base->graph;
    it.fork = fork;
  } else if (const DiskStorage* disk = b.disk()) {
    it.disk = disk;
  } else {
    it.graph = &b.heap().graph;
  }
  return it;
}

EdgeIndexIter iter_edge_indices(const GraphBackend& backend) {
  const GraphBackend& b = backend.innermost();
  EdgeIndexIter it;
  if (const ForkedStorage* fork = b.forked()) {
    it.graph = &fork->base->graph;
    it.fork = fork;
    it.added.reserve(fork->edges.added.size());
    for (const auto& entry : fork->edges.added) it.added.push_back(entry.first);
    // EdgeIndexIter::next compares a base edge with the first unused added edge only, which needs
    // ascending order.
    std::sort(it.added.begin(), it.added.end());
  } else if (const DiskStorage* disk = b.disk()) {
    it.disk = disk;
  } else {
    it.graph = &b.heap().graph;
  }
  return it;
}

// For disk storage the edge list is gathered here in full; a heap graph is walked link by link
// from the head edge, as next() is called.
EdgesIter backend_edges_directed(const GraphBackend& backend, NodeIndex n, Direction direction) {
  const GraphBackend& b = backend.innermost();
  if (const ForkedStorage* fork = b.forked()) {
    EdgesIter it;
    it.graph = &fork->base->graph;
    it.direction = direction;
    it.node = n;
    it.fork = fork;
    // A node the fork does not hold has no edges (a removed base node's
    // edges are removed with it, so this only saves the walk).
    if (forked_node_record(*fork, n) != nullptr)
      it.cursor = forked_edges_cursor(*fork, n, direction == Direction::Outgoing ? 0 : 1);
    return it;
  }
  if (const DiskStorage* disk = b.disk()) {
    EdgesIter it;
    it.direction = direction;
    it.node = n;
    it.disk = disk;
    if (disk_storage_node_type(*disk, n))
      disk_storage_edges_of(*disk, n, direction == Direction::Outgoing, it.disk_edges);
    return it;
  }
  const HeapGraph& g = b.heap().graph;
  EdgeIndex head = direction == Direction::Outgoing ? g.first_out(n) : g.first_in(n);
  EdgesIter it;
  it.graph = &g;
  it.direction = direction;
  it.current = head;
  it.node = n;
  return it;
}

EdgesIter node_edges_iter(const GraphBackend& backend, NodeIndex n) {
  return backend_edges_directed(backend, n, Direction::Outgoing);
}

// The last two arguments have no effect: edges of other types come out too, so a caller that wants
// one type must still check each edge.
EdgesIter backend_edges_directed_typed(const GraphBackend& backend, NodeIndex n, Direction direction, bool,
                                       InternedKey) {
  return backend_edges_directed(backend, n, direction);
}

EdgesIter backend_edges_connecting(const GraphBackend& backend, NodeIndex source, NodeIndex target) {
  EdgesIter it = backend_edges_directed(backend, source, Direction::Outgoing);
  it.only_target = target;
  return it;
}

NeighborsIter backend_neighbors_directed(const GraphBackend& backend, NodeIndex n, Direction direction) {
  NeighborsIter it;
  if (direction == Direction::Outgoing) {
    it.out = backend_edges_directed(backend, n, Direction::Outgoing);
  } else {
    it.in = backend_edges_directed(backend, n, Direction::Incoming);
  }
  return it;
}

NeighborsIter backend_neighbors_undirected(const GraphBackend& backend, NodeIndex n) {
  NeighborsIter it;
  it.out = backend_edges_directed(backend, n, Direction::Outgoing);
  it.in = backend_edges_directed(backend, n, Direction::Incoming);
  it.skip_source = n;
  return it;
}

// Reads the clock at step 0 and then every 1048576 steps. Edges that a filter rejects count as
// steps too, so a long list without matches still times out. A node without edges gives 0 even
// when the deadline has passed.
Result<std::uint64_t> count_typed_edges(const HeapGraph& graph, NodeIndex n, Direction direction,
                                        const EdgeCountFilter& filter) {
  constexpr std::uint64_t kClockEvery = std::uint64_t{1} << 20;
  std::uint64_t count = 0;
  std::uint64_t steps = 0;
  EdgeIndex e = direction == Direction::Outgoing ? graph.first_out(n) : graph.first_in(n);
  for (; e != kNoIndex; e = direction == Direction::Outgoing ? graph.next_out(e) : graph.next_in(e)) {
    if (filter.deadline && steps % kClockEvery == 0 && std::chrono::steady_clock::now() >= *filter.deadline)
      return GraphError(GraphError::CypherTimeout{0, 0, "Query timed out"});
    ++steps;
    const EdgeRecord* rec = graph.edge(e);
    if (rec == nullptr) continue;
    if (filter.connection_type && rec->connection_type != *filter.connection_type) continue;
    auto ends = graph.endpoints(e);
    NodeIndex far = direction == Direction::Outgoing ? ends->second : ends->first;
    if (filter.skip_self_loops && far == n) continue;
    // Tested last, since it is the one filter that has to load another node's record.
    if (filter.peer_type) {
      const NodeRecord* peer = graph.node(far);
      if (peer == nullptr || peer->node_type != *filter.peer_type) continue;
    }
    ++count;
  }
  return count;
}

}  // namespace tessel::storage
