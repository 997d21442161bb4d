// Upkeep of the property, range and composite indexes when one node is
// created, removed, or one of its properties (or its title) is written.
//
// A property write takes the node's indexed values before it stores
// (capture_indexed_values), then moves the node from those values to its
// current ones (apply_index_change). Only the indexes the written name
// reaches are touched: those whose property resolves (through the type's id
// and title fields) to the same name, and, for a title write, the "name"
// indexes too, since a node without a "name" property is indexed there under
// its title.
//
// While the storage holds a statement undo log, every posting list that
// changes here is journalled first (the node appended, or taken out at its
// position), so that a failed statement puts each list back exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel {

// Any property, range or composite index names the type.
bool type_has_indexes(const DirGraph& g, std::string_view type);

// The distinct property names with a property or range index on the type,
// ascending.
std::vector<std::string> indexed_properties(const DirGraph& g, std::string_view type);

// The value a node is indexed under for a property name: the title for the
// type's title field (or "title"), the id for its id field (or "id"), else
// the stored property; "name" falls back on a non-null title. None when
// absent or Null.
std::optional<Value> indexed_value(const DirGraph& g, std::string_view type, std::uint32_t node,
                                   std::string_view property);

// The values a node is indexed under in a composite index over the
// property list (Null for an absent member); none when every member is absent.
std::optional<ValueList> composite_indexed_values(const DirGraph& g, std::string_view type, std::uint32_t node,
                                                  const std::vector<std::string>& properties);

// Enters a node whose values are already stored into every index of its type.
// write_node_row calls it for every new node, whichever path creates it.
Result<void> index_new_node(DirGraph& g, std::string_view type, std::uint32_t node);
// Takes a node that is about to be removed (its values still readable) out
// of every index of its type, so that a later node in the freed slot is not
// found under the old values.
Result<void> unindex_node(DirGraph& g, std::string_view type, std::uint32_t node);

// What the indexes a write of one name reaches hold for a node.
struct IndexedValuesBefore {
  std::string type;
  std::uint32_t node = 0;
  // (index property, value) for the property and range indexes.
  std::vector<std::pair<std::string, std::optional<Value>>> single;
  // (composite property list, value list; none when every member is absent).
  std::vector<std::pair<std::vector<std::string>, std::optional<ValueList>>> composite;

  bool empty() const { return single.empty() && composite.empty(); }
};

// Before writing `property` (as written; "title" for the title) of a node.
IndexedValuesBefore capture_indexed_values(const DirGraph& g, std::string_view type, std::uint32_t node,
                                           std::string_view property);

// Before a write that may change any of a node's properties and its title
// (a bulk update row): every index of its type.
IndexedValuesBefore capture_all_indexed_values(const DirGraph& g, std::string_view type, std::uint32_t node);

// After the write: the node leaves the entries of its captured values and
// joins those of its current ones. REQUIRES: g held exclusively.
Result<void> apply_index_change(DirGraph& g, const IndexedValuesBefore& before);

}  // namespace tessel
