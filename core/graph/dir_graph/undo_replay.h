// Replaying a statement's undo journal: each record takes one change back,
// newest first, so the storage returns to its state at the statement start.
#pragma once

#include <string>

#include <absl/container/flat_hash_set.h>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/storage/undo_journal.h"

namespace tessel {

// What the replay leaves for the caller to redo, by node type name.
struct RollbackOutcome {
  // Types whose id lookup index the replay dropped (rebuilt on next use).
  absl::flat_hash_set<std::string> id_index_types;
  // Types whose key-constraint tuple indexes need collecting again.
  absl::flat_hash_set<std::string> key_rebuild_types;
};

// Undoes one record. A record whose store, column store or edge is gone
// drops its saved parts and undoes nothing.
Result<void> undo_record(DirGraph& g, UndoRecord record, RollbackOutcome& outcome);

// REQUIRES: g held exclusively, and the journal already taken out of its
// storage (so undoing appends nothing).
Result<RollbackOutcome> replay_undo_journal(DirGraph& g, UndoJournal journal);

// The text printed when rollback re-inserts a node or edge on another slot.
std::string rollback_slot_warning(std::string_view kind, std::uint32_t landed, std::uint32_t recorded);

}  // namespace tessel
