// WalWriter: the open write-ahead log of one durable owner, and every change
// to the file after it was opened (layout in wal_format.h).
//
// A commit is acknowledged only after its frame is written and, unless the
// durability is "normal" (skip_barrier), flushed with a full device barrier.
//
// States: healthy, or poisoned (`poison` holds why). A writer is poisoned when
// the log can no longer be trusted to end at a frame boundary, or when a flush
// of the log failed (after a failed flush nothing says what reached the disk,
// and a later flush that succeeds would not bring lost pages back). While
// poisoned every append, sync, trim and checkpoint preparation fails with the
// poison text; only a reset, which puts a fresh log file in place and reopens
// it, returns the writer to healthy.
//
// Rewrites of the file (reset, trim) never edit it in place: the new content
// goes to a sibling created exclusively, is flushed, renamed over the log, and
// the directory entry is flushed. A crash leaves either the old log or the new
// one, never a torn header.
//
// The writer has no lock of its own. REQUIRES: its owner serialises every call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "graph/wal/commit_encoder.h"
#include "graph/wal/frame_encoder.h"
#include "graph/wal/wal_format.h"
#include "platform/file_system.h"

namespace tessel::wal {

struct QuarantineReport {
  std::string copy_path;
  std::uint64_t offset = 0;        // where the valid prefix ends
  std::uint64_t bytes = 0;         // bytes after it that were set aside
  std::uint64_t later_frames = 0;  // frames after the damage that still decode
};

struct SavedTailReport {
  std::string copy_path;
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
};

struct WalWriter {
  std::string path;
  std::optional<std::string> poison;
  std::optional<QuarantineReport> quarantine;
  std::optional<SavedTailReport> saved_tail;
  // End of the last complete frame; every append starts here.
  std::uint64_t length = kWalHeaderSize;
  // Raised by one each time the file is rewritten (reset, trim).
  std::uint64_t generation = 0;
  // Opened for reading and appending.
  platform::File fd;
  bool skip_barrier = false;
  // The highest sequence number this log has carried (frames or the
  // checkpoint behind it); an append must go above it.
  std::optional<std::uint64_t> last_lsn;
};

struct CheckpointJob {
  std::string checkpoint_path;
  std::uint64_t lsn = 0;         // last logged sequence number (0 when none)
  std::uint64_t log_length = 0;  // where the log may later be cut
  std::uint64_t generation = 0;
  std::optional<platform::File> log_fd;  // duplicate of the writer's handle
};

// Appends the frame of one commit: the encoder's records behind the sequence
// number. Nothing is written when the encoder failed, the payload is over
// 4 GiB, the writer is poisoned or the sequence number does not rise.
Result<void> append_frame(WalWriter& writer, std::uint64_t lsn, const FramePayloadEncoder& encoder);
// Encodes the captured changes of one commit against the committed graph
// (commit_encoder.h) and appends them as one frame.
Result<void> append_frame(WalWriter& writer, std::uint64_t lsn, std::span<const CapturedChange> changes,
                          const CommitGraph& graph, const CommitEncoderServices& services = {});
// The same for a list of records already built.
Result<void> append_records(WalWriter& writer, std::uint64_t lsn, std::span<const WalRecord> records);

// Flushes the log (full device barrier). A failure poisons the writer.
Result<void> sync(WalWriter& writer);

// The log becomes an empty header, atomically; clears the poison.
Result<void> reset_log(WalWriter& writer);

// Drops the frames before `offset` (captured with `generation`), keeping the
// frames appended since, byte for byte behind the header.
Result<void> trim_log(WalWriter& writer, std::uint64_t offset, std::uint64_t generation);

// Flushes a directory's entries; a file system that cannot flush a directory
// (Unsupported, InvalidInput) counts as success. An empty path means ".".
// A full flush of the file to stable storage, retried when a signal interrupts it.
Result<void> barrier(int fd);
Result<void> sync_directory(const std::string& path);

// Flushes a written checkpoint file and then its directory entry. Must
// succeed before the log behind that checkpoint is reset or trimmed: the log
// may only shrink once the checkpoint that replaces it is durable.
Result<void> make_checkpoint_durable(const std::string& checkpoint_path);

// After a save wrote `checkpoint_path`: makes the checkpoint durable, then
// resets the log. The captured records of the commit layer are the caller's
// to hand on before this.
Result<void> finish_save(WalWriter& writer, const std::string& checkpoint_path);

// What the background checkpoint needs, captured under the owner's lock.
Result<CheckpointJob> capture_checkpoint_job(const WalWriter& writer, std::uint64_t next_lsn,
                                             std::string checkpoint_path, bool duplicate_handle);

// After the background checkpoint of `job` was written: makes it durable,
// then trims the log at the job's offset. REQUIRES: the owner's lock.
Result<void> finish_online_checkpoint(WalWriter& writer, const CheckpointJob& job);

// The highest sequence number already covered (a checkpoint's, when the log
// behind it is empty); later appends must go above it.
void note_logged_lsn(WalWriter& writer, std::uint64_t lsn);

}  // namespace tessel::wal
