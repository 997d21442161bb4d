// Building one property, range or composite index of a node type from the
// stored nodes, in the type index's order. Each build replaces whatever the
// index held and registers the index's declaration when it is not yet
// declared.
//
// REQUIRES for every function here: the graph is held exclusively.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel {

Result<void> rebuild_property_index(DirGraph& g, std::string_view type, std::string_view property);
Result<void> rebuild_range_index(DirGraph& g, std::string_view type, std::string_view property);
Result<void> rebuild_composite_index(DirGraph& g, std::string_view type, const std::vector<std::string>& properties);

}  // namespace tessel
