#include "graph/languages/cypher/executor/writes/schema_lock.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "graph/schema/name_suggestion.h"

namespace tessel::cypher::exec {
namespace {

template <class Names>
std::vector<std::string> sorted(const Names& names) {
  std::vector<std::string> out(names.begin(), names.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::string suggestion(std::string_view name, const std::vector<std::string>& candidates) {
  std::vector<std::string_view> views(candidates.begin(), candidates.end());
  return name_suggestion(name, views);
}

std::vector<std::string> typed_node_type_names(const DirGraph& g) {
  std::vector<std::string> names;
  for (const auto& [type, words] : *g.node_type_metadata) names.push_back(type);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> known_properties(const DirGraph& g, std::string_view type) {
  std::vector<std::string> names;
  if (auto it = g.node_type_metadata->find(std::string(type)); it != g.node_type_metadata->end())
    for (const auto& [property, word] : it->second) names.push_back(property);
  std::sort(names.begin(), names.end());
  return names;
}

bool declared_in_schema(const DirGraph& g, std::string_view type, std::string_view property) {
  if (!g.schema.schema) return false;
  auto it = g.schema.schema->node_schemas.find(std::string(type));
  if (it == g.schema.schema->node_schemas.end()) return false;
  const NodeSchemaDefinition& def = it->second;
  auto listed = [&](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), property) != v.end(); };
  return listed(def.required_fields) || listed(def.optional_fields) ||
         def.field_types.find(std::string(property)) != def.field_types.end();
}

Result<void> unknown_property(const DirGraph& g, std::string_view type, std::string_view property) {
  const std::vector<std::string> known = known_properties(g, type);
  if (std::binary_search(known.begin(), known.end(), property) || declared_in_schema(g, type, property)) return {};
  return GraphError::execution(fmt::format("Schema violation: Unknown property '{}' on {}.{}\n  Valid properties: {}",
                                           property, type, suggestion(property, known), fmt::join(known, ", ")));
}

}  // namespace

Result<void> check_locked_node(const DirGraph& g, std::string_view type, const NodeProperties& properties) {
  if (g.node_type_metadata->find(std::string(type)) == g.node_type_metadata->end()) {
    const std::vector<std::string> types = typed_node_type_names(g);
    return GraphError::execution(fmt::format("Schema violation: Unknown node type '{}'.{}\n  Valid types: {}", type,
                                             suggestion(type, types), fmt::join(types, ", ")));
  }
  for (const auto& [property, value] : properties) {
    if (value.is_null() || property == "id" || property == "title") continue;
    TESSEL_TRY(unknown_property(g, type, property));
  }
  return {};
}

Result<void> check_locked_relationship(const DirGraph& g, std::string_view type, std::string_view source_type,
                                       std::string_view target_type) {
  const ConnectionTypeMetadata& connections = *g.connection_type_metadata;
  auto it = connections.find(std::string(type));
  if (it == connections.end()) {
    std::vector<std::string> types;
    for (const auto& [name, meta] : connections) types.push_back(name);
    std::sort(types.begin(), types.end());
    return GraphError::execution(fmt::format("Schema violation: Unknown edge type '{}'.{}\n  Valid edge types: {}",
                                             type, suggestion(type, types), fmt::join(types, ", ")));
  }
  const std::vector<std::string> node_types = typed_node_type_names(g);
  auto known = [&](std::string_view t) { return std::binary_search(node_types.begin(), node_types.end(), t); };
  if (!known(source_type))
    return GraphError::execution(fmt::format("Schema violation: Unknown source node type '{}' for {} edge.{}",
                                             source_type, type, suggestion(source_type, node_types)));
  if (!known(target_type))
    return GraphError::execution(fmt::format("Schema violation: Unknown target node type '{}' for {} edge.{}",
                                             target_type, type, suggestion(target_type, node_types)));
  const ConnectionTypeMeta& meta = it->second;
  if (!meta.source_types.contains(std::string(source_type)) || !meta.target_types.contains(std::string(target_type)))
    return GraphError::execution(fmt::format("Schema violation: {} edges connect {} -> {}, not {} -> {}.", type,
                                             fmt::join(sorted(meta.source_types), "|"),
                                             fmt::join(sorted(meta.target_types), "|"), source_type, target_type));
  return {};
}

Result<void> check_locked_property(const DirGraph& g, std::string_view type, std::string_view property) {
  if (property == "id" || property == "title") return {};
  return unknown_property(g, type, property);
}

Result<void> check_schema_lock_for_ddl(const DirGraph& g, std::string_view type,
                                       const std::vector<std::string>& properties, DdlPurpose purpose) {
  if (g.node_type_metadata->find(std::string(type)) == g.node_type_metadata->end())
    return GraphError::execution(fmt::format(
        "schema is locked and node type '{}' is not declared, so {}. Unlock the schema, or declare the type first.",
        type, purpose == DdlPurpose::Index ? "no index can be created on it" : "no constraint can be declared on it"));
  const std::vector<std::string> known = known_properties(g, type);
  for (const std::string& written : properties) {
    std::string_view resolved = resolve_field_alias(g, type, written);
    if (resolved == "id" || resolved == "title") continue;
    if (std::binary_search(known.begin(), known.end(), resolved)) continue;
    return GraphError::execution(fmt::format(
        "schema is locked and property '{}' is not declared on node type '{}', so {}. Unlock the schema, or declare "
        "the property first.",
        written, type, purpose == DdlPurpose::Index ? "it cannot be indexed" : "it cannot be constrained"));
  }
  return {};
}

}  // namespace tessel::cypher::exec
