// The key-constraint operations' read view over a DirGraph: the live nodes of
// a type and a node's value for a key property (structural title and id for
// "title" and "id", the stored property otherwise).
//
// REQUIRES: the graph outlives the reader.
#pragma once

#include "graph/dir_graph/dir_graph.h"
#include "graph/schema/base/key_constraints.h"

namespace tessel {

NodeKeyReader key_reader_of(const DirGraph& graph);

}  // namespace tessel
