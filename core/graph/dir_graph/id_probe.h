// The id index probed for one node by a caller that keeps the type's name
// hashed: a warm statement that looks nodes up by id again and again.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/dir_graph/dir_graph.h"
#include "graph/indexes/name_hash.h"

namespace tessel::indexes {

// A type's name and its hash as the index's map works it out (NameHash), so
// that finding the type's entry hashes no text. Borrows the name.
struct HashedTypeName {
  std::string_view name;
  std::size_t hash = 0;
  HashedTypeName() = default;
  explicit HashedTypeName(std::string_view type) : name(type), hash(NameHash{}(type)) {}
};

// The node of (type, id) as lookup_node_by_id answers it (building the
// type's id index on first use).
std::optional<NodeIndex> lookup_node_by_hashed_id(const DirGraph& g, const HashedTypeName& type, const Value& id);

// Where the type's id index keeps the node of integer id `key`, when the
// type's ids are held in one array (IntegerIdTable::slot_address); null
// otherwise. Builds nothing.
const void* id_slot_address(const DirGraph& g, const HashedTypeName& type, std::uint32_t key);

// Builds the id index of each named node type (none named: every type
// node_type_names lists) that has nodes and no id index yet, into the
// graph's shared id-index cache, so a graph held only for reading can do
// it; a type already indexed, or without nodes, is left as it is.
void build_missing_id_indexes(const DirGraph& g, const std::optional<std::vector<std::string>>& types);

}  // namespace tessel::indexes
