#include "graph/dir_graph/node_set_removal.h"

#include <algorithm>
#include <vector>

#include "graph/dir_graph/node_write.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"

namespace tessel {
namespace {

constexpr std::size_t kBatchRemoval = 64;

}  // namespace

Result<std::pair<std::uint64_t, std::uint64_t>> detach_delete_nodes(DirGraph& g, const NodeRemovalSet& nodes) {
  // One order for every pass: ascending node index.
  std::vector<std::uint32_t> order(nodes.begin(), nodes.end());
  std::sort(order.begin(), order.end());
  absl::flat_hash_set<storage::EdgeIndex> removed_edges;
  // A live node's edges, listed before any of them goes; false for a vacant slot.
  auto list_edges = [&](std::uint32_t n) {
    if (storage::backend_node_record(g.backend, n) == nullptr) return false;
    for (storage::Direction direction : {storage::Direction::Outgoing, storage::Direction::Incoming}) {
      storage::EdgesIter it = storage::backend_edges_directed(g.backend, n, direction);
      while (std::optional<storage::EdgeRef> edge = it.next()) removed_edges.insert(edge->index);
    }
    return true;
  };
  std::uint64_t edge_count = 0;
  // Many nodes leave at once: each type list is searched and shortened
  // once, not once per node, and a heap graph drops their relationships in
  // one pass over the lists they sit on. Relationship vectors and text
  // documents are dropped node by node, through the lists.
  if (order.size() >= kBatchRemoval) {
    std::optional<std::uint64_t> detached;
    if (!embeddings::has_relationship_stores(g) && g.relationship_text_indexes->empty())
      detached = storage::backend_detach_nodes(g.backend, order);
    if (detached) {
      edge_count = *detached;
    } else {
      for (std::uint32_t n : order) list_edges(n);
    }
    if (g.backend.journal() == nullptr)
      TESSEL_TRY(remove_graph_nodes_unjournalled(g, order));
    else
      TESSEL_TRY(remove_graph_nodes_journalled(g, order));
    order.clear();
  }
  for (std::uint32_t n : order)
    if (list_edges(n)) TESSEL_TRY(remove_graph_node(g, n));
  edge_count += removed_edges.size();
  if (edge_count > 0) {
    g.connection_type_keys.clear();
    invalidate_edge_caches(g);
  }
  return std::pair<std::uint64_t, std::uint64_t>{nodes.size(), edge_count};
}

}  // namespace tessel
