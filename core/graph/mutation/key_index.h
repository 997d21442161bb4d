// Maintenance of the UNIQUE and NODE KEY key index after node writes, and
// the most recently added nodes of a type.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "graph/dir_graph/dir_graph.h"
#include "graph/mutation/update_check.h"

namespace tessel::mutation {

// After a node was written: its old tuples leave the index (only where they
// still map to this node), its new ones go in. Keys without an index are
// passed over.
void reindex_node_constraint_keys(DirGraph& g, const KeyTupleChange& change, storage::NodeIndex node);
// Removes the key's index and every listing of the key.
void drop_constraint_key_index(DirGraph& g, const KeyConstraintId& key);
// The last n nodes of the type's node list, in list order; none for an
// unknown type or a list shorter than n.
std::optional<std::vector<storage::NodeIndex>> last_nodes_of_type(const DirGraph& g, std::string_view type,
                                                                  std::size_t n);

}  // namespace tessel::mutation
