#include "graph/dir_graph/statement_snapshot.h"

#include <utility>

#include "graph/dir_graph/edge_run_journal.h"
#include "graph/dir_graph/index_layers/index_build.h"
#include "graph/schema/base/graph_key_reader.h"

namespace tessel {
namespace {

template <class Map, class Set>
void keys_of(const Map& map, Set& out) {
  for (const auto& [key, _] : map) out.insert(key);
}

// Drops the indexes a failed statement created and builds again the ones it
// dropped (their entries are not journalled, only their postings are).
Result<void> reconcile_whole_indexes(DirGraph& g, const StatementSnapshot::Journaled& snap,
                                     const std::set<std::string>& key_rebuild_types) {
  auto reconcile = [&](auto& live, const auto& before, auto rebuild) -> Result<void> {
    for (auto it = live.begin(); it != live.end();) {
      if (before.contains(it->first)) {
        ++it;
      } else {
        it = live.erase(it);
      }
    }
    for (const auto& key : before)
      if (!live.contains(key)) TESSEL_TRY(rebuild(key));
    return ok();
  };
  TESSEL_TRY(reconcile(g.indexes.property, snap.property_indexes,
                       [&](const auto& k) { return rebuild_property_index(g, k.first, k.second); }));
  TESSEL_TRY(reconcile(g.indexes.range, snap.range_indexes,
                       [&](const auto& k) { return rebuild_range_index(g, k.first, k.second); }));
  TESSEL_TRY(reconcile(g.indexes.composite, snap.composite_indexes,
                       [&](const auto& k) { return rebuild_composite_index(g, k.first, k.second); }));

  // Key-constraint tuple indexes: collected again for every type whose nodes
  // the replay touched, and for a key whose index the statement dropped.
  std::set<std::string> types = key_rebuild_types;
  auto& live = g.schema.key_indexes;
  for (auto it = live.begin(); it != live.end();) {
    if (snap.key_indexes.contains(it->first)) {
      ++it;
    } else {
      it = live.erase(it);
    }
  }
  for (const KeyConstraintId& key : snap.key_indexes) {
    if (!live.contains(key)) {
      live.emplace(key, make_cow<TupleIndex>());
      types.insert(key.node_type);
    }
  }
  rebuild_constraint_key_indexes(g, types);
  return ok();
}

// The heavy components other than the storage.
void swap_indexes_and_stores(DirGraph& a, DirGraph& b) {
  using std::swap;
  swap(a.type_index, b.type_index);
  swap(a.id_index, b.id_index);
  swap(a.indexes, b.indexes);
  swap(a.schema.key_indexes, b.schema.key_indexes);
  swap(a.node_embeddings, b.node_embeddings);
  swap(a.relationship_embeddings, b.relationship_embeddings);
  swap(a.node_timeseries, b.node_timeseries);
  swap(a.secondary_labels, b.secondary_labels);
  swap(a.has_secondary_labels, b.has_secondary_labels);
  swap(a.relationship_checks, b.relationship_checks);
  swap(a.node_text_indexes, b.node_text_indexes);
  swap(a.relationship_text_indexes, b.relationship_text_indexes);
}

// For the light copy: the heavy components change places with `aside`'s,
// but a capture wrapper stays where it is and only the storage under it
// changes places, so its lists are not moved out and back per statement
// (the copy gets a wrapper of its own around the empty storage). Undone by
// calling it again.
void step_heavy_components_aside(DirGraph& g, DirGraph& aside) {
  using std::swap;
  swap(g.backend.innermost(), aside.backend);
  swap_indexes_and_stores(g, aside);
}

// The embedding stores whose refreshes collected the rows they took: a
// commit drops the sets, a rollback puts their rows back among the dirty
// ones. A store holding no set is left alone, and a map holding none is
// not copied.
template <class Stores>
void settle_store_trackers(CowRef<Stores>& stores, bool rolled_back) {
  bool any = false;
  for (const auto& entry : *stores) any = any || storage::has_consumed(entry.second.tracker);
  if (!any) return;
  for (auto& entry : stores.make_mut()) {
    if (rolled_back) {
      storage::return_consumed(entry.second.tracker);
    } else {
      storage::drop_consumed(entry.second.tracker);
    }
  }
}

}  // namespace

void swap_heavy_components(DirGraph& a, DirGraph& b) {
  using std::swap;
  swap(a.backend, b.backend);
  swap_indexes_and_stores(a, b);
}

StatementSnapshot begin_statement_snapshot(DirGraph& g) {
  StatementSnapshot::Journaled snap;
  if (storage::CaptureState* state = g.backend.recording(); state != nullptr) {
    snap.capturing_at_start = true;
    snap.capture_mark = state->changes.size();
  }
  keys_of(g.schema.key_indexes, snap.key_indexes);
  keys_of(g.indexes.property, snap.property_indexes);
  keys_of(g.indexes.composite, snap.composite_indexes);
  keys_of(g.indexes.range, snap.range_indexes);
  // Copy the light components only: the heavy ones step aside meanwhile and
  // go back even when the copy fails to allocate.
  DirGraph empty = DirGraph::from_backend(storage::GraphBackend::memory());
  // The text index registries are kept as they are (the entries are the
  // graph's own, and a rollback puts the registries back); the light copy
  // gets none, so that its entries do not share the documents the
  // statement's catch-ups and removals change.
  snap.node_text_indexes = g.node_text_indexes;
  snap.relationship_text_indexes = g.relationship_text_indexes;
  {
    step_heavy_components_aside(g, empty);
    struct PutBack {
      DirGraph& a;
      DirGraph& b;
      ~PutBack() { step_heavy_components_aside(a, b); }
    } put_back{g, empty};
    snap.light_copy = std::make_unique<DirGraph>(g);
  }
  snap.instance = g.instance;
  snap.version = g.version;
  g.backend.install_journal();
  // Runs noted under a journal that lived at this address before are not
  // this statement's.
  if (const UndoJournal* journal = g.backend.journal()) (void)take_journal_runs(*journal);
  snap.text_indexes = embeddings::begin_statement_text_indexes(g);
  return StatementSnapshot{std::move(snap)};
}

void commit_statement_snapshot(StatementSnapshot snapshot, DirGraph& g) {
  if (snapshot.is_none()) return;
  embeddings::commit_statement_text_indexes(std::get<StatementSnapshot::Journaled>(snapshot.state).text_indexes);
  settle_store_trackers(g.node_embeddings, false);
  settle_store_trackers(g.relationship_embeddings, false);
  if (std::unique_ptr<UndoJournal> journal = g.backend.take_journal()) (void)take_journal_runs(*journal);
}

Result<void> rollback_statement_snapshot(StatementSnapshot snapshot, DirGraph& g) {
  auto* snap = std::get_if<StatementSnapshot::Journaled>(&snapshot.state);
  if (snap == nullptr) return ok();
  // The text indexes' trackers get back what the statement's catch-ups took
  // however the rollback ends; only a whole one keeps speaking for the graph.
  struct ReturnConsumed {
    const DirGraph& g;
    const embeddings::StatementTextIndexes& indexes;
    std::uint64_t statement_instance = 0;
    ~ReturnConsumed() { embeddings::rollback_statement_text_indexes(g, indexes, statement_instance); }
  } return_consumed{g, snap->text_indexes};
  // Out of the storage first, so that undoing journals nothing.
  RollbackOutcome outcome;
  if (std::unique_ptr<UndoJournal> journal = g.backend.take_journal()) {
    JournalRuns runs = take_journal_runs(*journal);
    outcome = TESSEL_TRY(replay_undo_journal_and_runs(g, std::move(*journal), std::move(runs)));
  }
  settle_store_trackers(g.node_embeddings, true);
  settle_store_trackers(g.relationship_embeddings, true);

  // What the capture layer recorded of the statement goes too.
  if (storage::CaptureState* state = g.backend.recording(); state != nullptr) {
    if (snap->capturing_at_start && state->changes.size() > snap->capture_mark)
      state->changes.resize(snap->capture_mark);
    state->pending_image.reset();
  }

  // The repaired heavy components join the copy of the light ones.
  DirGraph& light = *snap->light_copy;
  swap_heavy_components(light, g);
  std::uint64_t live_version = g.version;
  static_cast<DirGraphData&>(g) = std::move(static_cast<DirGraphData&>(light));
  g.node_text_indexes = snap->node_text_indexes;
  g.relationship_text_indexes = snap->relationship_text_indexes;
  g.instance = snap->instance;
  invalidate_edge_caches(g);

  std::set<std::string> key_types(outcome.key_rebuild_types.begin(), outcome.key_rebuild_types.end());
  TESSEL_TRY(reconcile_whole_indexes(g, *snap, key_types));

  // A version that moved during the statement must not name the old state
  // again under this instance: set_version moves to a fresh instance then.
  g.version = live_version;
  g.set_version(snap->version);
  return_consumed.statement_instance = snap->instance;
  return ok();
}

}  // namespace tessel
