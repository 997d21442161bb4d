// CaptureState: the Recording wrapper of a graph backend. Every mutation still
// goes to the wrapped (inner) backend; on the way the write dispatch notes
// what it touched in the captured change list, which the write-ahead-log
// writer drains at commit and change capture reads.
//
// Which consumers are served is chosen by three flags, read through the named
// predicates below rather than directly.
//
// Invariant: `inner` is set and never holds another Recording wrapper.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/value.h"
#include "graph/storage/memory/heap_graph.h"
#include "graph/storage/recording/captured_change.h"

namespace tessel::storage {

struct GraphBackend;

// An entity of the node-key map: kind 0 is a node.
struct CaptureEntity {
  std::uint8_t kind = 0;
  std::uint32_t index = 0;
  friend bool operator==(const CaptureEntity&, const CaptureEntity&) = default;
  template <class H>
  friend H AbslHashValue(H h, const CaptureEntity& e) {
    return H::combine(std::move(h), e.kind, e.index);
  }
};

struct PendingImage {
  NodeIndex node = 0;
  NodeRecord image;
};

struct CaptureState {
  std::unique_ptr<GraphBackend> inner;
  std::vector<CapturedChange> changes;
  std::vector<CapturedChange> aside;  // the second list, moved as a whole
  std::optional<PendingImage> pending_image;
  // absl's hash is seeded per process, so the keys are not predictable.
  absl::flat_hash_map<CaptureEntity, NodeRecord> node_keys;
  bool durable_capture = false;
  bool embedding_capture = false;
  bool change_capture = false;

  CaptureState();
  explicit CaptureState(GraphBackend inner_backend);
  CaptureState(CaptureState&&) noexcept;
  CaptureState& operator=(CaptureState&&) noexcept;
  CaptureState(const CaptureState&) = delete;
  CaptureState& operator=(const CaptureState&) = delete;
  ~CaptureState();

  // Write-ahead-log capture: identity entries (with the parallel edges of an
  // edge's group) are recorded around every write.
  bool records_identity() const { return durable_capture; }
  // Removed nodes are noted with their identity for the log and for change
  // capture alike.
  bool notes_removals() const { return durable_capture || change_capture; }
  // Relationship embedding stores are snapshotted for touched edge groups.
  bool captures_relationship_keys() const { return embedding_capture; }
  // Change-data capture takes node pre-change images.
  bool captures_changes() const { return change_capture; }

  void push(CapturedChange change) { changes.push_back(std::move(change)); }

  // The lists, image, map and flags without the inner backend: what a
  // statement rollback keeps and later puts back.
  CaptureState snapshot_fields() const;
};

// Installs a Recording wrapper around the slot's backend unless it already is
// one (empty lists and map, all flags clear), and answers its capture state.
CaptureState& wrap_for_capture(GraphBackend& slot);
// Puts a capture state taken with take_capture_snapshot back: none removes the
// wrapper (unless durable capture holds it), otherwise the slot is wrapped and
// the wrapper's lists, image, map and flags become the snapshot's.
Result<void> restore_capture(GraphBackend& slot, std::optional<CaptureState> snapshot);
// The slot's capture state without its inner backend, or none when the slot
// is not wrapped.
std::optional<CaptureState> take_capture_snapshot(const GraphBackend& slot);
// Puts the inner backend back in the slot, unless durable capture is on.
void unwrap_recording(GraphBackend& slot);
// With change capture on and no image held yet for the node, the image
// becomes the pending image; otherwise it is dropped.
void hold_change_preimage(GraphBackend& backend, NodeIndex node, NodeRecord image);
// Whether the slot's writes are captured for the write-ahead log.
bool logs_writes(const GraphBackend& slot);
// Appends a record the operation built itself (a declaration's whole new
// state) to the current commit while the slot captures for the write-ahead
// log; otherwise drops it.
void capture_prepared_record(GraphBackend& slot, wal::WalRecord record);

}  // namespace tessel::storage
