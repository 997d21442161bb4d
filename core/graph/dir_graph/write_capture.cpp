/*
 * Reads, empties and sets aside the state in which the graph's storage records its writes. The
 * queries and the emptying functions fetch that state from the backend and take a null pointer to
 * mean that the storage is not wrapped. A log commit asks for the changes, appends them as one
 * frame and only then lets them go, so the list and the sequence number move together.
 */
#include "graph/dir_graph/write_capture.h"

#include <utility>
#include <vector>

#include "graph/embeddings/relationship_stores.h"
#include "graph/wal/records/wal_record.h"

namespace tessel {

bool captures_for_log(const DirGraph& g) {
  const storage::CaptureState* state = g.backend.recording();
  return state != nullptr && state->durable_capture;
}

bool captures_changes(const DirGraph& g) {
  const storage::CaptureState* state = g.backend.recording();
  return state != nullptr && state->captures_changes();
}

bool has_captured_changes(const DirGraph& g) {
  const storage::CaptureState* state = g.backend.recording();
  return state != nullptr && !state->changes.empty();
}

std::optional<std::vector<storage::CapturedChange>> take_captured_changes(DirGraph& g) {
  storage::CaptureState* state = g.backend.recording();
  if (state == nullptr) return std::nullopt;
  std::vector<storage::CapturedChange> out = std::move(state->changes);
  // A moved-from vector may hold anything valid, so the clear is what guarantees an empty list.
  state->changes.clear();
  state->aside.clear();
  state->node_keys.clear();
  state->pending_image.reset();
  return out;
}

void drop_captured_changes(DirGraph& g) { (void)take_captured_changes(g); }

void clear_captured_changes(DirGraph& g) {
  storage::CaptureState* state = g.backend.recording();
  if (state == nullptr) return;
  state->changes.clear();
  state->aside.clear();
  state->node_keys.clear();
  state->pending_image.reset();
}

Result<void> append_captured_frame(wal::WalWriter& writer, std::uint64_t& next_lsn, DirGraph& g) {
  const storage::CaptureState* state = g.backend.recording();
  if (state == nullptr || state->changes.empty()) return ok();
  // A logged node carries its secondary labels, a logged relationship group
  // the vectors of its relationship stores.
  const wal::CommitEncoderServices services = embeddings::relationship_embedding_services();
  // An error returns from here, before the drop and the raise. With next_lsn at 7, a success
  // leaves 8 and an empty list, a failure leaves 7 and the list for another try.
  TESSEL_TRY(wal::append_frame(writer, next_lsn, state->changes, g, services));
  drop_captured_changes(g);
  ++next_lsn;
  return ok();
}

void declare_schema_version(DirGraph& g, std::uint32_t version) {
  g.user_schema_version = version;
  storage::capture_prepared_record(g.backend, wal::WalRecord{wal::SchemaVersionDeclaration{version}});
}

PausedLogCapture pause_log_capture(DirGraph& g) {
  PausedLogCapture out{storage::take_capture_snapshot(g.backend)};
  if (!out.state || out.state->captures_changes()) return {};
  // The snapshot above was taken first, so it still carries the flag as it was before this line.
  g.backend.recording()->durable_capture = false;
  storage::unwrap_recording(g.backend);
  return out;
}

Result<void> resume_log_capture(DirGraph& g, PausedLogCapture paused) {
  if (!paused.state) return ok();
  return storage::restore_capture(g.backend, std::move(paused.state));
}

}  // namespace tessel
