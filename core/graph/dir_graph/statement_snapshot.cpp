#include "graph/dir_graph/statement_snapshot.h"

#include <utility>

namespace tessel {

void swap_heavy_components(DirGraph& a, DirGraph& b) { std::swap(a.backend, b.backend); }

StatementSnapshot begin_statement_snapshot(DirGraph& g) {
  StatementSnapshot::Journaled snap;
  if (storage::CaptureState* state = g.backend.recording(); state != nullptr) {
    snap.capturing_at_start = true;
    snap.capture_mark = state->changes.size();
  }
  // Copy everything but the storage: move it aside for the copy. The storage
  // goes back even when the copy fails to allocate.
  DirGraph empty = DirGraph::from_backend(storage::GraphBackend::memory());
  {
    swap_heavy_components(g, empty);
    struct PutBack {
      DirGraph& a;
      DirGraph& b;
      ~PutBack() { swap_heavy_components(a, b); }
    } put_back{g, empty};
    snap.light_copy = std::make_unique<DirGraph>(g);
  }
  snap.instance = g.instance;
  snap.version = g.version;
  g.backend.install_journal();
  return StatementSnapshot{std::move(snap)};
}

void commit_statement_snapshot(StatementSnapshot snapshot, DirGraph& g) {
  if (snapshot.is_none()) return;
  g.backend.take_journal();
}

Result<void> rollback_statement_snapshot(StatementSnapshot snapshot, DirGraph& g) {
  auto* snap = std::get_if<StatementSnapshot::Journaled>(&snapshot.state);
  if (snap == nullptr) return ok();
  // Out of the storage first, so that undoing journals nothing.
  if (std::unique_ptr<UndoJournal> journal = g.backend.take_journal())
    TESSEL_TRY(replay_undo_journal(g, std::move(*journal)));

  // What the capture layer recorded of the statement goes too.
  if (storage::CaptureState* state = g.backend.recording(); state != nullptr) {
    if (snap->capturing_at_start && state->changes.size() > snap->capture_mark)
      state->changes.resize(snap->capture_mark);
    state->pending_image.reset();
  }

  // The repaired storage joins the copy of everything else.
  DirGraph& light = *snap->light_copy;
  swap_heavy_components(light, g);
  std::uint64_t live_version = g.version;
  static_cast<DirGraphData&>(g) = std::move(static_cast<DirGraphData&>(light));
  g.instance = snap->instance;
  g.type_connectivity.set(std::nullopt);
  // A version that moved during the statement must not name the old state
  // again under this instance: set_version moves to a fresh instance then.
  g.version = live_version;
  g.set_version(snap->version);
  return ok();
}

}  // namespace tessel
