// The inner shapes of the fluent read methods' nested outputs: nodes grouped
// under their parent, the relationships of selected nodes by direction and
// type, values per group and numbers per group. The fluent engine computes
// the groups; these builders fix the keys, their order and the Python types.
// Dicts keyed by titles get their keys from unique_output_keys.
//
// Every builder runs with the interpreter lock held and returns the new
// object, or empty with the Python error set (what was built so far is
// released).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridge/ref.h"
#include "datatypes/output_keys.h"
#include "datatypes/value.h"
#include "graph/fluent/node_connections.h"
#include "module/python.h"

namespace tessel::py {

// Rewrites node and relationship references inside a value taken from the
// graph through the graph's current reference mapping; nullopt when the value
// needs no change. An empty function leaves every value as it is.
using MaterializeRefs = std::function<std::optional<Value>(const Value&)>;

struct CollectedNode {
  std::string type;
  Value id;
  Value title;
  SharedPropMap properties;  // may be null: no properties
};

struct NodeGroup {
  std::optional<std::string> type;
  std::string title;
  std::optional<Value> id;
  bool has_parent = false;
  std::vector<CollectedNode> nodes;
};

using fluent::ConnectionEntry;

struct ParentInfo {
  std::optional<Value> id;
  std::optional<std::string> type;
  std::optional<OutputNodeIndex> index;
  std::string title;
};

using fluent::SelectedNodeConnections;

struct GroupResult {
  std::optional<std::string> name;
  std::optional<OutputNodeIndex> parent;
  std::optional<OutputNodeIndex> node;
  Value value;
  std::optional<std::string> error;
};

// {"type", "title", "id", then each property}.
Ref collected_node_to_py(const MaterializeRefs& refs, const CollectedNode& node);
// The group's node dicts as a list; with `parent_info` and a parent, a dict of
// the parent's "type" (when known), "title", "id" (when known) and the list
// under "nodes" (as_nodes) or "children".
Ref group_to_py(const MaterializeRefs& refs, const NodeGroup& group, bool parent_info, bool as_nodes);
// {"parent_id"?, "parent_type"?, "parent_idx"?, "parent_title"}.
Ref parent_info_to_py(const ParentInfo& info);
// Per connection type (ascending), per connected node (keyed by its title,
// "Unknown" for a title that is not text): {"node_id",
// "connection_properties", "node_properties"?}.
Ref connections_by_type_to_py(const MaterializeRefs& refs, const std::vector<ConnectionEntry>& entries);
// Inserts each selected node's {"node_id", "type", "incoming", "outgoing"}
// into `target` under its title made unique; keys `target` already holds are
// never replaced. False with the error set.
bool node_relationships_to_py(const MaterializeRefs& refs, const std::vector<SelectedNodeConnections>& nodes,
                              PyObject* target);
// One list per group, its values converted in order.
Ref group_values_to_py(const MaterializeRefs& refs, const std::vector<std::vector<Value>>& groups);
// The first value of each row (the title), converted.
Ref first_values_to_py(const MaterializeRefs& refs, const std::vector<std::vector<Value>>& rows);
// {label: int | float | None}: the name, else "node_<parent>", else
// "result_<position>", made unique.
Ref group_results_to_py(const std::vector<GroupResult>& results);

}  // namespace tessel::py
