// The check a graph file writer runs before encoding anything: every
// property key a column store uses must have a name, or the file would hold
// properties nobody could read back by name.
#pragma once

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::graph_file {

// Fails (invalid data) with "ColumnStore for type '{}' contains unregistered
// InternedKey {}; refusing to serialize an unknown property name".
Result<void> check_column_keys_registered(const DirGraph& g);

}  // namespace tessel::graph_file
