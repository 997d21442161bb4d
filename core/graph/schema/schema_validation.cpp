/*
 * Compares the stored nodes and relationships of a graph with a declared schema and reports each
 * departure as data plus a readable message. validate_against_schema checks required members,
 * value types and endpoints, and in strict mode also types the schema does not declare.
 * find_unique_violations works on the graph's own schema and counts repeated key tuples. Both hold
 * an arena guard while they read, take node values through a NodeKeyReader, and treat a stored
 * Null as absent. Neither stops at the first finding.
 */
#include "graph/schema/schema_validation.h"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <map>

#include "datatypes/value_text.h"
#include "graph/dir_graph/index_layers/value_key.h"
#include "graph/ontology/node_gate.h"
#include "graph/schema/base/constraint_finding.h"
#include "graph/schema/base/graph_key_reader.h"
#include "graph/storage/backend/edge_scan.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel {
namespace {

// A key the interner does not know gives an empty name, not an error.
std::string type_name(const DirGraph& g, InternedKey key) {
  const std::string* name = g.interner->find(key);
  return name ? *name : std::string();
}

// A node without a type also gives an empty string, which then fails the endpoint comparison
// against a declared type name.
std::string node_type_of(const DirGraph& g, std::uint32_t node) {
  std::optional<InternedKey> key = storage::backend_node_type(g.backend, node);
  return key ? type_name(g, *key) : std::string();
}

// How a node is named in a finding: a text title as written, any other
// title in its debug form (Int64(7), Null).
std::string node_label(const DirGraph& g, std::uint32_t node) {
  const Value title = storage::backend_node_title(g.backend, node).value_or(Value());
  if (const std::string* text = title.as_string()) return *text;
  return value_debug_string(title);
}

// A node's value of a declared field: "title" and "id" read the node's
// title and id; Null reads as absent.
std::optional<Value> field_value(const NodeKeyReader& reader, std::uint32_t node, std::string_view field) {
  // Folding Null into absent here keeps the three users in step: a Null breaks a required field,
  // is exempt from the type check, and takes its node out of the uniqueness count.
  std::optional<Value> v = reader.node_value(node, field);
  if (v && v->is_null()) return std::nullopt;
  return v;
}

std::optional<Value> edge_property(const storage::EdgeRecord& record, std::string_view name) {
  // Properties are stored under interned keys, so the name is converted once and the loop compares
  // keys, not text.
  const InternedKey key = name_key(name);
  for (const auto& [k, v] : record.properties)
    if (k == key) return v.is_null() ? std::nullopt : std::optional<Value>(v);
  return std::nullopt;
}

// Adds the findings for the nodes of one declared type. A node can yield several: one for each
// missing required field, then one for each value of the wrong kind.
void validate_nodes(const DirGraph& g, const NodeKeyReader& reader, const std::string& type,
                    const NodeSchemaDefinition& decl, std::vector<SchemaFinding>& out) {
  for (std::uint32_t node : reader.nodes_of_type(type)) {
    const std::string title = node_label(g, node);
    for (const std::string& field : decl.required_fields) {
      // Every node has a type.
      if (field == "type" || field_value(reader, node, field)) continue;
      out.push_back({"missing_required_field",
                     {{"node_type", Value(type)}, {"node_title", Value(title)}, {"field", Value(field)}},
                     fmt::format("Missing required field '{}' on {} node '{}'", field, type, title)});
    }
    for (const auto& [field, word] : decl.field_types) {
      std::optional<Value> v = field_value(reader, node, field);
      // An absent value is no type mismatch. A field that is both required and typed therefore
      // gives one finding when missing, not two.
      if (!v || schema_type_word_accepts(word, v->tag())) continue;
      const std::string actual(schema_value_kind(*v));
      out.push_back({"type_mismatch",
                     {{"node_type", Value(type)},
                      {"node_title", Value(title)},
                      {"field", Value(field)},
                      {"expected_type", Value(word)},
                      {"actual_type", Value(actual)}},
                     fmt::format("Type mismatch on {} node '{}': field '{}' expected {}, got {}", type, title, field,
                                 word, actual)});
    }
  }
}

}  // namespace

// Names the kind of a value for the actual_type of a finding. UniqueId and Int64 share "integer",
// and Date is called "datetime" while Timestamp keeps its own word. The switch has no default
// label, so compilers that check enum switches can warn when a tag is added without a word.
std::string_view schema_value_kind(const Value& value) {
  switch (value.tag()) {
    case ValueTag::UniqueId:
    case ValueTag::Int64: return "integer";
    case ValueTag::Float64: return "float";
    case ValueTag::String: return "string";
    case ValueTag::Boolean: return "boolean";
    case ValueTag::Date: return "datetime";
    case ValueTag::Point: return "point";
    case ValueTag::Null: return "null";
    case ValueTag::NodeRef: return "noderef";
    case ValueTag::Duration: return "duration";
    case ValueTag::Node: return "node";
    case ValueTag::Relationship: return "relationship";
    case ValueTag::Path: return "path";
    case ValueTag::List: return "list";
    case ValueTag::Map: return "map";
    case ValueTag::Timestamp: return "timestamp";
  }
  return "null";
}

// The arguments change places in the delegated call: the kind goes first, the declared word
// second.
bool schema_type_word_accepts(std::string_view word, ValueTag kind) { return required_properties_check(kind, word); }

// Maps the spellings of a type word to one form, ignoring case: "Int64" and "UniqueId" both give
// "integer", "Double" gives "float". An unknown word comes back exactly as passed in, with its
// capitals, because the lowered copy serves only the comparisons.
std::string canonical_type_word(std::string_view word) {
  std::string w(word);
  // The cast to unsigned char is required: tolower has undefined behaviour for negative values,
  // which plain char can hold for non-ASCII bytes.
  for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (w == "str" || w == "string") return "string";
  if (w == "int" || w == "i64" || w == "int64" || w == "integer" || w == "uniqueid") return "integer";
  if (w == "f64" || w == "float" || w == "float64" || w == "double" || w == "number") return "float";
  if (w == "bool" || w == "boolean") return "boolean";
  if (w == "date" || w == "datetime") return "datetime";
  if (w == "point") return "point";
  return std::string(word);
}

std::vector<SchemaFinding> validate_against_schema(const DirGraph& g, const SchemaDefinition& schema, bool strict) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  // Findings are appended in a fixed sequence of passes: declared node types, undeclared node
  // types, declared relationships, undeclared relationship types. The second and the last run only
  // when strict is set.
  std::vector<SchemaFinding> out;
  const NodeKeyReader reader = key_reader_of(g);
  for (const auto& [type, decl] : schema.node_schemas) validate_nodes(g, reader, type, decl, out);

  if (strict) {
    // Counting per type gives one finding for each undeclared type, not one per node: three nodes
    // of an undeclared type X become a single finding with count 3. The ordered map makes these
    // findings come out by name.
    std::map<std::string, std::uint64_t> undeclared;
    storage::for_each_backend_node(g.backend, [&](storage::NodeIndex, const storage::NodeRecord& record) {
      std::string type = type_name(g, record.node_type);
      // The name is moved into the map only after the lookup has used it; a new entry starts at
      // zero before the increment.
      if (!schema.node_schemas.contains(type)) ++undeclared[std::move(type)];
    });
    for (const auto& [type, count] : undeclared)
      out.push_back({"undefined_node_type",
                     {{"node_type", Value(type)}, {"count", Value(static_cast<std::int64_t>(count))}},
                     fmt::format("Node type '{}' ({} nodes) exists in graph but not defined in schema", type, count)});
  }

  // With no declared connections the pass could find nothing, so the scan over all edges is
  // skipped.
  if (!schema.connection_schemas.empty()) {
    // Every relationship of a declared type, in storage order.
    storage::for_each_backend_edge(g.backend, [&](storage::EdgeIndex, storage::NodeIndex source,
                                                  storage::NodeIndex target, const storage::EdgeRecord& record) {
      const std::string type = type_name(g, record.connection_type);
      auto declared = schema.connection_schemas.find(type);
      // Undeclared types are passed over here; the strict pass further down counts them.
      if (declared == schema.connection_schemas.end()) return;
      const auto& decl = declared->second;
      const std::string source_type = node_type_of(g, source);
      const std::string target_type = node_type_of(g, target);
      // Both ends are compared together, so a relationship that is wrong at both gives one
      // finding. Its required properties are still checked afterwards.
      if (source_type != decl.source_type || target_type != decl.target_type) {
        out.push_back({"invalid_connection_endpoint",
                       {{"connection_type", Value(type)},
                        {"expected_source", Value(decl.source_type)},
                        {"expected_target", Value(decl.target_type)},
                        {"actual_source", Value(source_type)},
                        {"actual_target", Value(target_type)}},
                       fmt::format("Invalid connection '{}': expected {}->{}  but found {}->{}", type, decl.source_type,
                                   decl.target_type, source_type, target_type)});
      }
      for (const std::string& property : decl.required_properties) {
        // The labels are read only after a property turns out to be missing, which spares two
        // title lookups for a complete relationship.
        if (edge_property(record, property)) continue;
        const std::string from = node_label(g, source);
        const std::string to = node_label(g, target);
        out.push_back({"missing_connection_property",
                       {{"connection_type", Value(type)},
                        {"source_title", Value(from)},
                        {"target_title", Value(to)},
                        {"property", Value(property)}},
                       fmt::format("Missing required property '{}' on {} connection from '{}' to '{}'", property, type,
                                   from, to)});
      }
    });
  }

  if (strict) {
    std::map<std::string, std::uint64_t> undeclared;
    // A second scan of the edges, so that these per-type findings follow all those about single
    // relationships.
    storage::for_each_backend_edge(
        g.backend, [&](storage::EdgeIndex, storage::NodeIndex, storage::NodeIndex, const storage::EdgeRecord& record) {
          std::string type = type_name(g, record.connection_type);
          if (!schema.connection_schemas.contains(type)) ++undeclared[std::move(type)];
        });
    for (const auto& [type, count] : undeclared)
      out.push_back({"undefined_connection_type",
                     {{"connection_type", Value(type)}, {"count", Value(static_cast<std::int64_t>(count))}},
                     fmt::format("Connection type '{}' ({} connections) exists in graph but not defined in schema",
                                 type, count)});
  }
  return out;
}

// Reports each declared key that the stored nodes already break, with the number of repeated
// tuples and one example. The result is empty when the graph has no schema or no key is broken.
std::vector<UniqueViolation> find_unique_violations(const DirGraph& g) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  std::vector<UniqueViolation> out;
  const std::optional<SchemaDefinition>& schema = g.schema.schema;
  if (!schema) return out;
  const NodeKeyReader reader = key_reader_of(g);
  // Pending index work is flushed before the first scan by type below. The callback may be unset,
  // hence the test.
  if (reader.flush_pending_index_work) reader.flush_pending_index_work();
  // Every declared set once: unique sets, then the primary key.
  std::vector<std::pair<std::string, std::vector<std::string>>> keys;
  for (const auto& entry : schema->node_schemas) {
    const std::string& type = entry.first;
    const NodeSchemaDefinition& decl = entry.second;
    // Adds a key unless the same type and property list is already there, so a primary key also
    // declared as a unique set is reported once. The comparison respects order: (a, b) and (b, a)
    // count as two keys.
    auto add = [&](std::vector<std::string> props) {
      for (const auto& [t, p] : keys)
        if (t == type && p == props) return;
      keys.emplace_back(type, std::move(props));
    };
    // Empty sets are left out, because every node would yield the same empty tuple and any two
    // nodes would look like duplicates.
    if (decl.unique)
      for (const auto& set : *decl.unique)
        if (!set.empty()) add(set);
    if (decl.primary_key) add({*decl.primary_key});
  }
  for (const auto& [type, properties] : keys) {
    // Counts how many nodes hold each tuple of key values.
    absl::flat_hash_map<ValueList, std::uint64_t, ValueListKeyHash, ValueListKeyEq> holders;
    for (std::uint32_t node : reader.nodes_of_type(type)) {
      ValueList tuple;
      bool complete = true;
      // A node lacking any of the properties has no complete tuple and is not counted, so two
      // nodes that both miss b do not clash on (a, b).
      for (const std::string& p : properties) {
        std::optional<Value> v = field_value(reader, node, p);
        if (!v) {
          complete = false;
          break;
        }
        tuple.push_back(std::move(*v));
      }
      if (complete) ++holders[std::move(tuple)];
    }
    UniqueViolation v;
    // Counts distinct repeated tuples, not nodes: the values 1, 1, 1, 2, 2, 3 give two. The sample
    // is the first one met in hash order, so which tuple is shown is not fixed.
    for (const auto& [tuple, count] : holders) {
      if (count < 2) continue;
      if (v.duplicate_tuples++ == 0) v.sample = tuple;
    }
    if (v.duplicate_tuples == 0) continue;
    v.constraint = std::string(constraint_message_word(key_constraint_kind(g.schema, type, properties), false));
    v.node_type = type;
    v.properties = properties;
    const bool single = properties.size() == 1;
    // A single property reads as P.a, several as P.(a, b).
    const std::string target =
        single ? fmt::format("{}.{}", type, properties[0]) : fmt::format("{}.({})", type, fmt::join(properties, ", "));
    std::vector<std::string> shown;
    for (const Value& x : v.sample) shown.push_back(value_display_string(x));
    // With two repeated pairs on P the text after the constraint word runs "constraint on P.(a, b)
    // is violated by 2 duplicate value tuples (for example 1, 2)."; a count of one drops the
    // plural s.
    v.message = fmt::format("{} constraint on {} is violated by {} duplicate {}{} (for example {}).", v.constraint,
                            target, v.duplicate_tuples, single ? "value" : "value tuple",
                            v.duplicate_tuples == 1 ? "" : "s", fmt::join(shown, ", "));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace tessel
