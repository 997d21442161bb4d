/*
 * Puts a schema definition into force on a SchemaState and rebuilds what derives from it: property
 * shapes and key constraints. Validation, merging and shape parsing come first and can fail with
 * the state untouched; only then are constraints withdrawn and added, with a rollback if one
 * cannot be added. Keys declared by constraint statements share the registry with those the schema
 * derives, so both installing and restoring take care to keep them. Clearing is an install of an
 * empty definition.
 */
#include "graph/schema/schema_install.h"

#include <algorithm>

#include <fmt/format.h>

namespace tessel {

// The separator keeps pairs apart that would otherwise run together: ("ab", "c") and ("a", "bc")
// get different keys.
std::string declared_shape_key(std::string_view node_type, std::string_view property) {
  std::string key(node_type);
  key.push_back('\x1F');
  key.append(property);
  return key;
}

// The pointer refers into declared_shapes, which a successful install or a restore replaces, so it
// must not be kept across either.
const PropertyShape* declared_shape(const SchemaState& schema, std::string_view node_type, std::string_view property) {
  // Saves building a key string when no shape is declared.
  if (schema.declared_shapes.empty()) return nullptr;
  auto it = schema.declared_shapes.find(declared_shape_key(node_type, property));
  return it == schema.declared_shapes.end() ? nullptr : &it->second;
}

namespace {

// "<type>\x1F<property>" -> shape of every declared field type that is a
// shape; the first word that does not parse is the error.
Result<std::map<std::string, PropertyShape>> declared_shapes_of(const SchemaDefinition& schema) {
  std::map<std::string, PropertyShape> shapes;
  for (const auto& [type, decl] : schema.node_schemas) {
    for (const auto& [property, word] : decl.field_types) {
      ShapeParse parsed = parse_property_shape(word);
      switch (parsed.kind) {
        case ShapeParse::Kind::NotAShape: break;
        case ShapeParse::Kind::Shape:
          shapes.insert_or_assign(declared_shape_key(type, property), std::move(parsed.shape));
          break;
        case ShapeParse::Kind::Error:
          return GraphError(
              GraphError::Schema{SchemaErrorKind::UnknownProperty,
                                 fmt::format("define_schema types for {}.{}: {}", type, property, parsed.error)});
      }
    }
  }
  return shapes;
}

}  // namespace

Result<void> install_schema_definition(SchemaState& state, const NodeKeyReader& reader, SchemaDefinition incoming,
                                       bool replace, std::uint64_t& mutation_counter) {
  if (std::optional<std::string> refusal = validate_schema_definition(incoming)) {
    return GraphError::argument(std::move(*refusal));
  }

  // Without replace, the incoming definition is merged into the current one, and a missing current
  // schema counts as empty.
  SchemaDefinition effective =
      replace ? std::move(incoming) : merge_schema_definitions(state.schema.value_or(SchemaDefinition{}), incoming);

  // Parsed before the state is changed, so a bad type word leaves everything as it was.
  std::map<std::string, PropertyShape> shapes = TESSEL_TRY(declared_shapes_of(effective));

  // Withdraw the keys the current schema derived (those a constraint
  // statement also declared stay).
  std::optional<SchemaDefinition> previous = std::exchange(state.schema, std::nullopt);
  for (const KeyConstraintId& key : schema_key_constraints(previous)) drop_schema_key_constraint(state, reader, key);

  state.schema = std::move(effective);
  // A replacing definition need not carry the NOT NULL constraints made by statement, so they are
  // written back as required fields.
  for (const auto& [type, property] : state.ddl_not_null_constraints) add_schema_required_field(state, type, property);

  const std::vector<KeyConstraintId> keys = schema_key_constraints(state.schema);
  // The index also bounds the rollback: if keys[2] fails, keys[0] and keys[1] are withdrawn. The
  // previous schema must return before its keys are worked out and the absent ones added again.
  for (std::size_t k = 0; k < keys.size(); ++k) {
    std::optional<ConstraintFinding> failure = add_key_constraint(state, reader, keys[k].node_type, keys[k].properties);
    if (!failure) continue;
    for (std::size_t i = 0; i < k; ++i) drop_schema_key_constraint(state, reader, keys[i]);
    state.schema = std::move(previous);
    for (const KeyConstraintId& key : schema_key_constraints(state.schema)) {
      if (!find_key_constraint(state, key.node_type, key.properties)) {
        (void)add_key_constraint(state, reader, key.node_type, key.properties);
      }
    }
    // A statement-declared key on the same set as the failed one was removed
    // by the attempt; put it back so the registry ends as it began.
    for (const auto& [type, properties] : state.ddl_unique_constraints) {
      if (!find_key_constraint(state, type, properties)) (void)add_key_constraint(state, reader, type, properties);
    }
    return finding_to_graph_error(std::move(*failure));
  }

  // Reached only when every key was added, so a failed install keeps the old shapes and does not
  // move the counter.
  state.declared_shapes = std::move(shapes);
  ++mutation_counter;
  return ok();
}

void restore_derived_schema_state(SchemaState& state, const NodeKeyReader& reader) {
  // A stored schema was installed once, so its words parse; one that does
  // not keeps no shapes rather than failing the load.
  auto shapes = state.schema ? declared_shapes_of(*state.schema) : std::map<std::string, PropertyShape>{};
  state.declared_shapes = shapes.ok() ? std::move(*shapes) : std::map<std::string, PropertyShape>{};
  std::vector<KeyConstraintId> keys = schema_key_constraints(state.schema);
  // A key present in both lists does no harm, as the lookup below skips one that is already
  // registered.
  for (const auto& [type, properties] : state.ddl_unique_constraints) keys.push_back({type, properties});
  for (const KeyConstraintId& key : keys) {
    if (!find_key_constraint(state, key.node_type, key.properties))
      (void)add_key_constraint(state, reader, key.node_type, key.properties);
  }
}

void clear_schema_definition(SchemaState& state, const NodeKeyReader& reader, std::uint64_t& mutation_counter) {
  (void)install_schema_definition(state, reader, SchemaDefinition{}, true, mutation_counter);
  // Installing may have written required fields from statements back into the empty definition, so
  // the schema is dropped only if no declaration remains.
  if (state.schema && state.schema->node_schemas.empty() && state.schema->connection_schemas.empty()) {
    state.schema.reset();
  }
}

}  // namespace tessel
