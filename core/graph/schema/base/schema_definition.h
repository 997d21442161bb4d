// The declared schema of a graph: per node type its required and optional
// properties, declared types, primary key, unique tuples, layer and
// auto-timestamp switch; per connection type its endpoints, cardinality word,
// required properties, declared types and auto-timestamp switch.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

struct NodeSchemaDefinition {
  std::vector<std::string> required_fields;
  std::vector<std::string> optional_fields;
  std::map<std::string, std::string> field_types;  // property -> type word as written
  std::optional<std::string> primary_key;
  std::optional<std::vector<std::vector<std::string>>> unique;
  std::optional<std::string> layer;  // "managed" or "runtime"
  std::optional<bool> auto_timestamp;
  friend bool operator==(const NodeSchemaDefinition&, const NodeSchemaDefinition&) = default;
};

struct ConnectionSchemaDefinition {
  std::string source_type;
  std::string target_type;
  std::optional<std::string> cardinality;
  std::vector<std::string> required_properties;
  std::map<std::string, std::string> property_types;
  std::optional<bool> auto_timestamp;
  friend bool operator==(const ConnectionSchemaDefinition&, const ConnectionSchemaDefinition&) = default;
};

struct SchemaDefinition {
  std::map<std::string, NodeSchemaDefinition> node_schemas;
  std::map<std::string, ConnectionSchemaDefinition> connection_schemas;
  friend bool operator==(const SchemaDefinition&, const SchemaDefinition&) = default;
};

// Every type named in `incoming` takes its incoming declaration whole; every
// other type keeps its base declaration.
SchemaDefinition merge_schema_definitions(const SchemaDefinition& base, const SchemaDefinition& incoming);

// The provenance check on every node type, then every connection type, each
// in ascending name order; the first refusal text, or nothing.
std::optional<std::string> validate_schema_definition(const SchemaDefinition& schema);

// (node type, [primary key]) unless the key is "id", and (node type, tuple)
// for each non-empty unique tuple; sorted, exact duplicates removed.
struct KeyConstraintId {
  std::string node_type;
  std::vector<std::string> properties;
  friend auto operator<=>(const KeyConstraintId&, const KeyConstraintId&) = default;
};
std::vector<KeyConstraintId> schema_key_constraints(const std::optional<SchemaDefinition>& schema);

// "{T}.{P} (PRIMARY KEY)", "{T}.({a, b}) (UNIQUE)", "{T}.{F} (NOT NULL)" for
// every node type of `current` that `incoming` does not name; sorted.
std::vector<std::string> replaced_constraint_descriptors(const std::optional<SchemaDefinition>& current,
                                                         const SchemaDefinition& incoming);

// The text a define_schema(replace=True) warning shows for those descriptors.
std::string replaced_constraints_warning(const std::vector<std::string>& descriptors);

}  // namespace tessel
