// The key-constraint operations' read view over a DirGraph: the live nodes of
// a type and a node's value for a key property (structural title and id for
// "title" and "id", the stored property otherwise); and the rebuild of the
// graph's key indexes through it.
//
// REQUIRES: the graph outlives the reader.
#pragma once

#include <set>
#include <string>

#include "graph/dir_graph/dir_graph.h"
#include "graph/schema/base/key_constraints.h"

namespace tessel {

NodeKeyReader key_reader_of(const DirGraph& graph);

// Rebuilds from the stored nodes the index of every key on the given types.
void rebuild_constraint_key_indexes(DirGraph& g, const std::set<std::string>& types);

}  // namespace tessel
