/*
 * Resolves node type names along a selection's levels and formats name lists for messages.
 */
#include "graph/fluent/selection_chain.h"

#include "graph/storage/backend/graph_backend.h"

namespace tessel::fluent {

Result<std::optional<std::string>> node_type_name_of(const DirGraph& g, NodeIndex node) {
  // A vacant slot is an answer of none, while a live node whose type key has no name is an error.
  if (storage::backend_node_record(g.backend, node) == nullptr) return std::optional<std::string>();
  auto key = storage::backend_node_type(g.backend, node);
  if (!key) return std::optional<std::string>();
  const std::string* name = g.interner->find(*key);
  if (name == nullptr) return GraphError::internal("a selected node's type has no name in the interner", TESSEL_HERE);
  return std::optional<std::string>(*name);
}

Result<TypeLevels> chain_type_levels(const DirGraph& g, const Selection& selection) {
  TypeLevels out;
  for (std::size_t level = 0; level < selection.levels.size(); ++level)
    for (const SelectionGroup& group : selection.levels[level].groups.entries())
      for (NodeIndex n : group.nodes) {
        std::optional<std::string> name = TESSEL_TRY(node_type_name_of(g, n));
        if (!name) continue;
        // Levels are walked from the first, so try_emplace keeps the shallowest: a type on levels
        // 0 and 2 stays at 0. The name is moved only after the map has copied it as key.
        if (out.level.try_emplace(*name, level).second) out.names.push_back(std::move(*name));
      }
  return out;
}

// Only the five characters below are escaped; other bytes pass through unchanged. An empty list
// gives [].
std::string quoted_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += '"';
    for (char c : names[i]) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace tessel::fluent
