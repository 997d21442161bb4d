// The four changes of a stored node's properties, over every backend: each
// goes through the backend's property write dispatch, so write capture, the
// undo journal and copy-on-write of shared column stores see it. A vacant
// node, or a columnar node whose type has no store, changes nothing.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::mutation {

// The entries whose value is not Null, values copied, in the given order (a
// Null entry stands for an absent property).
std::vector<storage::KeyValue> collect_non_null_values(const std::vector<storage::KeyValue>& entries);

Result<void> set_node_property(DirGraph& g, storage::NodeIndex node, InternedKey key, Value value);
// The previous value, or none when the node held none.
Result<std::optional<Value>> remove_node_property(DirGraph& g, storage::NodeIndex node, InternedKey key);
// Afterwards the node holds exactly the given entries.
Result<void> replace_node_properties(DirGraph& g, storage::NodeIndex node,
                                     std::vector<std::pair<InternedKey, Value>> entries);
// Writes only when the node holds no value under the key.
Result<void> set_node_property_if_absent(DirGraph& g, storage::NodeIndex node, InternedKey key, Value value);

}  // namespace tessel::mutation
