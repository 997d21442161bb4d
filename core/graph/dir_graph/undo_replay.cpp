/*
 * Takes back what a statement did to the graph, so that a failed statement leaves it as it was.
 * While the statement runs, bulk additions of nodes and edges are noted as runs in a process-wide
 * table keyed by the journal's address, beside the records the journal holds itself. For a
 * rollback the caller takes the journal out of the storage and its runs out of the table, then
 * replays both. Replay walks the records newest first, slots each run in where it happened, and
 * sends each record to the handler for its kind. Handlers change the graph at once but merely
 * collect the names of affected types, whose id indexes are invalidated when all is undone.
 */
#include "graph/dir_graph/undo_replay.h"
#include "graph/dir_graph/disk_property_indexes.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "graph/dir_graph/edge_run_journal.h"
#include "graph/dir_graph/shared_accessors.h"
#include "graph/storage/backend/backend_write.h"

namespace tessel {
namespace {

using storage::ColumnStore;

// An unknown key is an internal error naming the key and the interner size.
Result<std::string> type_name(const DirGraph& g, InternedKey key) {
  return std::string(TESSEL_TRY(resolve_key(*g.interner, key)));
}

// The type's column store, private to this graph; none when the type has none.
ColumnStore* private_column_store(DirGraph& g, InternedKey type) {
  // Looked up afresh for each record, because an earlier step of the same replay may have erased
  // the store or put another in its place.
  storage::SharedColumnStore* handle = column_store_mut(g.backend, type);
  return handle != nullptr ? &handle->make_mut() : nullptr;
}

// The layer holding a row of the chain, and the row's position in it.
std::pair<ColumnStore*, std::uint32_t> layer_of_row(ColumnStore& store, std::uint32_t row) {
  ColumnStore* l = &store;
  // With 100 rows in the first layer and 20 in its tail, row 105 becomes position 5 of the tail.
  // The walk stops at the last layer even when the row lies past its end, so the caller must check
  // the position before using it.
  while (row >= l->row_count && l->tail) {
    row -= l->row_count;
    l = &l->tail.make_mut();
  }
  return {l, row};
}

// A wrong slot is reported on stderr and replay carries on, since stopping here would leave the
// older changes in place.
void warn_slot(std::string_view kind, std::uint32_t landed, std::uint32_t recorded) {
  std::string text = rollback_slot_warning(kind, landed, recorded);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Removes the last occurrence of a node from a list; false when absent.
bool erase_last(std::vector<std::uint32_t>& list, std::uint32_t node) {
  // Appends go to the end, so the last match is the one being undone: taking 7 out of [7, 3, 7]
  // leaves [7, 3]. The base of a reverse iterator points one past its element, hence the step
  // forward before converting.
  auto it = std::find(list.rbegin(), list.rend(), node);
  if (it == list.rend()) return false;
  list.erase(std::next(it).base());
  return true;
}

// The position is clamped to the list's length: position 5 in a list of 3 appends at index 3
// instead of running past the end.
void insert_at(std::vector<std::uint32_t>& list, std::uint64_t position, std::uint32_t node) {
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(position, list.size())), node);
}

// Undoes an append to a posting list: the node leaves the list, and the key
// goes when the append created it.
struct PostingRemover {
  DirGraph& g;
  const undo::IndexEntryAdded& r;

  Result<void> operator()(const undo::TypeKey& k) {
    TESSEL_TRY(g.type_index.remove_node(k.type, r.node));
    if (r.key_created) (void)g.type_index.remove_type(k.type);
    return ok();
  }
  Result<void> operator()(const undo::LabelKey& k) {
    if (!g.secondary_labels->contains(k.label)) return ok();
    SecondaryLabelMap& labels = g.secondary_labels.make_mut();
    auto it = labels.find(k.label);
    std::vector<std::uint32_t>& nodes = it->second;
    // Unlike take_out, this drops every occurrence of the node. A list that ends up empty goes
    // together with its label, even when the append did not create the key.
    nodes.erase(std::remove(nodes.begin(), nodes.end(), r.node), nodes.end());
    if (r.key_created || nodes.empty()) labels.erase(it);
    // The flag follows the map: it is cleared here with the last label and set again by
    // PostingInserter.
    if (labels.empty()) g.has_secondary_labels = false;
    return ok();
  }
  template <class Index, class Key>
  Result<void> take_out(Index& index, const Key& key) {
    // A null list means the key has no postings, so there is nothing to take out; a key the append
    // created is still removed below.
    if (PostingList* list = TESSEL_TRY(index.existing_posting_mut(key))) erase_last(*list, r.node);
    if (r.key_created) TESSEL_TRY(index.remove_key(key));
    return ok();
  }
  Result<void> operator()(const undo::PropertyKey& k) {
    // The index itself may not exist at replay time; then there is no list to correct and the
    // record counts as undone.
    auto it = g.indexes.property.find({k.type, k.property});
    return it == g.indexes.property.end() ? ok() : take_out(it->second, k.value);
  }
  Result<void> operator()(const undo::RangeKey& k) {
    auto it = g.indexes.range.find({k.type, k.property});
    return it == g.indexes.range.end() ? ok() : take_out(it->second, k.value);
  }
  Result<void> operator()(const undo::CompositeKey& k) {
    auto it = g.indexes.composite.find({k.type, k.properties});
    return it == g.indexes.composite.end() ? ok() : take_out(it->second, k.values);
  }
};

// Undoes a removal from a posting list: the node goes back at its position
// (at the end when the list is shorter), the key made again when missing.
struct PostingInserter {
  DirGraph& g;
  const undo::IndexEntryRemoved& r;

  Result<void> operator()(const undo::TypeKey& k) {
    // Recorded positions hold because replay runs backwards. Removing 7 and then 9 from [4, 7, 9]
    // records position 1 twice; putting back 9 and then 7 gives [4, 9] and then [4, 7, 9], while
    // the other order would give [4, 9, 7].
    insert_at(*TESSEL_TRY(g.type_index.bucket_mut(k.type)), r.position, r.node);
    return ok();
  }
  Result<void> operator()(const undo::LabelKey& k) {
    insert_at(g.secondary_labels.make_mut()[k.label], r.position, r.node);
    g.has_secondary_labels = true;
    return ok();
  }
  template <class Index, class Key>
  Result<void> put_back(Index& index, const Key& key) {
    insert_at(*TESSEL_TRY(index.posting_mut(key)), r.position, r.node);
    return ok();
  }
  Result<void> operator()(const undo::PropertyKey& k) {
    auto it = g.indexes.property.find({k.type, k.property});
    return it == g.indexes.property.end() ? ok() : put_back(it->second, k.value);
  }
  Result<void> operator()(const undo::RangeKey& k) {
    auto it = g.indexes.range.find({k.type, k.property});
    return it == g.indexes.range.end() ? ok() : put_back(it->second, k.value);
  }
  Result<void> operator()(const undo::CompositeKey& k) {
    auto it = g.indexes.composite.find({k.type, k.properties});
    return it == g.indexes.composite.end() ? ok() : put_back(it->second, k.values);
  }
};

// One handler per record kind. Handlers take the record by mutable reference and move its saved
// values into the graph, so a record can be undone just once.
struct Undoer {
  DirGraph& g;
  RollbackOutcome& outcome;

  // Replay writes straight to the innermost storage, the one that held the journal while the
  // statement ran.
  storage::GraphBackend& inner() { return g.backend.innermost(); }

  Result<void> operator()(undo::NodeAdded& r) {
    // The name is resolved before the node is removed, so an unknown key fails without having
    // changed the graph.
    std::string name = TESSEL_TRY(type_name(g, r.node_type));
    outcome.id_index_types.insert(name);
    outcome.key_rebuild_types.insert(std::move(name));
    TESSEL_TRY(storage::backend_remove_node(inner(), r.node));
    return ok();
  }
  Result<void> operator()(undo::NodeReplaced& r) {
    std::string saved = TESSEL_TRY(type_name(g, r.node_type));
    storage::NodeRecord* current = storage::backend_node_record_mut(inner(), r.node);
    if (current == nullptr) return ok();
    // A statement may have changed the node's type. If it turned an A into a B, both need their
    // keys rebuilt, and B can be read only before the saved record overwrites the current one.
    if (current->node_type != r.node_type)
      outcome.key_rebuild_types.insert(TESSEL_TRY(type_name(g, current->node_type)));
    outcome.key_rebuild_types.insert(std::move(saved));
    *current = std::move(r.previous);
    return ok();
  }
  Result<void> operator()(undo::NodeDeleted& r) {
    std::string name = TESSEL_TRY(type_name(g, r.node_type));
    // The backend picks the slot and returns it. Older records still name this node by its
    // recorded number, so landing elsewhere makes them point at the wrong slot; hence the warning.
    std::uint32_t landed = TESSEL_TRY(storage::backend_add_node(inner(), std::move(r.record)));
    if (landed != r.node) warn_slot("node", landed, r.node);
    outcome.id_index_types.insert(name);
    outcome.key_rebuild_types.insert(std::move(name));
    return ok();
  }
  Result<void> operator()(undo::EdgeAdded& r) {
    storage::backend_remove_edge(inner(), r.edge);
    return ok();
  }
  Result<void> operator()(undo::EdgeDeleted& r) {
    // The entries may sit in the journal's arena, which goes with it.
    r.data.properties.make_owned();
    // Both end nodes must be back by now. Replay sees to that when the statement journaled the
    // edge's removal before that of its nodes.
    std::uint32_t landed = TESSEL_TRY(storage::backend_add_edge(inner(), r.source, r.target, std::move(r.data)));
    if (landed != r.edge) warn_slot("edge", landed, r.edge);
    return ok();
  }
  Result<void> operator()(undo::ColumnCellChanged& r) {
    outcome.key_rebuild_types.insert(TESSEL_TRY(type_name(g, r.node_type)));
    ColumnStore* store = private_column_store(g, r.node_type);
    if (store == nullptr) return ok();
    // A row that had no value gets Null written back, the same as a row that held Null.
    TESSEL_TRY(storage::column_store_set(*store, r.row, r.property, r.previous.value_or(Value::null())));
    return ok();
  }
  Result<void> operator()(undo::TitleCellChanged& r) {
    outcome.key_rebuild_types.insert(TESSEL_TRY(type_name(g, r.node_type)));
    ColumnStore* store = private_column_store(g, r.node_type);
    if (store == nullptr) return ok();
    TESSEL_TRY(storage::column_store_set_title(*store, r.row, r.previous.value_or(Value::null())));
    return ok();
  }
  Result<void> operator()(undo::RowsAppended& r) {
    outcome.key_rebuild_types.insert(TESSEL_TRY(type_name(g, r.node_type)));
    // A store the statement created goes as a whole, so there is no earlier layout to return to.
    if (r.store_created) {
      storage::backend_column_stores_mut(inner()).erase(r.node_type);
      return ok();
    }
    ColumnStore* store = private_column_store(g, r.node_type);
    if (store == nullptr) return ok();
    // The row count covers the whole chain: layers of 100 and 20 rows that grew by 5 are cut from
    // 125 back to 120. The column layouts are reset after that, which takes back columns that came
    // with the new rows.
    TESSEL_TRY(storage::column_store_truncate(*store, r.previous_rows));
    if (r.store) storage::column_store_reset_slots(*store, std::move(r.store->key_slots), r.store->columns);
    if (r.tail && store->tail)
      storage::column_store_reset_slots(store->tail.make_mut(), std::move(r.tail->key_slots), r.tail->columns);
    return ok();
  }
  Result<void> operator()(undo::RowTombstoned& r) {
    outcome.key_rebuild_types.insert(TESSEL_TRY(type_name(g, r.node_type)));
    ColumnStore* store = private_column_store(g, r.node_type);
    if (store == nullptr) return ok();
    auto [layer, local] = layer_of_row(*store, r.row);
    // The marks can be shorter than the layer's rows, and layer_of_row can return a position past
    // the end; in both cases there is no mark to clear.
    if (local < layer->removed_rows.size()) {
      layer->removed_rows[local] = 0;
      layer->dirty = true;
    }
    return ok();
  }
  Result<void> operator()(undo::IndexEntryAdded& r) { return std::visit(PostingRemover{g, r}, r.key); }
  Result<void> operator()(undo::IndexEntryRemoved& r) { return std::visit(PostingInserter{g, r}, r.key); }
  Result<void> operator()(undo::ColumnReplaced& r) {
    outcome.key_rebuild_types.insert(TESSEL_TRY(type_name(g, r.node_type)));
    ColumnStore* store = private_column_store(g, r.node_type);
    if (store == nullptr) return ok();
    // A slot past the layer's columns has nothing to take the column back.
    const ColumnStore* layer = store;
    if (r.displaced.from_tail) {
      if (!store->tail) return ok();
      layer = store->tail.get();
    }
    // With 3 columns, slots 0 to 2 can take a property column back and slot 3 is skipped. The
    // other kinds of column are not addressed by slot and pass this test.
    if (r.displaced.which == storage::DisplacedWhich::Property && r.displaced.slot >= layer->columns.size())
      return ok();
    storage::restore_displaced(*store, std::move(r.displaced));
    return ok();
  }
  Result<void> operator()(undo::TimeseriesReplaced& r) {
    NodeTimeseriesMap& series = g.node_timeseries.make_mut();
    // No previous series means the node had none before the statement, so the current entry is
    // erased.
    if (r.previous) {
      series.insert_or_assign(r.node, std::move(*r.previous));
    } else {
      series.erase(r.node);
    }
    return ok();
  }
  Result<void> operator()(undo::NodeVectorRemoved& r) {
    // Tested before make_mut, since at() needs the key to be present; when the store is gone the
    // vector has nowhere to return to.
    if (!g.node_embeddings->contains(r.store)) return ok();
    embeddings::embedding_store_reinsert(g.node_embeddings.make_mut().at(r.store), r.entity, std::move(r.removed));
    return ok();
  }
  Result<void> operator()(undo::EdgeVectorRemoved& r) {
    if (!g.relationship_embeddings->contains(r.store)) return ok();
    embeddings::embedding_store_reinsert(g.relationship_embeddings.make_mut().at(r.store), r.entity,
                                         std::move(r.removed));
    return ok();
  }
  // The rollback reads a noted slot again as the statement's catch-ups.
  Result<void> operator()(undo::NodeTextSlotChanged& r) {
    storage::mark_dirty(*r.tracker, r.node);
    storage::note_consumed(*r.tracker, std::span<const std::uint32_t>(&r.node, 1));
    return ok();
  }
  Result<void> operator()(undo::EdgeTextSlotChanged& r) {
    storage::mark_dirty(*r.tracker, r.edge);
    storage::note_consumed(*r.tracker, std::span<const std::uint32_t>(&r.edge, 1));
    return ok();
  }
  Result<void> operator()(undo::NodeStoreReplaced& r) {
    put_store_back(g.node_embeddings, r.store, std::move(r.previous));
    return ok();
  }
  Result<void> operator()(undo::EdgeStoreReplaced& r) {
    put_store_back(g.relationship_embeddings, r.store, std::move(r.previous));
    return ok();
  }

  template <class Stores>
  static void put_store_back(CowRef<Stores>& stores, const undo::StoreKey& key,
                             std::shared_ptr<const embeddings::EmbeddingStore> previous) {
    // A null previous store means the statement created it, so it is erased. Otherwise the saved
    // store is copied in, because the record shares it as const.
    if (previous) {
      stores.make_mut().insert_or_assign(key, *previous);
    } else if (stores->contains(key)) {
      stores.make_mut().erase(key);
    }
  }
};

}  // namespace

// The slot the element landed on comes before the recorded one. The text ends in its own newline,
// so callers add none.
std::string rollback_slot_warning(std::string_view kind, std::uint32_t landed, std::uint32_t recorded) {
  return fmt::format(
      "[tessel] statement rollback re-inserted a {0} on slot {1} instead of {2}; derived indexes for that {0} may be "
      "stale. Please report this with the failing query.\n",
      kind, landed, recorded);
}

// Undoes a single record. The journal must be out of the storage first: these writes go through
// the same backend and would otherwise be journaled as new changes.
Result<void> undo_record(DirGraph& g, UndoRecord record, RollbackOutcome& outcome) {
  TESSEL_CHECK(g.backend.journal() == nullptr, "the journal was taken out before replay");
  Undoer undoer{g, outcome};
  return record.visit(undoer);
}

// Replays the records alone; runs noted for this journal are not looked up here.
Result<RollbackOutcome> replay_undo_journal(DirGraph& g, UndoJournal journal) {
  return replay_undo_journal_and_runs(g, std::move(journal), JournalRuns{});
}

namespace {

// The runs of every journal that has any, by the journal's address. A
// journal's entry goes when its statement commits or rolls back, and a new
// journal starts without one (take_journal_runs at the statement's start),
// so an address reused by a later journal never inherits runs.
struct RunTable {
  // Guards both the map and the counter, as statements on different graphs share this one table.
  std::mutex mu;
  absl::flat_hash_map<const UndoJournal*, JournalRuns> runs;
  // Shared by node and edge runs, so that two runs noted at the same record count can still be put
  // in order. Numbers may have gaps within one journal; just their order matters.
  std::uint64_t sequence = 0;
};

RunTable& run_table() {
  static RunTable table;
  return table;
}

// Undoes a node run: its slots newest first, then the type's list as it
// was (the nodes listed before the run, an empty list, or no list at all).
Result<void> undo_node_run(DirGraph& g, const NodeRun& run, RollbackOutcome& outcome) {
  // Counts down with the index one above the slot, which keeps the unsigned value from wrapping at
  // 0: a run from 4 to 7 removes 6, 5 and 4. A run that was never extended has equal ends and
  // removes nothing.
  for (storage::NodeIndex n = run.end; n > run.first; --n)
    TESSEL_TRY(storage::backend_remove_node(g.backend.innermost(), n - 1));
  if (run.listed_before > 0) {
    // The run's nodes sit at the tail of the list: with 40 listed before and 3 added, cutting back
    // to 40 drops exactly those. This relies on everything newer having been undone already.
    TESSEL_TRY(g.type_index.truncate(run.node_type, run.listed_before));
  } else {
    (void)g.type_index.remove_type(run.node_type);
    if (!run.type_created) TESSEL_TRY(g.type_index.bucket_mut(run.node_type));
  }
  outcome.id_index_types.insert(run.node_type);
  outcome.key_rebuild_types.insert(run.node_type);
  return ok();
}

}  // namespace

// The journal's record count marks the run's place in the statement: a run noted after 2 records
// carries 2 and is undone just before the second record. The end is exclusive. The journal must
// keep its address until its runs are taken.
void journal_edge_run(const UndoJournal& journal, storage::EdgeIndex first, storage::EdgeIndex end) {
  RunTable& table = run_table();
  std::lock_guard lock(table.mu);
  table.runs[&journal].edges.push_back(EdgeRun{journal.records.size(), first, end, ++table.sequence});
}

// Moves the end of the newest edge run; a journal without one is left as it is.
void extend_last_edge_run(const UndoJournal& journal, storage::EdgeIndex end) {
  RunTable& table = run_table();
  std::lock_guard lock(table.mu);
  auto it = table.runs.find(&journal);
  if (it != table.runs.end() && !it->second.edges.empty()) it->second.edges.back().end = end;
}

// Returns a copy, so the caller can read it after the lock is released.
std::vector<EdgeRun> edge_runs_of(const UndoJournal& journal) {
  RunTable& table = run_table();
  std::lock_guard lock(table.mu);
  auto it = table.runs.find(&journal);
  return it == table.runs.end() ? std::vector<EdgeRun>{} : it->second.edges;
}

// The run starts empty, with its end equal to its first slot, and grows through
// extend_last_node_run.
void journal_node_run(const UndoJournal& journal, storage::NodeIndex first, std::string node_type, bool type_created,
                      std::size_t listed_before) {
  RunTable& table = run_table();
  std::lock_guard lock(table.mu);
  table.runs[&journal].nodes.push_back(NodeRun{journal.records.size(), first, first, ++table.sequence,
                                               std::move(node_type), type_created, listed_before});
}

void extend_last_node_run(const UndoJournal& journal, storage::NodeIndex end) {
  RunTable& table = run_table();
  std::lock_guard lock(table.mu);
  auto it = table.runs.find(&journal);
  if (it != table.runs.end() && !it->second.nodes.empty()) it->second.nodes.back().end = end;
}

std::vector<NodeRun> node_runs_of(const UndoJournal& journal) {
  RunTable& table = run_table();
  std::lock_guard lock(table.mu);
  auto it = table.runs.find(&journal);
  return it == table.runs.end() ? std::vector<NodeRun>{} : it->second.nodes;
}

// Removes the entry while handing it over, so a second call gets empty runs. Call it before the
// journal is moved into replay: that makes a new object at another address, under which the table
// has nothing.
JournalRuns take_journal_runs(const UndoJournal& journal) {
  RunTable& table = run_table();
  std::lock_guard lock(table.mu);
  auto node = table.runs.extract(&journal);
  return node.empty() ? JournalRuns{} : std::move(node.mapped());
}

// Takes the runs as an argument because the journal received here no longer has the address they
// were filed under. The first error ends the replay: newer changes are undone by then and older
// ones are not.
Result<RollbackOutcome> replay_undo_journal_and_runs(DirGraph& g, UndoJournal journal, JournalRuns runs) {
  // Records put nodes back in ways the persisted indexes cannot follow one
  // by one; they go stale and are rebuilt by the next save.
  if (!journal.records.empty() || !runs.empty()) disk::mark_index_everything_changed(g);
  RollbackOutcome outcome;
  // A run is undone once every record that came after it is; of the runs at
  // one place the newest goes first. Edge slots go newest first, each then
  // at the head of its lists.
  auto undo_runs_after = [&](std::size_t records) -> Result<void> {
    for (;;) {
      // Runs are stored oldest first, so checking the back of each list is enough.
      const bool edge = !runs.edges.empty() && runs.edges.back().after_records >= records;
      const bool node = !runs.nodes.empty() && runs.nodes.back().after_records >= records;
      if (!edge && !node) return ok();
      // If an edge run has sequence 8 and a node run 7 at the same place, the edges go first,
      // before the nodes they may be attached to.
      if (edge && (!node || runs.edges.back().sequence > runs.nodes.back().sequence)) {
        const EdgeRun run = runs.edges.back();
        runs.edges.pop_back();
        for (storage::EdgeIndex e = run.end; e > run.first; --e)
          storage::backend_remove_edge(g.backend.innermost(), e - 1);
      } else {
        NodeRun run = std::move(runs.nodes.back());
        runs.nodes.pop_back();
        TESSEL_TRY(undo_node_run(g, run, outcome));
      }
    }
  };
  // With 3 records and a run noted after 2, step 3 leaves the run alone and undoes the third
  // record; step 2 undoes the run and then the second record.
  for (std::size_t i = journal.records.size(); i > 0; --i) {
    TESSEL_TRY(undo_runs_after(i));
    TESSEL_TRY(undo_record(g, std::move(journal.records[i - 1]), outcome));
  }
  // Picks up runs noted before the first record, and all runs when the journal has no records.
  TESSEL_TRY(undo_runs_after(0));
  // Done after the last change, so no index is rebuilt from a half-restored graph.
  for (const std::string& type : outcome.id_index_types) g.id_index.invalidate_id_index(type);
  // A type whose cells the replay restored may have had an id cell among
  // them: its id index is rebuilt on next use too.
  for (const std::string& type : outcome.key_rebuild_types) g.id_index.invalidate_id_index(type);
  return outcome;
}

}  // namespace tessel
