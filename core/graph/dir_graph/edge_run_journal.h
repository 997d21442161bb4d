// Edge and node runs: the consecutive edge or node slots one bulk write
// appends, journalled beside the statement's undo journal as a single entry
// each, instead of one EdgeAdded or NodeAdded record (and one
// `created_edges` / `created_nodes` member) per slot.
//
// A run belongs to the journal that was installed when it was written and
// sits between its records: `after_records` records came before it. Replay
// undoes it at that place, newest slot first; of two runs at one place the
// later one goes first. Runs are only written into in-memory and disk
// graphs that do not record their changes, so change capture never meets
// one; the write-time interval checks read them with the records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/undo_replay.h"

namespace tessel {

struct EdgeRun {
  std::size_t after_records = 0;
  storage::EdgeIndex first = 0;
  storage::EdgeIndex end = 0;  // one past the last slot
  std::uint64_t sequence = 0;  // orders the journal's runs of both kinds
};

// New nodes of one type, appended to the type's list after the
// `listed_before` nodes it held: undoing the run removes the slots and cuts
// the list back to those (the type gone when the run made it).
struct NodeRun {
  std::size_t after_records = 0;
  storage::NodeIndex first = 0;
  storage::NodeIndex end = 0;  // one past the last slot
  std::uint64_t sequence = 0;
  std::string node_type;
  bool type_created = false;
  std::size_t listed_before = 0;
};

// Every run of one journal.
struct JournalRuns {
  std::vector<EdgeRun> edges;
  std::vector<NodeRun> nodes;
  bool empty() const { return edges.empty() && nodes.empty(); }
};

// Records the slots [first, end) as appended after the journal's current
// records.
void journal_edge_run(const UndoJournal& journal, storage::EdgeIndex first, storage::EdgeIndex end);
// Moves the end of the journal's newest run; allocates nothing.
// REQUIRES: the journal has a run.
void extend_last_edge_run(const UndoJournal& journal, storage::EdgeIndex end);
// The runs of the journal, oldest first.
std::vector<EdgeRun> edge_runs_of(const UndoJournal& journal);
// Records the node slots [first, first) of the type as appended after the
// journal's current records; extend_last_node_run moves its end as slots
// are written (allocating nothing).
void journal_node_run(const UndoJournal& journal, storage::NodeIndex first, std::string node_type, bool type_created,
                      std::size_t listed_before = 0);
// REQUIRES: the journal has a node run.
void extend_last_node_run(const UndoJournal& journal, storage::NodeIndex end);
std::vector<NodeRun> node_runs_of(const UndoJournal& journal);
// The runs of the journal, oldest first, forgotten.
JournalRuns take_journal_runs(const UndoJournal& journal);

// replay_undo_journal with the journal's runs undone in their places.
// REQUIRES: as replay_undo_journal.
Result<RollbackOutcome> replay_undo_journal_and_runs(DirGraph& g, UndoJournal journal, JournalRuns runs);

}  // namespace tessel
