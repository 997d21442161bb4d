// Node values and node keys from one node's stored state.
//
// The graph container gathers a NodeView (the node's id, title, type, stored
// properties, labels and the settings of its type) and these routines decide
// what a query sees: which keys a materialised node carries, what node.key
// answers (field aliases, the reserved keys every node has, the virtual
// spatial keys of its type), and the sorted key list of keys(n).
//
// Hidden names ("id", "type", "title", "git_sha", "updated_at",
// "modified_by") are never copied from the stored properties: the first three
// come from the reserved entries, the others never appear.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/prop_map.h"
#include "datatypes/value.h"
#include "graph/dir_graph/spatial_config.h"

namespace tessel::cypher::exec {

// The virtual spatial keys a node type declares: the graph's own record.
using SpatialConfig = tessel::SpatialConfig;

struct NodeView {
  std::uint32_t index = 0;
  std::string type_name;
  Value id;                                   // the record's id, or the id column's value for columnar nodes
  Value title;                                // likewise
  PropEntries stored;                         // named stored properties in storage order; Null values kept
  bool has_unnamed_key = false;               // a stored key had no name in the interner
  std::vector<std::string> secondary_labels;  // sorted by name
  std::optional<std::string> id_alias;
  std::optional<std::string> title_alias;
  const SpatialConfig* spatial = nullptr;
  // Columnar nodes with a type-table entry: the property names the type
  // lists. Null for every other node.
  const std::vector<std::string>* column_property_names = nullptr;
};

bool is_builtin_property_key(std::string_view name);

// "id" when the key is the type's id alias (an id alias spelled "title" is
// ignored), else "title" when it is the title alias, else the key.
std::string resolve_field_alias(const NodeView& view, std::string_view key);

// node.key for an alias-mapped key: title and id always from the node;
// a stored property when present (even Null); then label, type and
// node_type (the type name) and name (the title); then the spatial keys.
Value resolve_reserved_property(const NodeView& view, std::string_view key);
Value node_property_with_aliases(const NodeView& view, std::string_view key);

NodeValue build_node_value(const NodeView& view);
std::vector<std::string> node_property_keys(const NodeView& view);

}  // namespace tessel::cypher::exec
