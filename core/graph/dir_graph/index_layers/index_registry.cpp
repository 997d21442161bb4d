/*
 * Answers from the graph's index maps, declared keys and label tables which indexes exist, whether
 * one may be made on a name, and whether a lookup may use it. Listing composites switches its
 * source on pending_index_work, while built_index_keys reads the built maps whatever that flag
 * says. The lookup check resolves field aliases first, so it judges the resolved name and not the
 * spelling.
 */
#include "graph/dir_graph/index_layers/index_registry.h"

#include <fmt/format.h>

namespace tessel {
namespace {

bool is_builtin_name(std::string_view name) {
  return name == "node_type" || name == "label" || name == "name" || name == "type";
}

}  // namespace

bool has_index(const DirGraph& g, std::string_view type, std::string_view property) {
  return g.indexes.property.contains({std::string(type), std::string(property)});
}

std::vector<CompositeIndexInfo> list_composite_indexes(const DirGraph& g) {
  std::vector<CompositeIndexInfo> out;
  // Declared keys are copied as they stand, repeats included; the built map below holds each key
  // once.
  if (g.pending_index_work) {
    for (const auto& [type, properties] : g.composite_index_keys) out.push_back({type, properties, true});
    return out;
  }
  for (const auto& [key, _] : g.indexes.composite) out.push_back({key.first, key.second, false});
  return out;
}

BuiltIndexKeys built_index_keys(const DirGraph& g) {
  BuiltIndexKeys out;
  for (const auto& [key, _] : g.indexes.property) out.equality.push_back(key);
  for (const auto& [key, _] : g.indexes.composite) out.composite.push_back(key);
  return out;
}

std::optional<std::string> secondary_label_index_error(const DirGraph& g, std::string_view name) {
  // The flag is tested before secondary_labels is searched; a name that labels no node ends here
  // too, without a refusal.
  if (!g.has_secondary_labels || !g.secondary_labels->contains(name_key(name))) return std::nullopt;
  if (g.type_index.has_node_type(name)) return std::nullopt;
  if (g.schema.schema && g.schema.schema->node_schemas.contains(std::string(name))) return std::nullopt;
  return fmt::format(
      "'{0}' is a secondary label, not a node type: property indexes are keyed by primary type, so this index would "
      "never be consulted. MATCH (n:{0}) already resolves through the secondary-label candidate index; create "
      "property indexes on the nodes' primary type instead.",
      name);
}

bool lookup_key_allowed(const DirGraph& g, const std::optional<std::string>& type, std::string_view property,
                        std::string_view candidate) {
  std::string resolved_candidate(candidate);
  if (!type) {
    if (is_builtin_name(property)) return false;
  } else {
    std::string_view resolved = resolve_field_alias(g, *type, property);
    if (resolved == "node_type" || resolved == "label" || resolved == "type") return false;
    // An unaliased "name" is indexed under the title when a node has no stored name, so an index
    // on "title" can hold other entries and just the same spelling is accepted.
    if (resolved == "name") return candidate == property;
    resolved_candidate = std::string(resolve_field_alias(g, *type, candidate));
  }
  return !is_builtin_name(resolved_candidate);
}

}  // namespace tessel
