// The node write of a bulk batch that keeps the type's property, range and
// composite indexes itself once the batch landed (batch_index_upkeep.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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

// The newest node run that a bulk batch's unindexed writes journalled into
// a disk graph, and where it ends: the next write extends it while it takes
// the next slot of the same type and nothing else was journalled since.
struct NodeRunTail {
  const UndoJournal* journal = nullptr;
  std::string type;
  std::uint32_t end = 0;    // one past the run's last slot
  std::size_t records = 0;  // the journal's records after that slot
  // Where the disk storage keeps the slots it appends (the working
  // directory's file), found at the first write.
  std::optional<std::string> slots_path;
  // The type whose column store this batch last moved into files of the
  // working directory: its rows then grow there, not on the heap.
  std::optional<std::string> filed_type;
};

// write_node_row_unindexed, except that on a disk graph (not under a
// recording layer) a node that takes the next slot node joins a node run of
// the statement's journal, with its type-list append, instead of taking
// an undo record, a type-list record and `created_nodes` / `imaged_nodes`
// members of its own. Rollback removes the same nodes in the same order.
// REQUIRES: nothing but such writes changes the type's list while `tail`
// names a run.
Result<std::uint32_t> write_node_row_in_run(DirGraph& g, Value id, Value title, std::string_view type,
                                            NodeProperties properties, NodeRunTail& tail);
// write_node_row_in_run, with the node also entered into the property,
// range and composite indexes of its type as write_node_row enters it (the
// nodes a statement's loop creates one after another).
Result<std::uint32_t> write_indexed_node_row_in_run(DirGraph& g, Value id, Value title, std::string_view type,
                                                    NodeProperties properties, NodeRunTail& tail);

}  // namespace tessel
