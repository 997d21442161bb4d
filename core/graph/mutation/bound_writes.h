// The writes of one update that touch a declared validity bound, noted as
// they are made: a node property that bounds one of the node's declarations,
// a relationship property that bounds a declaration governing the
// relationship. A write to a property that bounds nothing is not noted, and
// costs no look-up of the node when no declaration names the property. The
// writer judges what was noted before it goes on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel::mutation {

struct NodeBoundWrites {
  std::uint32_t node = 0;
  std::vector<std::pair<std::string, Value>> writes;  // in write order
};

struct BoundWrites {
  std::vector<NodeBoundWrites> nodes;        // in the order first written
  std::vector<std::uint32_t> relationships;  // each once, in the order first written
  bool empty() const { return nodes.empty() && relationships.empty(); }
  void clear() {
    nodes.clear();
    relationships.clear();
  }
};

// Notes the write of `value` (Null: a removal) to the node's property when
// the property is a declared bound of the node.
void note_node_bound_write(const DirGraph& g, BoundWrites& noted, std::uint32_t node, std::string_view property,
                           const Value& value);
// Notes the relationship when `key` is the from or the to property of a
// declaration that governs it (by its type and its source node's type).
void note_relationship_bound_write(const DirGraph& g, BoundWrites& noted, std::uint32_t edge, InternedKey key);

}  // namespace tessel::mutation
