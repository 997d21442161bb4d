// The graph's write capture: what its storage's recording wrapper noted of
// the writes since the last publication, for the write-ahead log of a
// durable handle and for change capture, and the operations a front end
// drives it with. The lists stay inside the wrapper; callers ask, append,
// drop, pause and resume through these functions.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/storage/recording/capture_state.h"
#include "graph/wal/wal_writer.h"

namespace tessel {

// Whether the graph's writes are captured for a write-ahead log.
bool captures_for_log(const DirGraph& g);
// Whether change capture reads the graph's writes.
bool captures_changes(const DirGraph& g);
// Whether changes were captured since the last publication.
bool has_captured_changes(const DirGraph& g);

// Takes the captured changes out: the list empties, the touched-entity map
// is cleared and a pending image is dropped; none when the storage is not
// wrapped.
std::optional<std::vector<storage::CapturedChange>> take_captured_changes(DirGraph& g);
// Lets the captured changes go and frees their room (nothing when the
// storage is not wrapped).
void drop_captured_changes(DirGraph& g);
// Lets them go but keeps the lists' room for the next write.
void clear_captured_changes(DirGraph& g);

// Appends the captured changes as one frame under `next_lsn`, lets them go
// and raises `next_lsn`; nothing happens without changes. A failed append
// keeps them and returns its error (the writer's poison says whether part of
// the frame may be on disk).
Result<void> append_captured_frame(wal::WalWriter& writer, std::uint64_t& next_lsn, DirGraph& g);

// Declares the graph's schema version and, while the graph's writes are
// captured for a log, records the declaration for the next frame.
void declare_schema_version(DirGraph& g, std::uint32_t version);

// The log's capture set aside for a load that a checkpoint will hold whole.
struct PausedLogCapture {
  std::optional<storage::CaptureState> state;
  bool paused() const { return state.has_value(); }
};
// Sets the log's capture aside (its lists and flags kept, the storage
// unwrapped); nothing is paused when the storage is not wrapped or change
// capture reads its writes.
PausedLogCapture pause_log_capture(DirGraph& g);
// Puts a paused capture back (nothing when none was paused).
Result<void> resume_log_capture(DirGraph& g, PausedLogCapture paused);

}  // namespace tessel
