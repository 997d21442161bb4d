// One field of a scanned node read by slot: its id, its title, or a property
// with the fallback its name carries, straight from the node's record (and
// its type's column store), without resolving the name per node.
//
//   NodeFieldSlot slot = node_field_slot_for("name");  // property, else title
//   Value v = read_node_slot(slot, record, graph);
//
// A scan reading several slots per node resolves the node once:
//
//   NodeSlotCache cache{{"age", "name"}};
//   if (std::optional<NodeSlotView> view = load_node_slot_view(cache, graph, node))
//     Value age = read_node_slot(view->fields[0], *view->record, graph);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The per-operator cache behind load_node_slot_view: the slot list's
// property names (slot numbers index it) and, for the node type last
// resolved, the field slot of each.
struct NodeSlotCache {
  std::vector<std::string> names;
  std::optional<std::uint64_t> type;  // the type `fields` were resolved for
  std::vector<NodeFieldSlot> fields;
};

// One node as its slots read it: its record, its type's column store and
// its row there when the node is a row of one, and the field slot of each
// slot number for the node's type (valid until the next load).
struct NodeSlotView {
  const storage::NodeRecord* record = nullptr;
  const storage::ColumnStore* store = nullptr;
  std::optional<std::uint32_t> row;
  std::span<const NodeFieldSlot> fields;
};

// The node's slot view; the field slots are resolved again only when the
// node's type differs from the type the cache last resolved. None for a
// vacant node slot.
std::optional<NodeSlotView> load_node_slot_view(NodeSlotCache& cache, const DirGraph& graph, NodeIndex node);

// The slot's value for the node the record holds. A stored property is the
// value also when it is Null; the kind's fallback answers a missing one.
Value read_node_slot(const NodeFieldSlot& slot, const storage::NodeRecord& record, const DirGraph& graph);

}  // namespace tessel::cypher::exec
