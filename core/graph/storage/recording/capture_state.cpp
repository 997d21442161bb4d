// The Recording wrapper: installation, snapshots and removal.
#include "graph/storage/recording/capture_state.h"

#include "graph/storage/backend/graph_backend.h"

namespace tessel::storage {

// Moves a graph backend in and out of a recording wrapper and carries the wrapper's capture state
// across a statement rollback. take_capture_snapshot copies the lists, image, map and flags out,
// and restore_capture moves them into the slot's wrapper, installing one if needed; the inner
// backend's data takes no part in either. Holding an image or appending a prepared record does
// nothing on a slot without a wrapper.
CaptureState::CaptureState() = default;
CaptureState::CaptureState(GraphBackend inner_backend)
    : inner(std::make_unique<GraphBackend>(std::move(inner_backend))) {}
// Defaulted here, where GraphBackend is complete: the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
CaptureState::CaptureState(CaptureState&&) noexcept = default;
CaptureState& CaptureState::operator=(CaptureState&&) noexcept = default;
CaptureState::~CaptureState() = default;

CaptureState CaptureState::snapshot_fields() const {
  CaptureState out;
  out.changes = changes;
  out.aside = aside;
  out.pending_image = pending_image;
  out.node_keys = node_keys;
  out.durable_capture = durable_capture;
  out.embedding_capture = embedding_capture;
  out.change_capture = change_capture;
  return out;
}

CaptureState& wrap_for_capture(GraphBackend& slot) {
  if (CaptureState* r = slot.recording()) return *r;
  // The slot holds an empty memory backend only while the wrapper is built.
  GraphBackend inner = std::exchange(slot, GraphBackend::memory());
  slot = GraphBackend(CaptureState(std::move(inner)));
  return *slot.recording();
}

Result<void> restore_capture(GraphBackend& slot, std::optional<CaptureState> snapshot) {
  if (!snapshot) {
    unwrap_recording(slot);
    return ok();
  }
  CaptureState& state = wrap_for_capture(slot);
  TESSEL_CHECK(slot.recording() == &state, "wrap_for_capture must install a recording wrapper");
  // The snapshot's inner is null, so the fields are moved one by one; assigning the whole state
  // would destroy the wrapped backend.
  state.changes = std::move(snapshot->changes);
  state.aside = std::move(snapshot->aside);
  state.pending_image = std::move(snapshot->pending_image);
  state.node_keys = std::move(snapshot->node_keys);
  state.durable_capture = snapshot->durable_capture;
  state.embedding_capture = snapshot->embedding_capture;
  state.change_capture = snapshot->change_capture;
  return ok();
}

std::optional<CaptureState> take_capture_snapshot(const GraphBackend& slot) {
  if (const CaptureState* r = slot.recording()) return r->snapshot_fields();
  return std::nullopt;
}

void unwrap_recording(GraphBackend& slot) {
  CaptureState* r = slot.recording();
  if (r == nullptr || r->durable_capture) return;
  // Moved to a local first, since assigning to the slot destroys the wrapper that owns this
  // backend, along with its captured changes.
  GraphBackend inner = std::move(*r->inner);
  slot = std::move(inner);
}

void hold_change_preimage(GraphBackend& backend, NodeIndex node, NodeRecord image) {
  CaptureState* r = backend.recording();
  if (r == nullptr || !r->captures_changes()) return;
  if (r->node_keys.contains(CaptureEntity{0, node})) return;
  // There is room for one image, so it replaces any pending one, even another node's.
  r->pending_image = PendingImage{node, std::move(image)};
}

}  // namespace tessel::storage

namespace tessel::storage {

bool logs_writes(const GraphBackend& slot) {
  const CaptureState* r = slot.recording();
  return r != nullptr && r->records_identity();
}

void capture_prepared_record(GraphBackend& slot, wal::WalRecord record) {
  CaptureState* r = slot.recording();
  if (r == nullptr || !r->records_identity()) return;
  r->push(CapturedChange{PreparedRecord{std::move(record)}});
}

}  // namespace tessel::storage
