// One field of a scanned node read by slot: its id, its title, or a property
// with the fallback its name carries, straight from the node's record (and
// its type's column store), without resolving the name per node.
//
//   NodeFieldSlot slot = node_field_slot_for("name");  // property, else title
//   Value v = read_node_slot(slot, record, graph);
#pragma once

#include <cstdint>
#include <string_view>

#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/storage/memory/heap_graph.h"

namespace tessel::cypher::exec {

// What a slot reads, numbered as stored: 0 the id, 1 the title, 2 the
// property (Null without it), 3 the property else the title, 4 the property
// else the type's name as a String.
enum class NodeFieldKind : std::uint8_t {
  Id = 0,
  Title = 1,
  Property = 2,
  PropertyOrTitle = 3,
  PropertyOrType = 4,
};

struct NodeFieldSlot {
  NodeFieldKind kind = NodeFieldKind::Property;
  InternedKey key{};  // the property kinds' key
};

// The slot of a property name on a type without field aliases: "id" and
// "title" read the node's own fields, "name" falls back to the title,
// "label", "type" and "node_type" to the type's name.
NodeFieldSlot node_field_slot_for(std::string_view name);
// The slot of a property name on nodes of `node_type`: the type's id alias
// reads the id (an id alias spelled "title" is ignored) and its title alias
// the title, as the node's property reads take them; every other name reads
// as on a type without aliases.
NodeFieldSlot node_field_slot_for(const DirGraph& graph, InternedKey node_type, std::string_view name);

// The slot's value for the node the record holds. A stored property is the
// value also when it is Null; the kind's fallback answers a missing one.
Value read_node_slot(const NodeFieldSlot& slot, const storage::NodeRecord& record, const DirGraph& graph);

}  // namespace tessel::cypher::exec
