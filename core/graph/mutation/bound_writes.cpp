/*
 * Collects the nodes and relationships whose validity bounds an update touches. Node writes are
 * kept with their values, grouped by node; a relationship is noted by its index alone. Both
 * functions add to the caller's record and return silently when the write concerns no bound.
 */
#include "graph/mutation/bound_writes.h"

#include <algorithm>
#include <optional>

#include "graph/dir_graph/declared_bounds.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::mutation {

void note_node_bound_write(const DirGraph& g, BoundWrites& noted, std::uint32_t node, std::string_view property,
                           const Value& value) {
  if (!temporal::is_declared_bound_of_node(g, node, property)) return;
  auto it =
      std::find_if(noted.nodes.begin(), noted.nodes.end(), [&](const NodeBoundWrites& n) { return n.node == node; });
  if (it == noted.nodes.end()) it = noted.nodes.insert(noted.nodes.end(), NodeBoundWrites{node, {}});
  // Repeated writes to one property are all kept, the last one last.
  it->writes.emplace_back(std::string(property), value);
}

void note_relationship_bound_write(const DirGraph& g, BoundWrites& noted, std::uint32_t edge, InternedKey key) {
  if (g.validity.edge_configs.empty()) return;
  // One noted bound is enough: a later write to the relationship's other bound adds nothing.
  if (std::find(noted.relationships.begin(), noted.relationships.end(), edge) != noted.relationships.end()) return;
  const storage::EdgeRecord* record = storage::backend_edge_record(g.backend, edge);
  if (record == nullptr) return;
  auto type = resolve_key(*g.interner, record->connection_type);
  if (!type.ok()) return;
  // Stays empty when the source node's type cannot be found or named; the look-up then goes by
  // relationship type alone.
  std::optional<std::string_view> source_type;
  if (auto ends = storage::edge_endpoints_by_index(g.backend, edge))
    if (auto source = storage::backend_node_type(g.backend, ends->first))
      if (auto name = resolve_key(*g.interner, *source); name.ok()) source_type = *name;
  const auto keys = temporal::relationship_bound_keys(g, std::string(*type), source_type);
  if (!keys || std::find(keys->second.begin(), keys->second.end(), key) == keys->second.end()) return;
  noted.relationships.push_back(edge);
}

}  // namespace tessel::mutation
