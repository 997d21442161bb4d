// Installing a declared schema on a graph: merging with (or replacing) the
// schema already there, deriving key constraints and declared property
// shapes. All or nothing: a failure leaves the schema, the shapes and the key
// constraints as they were.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "datatypes/result.h"
#include "graph/schema/base/key_constraints.h"
#include "graph/schema/base/schema_definition.h"

namespace tessel {

// The key of a declared shape: node type, U+001F, property.
std::string declared_shape_key(std::string_view node_type, std::string_view property);
// The shape declared for the type's property, or null; no key is built while
// no shape is declared.
const PropertyShape* declared_shape(const SchemaState& schema, std::string_view node_type, std::string_view property);

// REQUIRES: the caller holds write access to the graph. Raises
// `mutation_counter` by one on success only.
Result<void> install_schema_definition(SchemaState& state, const NodeKeyReader& reader, SchemaDefinition incoming,
                                       bool replace, std::uint64_t& mutation_counter);

// Derives again what an installation derives from the schema and the graph
// file does not keep: the declared value shapes, and the tuple indexes of the
// schema's keys and of the keys constraint statements declared. For a graph
// just loaded (its nodes and type index in place). A key its stored nodes
// already break stays unregistered, as an installation would have refused it.
void restore_derived_schema_state(SchemaState& state, const NodeKeyReader& reader);

// Installs an empty schema in place of the current one; the schema becomes
// absent unless NOT NULL constraints declared by statements keep types in it.
void clear_schema_definition(SchemaState& state, const NodeKeyReader& reader, std::uint64_t& mutation_counter);

}  // namespace tessel
