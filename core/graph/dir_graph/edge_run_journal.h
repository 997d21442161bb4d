// Edge runs: the consecutive edge slots one bulk write appends, journalled
// beside the statement's undo journal as a single entry each, instead of one
// EdgeAdded record (and one `created_edges` member) per slot.
//
// A run belongs to the journal that was installed when it was written and
// sits between its records: `after_records` records came before it. Replay
// undoes it at that place, newest slot first. Runs are only written into
// in-memory graphs that do not record their changes, so change capture never
// meets one; the write-time interval checks read them with the records.
#pragma once

#include <cstddef>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/undo_replay.h"

namespace tessel {

struct EdgeRun {
  std::size_t after_records = 0;
  storage::EdgeIndex first = 0;
  storage::EdgeIndex end = 0;  // one past the last slot
};

// Records the slots [first, end) as appended after the journal's current
// records.
void journal_edge_run(const UndoJournal& journal, storage::EdgeIndex first, storage::EdgeIndex end);
// Moves the end of the journal's newest run; allocates nothing.
// REQUIRES: the journal has a run.
void extend_last_edge_run(const UndoJournal& journal, storage::EdgeIndex end);
// The runs of the journal, oldest first.
std::vector<EdgeRun> edge_runs_of(const UndoJournal& journal);
// The runs of the journal, oldest first, forgotten.
std::vector<EdgeRun> take_edge_runs(const UndoJournal& journal);

// replay_undo_journal with the journal's runs undone in their places.
// REQUIRES: as replay_undo_journal.
Result<RollbackOutcome> replay_undo_journal_and_runs(DirGraph& g, UndoJournal journal, std::vector<EdgeRun> runs);

}  // namespace tessel
