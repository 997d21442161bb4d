/*
 * Lets the key-constraint code read a DirGraph through two callbacks, one listing nodes by type
 * and one fetching a value, and refills key indexes through them.
 */
#include "graph/schema/base/graph_key_reader.h"

#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel {

NodeKeyReader key_reader_of(const DirGraph& g) {
  NodeKeyReader reader;
  reader.nodes_of_type = [&g](std::string_view type) {
    std::vector<std::uint32_t> out;
    const InternedKey key = name_key(type);
    storage::for_each_backend_node(g.backend, [&](storage::NodeIndex n, const storage::NodeRecord& record) {
      if (record.node_type == key) out.push_back(n);
    });
    return out;
  };
  reader.node_value = [&g](std::uint32_t n, std::string_view property) -> std::optional<Value> {
    // Tested first, so a stored property under either name is never consulted.
    if (property == "title") return storage::backend_node_title(g.backend, n);
    if (property == "id") return storage::backend_node_id(g.backend, n);
    return storage::node_property_by_index(g.backend, n, name_key(property));
  };
  return reader;
}

void rebuild_constraint_key_indexes(DirGraph& g, const std::set<std::string>& types) {
  // An empty set of types means nothing to rebuild, not every type.
  if (types.empty() || g.schema.key_indexes.empty()) return;
  rebuild_key_tuple_indexes(g.schema, key_reader_of(g), types);
}

}  // namespace tessel
