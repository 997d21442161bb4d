// The first load of a node type: the rows of a ColumnFrame written as the
// type's first nodes in one pass, straight into an in-memory graph, instead
// of through the 1,000-row flushes of a mutation batch. The graph ends as
// the flushes would leave it (slots, column store rows, type list, id index,
// property indexes, gate queues); the new slots are journalled as one node
// run instead of one undo record and one set member per node.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/mutation/column_frame.h"

namespace tessel::mutation {

struct FirstNodeLoad {
  std::string_view node_type;
  std::size_t id_col = 0;
  std::size_t title_col = 0;
  std::span<const std::size_t> property_cols;  // every column but the id and title
};

// Whether the frame may be written as a first load of the type: an
// in-memory graph that does not record its changes and has no vacant node
// slot, a type without nodes.
bool takes_first_node_load(const DirGraph& g, std::string_view node_type);

// Writes one node per row with an id, in row order. None, with nothing
// written, when two rows name one id (those rows take the batch, which
// meets the first row's node with the second). On success the new nodes,
// in row order. REQUIRES: takes_first_node_load; g held exclusively; the
// caller has checked names, key fields and constraints and recorded the
// columns' type words.
Result<std::optional<std::vector<storage::NodeIndex>>> write_first_node_load(DirGraph& g, const ColumnFrame& frame,
                                                                             const FirstNodeLoad& in);

}  // namespace tessel::mutation
