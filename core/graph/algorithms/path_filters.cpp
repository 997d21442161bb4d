/*
 * Turns a search's type options into interned keys and a set of names, and walks a node's
 * neighbours under them. The one-way lists share a helper and keep one entry per edge, while the
 * either-way list joins both directions and is then sorted and made distinct. The guarded walk
 * goes edge by edge instead, since its tests need the edge index and both ends, and hands each
 * survivor to a callback. Throughout, a null key pointer means no type filter.
 */
#include "graph/algorithms/path_filters.h"

#include <algorithm>

#include "graph/algorithms/typed_neighbours.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::algo {
namespace {

// Appends without clearing, so the either-way walk can gather both directions in one vector.
void append_directed(const DirGraph& g, NodeIndex n, storage::Direction d, const std::vector<InternedKey>& keys,
                     std::vector<NodeIndex>& out) {
  // A single key can use the typed iterator, which yields the neighbour directly; with several,
  // each edge's type is tested here.
  if (keys.size() == 1) {
    TypedNeighbourIter it = typed_neighbours(g, n, d, keys.front());
    while (auto step = it.next()) out.push_back(step->node);
    return;
  }
  storage::EdgesIter it = storage::backend_edges_directed(g.backend, n, d);
  while (auto e = it.next()) {
    if (!edge_key_listed(keys, e->record->connection_type)) continue;
    out.push_back(d == storage::Direction::Outgoing ? e->target : e->source);
  }
}

std::vector<NodeIndex> directed_neighbours(const DirGraph& g, NodeIndex n, storage::Direction d,
                                           const std::vector<InternedKey>* keys) {
  std::vector<NodeIndex> out;
  if (keys != nullptr) {
    append_directed(g, n, d, *keys, out);
    return out;
  }
  storage::NeighborsIter it = storage::backend_neighbors_directed(g.backend, n, d);
  while (auto v = it.next()) out.push_back(*v);
  return out;
}

// The length test must precede the lookup, which is unchecked: with 3 bits, index 3 is admitted
// without a read.
bool bit_admits(const std::vector<bool>* bits, std::uint32_t i) {
  return bits == nullptr || i >= bits->size() || (*bits)[i];
}

}  // namespace

PreparedFilters prepare_filters(const PathSearchOptions& options) {
  PreparedFilters f;
  f.keys = connection_keys(options.connection_types);
  // An absent option leaves the set disengaged, an empty list engages an empty one; the two mean
  // opposite things to the via filter.
  if (options.via_types) f.via = ViaSet(options.via_types->begin(), options.via_types->end());
  return f;
}

Result<bool> passes_via_filter(const DirGraph& g, NodeIndex n, const ViaSet* via) {
  if (via == nullptr) return true;
  std::optional<InternedKey> type = storage::backend_node_type(g.backend, n);
  // Answering for an empty set here also spares the name lookup, which can fail.
  if (!type || via->empty()) return false;
  std::string_view name = TESSEL_TRY(resolve_key(*g.interner, *type));
  return via->contains(std::string(name));
}

std::vector<NodeIndex> outgoing_neighbours(const DirGraph& g, NodeIndex n, const std::vector<InternedKey>* keys) {
  return directed_neighbours(g, n, storage::Direction::Outgoing, keys);
}

std::vector<NodeIndex> incoming_neighbours(const DirGraph& g, NodeIndex n, const std::vector<InternedKey>* keys) {
  return directed_neighbours(g, n, storage::Direction::Incoming, keys);
}

std::vector<NodeIndex> any_direction_neighbours(const DirGraph& g, NodeIndex n, const std::vector<InternedKey>* keys) {
  std::vector<NodeIndex> out;
  if (keys != nullptr) {
    append_directed(g, n, storage::Direction::Outgoing, *keys, out);
    append_directed(g, n, storage::Direction::Incoming, *keys, out);
  } else {
    storage::NeighborsIter it = storage::backend_neighbors_undirected(g.backend, n);
    while (auto v = it.next()) out.push_back(*v);
  }
  // unique drops only adjacent repeats, so the sort comes first: 5, 2, 5 becomes 2, 5, 5, then 2,
  // 5.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void for_each_guarded_neighbour(const DirGraph& g, NodeIndex n, EdgeDirection direction,
                                const std::vector<InternedKey>* keys, const VisibilityGuard& guard,
                                const std::function<void(NodeIndex)>& visit) {
  auto walk = [&](storage::Direction d) {
    const bool hint = keys != nullptr && keys->size() == 1;
    storage::EdgesIter it =
        storage::backend_edges_directed_typed(g.backend, n, d, hint, hint ? keys->front() : InternedKey{});
    while (auto e = it.next()) {
      const InternedKey type = e->record->connection_type;
      // Tested even when the key went along as a hint, so the result does not rest on how the
      // backend uses it.
      if (keys != nullptr && !edge_key_listed(*keys, type)) continue;
      if (!bit_admits(guard.edge_bits, e->index)) continue;
      if (guard.edge_test && !guard.edge_test(e->index, type, e->source, e->target)) continue;
      const NodeIndex v = d == storage::Direction::Outgoing ? e->target : e->source;
      if (!bit_admits(guard.node_bits, v)) continue;
      if (guard.node_test && !guard.node_test(v)) continue;
      visit(v);
    }
  };
  // Any passes both conditions, so the outgoing walk runs first and the incoming one follows.
  if (direction != EdgeDirection::Incoming) walk(storage::Direction::Outgoing);
  if (direction != EdgeDirection::Outgoing) walk(storage::Direction::Incoming);
}

}  // namespace tessel::algo
