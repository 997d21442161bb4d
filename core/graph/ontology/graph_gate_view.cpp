/*
 * Lets the ontology gates read a DirGraph through callbacks that deal in names and values, hiding
 * interned keys and storage records from them. Each callback holds the graph by reference and
 * reads storage when called, so nothing is copied up front. Stored type keys are turned back into
 * names through the interner, which can fail, while names passed in are turned into keys with
 * name_key.
 */
#include "graph/ontology/graph_gate_view.h"
#include "graph/storage/backend/backend_iter.h"

#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/interned_key.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel {

OntologyGateGraph gate_view_of(const DirGraph& g) {
  OntologyGateGraph view;
  view.node_type = [&g](std::uint32_t n) -> Result<std::optional<std::string>> {
    // No key means no such node, reported as an empty optional. A key the interner cannot resolve
    // is returned as an error instead.
    std::optional<InternedKey> key = storage::backend_node_type(g.backend, n);
    if (!key) return std::optional<std::string>{};
    std::string_view name = TESSEL_TRY(resolve_key(*g.interner, *key));
    return std::optional<std::string>{std::string(name)};
  };
  // A node without an id reads as an empty Value.
  view.node_id = [&g](std::uint32_t n) { return storage::backend_node_id(g.backend, n).value_or(Value()); };
  view.node_title = [&g](std::uint32_t n) { return storage::backend_node_title(g.backend, n); };
  view.node_property = [&g](std::uint32_t n, std::string_view name) {
    return storage::node_property_by_index(g.backend, n, name_key(name));
  };
  view.resolve_field_alias = [&g](std::string_view type, std::string_view name) {
    return std::string(resolve_field_alias(g, type, name));
  };
  view.has_declared_title_field = [&g](std::string_view type) {
    return g.title_field_aliases->contains(std::string(type));
  };
  view.relationship = [&g](std::uint32_t e) -> Result<std::optional<GateRelationship>> {
    const storage::EdgeRecord* edge = storage::backend_edge_record(g.backend, e);
    auto ends = storage::edge_endpoints_by_index(g.backend, e);
    // Record and endpoints are looked up separately, and either one missing means the relationship
    // is gone.
    if (!edge || !ends) return std::optional<GateRelationship>{};
    std::string_view type = TESSEL_TRY(resolve_key(*g.interner, edge->connection_type));
    return std::optional<GateRelationship>{GateRelationship{std::string(type), ends->first, ends->second}};
  };
  view.relationship_property = [&g](std::uint32_t e, std::string_view name) {
    return storage::backend_edge_property(g.backend, e, name_key(name));
  };
  view.outgoing_count = [&g](std::uint32_t n, std::string_view type) {
    // Computed once so that the loop compares keys and resolves no names.
    const InternedKey key = name_key(type);
    std::size_t count = 0;
    storage::EdgesIter edges = storage::backend_edges_directed(g.backend, n, storage::Direction::Outgoing);
    while (auto r = edges.next())
      if (r->record != nullptr && r->record->connection_type == key) ++count;
    return count;
  };
  return view;
}

}  // namespace tessel
