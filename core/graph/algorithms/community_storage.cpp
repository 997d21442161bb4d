/*
 * Builds the two views that let the community algorithms read a mapped graph in place, and
 * collects one node's neighbours from the second. Both builders number the nodes by list order and
 * fill a reverse table from node index to that number, so a walk can translate each edge end with
 * one lookup. A view keeps a bare pointer to the graph, which must outlive it.
 */
#include "graph/algorithms/community_storage.h"

#include <algorithm>
#include <utility>

namespace tessel::algo {

StorageCommunityView storage_community_view(const DirGraph& g, const std::optional<std::string>& weight_property,
                                            const std::optional<std::vector<std::string>>& connection_types) {
  StorageCommunityView view;
  view.g = &g;
  view.nodes = scope_node_list(g, nullptr);
  view.position.assign(node_bound(g), kNotListed);
  for (std::size_t i = 0; i < view.nodes.size(); ++i) view.position[view.nodes[i]] = static_cast<std::uint32_t>(i);
  view.keys = connection_keys(connection_types);
  if (weight_property) view.weight_key = name_key(*weight_property);
  // The callback reads the weight key, so the key has to be set before this scan.
  Result<void> scanned = scan_scope_edges(g, view.keys, nullptr, nullptr, [&](EdgeIndex e, NodeIndex, NodeIndex) {
    view.total_weight += view.weight_key ? edge_weight(g, e, view.weight_key) : 1.0;
  });
  (void)scanned;  // a scan without a deadline never fails
  return view;
}

StorageLabelView storage_label_view(const DirGraph& g, std::vector<NodeIndex> nodes,
                                    std::optional<std::vector<InternedKey>> keys) {
  StorageLabelView view;
  view.g = &g;
  view.nodes = std::move(nodes);
  view.keys = std::move(keys);
  view.position.assign(node_bound(g), kNotListed);
  // The caller supplies this list, so an index at or past the bound gets no table entry and never
  // appears as a neighbour.
  for (std::size_t i = 0; i < view.nodes.size(); ++i)
    if (view.nodes[i] < view.position.size()) view.position[view.nodes[i]] = static_cast<std::uint32_t>(i);
  return view;
}

void storage_neighbour_positions(const StorageLabelView& view, std::uint32_t p, std::vector<std::uint32_t>& buffer) {
  buffer.clear();
  const NodeIndex n = view.nodes[p];
  auto admit = [&](NodeIndex other) {
    const std::uint32_t q = other < view.position.size() ? view.position[other] : kNotListed;
    if (q != kNotListed && q != p) buffer.push_back(q);
  };
  for (storage::Direction dir : {storage::Direction::Outgoing, storage::Direction::Incoming}) {
    // An empty key list must fall through to the general walk, because front() needs an element.
    if (!view.keys || view.keys->size() == 1) {
      TypedNeighbourIter it =
          typed_neighbours(*view.g, n, dir, view.keys ? std::optional(view.keys->front()) : std::nullopt);
      while (auto step = it.next()) admit(step->node);
      continue;
    }
    storage::EdgesIter it = storage::backend_edges_directed(view.g->backend, n, dir);
    while (auto e = it.next())
      if (e->record != nullptr && edge_key_listed(*view.keys, e->record->connection_type))
        admit(dir == storage::Direction::Outgoing ? e->target : e->source);
  }
  // unique drops only adjacent repeats, hence the sort: 4, 2, 4 from parallel or opposite edges
  // becomes 2, 4.
  std::sort(buffer.begin(), buffer.end());
  buffer.erase(std::unique(buffer.begin(), buffer.end()), buffer.end());
}

}  // namespace tessel::algo
