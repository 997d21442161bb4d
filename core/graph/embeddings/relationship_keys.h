// Relationships addressed by their endpoints: a row names the relationship
// type, the source and target nodes (type and id) and, for a relationship
// that shares its two nodes with others of its type (a parallel group), a key
// value compared with the property `relationship_keys` names for the type.
//
// Resolution reads the graph only. A group's members and key values are read
// once per resolver; a group that cannot be keyed (no key property, a member
// without a value, a repeated value) refuses every row that meets it with the
// same reason.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "datatypes/message_or.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::embeddings {

// Relationship type name -> the property that keys a parallel group's members.
using RelationshipKeys = std::map<std::string, std::string, std::less<>>;

// One relationship by its endpoints; a missing endpoint type is taken from
// the types the relationship type connects when that is one type.
struct RelationshipAddress {
  std::optional<std::string> source_type;
  Value source_id;
  std::optional<std::string> target_type;
  Value target_id;
  std::optional<Value> key;
};

// The node types a relationship type joins, seen over its relationships.
struct EndpointTypes {
  std::vector<std::string> source_types;  // ascending
  std::vector<std::string> target_types;  // ascending
};
EndpointTypes relationship_endpoint_types(const DirGraph& g, std::string_view relationship_type);
// The explicit type, else the role's single type, else the "names no {role}
// node type" message. `row` is the row's position for the message prefix.
MessageOr<std::string> resolve_endpoint_type(const EndpointTypes& types,
                                             const std::optional<std::string>& explicit_type, std::string_view role,
                                             std::string_view relationship_type, std::optional<std::size_t> row);

struct RelationshipKeyResolver {
  struct Member {
    Value key;
    storage::EdgeIndex slot = 0;
  };
  // A group's members with their keys, or why the group cannot be keyed.
  using GroupEntry = std::variant<std::vector<Member>, std::string>;

  const DirGraph& graph;
  std::string relationship_type;
  std::optional<std::string> key_property;
  std::map<std::pair<storage::NodeIndex, storage::NodeIndex>, GroupEntry> groups;

  RelationshipKeyResolver(const DirGraph& g, std::string_view type, const RelationshipKeys& keys);
};

// The row's relationship slot, or why the row names none. `label_prefix`
// heads the row's label, e.g. "rows[3] ".
MessageOr<storage::EdgeIndex> resolve_relationship_row(RelationshipKeyResolver& resolver, std::string_view label_prefix,
                                                       std::string_view source_type, const Value& source_id,
                                                       std::string_view target_type, const Value& target_id,
                                                       const std::optional<Value>& key);

// Every address as a relationship slot of the type, in order: missing
// endpoint types filled in, each row resolved, and two rows naming one
// relationship refused. Rows are labelled "rows[i] ".
MessageOr<std::vector<storage::EdgeIndex>> resolve_relationship_addresses(const DirGraph& g,
                                                                          std::string_view relationship_type,
                                                                          std::span<const RelationshipAddress> rows,
                                                                          const RelationshipKeys& keys);

// One stored vector of a relationship store, addressed by its endpoints.
struct RelationshipVectorRowOut {
  Value source_id;
  Value target_id;
  std::string source_type;
  std::string target_type;
  std::optional<Value> key;  // the key property's value when `keys` names one
  std::vector<float> vector;
  storage::EdgeIndex slot = 0;
};
// Every vector of the store (type, text column), sorted by source type,
// source id, target type, target id, key (none first) and slot; with a key
// property named, refuses a parallel group whose members it cannot tell
// apart (a member without a value, a repeated value).
MessageOr<std::vector<RelationshipVectorRowOut>> relationship_vector_rows(const DirGraph& g,
                                                                          std::string_view relationship_type,
                                                                          std::string_view text_column,
                                                                          const RelationshipKeys& keys);

// The key property's value of a relationship, or none.
std::optional<Value> relationship_property_value(const DirGraph& g, storage::EdgeIndex edge, std::string_view property);

}  // namespace tessel::embeddings
