#include "graph/storage/backend/backend_iter.h"

namespace tessel::storage {

std::optional<NodeIndex> NodeIndexIter::next() {
  while (cursor < graph->node_bound()) {
    NodeIndex n = cursor++;
    if (graph->node(n) != nullptr) return n;
  }
  return std::nullopt;
}

std::optional<EdgeIndex> EdgeIndexIter::next() {
  while (cursor < graph->edge_bound()) {
    EdgeIndex e = cursor++;
    if (graph->edge(e) != nullptr) return e;
  }
  return std::nullopt;
}

std::optional<EdgeRef> EdgesIter::next() {
  while (current != kNoIndex) {
    EdgeIndex e = current;
    current = direction == Direction::Outgoing ? graph->next_out(e) : graph->next_in(e);
    auto ends = graph->endpoints(e);
    if (!ends) continue;
    if (only_target && ends->second != *only_target) continue;
    return EdgeRef{e, ends->first, ends->second, graph->edge(e)};
  }
  return std::nullopt;
}

std::optional<NodeIndex> NeighborsIter::next() {
  while (out != kNoIndex) {
    EdgeIndex e = out;
    out = graph->next_out(e);
    if (auto ends = graph->endpoints(e)) return ends->second;
  }
  while (in != kNoIndex) {
    EdgeIndex e = in;
    in = graph->next_in(e);
    auto ends = graph->endpoints(e);
    if (!ends || ends->first == skip_source) continue;
    return ends->first;
  }
  return std::nullopt;
}

NodeIndexIter iter_node_indices(const GraphBackend& backend) { return NodeIndexIter{&backend.heap().graph, 0}; }

EdgeIndexIter iter_edge_indices(const GraphBackend& backend) { return EdgeIndexIter{&backend.heap().graph, 0}; }

EdgesIter backend_edges_directed(const GraphBackend& backend, NodeIndex n, Direction direction) {
  const HeapGraph& g = backend.heap().graph;
  EdgeIndex head = direction == Direction::Outgoing ? g.first_out(n) : g.first_in(n);
  return EdgesIter{&g, direction, head, n, std::nullopt};
}

EdgesIter node_edges_iter(const GraphBackend& backend, NodeIndex n) {
  return backend_edges_directed(backend, n, Direction::Outgoing);
}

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
  const HeapGraph& g = backend.heap().graph;
  if (direction == Direction::Outgoing) return NeighborsIter{&g, g.first_out(n), kNoIndex, kNoIndex};
  return NeighborsIter{&g, kNoIndex, g.first_in(n), kNoIndex};
}

NeighborsIter backend_neighbors_undirected(const GraphBackend& backend, NodeIndex n) {
  const HeapGraph& g = backend.heap().graph;
  return NeighborsIter{&g, g.first_out(n), g.first_in(n), n};
}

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
    if (filter.peer_type) {
      const NodeRecord* peer = graph.node(far);
      if (peer == nullptr || peer->node_type != *filter.peer_type) continue;
    }
    ++count;
  }
  return count;
}

}  // namespace tessel::storage
