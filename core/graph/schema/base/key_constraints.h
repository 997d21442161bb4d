// The declared-constraint registries of a graph and the key constraints with
// their tuple indexes.
//
// A key constraint names a node type and a property list; its tuple index
// maps each stored combination of those properties' values to the one node
// holding it. Nodes lacking any of the values (absent or Null) have no tuple
// and never conflict. Key constraints come from the declared schema (primary
// keys, unique tuples) and from constraint statements; both land in
// `unique_constraint_keys`, the authoritative record.
//
// Everything here runs under the caller's exclusive write access to the
// graph, except find_key_conflict and constraint_is_backed, which only read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/value.h"
#include "graph/dir_graph/index_layers/value_key.h"
#include "graph/schema/base/constraint_finding.h"
#include "graph/schema/base/property_shape.h"
#include "graph/schema/base/schema_definition.h"
#include "graph/storage/cow_ref.h"

namespace tessel {

// Value tuple -> node slot. Tuples compare element by element under Value
// equality (an integer never matches a float, NaN matches NaN).
using TupleIndex = absl::flat_hash_map<ValueList, std::uint32_t, ValueListKeyHash, ValueListKeyEq>;

enum class ConstraintEntity : std::uint8_t { Node = 0, Relationship = 1 };

// A constraint registered under its name.
struct NamedConstraint {
  ConstraintKind kind = ConstraintKind::Unique;
  std::string node_type;  // or the relationship type
  ConstraintEntity entity = ConstraintEntity::Node;
  std::vector<std::string> properties;
  friend bool operator==(const NamedConstraint&, const NamedConstraint&) = default;
};

// The schema members a graph keeps.
struct SchemaState {
  std::optional<SchemaDefinition> schema;
  // "<type>\x1F<property>" -> parsed shape; replaced whole by each installation.
  std::map<std::string, PropertyShape> declared_shapes;
  std::set<std::pair<std::string, std::string>> ddl_not_null_constraints;
  // property lists sorted ascending without duplicates
  std::set<std::pair<std::string, std::vector<std::string>>> ddl_unique_constraints;
  std::vector<KeyConstraintId> unique_constraint_keys;  // installation order
  // Tuple indexes, shared between graph copies until one of them writes.
  std::map<KeyConstraintId, CowRef<TupleIndex>> key_indexes;
  std::map<std::string, NamedConstraint> constraint_names;
};

// What key-constraint operations read of the graph's nodes.
struct NodeKeyReader {
  // Live node slots of a type, in the type index's order.
  std::function<std::vector<std::uint32_t>(std::string_view node_type)> nodes_of_type;
  // A node's value for a property name: its structural title for "title",
  // its structural id for "id", otherwise the stored property; nothing when
  // absent.
  std::function<std::optional<Value>(std::uint32_t node, std::string_view property)> node_value;
  // Builds deferred index work (may be empty).
  std::function<void()> flush_pending_index_work;
};

// Registries of other constraint kinds that constraint_is_backed consults.
struct OtherConstraintRegistries {
  std::function<bool(std::string_view type, std::string_view property)> node_property_type;
  std::function<bool(std::string_view type, std::string_view property)> relationship_not_null;
  std::function<bool(std::string_view type, std::string_view property)> relationship_property_type;
};

// One tuple a node carries (or would carry after a write) for one key.
struct KeyCandidate {
  std::string node_type;
  std::vector<std::string> properties;
  ValueList values;
};

struct KeyTupleScan {
  TupleIndex index;
  std::uint64_t duplicates = 0;
  std::optional<ValueList> first_duplicate;
};

// ---- schema accessors ------------------------------------------------------

// Makes `property` required on `node_type`, creating the schema and the
// type's entry when missing; required_fields ends sorted without duplicates.
void add_schema_required_field(SchemaState& state, std::string_view node_type, std::string_view property);
std::vector<std::string> declared_required_fields(const SchemaState& state, std::string_view node_type);
std::optional<std::string> primary_key_of(const SchemaState& state, std::string_view node_type);
// Required fields, then the primary key when not already listed.
std::vector<std::string> required_or_key_fields(const SchemaState& state, std::string_view node_type);
bool auto_timestamp_enabled(const SchemaState& state, std::string_view connection_type);

// ---- key constraints -------------------------------------------------------

ConstraintKind key_constraint_kind(const SchemaState& state, std::string_view node_type,
                                   const std::vector<std::string>& properties);
// The registered key with the same type and the same set of properties.
const KeyConstraintId* find_key_constraint(const SchemaState& state, std::string_view node_type,
                                           const std::vector<std::string>& properties);
// Scans the type's nodes; a refusal when two share a tuple (nothing installed).
std::optional<ConstraintFinding> add_key_constraint(SchemaState& state, const NodeKeyReader& reader,
                                                    std::string_view node_type,
                                                    const std::vector<std::string>& properties);
bool drop_unique_constraint(SchemaState& state, const NodeKeyReader& reader, std::string_view node_type,
                            const std::vector<std::string>& properties);
// Removes a key's tuple index and registry entry (nothing when absent).
void drop_key_index(SchemaState& state, std::string_view node_type, const std::vector<std::string>& properties);
// Drops a schema-derived key unless a constraint statement also declared it.
void drop_schema_key_constraint(SchemaState& state, const NodeKeyReader& reader, const KeyConstraintId& key);

KeyTupleScan collect_key_tuples_of_type(const NodeKeyReader& reader, std::string_view node_type,
                                        const std::vector<std::string>& properties);
std::vector<KeyCandidate> node_key_tuples(const SchemaState& state, const NodeKeyReader& reader,
                                          std::string_view node_type, std::uint32_t node);
std::optional<ConstraintFinding> find_key_conflict(const SchemaState& state,
                                                   const std::vector<KeyCandidate>& candidates, bool update,
                                                   std::uint32_t node);
void insert_key_tuples(SchemaState& state, const std::vector<KeyCandidate>& candidates, std::uint32_t node);
void drop_constraint_tuples(SchemaState& state, const std::vector<KeyCandidate>& candidates, std::uint32_t node);
ConstraintFinding duplicate_finding(const SchemaState& state, const KeyCandidate& candidate);
// Rebuilds the tuple indexes of the key constraints on the given types.
void rebuild_key_tuple_indexes(SchemaState& state, const NodeKeyReader& reader, const std::set<std::string>& types);

bool drop_node_not_null(SchemaState& state, std::string_view node_type, std::string_view property);
void register_named_constraint(SchemaState& state, std::string name, NamedConstraint constraint);
bool constraint_is_backed(const SchemaState& state, const NamedConstraint& constraint,
                          const OtherConstraintRegistries& others);
std::vector<ConstraintFinding> audit_key_constraints(SchemaState& state, const NodeKeyReader& reader);

}  // namespace tessel
