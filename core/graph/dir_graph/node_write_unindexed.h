// The node write of a bulk batch that keeps the type's property, range and
// composite indexes itself once the batch landed (batch_index_upkeep.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/node_write.h"

namespace tessel {

// write_node_row, except that the node is not entered into the property,
// range and composite indexes of its type (its type list and id index still
// learn of it).
Result<std::uint32_t> write_node_row_unindexed(DirGraph& g, Value id, Value title, std::string_view type,
                                               NodeProperties properties);

}  // namespace tessel
