#include "graph/storage/memory/heap_graph.h"

namespace tessel::storage {

Result<NodeIndex> HeapGraph::add_node(NodeRecord record) {
  if (!free_nodes_.empty()) {
    NodeIndex n = free_nodes_.back();
    free_nodes_.pop_back();
    nodes_[n] = NodeSlot{std::move(record), kNoIndex, kNoIndex};
    ++live_nodes_;
    return n;
  }
  if (nodes_.size() >= kNoIndex) return GraphError::argument("the graph holds at most 4294967295 node slots");
  nodes_.push_back(NodeSlot{std::move(record), kNoIndex, kNoIndex});
  ++live_nodes_;
  return static_cast<NodeIndex>(nodes_.size() - 1);
}

Result<EdgeIndex> HeapGraph::add_edge(NodeIndex source, NodeIndex target, EdgeRecord record) {
  if (node(source) == nullptr || node(target) == nullptr)
    return GraphError::internal("edge endpoint is not a live node", TESSEL_HERE);
  EdgeIndex e;
  if (!free_edges_.empty()) {
    e = free_edges_.back();
    free_edges_.pop_back();
  } else {
    if (edges_.size() >= kNoIndex) return GraphError::argument("the graph holds at most 4294967295 edge slots");
    edges_.emplace_back();
    e = static_cast<EdgeIndex>(edges_.size() - 1);
  }
  fill_linked_edge(e, source, target, std::move(record));
  return e;
}

std::size_t HeapGraph::node_slot_bytes() { return sizeof(NodeSlot); }
std::size_t HeapGraph::edge_slot_bytes() { return sizeof(EdgeSlot); }

Result<EdgeIndex> HeapGraph::append_edge_unlinked(NodeIndex source, NodeIndex target, EdgeRecord record) {
  if (!free_edges_.empty() || source >= nodes_.size() || target >= nodes_.size())
    return GraphError::internal("bulk edge fill over a graph with free slots or a missing endpoint", TESSEL_HERE);
  if (edges_.size() >= kNoIndex) return GraphError::argument("the graph holds at most 4294967295 edge slots");
  EdgeSlot& slot = edges_.emplace_back();
  slot.record = std::move(record);
  slot.source = source;
  slot.target = target;
  ++live_edges_;
  return static_cast<EdgeIndex>(edges_.size() - 1);
}

void HeapGraph::link_all_edges() {
  // The heads live in two dense arrays while the edges are walked, so the
  // walk does not wander over the much larger node slots.
  std::vector<EdgeIndex> out_head(nodes_.size(), kNoIndex), in_head(nodes_.size(), kNoIndex);
  for (EdgeIndex e = 0; e < edges_.size(); ++e) {
    EdgeSlot& slot = edges_[e];
    if (!slot.record) continue;
    slot.next_out = out_head[slot.source];
    slot.next_in = in_head[slot.target];
    out_head[slot.source] = e;
    in_head[slot.target] = e;
  }
  for (NodeIndex n = 0; n < nodes_.size(); ++n) {
    nodes_[n].out_head = out_head[n];
    nodes_[n].in_head = in_head[n];
  }
}

void HeapGraph::fill_linked_edge(EdgeIndex e, NodeIndex source, NodeIndex target, EdgeRecord record) {
  EdgeSlot& slot = edges_[e];
  slot.record = std::move(record);
  slot.source = source;
  slot.target = target;
  slot.next_out = nodes_[source].out_head;
  slot.next_in = nodes_[target].in_head;
  nodes_[source].out_head = e;
  nodes_[target].in_head = e;
  ++live_edges_;
}

void HeapGraph::unlink(EdgeIndex e) {
  EdgeSlot& slot = edges_[e];
  for (EdgeIndex* link = &nodes_[slot.source].out_head; *link != kNoIndex; link = &edges_[*link].next_out) {
    if (*link == e) {
      *link = slot.next_out;
      break;
    }
  }
  for (EdgeIndex* link = &nodes_[slot.target].in_head; *link != kNoIndex; link = &edges_[*link].next_in) {
    if (*link == e) {
      *link = slot.next_in;
      break;
    }
  }
}

std::optional<EdgeRecord> HeapGraph::remove_edge(EdgeIndex e) {
  if (edge(e) == nullptr) return std::nullopt;
  unlink(e);
  EdgeSlot& slot = edges_[e];
  std::optional<EdgeRecord> out = std::move(slot.record);
  slot = EdgeSlot{};
  free_edges_.push_back(e);
  --live_edges_;
  return out;
}

std::optional<NodeRecord> HeapGraph::remove_node(NodeIndex n) {
  if (node(n) == nullptr) return std::nullopt;
  while (nodes_[n].out_head != kNoIndex) (void)remove_edge(nodes_[n].out_head);
  while (nodes_[n].in_head != kNoIndex) (void)remove_edge(nodes_[n].in_head);
  std::optional<NodeRecord> out = std::move(nodes_[n].record);
  nodes_[n] = NodeSlot{};
  free_nodes_.push_back(n);
  --live_nodes_;
  return out;
}

void HeapGraph::grow_slots(std::uint32_t node_bound, std::uint32_t edge_bound) {
  if (nodes_.size() < node_bound) nodes_.resize(node_bound);
  if (edges_.size() < edge_bound) edges_.resize(edge_bound);
}

void HeapGraph::put_node(NodeIndex n, NodeRecord record) {
  if (n >= nodes_.size()) nodes_.resize(std::size_t{n} + 1);
  if (!nodes_[n].record) ++live_nodes_;
  nodes_[n].record = std::move(record);
}

bool HeapGraph::put_edge(EdgeIndex e, NodeIndex source, NodeIndex target, EdgeRecord record) {
  if (node(source) == nullptr || node(target) == nullptr) return false;
  if (e >= edges_.size()) edges_.resize(std::size_t{e} + 1);
  if (edges_[e].record) return false;
  fill_linked_edge(e, source, target, std::move(record));
  return true;
}

void HeapGraph::set_free_slots(std::vector<NodeIndex> nodes, std::vector<EdgeIndex> edges) {
  free_nodes_ = std::move(nodes);
  free_edges_ = std::move(edges);
}

}  // namespace tessel::storage
