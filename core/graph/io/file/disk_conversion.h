// What a graph takes from the directory it was just converted into: the
// column stores the new generation holds and, from then on, its persisted
// property indexes beside the directory's generations.
#pragma once

#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/persisted_indexes.h"
#include "graph/io/file/disk_directory.h"

namespace tessel::graph_file {

// After convert_to_disk_directory gave `binding`: the graph (copied first
// when shared, and only when there is something to take) takes the
// published column stores and keeps the binding's persisted indexes.
// Its writes take the binding's mutation lease from then on.
inline void adopt_disk_conversion(const std::shared_ptr<DiskBinding>& binding, SharedDirGraph& graph) {
  if (!binding->published_stores.empty()) adopt_published_column_stores(*binding, dir_graph_make_mut(graph));
  if (binding->indexes != nullptr) disk::keep_persisted_indexes(dir_graph_make_mut(graph), binding->indexes);
  bind_disk_mutation_lease(dir_graph_make_mut(graph), binding);
}

}  // namespace tessel::graph_file
