// GraphReader: the reads of the graph that expression evaluation makes.
//
// Expressions reach the graph only through this interface: node values and
// node properties by node index, relationships by slot, type names by key.
// The graph container implements it; tests implement it over a few values.
// Every read answers "nothing" (none or Null) for a vacant slot rather than
// failing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/value.h"

namespace tessel::cypher::exec {

class GraphReader {
 public:
  virtual ~GraphReader() = default;

  // The node's value with its labels and its properties (reserved keys
  // included); none for a vacant slot.
  virtual std::optional<NodeValue> node_value(std::uint32_t node) const = 0;
  // node.key with field aliases, reserved and spatial keys resolved; Null when
  // the node is vacant or has no such key.
  virtual Value node_property(std::uint32_t node, std::string_view key) const = 0;
  // The node's id value; Null for a vacant slot.
  virtual Value node_id(std::uint32_t node) const = 0;
  // The relationship stored in a slot, with its type and properties; none for
  // a vacant slot.
  virtual std::optional<RelValue> relationship_value(std::uint32_t slot) const = 0;
  // The relationship's stored property `key` alone (Null when it has none; the
  // reserved keys are the caller's), and its type name into `type` when
  // `type` is given; none for a vacant slot. The graph container reads the
  // one entry instead of building the whole relationship.
  virtual std::optional<Value> relationship_property(std::uint32_t slot, std::string_view key, std::string* type) const;
  // The relationship's type name ("" when its type has none); none for a
  // vacant slot.
  virtual std::optional<std::string> relationship_type_name(std::uint32_t slot) const;
  // The node's labels, primary type first; none for a vacant slot.
  virtual std::optional<std::vector<std::string>> node_labels(std::uint32_t node) const;
  // The name of an interned relationship type key; none when unknown.
  virtual std::optional<std::string> connection_type_name(std::uint64_t key) const = 0;
  // Maps a key through the id and title field aliases of a node type: "id"
  // or "title" when the key is one of the type's aliases, else the key.
  virtual std::string resolve_field_alias(std::string_view type_name, std::string_view key) const = 0;
};

}  // namespace tessel::cypher::exec
