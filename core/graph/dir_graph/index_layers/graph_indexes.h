// The in-memory property, composite and range indexes of a graph, and the
// compaction that write access runs over them.
//
// Copying a GraphIndexes copies only level handles: every level stays shared
// until one side writes.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/index_layers/index_layer.h"
#include "graph/dir_graph/index_layers/range_index_layer.h"

namespace tessel {

struct GraphIndexes {
  // (node type, property) -> equality index of single values
  std::map<std::pair<std::string, std::string>, PropertyIndex> property;
  // (node type, property list) -> equality index of value lists
  std::map<std::pair<std::string, std::vector<std::string>>, CompositeIndex> composite;
  // (node type, property) -> range index
  std::map<std::pair<std::string, std::string>, LayeredRangeIndex> range;
};

// Merges the uniquely held upper levels of every equality index, then every
// composite index, then every range index, so an index that is no longer
// shared returns to one level. REQUIRES: write access to the graph.
Result<void> compact_index_tails(GraphIndexes& indexes);

}  // namespace tessel
