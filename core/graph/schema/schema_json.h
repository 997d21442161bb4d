// The stored form of the declared schema and of the per-connection-type
// metadata inside the graph metadata record.
//
// SchemaDefinition: {"node_schemas": {...}, "connection_schemas": {...}},
// both required. NodeSchemaDefinition members, in order: required_fields,
// optional_fields, field_types (required), primary_key, unique, layer,
// auto_timestamp (optional, null for none). ConnectionSchemaDefinition:
// source_type, target_type, cardinality, required_properties, property_types,
// auto_timestamp (cardinality optional in the object form only). Writers emit
// every member, null for an absent one. ConnectionTypeInfo is written as
// source_types, target_types (sorted arrays) and property_types (sorted
// keys); readers also take the older shape with singular source_type and
// target_type.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "datatypes/value.h"
#include "graph/schema/base/schema_definition.h"
#include "graph/schema/expected.h"

namespace tessel {

namespace json_read {
class JsonReader;
struct Failure;
}  // namespace json_read

struct ConnectionTypeInfo {
  std::set<std::string> source_types;
  std::set<std::string> target_types;
  std::map<std::string, std::string> property_types;
  friend bool operator==(const ConnectionTypeInfo&, const ConnectionTypeInfo&) = default;
};
using ConnectionTypeMetadataMap = std::map<std::string, ConnectionTypeInfo>;

// Readers positioned at the member's value; null reads as no schema.
Expected<std::optional<SchemaDefinition>, json_read::Failure> read_schema_definition_json(json_read::JsonReader& reader,
                                                                                          int depth);
Expected<ConnectionTypeMetadataMap, json_read::Failure> read_connection_type_metadata_json(
    json_read::JsonReader& reader, int depth);

// The same over a whole text; failures read "<message> at line <l> column <c>".
Expected<std::optional<SchemaDefinition>, std::string> read_schema_definition_text(std::string_view text);
Expected<ConnectionTypeMetadataMap, std::string> read_connection_type_metadata_text(std::string_view text);

// Pretty-printed values (two spaces per level), starting at the current
// position; `level` is the indentation level of the line holding the key.
void write_schema_definition_pretty(const std::optional<SchemaDefinition>& schema, std::string& out, int level);
void write_connection_type_metadata_pretty(const ConnectionTypeMetadataMap& metadata, std::string& out, int level);

// Value trees with every member (null for none), keys ascending.
Value schema_definition_to_value(const std::optional<SchemaDefinition>& schema);
Value connection_type_metadata_to_value(const ConnectionTypeMetadataMap& metadata);

}  // namespace tessel
