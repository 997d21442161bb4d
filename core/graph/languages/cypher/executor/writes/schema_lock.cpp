/*
 * Compares the names and values of a write with what the graph already records, and words the
 * refusal when they do not fit. Two sources decide: the recorded metadata, which maps a type to
 * its properties and their type words, and the declared schema together with the validity
 * settings. For a node property, a recorded word leads to a check of the value, and a missing word
 * leads to unknown_property, which consults the declarations before it refuses. Relationship and
 * index or constraint checks do not consult the declared schema. The functions only read the graph
 * and do not test whether the lock is set.
 */
#include "graph/languages/cypher/executor/writes/schema_lock.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "datatypes/name_suggestion.h"
#include "graph/schema/schema_validation.h"

namespace tessel::cypher::exec {
namespace {

// Copied and ordered so that the refusal text does not depend on the iteration order of the
// container.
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

// The order is part of the contract: check_locked_relationship runs a binary search over this
// list.
std::vector<std::string> typed_node_type_names(const DirGraph& g) {
  std::vector<std::string> names;
  for (const auto& [type, words] : *g.node_type_metadata) names.push_back(type);
  std::sort(names.begin(), names.end());
  return names;
}

// Callers run a binary search over the result, so it must stay sorted. An unrecorded type gives an
// empty list, in which nothing is found.
std::vector<std::string> known_properties(const DirGraph& g, std::string_view type) {
  std::vector<std::string> names;
  if (auto it = g.node_type_metadata->find(std::string(type)); it != g.node_type_metadata->end())
    for (const auto& [property, word] : it->second) names.push_back(property);
  std::sort(names.begin(), names.end());
  return names;
}

// Never type-tested, reported as undeclared or demanded as required.
bool builtin_property(std::string_view property) {
  return property == "id" || property == "title" || property == "name" || property == "type";
}

// Null means either that the graph has no declared schema or that the schema leaves this type out;
// callers treat both alike. The pointer refers into the graph's schema and is good only while that
// schema stays unchanged.
const NodeSchemaDefinition* declared_node_schema(const DirGraph& g, std::string_view type) {
  if (!g.schema.schema) return nullptr;
  auto it = g.schema.schema->node_schemas.find(std::string(type));
  return it == g.schema.schema->node_schemas.end() ? nullptr : &it->second;
}

// Whether the type's declared schema mentions the property, or the type's
// validity declaration bounds its interval with it.
bool property_known_for_type(const DirGraph& g, std::string_view type, std::string_view property) {
  // Validity bounds count even for a type without a declared schema, so they are tested before the
  // early return for a missing definition.
  if (auto it = g.validity.node_configs.find(std::string(type)); it != g.validity.node_configs.end())
    if (it->second.valid_from == property || it->second.valid_to == property) return true;
  const NodeSchemaDefinition* def = declared_node_schema(g, type);
  if (def == nullptr) return false;
  auto listed = [&](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), property) != v.end(); };
  if (listed(def->required_fields) || listed(def->optional_fields) ||
      def->field_types.find(std::string(property)) != def->field_types.end())
    return true;
  if (def->primary_key && *def->primary_key == property) return true;
  // One member of a uniqueness tuple is enough: with (a, b) declared unique, `b` alone is a known
  // property.
  if (def->unique)
    for (const std::vector<std::string>& tuple : *def->unique)
      if (listed(tuple)) return true;
  return false;
}

// The word a property's values are recorded under on the type, if any.
const std::string* recorded_word(const DirGraph& g, std::string_view type, std::string_view property) {
  // Null covers both an unrecorded type and an unrecorded property. Otherwise the pointer refers
  // into the metadata, so it must not be kept across a change to it.
  auto it = g.node_type_metadata->find(std::string(type));
  if (it == g.node_type_metadata->end()) return nullptr;
  auto w = it->second.find(std::string(property));
  return w == it->second.end() ? nullptr : &w->second;
}

Result<void> check_property_value(std::string_view type, std::string_view property, const std::string& word,
                                  const Value& value) {
  if (schema_type_word_accepts(word, value.tag())) return {};
  return GraphError::execution(fmt::format("Schema violation: {}.{} expects {}, got {}.", type, property,
                                           canonical_type_word(word), schema_value_kind(value)));
}

// Called when no type word is recorded for the property, so there is nothing to test a value
// against: a property known from a declaration passes whatever its value is.
Result<void> unknown_property(const DirGraph& g, std::string_view type, std::string_view property) {
  const std::vector<std::string> known = known_properties(g, type);
  if (std::binary_search(known.begin(), known.end(), property) || property_known_for_type(g, type, property)) return {};
  return GraphError::execution(fmt::format("Schema violation: Unknown property '{}' on {}.{}\n  Valid properties: {}",
                                           property, type, suggestion(property, known), fmt::join(known, ", ")));
}

}  // namespace

// The order of the checks decides which refusal is reported: the type first, then the properties
// carried, then the required fields.
Result<void> check_locked_node(const DirGraph& g, std::string_view type, const NodeProperties& properties) {
  if (g.node_type_metadata->find(std::string(type)) == g.node_type_metadata->end()) {
    const std::vector<std::string> types = typed_node_type_names(g);
    return GraphError::execution(fmt::format("Schema violation: Unknown node type '{}'.{}\n  Valid types: {}", type,
                                             suggestion(type, types), fmt::join(types, ", ")));
  }
  for (const auto& [property, value] : properties) {
    // Null values are skipped before the name is looked at. On a type that does not know `foo`, a
    // node with {foo: null} passes this loop while one with {foo: 1} is refused.
    if (value.is_null() || builtin_property(property)) continue;
    if (const std::string* word = recorded_word(g, type, property))
      TESSEL_TRY(check_property_value(type, property, *word, value));
    else
      TESSEL_TRY(unknown_property(g, type, property));
  }
  const NodeSchemaDefinition* def = declared_node_schema(g, type);
  if (def == nullptr) return {};
  for (const std::string& field : def->required_fields) {
    if (builtin_property(field)) continue;
    auto it = properties.find(field);
    // A required field that is present but null counts as missing.
    if (it != properties.end() && !it->second.is_null()) continue;
    // Lists the names as given, null ones included. If `age` is required and the node has {age:
    // null}, the message asks for 'age' and also shows it as provided.
    std::vector<std::string> provided;
    for (const auto& [property, value] : properties) provided.push_back(property);
    std::sort(provided.begin(), provided.end());
    return GraphError::execution(
        fmt::format("Schema violation: {} nodes require '{}'. Properties provided: {}.", type, field,
                    provided.empty() ? std::string("(none)") : fmt::to_string(fmt::join(provided, ", "))));
  }
  return {};
}

// Tests whether the names exist before it tests whether they fit together, so a misspelled type
// gets a suggestion instead of the message about which types the relationship connects.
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
  // Each side is tested by itself, not as a pair. If the recorded sources are A and C and the
  // recorded targets are B and D, then A -> D passes, even if only A -> B and C -> D have been
  // stored.
  if (!meta.source_types.contains(std::string(source_type)) || !meta.target_types.contains(std::string(target_type)))
    return GraphError::execution(fmt::format("Schema violation: {} edges connect {} -> {}, not {} -> {}.", type,
                                             fmt::join(sorted(meta.source_types), "|"),
                                             fmt::join(sorted(meta.target_types), "|"), source_type, target_type));
  return {};
}

// Null is accepted only where the property has a recorded word. Without one the name itself is
// judged, so writing null to an unknown property is refused here, whereas check_locked_node skips
// it.
Result<void> check_locked_property(const DirGraph& g, std::string_view type, std::string_view property,
                                   const Value& value) {
  if (builtin_property(property)) return {};
  if (const std::string* word = recorded_word(g, type, property)) {
    if (value.is_null()) return {};
    return check_property_value(type, property, *word, value);
  }
  return unknown_property(g, type, property);
}

// Only the metadata counts for the type and its properties; the first property that is not
// recorded decides the refusal, and `purpose` changes nothing but the wording.
Result<void> check_schema_lock_for_ddl(const DirGraph& g, std::string_view type,
                                       const std::vector<std::string>& properties, DdlPurpose purpose) {
  if (g.node_type_metadata->find(std::string(type)) == g.node_type_metadata->end())
    return GraphError::execution(fmt::format(
        "schema is locked and node type '{}' is not declared, so {}. Unlock the schema, or declare the type first.",
        type, purpose == DdlPurpose::Index ? "no index can be created on it" : "no constraint can be declared on it"));
  const std::vector<std::string> known = known_properties(g, type);
  for (const std::string& written : properties) {
    // Aliases are resolved before the lookup, so a declared id field such as `pid` is accepted
    // once it resolves to "id". The refusal still quotes the name as written.
    std::string_view resolved = resolve_field_alias(g, type, written);
    // Narrower than builtin_property: a property that still reads "name" or "type" after alias
    // resolution has to be recorded like any other.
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
