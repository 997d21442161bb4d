/*
 * Turns each parsed node or edge record, in path order, into one matcher element. Inline property
 * maps become closures that own a shared copy of the map but only borrow the parameter map; both
 * kinds pass the value they read to condition_matches_value. Node values come through
 * node_property_by_name, which resolves aliases, while edge values are read straight from the
 * backend by key. An edge with an edge filter ends the conversion with an error, so a caller gets
 * the full list or none of it.
 */
#include "graph/fluent/pattern_adapter.h"

#include <memory>

#include "graph/dir_graph/dir_graph.h"
#include "graph/fluent/property_predicate.h"

namespace tessel::matching {
namespace {

Direction direction_of(cypher::Direction d) {
  switch (d) {
    case cypher::Direction::Outgoing: return Direction::Outgoing;
    case cypher::Direction::Incoming: return Direction::Incoming;
    case cypher::Direction::Both: return Direction::Both;
  }
  // The switch has no default; a value outside the three enumerators would be treated as Both.
  return Direction::Both;
}

}  // namespace

Value node_property_by_name(const DirGraph& g, NodeIndex n, std::string_view name) {
  auto type = storage::backend_node_type(g.backend, n);
  // A slot without a node type reads as Null for every name, even "id".
  if (!type) return Value();
  std::string_view key = name;
  const std::string* type_name = g.interner->find(*type);
  if (type_name != nullptr) key = resolve_field_alias(g, *type_name, name);
  // Tested before the stored properties, so a stored property that is itself keyed "id" or "title"
  // is not read here.
  if (key == "id") return storage::backend_node_id(g.backend, n).value_or(Value());
  if (key == "title") return storage::backend_node_title(g.backend, n).value_or(Value());
  std::optional<Value> stored = storage::node_property_by_index(g.backend, n, name_key(key));
  // A stored Null counts as absent, so it falls through to the built-in answers below; a stored
  // non-null "type" wins over the type's name.
  if (stored && !stored->is_null()) return std::move(*stored);
  // Without a stored value the node answers these itself, as a where() test
  // of the same name reads them: the title for "name", the type's name for
  // "label", "type" and "node_type".
  if (key == "name") return storage::backend_node_title(g.backend, n).value_or(Value());
  if (type_name != nullptr && (key == "label" || key == "type" || key == "node_type")) return Value(*type_name);
  return stored.value_or(Value());
}

Result<std::vector<PatternElement>> matcher_elements(const std::vector<cypher::PatternElement>& elements,
                                                     const cypher::ParamMap* params) {
  std::vector<PatternElement> out;
  out.reserve(elements.size());
  for (const cypher::PatternElement& e : elements) {
    if (const cypher::NodePattern* n = e.node()) {
      NodeElement node;
      node.variable = n->variable;
      node.node_type = n->node_type;
      node.extra_labels = n->extra_labels;
      node.alt_labels = n->alt_labels;
      if (n->properties && !n->properties->empty()) {
        // The shared pointer lets copies of the closure share one map, which outlives the parsed
        // elements.
        auto props = std::make_shared<const cypher::PropertyMap>(*n->properties);
        // Every entry must hold, and the first failure ends the test.
        node.properties = [props, params](const DirGraph& g, NodeIndex idx) {
          for (const auto& [name, predicate] : *props)
            if (!filtering::condition_matches_value(params, node_property_by_name(g, idx, name), predicate))
              return false;
          return true;
        };
      }
      out.emplace_back(std::move(node));
      continue;
    }
    const cypher::EdgePattern& p = *e.edge();
    // Refused rather than dropped: without its filter the edge would let extra matches through.
    if (p.edge_filter) return GraphError::execution("pattern edge filters are evaluated by the Cypher executor");
    EdgeElement edge;
    edge.variable = p.variable;
    edge.connection_type = p.connection_type;
    edge.connection_types = p.connection_types;
    edge.direction = direction_of(p.direction);
    edge.var_length = p.var_length;
    edge.needs_path_info = p.needs_path_info;
    edge.skip_target_type_check = p.skip_target_type_check;
    if (p.properties && !p.properties->empty()) {
      auto props = std::make_shared<const cypher::PropertyMap>(*p.properties);
      edge.filter = [props, params](const DirGraph& g, const EdgeRef& ref, Direction) {
        for (const auto& [name, predicate] : *props) {
          // No alias step here: the name is keyed as written, so "id" on an edge is an ordinary
          // property.
          Value v = storage::backend_edge_property(g.backend, ref.edge, name_key(name)).value_or(Value());
          if (!filtering::condition_matches_value(params, v, predicate)) return false;
        }
        return true;
      };
    }
    out.emplace_back(std::move(edge));
  }
  return out;
}

}  // namespace tessel::matching
