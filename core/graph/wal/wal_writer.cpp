/*
 * Appends commits to the write-ahead log and shrinks the log once a checkpoint covers its front.
 * An append frames the payload, writes it and normally flushes it, and only then advances the
 * writer's length and last sequence number. Reset and trim build a sibling file, rename it over
 * the log and reopen it, which raises the generation so that offsets captured earlier are
 * recognised as stale. Failures that leave the log's state uncertain set poison, which makes later
 * appends, syncs and trims fail until a rewritten log is adopted.
 */
#include "graph/wal/wal_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace tessel::wal {
namespace {

using platform::File;
using platform::file_system;

// The full device barrier, retried when a signal interrupted it.
Result<void> poisoned(const WalWriter& writer) {
  // Later callers get the message of the failure that caused the refusal.
  if (writer.poison) return wal_io_error(IoErrorKind::Other, *writer.poison);
  return ok();
}

// Retrying the flush would prove nothing: on Linux a later fsync can succeed although pages that
// failed earlier were never written.
void poison_after_failed_flush(WalWriter& writer, const GraphError& error) {
  writer.poison = fmt::format(
      "WAL flush failed ({}); what reached the disk is unknown, so the log refuses further appends until it is "
      "reopened",
      error_message(error));
}

// Writes `content` to "<target><suffix>" (created exclusively, never through
// a symlink), flushes it and renames it over `target`. On failure the sibling
// is removed and `target` is untouched.
Result<void> replace_file_atomically(const std::string& target, std::string_view suffix,
                                     std::span<const std::uint8_t> content) {
  // The sibling sits in the same directory, so the rename stays within one file system and
  // replaces the target in a single step.
  const std::string tmp = target + std::string(suffix);
  // A sibling left by a crash holds nothing anyone needs.
  if (auto r = file_system().unlink(tmp); !r.ok() && error_kind(r.error()) != IoErrorKind::NotFound) {
    return r.error();
  }
  File file = TESSEL_TRY(File::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  auto written = [&]() -> Result<void> {
    TESSEL_TRY(file_system().write_all(file.fd(), content.data(), content.size()));
    // Must precede the rename, or a crash could leave the log's name on a file whose content never
    // reached the disk.
    TESSEL_TRY(barrier(file.fd()));
    TESSEL_TRY(file.close());
    return file_system().rename(tmp, target);
  }();
  if (!written.ok()) {
    (void)file.close();
    (void)file_system().unlink(tmp);
    return written;
  }
  return ok();
}

// After a rename put a new file at the log's path: reopen it and flush the
// directory entry. Either failure poisons the writer: appends through the old
// handle would land in the replaced file, and appends after an unflushed
// rename could vanish with it in a crash.
Result<void> adopt_new_log(WalWriter& writer, std::string_view rewrite, std::uint64_t new_length,
                           std::uint64_t new_generation) {
  // O_APPEND matters: a fresh handle starts at offset 0, and without it the next frame would
  // overwrite the header. It also makes an append after a cut land at the new end.
  auto reopened = File::open(writer.path, O_RDWR | O_APPEND | O_CLOEXEC, 0666);
  if (!reopened.ok()) {
    writer.poison =
        fmt::format("WAL {} but the new log could not be reopened ({}); refusing further appends until restart",
                    rewrite, error_message(reopened.error()));
    return std::move(reopened).error();
  }
  writer.fd = std::move(reopened).value();
  // last_lsn is left alone, so commits after a rewrite must still be numbered above the last one
  // logged.
  writer.length = new_length;
  writer.generation = new_generation;
  // The new file is complete and flushed, so an earlier uncertainty no longer applies. Clearing
  // comes before the directory flush so that a failure there can set poison again.
  writer.poison.reset();
  if (auto synced = sync_directory(platform::parent_dir(writer.path)); !synced.ok()) {
    writer.poison =
        fmt::format("WAL {} but its directory entry could not be flushed ({}); refusing further appends until restart",
                    rewrite, error_message(synced.error()));
    return synced;
  }
  return ok();
}

Result<void> append_payload(WalWriter& writer, std::uint64_t lsn, std::span<const std::uint8_t> payload) {
  TESSEL_TRY(check_frame_size(payload.size()));
  std::vector<std::uint8_t> frame = build_frame(payload);
  TESSEL_TRY(poisoned(writer));
  // With 6 logged last, 4 and 6 are refused while 7 or 9 pass. A reader stops at a number that
  // does not rise, so such a frame would hide itself and everything after it.
  if (writer.last_lsn && lsn <= *writer.last_lsn) {
    return wal_io_error(IoErrorKind::InvalidInput,
                        fmt::format("WAL sequence number {} does not follow the last logged sequence number {}; "
                                    "refusing to append",
                                    lsn, *writer.last_lsn));
  }
  auto written = file_system().write_all(writer.fd.fd(), frame.data(), frame.size());
  if (!written.ok()) {
    // Cut the file back to its last complete frame; when that fails too the
    // log may end inside a frame, so nothing more may be appended to it.
    auto cut = [&]() -> Result<void> {
      File again = TESSEL_TRY(File::open(writer.path, O_RDWR | O_CLOEXEC, 0666));
      // writer.length does not include this frame yet. If the log was 105 bytes and 12 bytes of
      // the new frame got written, the file is cut from 117 back to 105.
      TESSEL_TRY(file_system().ftruncate(again.fd(), writer.length));
      if (!writer.skip_barrier) TESSEL_TRY(barrier(again.fd()));
      return again.close();
    }();
    if (!cut.ok()) {
      writer.poison = fmt::format(
          "WAL append failed ({}) and the log could not be cut back to its last complete frame ({}); refusing "
          "further appends until restart",
          error_message(written.error()), error_message(cut.error()));
    }
    // The write error is returned even when the cut worked. In that case the writer is not
    // poisoned and last_lsn is unchanged, so the same number can be appended again.
    return written;
  }
  // With skip_barrier set, success means only that the bytes were handed to the system; sync() is
  // the call that flushes them.
  if (!writer.skip_barrier) {
    if (auto flushed = barrier(writer.fd.fd()); !flushed.ok()) {
      // The frame may or may not be on disk; try to cut it off so a reader
      // does not replay an unacknowledged commit, and refuse until reopened.
      if (auto again = File::open(writer.path, O_RDWR | O_CLOEXEC, 0666); again.ok()) {
        (void)file_system().ftruncate(again.value().fd(), writer.length);
      }
      // Poisons the writer even if the cut succeeded, since the result of the truncation was not
      // flushed either.
      poison_after_failed_flush(writer, flushed.error());
      return flushed;
    }
  }
  // Reached only after the write and any flush succeeded, so length marks the end of the last
  // complete frame, which is what the cuts above rely on.
  writer.length += frame.size();
  writer.last_lsn = lsn;
  return ok();
}

}  // namespace

Result<void> append_frame(WalWriter& writer, std::uint64_t lsn, const FramePayloadEncoder& encoder) {
  std::vector<std::uint8_t> payload = TESSEL_TRY(finish_frame_payload(encoder, lsn));
  return append_payload(writer, lsn, payload);
}

Result<void> append_frame(WalWriter& writer, std::uint64_t lsn, std::span<const CapturedChange> changes,
                          const CommitGraph& graph, const CommitEncoderServices& services) {
  FramePayloadEncoder encoder;
  encode_commit_records(changes, graph, encoder, services);
  return append_frame(writer, lsn, encoder);
}

Result<void> append_records(WalWriter& writer, std::uint64_t lsn, std::span<const WalRecord> records) {
  FramePayloadEncoder encoder;
  for (const WalRecord& record : records) append_wal_record(encoder, record);
  return append_frame(writer, lsn, encoder);
}

// Flushes regardless of skip_barrier. Unlike a failed append it cuts nothing off, because the
// unflushed bytes may span several frames.
Result<void> sync(WalWriter& writer) {
  TESSEL_TRY(poisoned(writer));
  if (auto flushed = barrier(writer.fd.fd()); !flushed.ok()) {
    poison_after_failed_flush(writer, flushed.error());
    return flushed;
  }
  return ok();
}

// Drops every frame, so the caller must already have them in a durable checkpoint. Poison is not
// checked, which lets a reset bring a poisoned writer back; if the replacement fails, the writer
// keeps its old handle, length and generation.
Result<void> reset_log(WalWriter& writer) {
  TESSEL_TRY(replace_file_atomically(writer.path, ".reset", kWalHeader));
  return adopt_new_log(writer, "reset", kWalHeaderSize, writer.generation + 1);
}

Result<void> trim_log(WalWriter& writer, std::uint64_t offset, std::uint64_t generation) {
  TESSEL_TRY(poisoned(writer));
  // An offset is meaningful only within the generation it was captured in. If it was taken at 500
  // and the log was then reset and grew past 500 again, the length alone would look fine while the
  // offset could fall inside a frame.
  if (offset < kWalHeaderSize || generation != writer.generation || offset > writer.length) {
    return wal_io_error(IoErrorKind::Other,
                        "the write-ahead log was rewritten while a checkpoint was in flight; not trimming at a stale "
                        "offset");
  }
  if (offset == writer.length) return reset_log(writer);
  // For a length of 800 and an offset of 500, 300 bytes are kept and the new log is those plus the
  // header.
  const std::uint64_t keep = writer.length - offset;
  std::vector<std::uint8_t> content(kWalHeaderSize + keep);
  {
    File log = TESSEL_TRY(File::open(writer.path, O_RDONLY | O_CLOEXEC, 0666));
    auto read_at = [&](std::uint8_t* out, std::size_t size, std::uint64_t at) -> Result<void> {
      std::size_t done = 0;
      while (done < size) {
        std::size_t n = TESSEL_TRY(file_system().pread(log.fd(), out + done, size - done, at + done));
        // End of file before the range is filled means the log is shorter than writer.length says;
        // failing here leaves the log as it is.
        if (n == 0) return wal_io_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
        done += n;
      }
      return ok();
    };
    // The header is copied from the log itself, so the kept frames stay under the version byte
    // they were stored with.
    TESSEL_TRY(read_at(content.data(), kWalHeaderSize, 0));
    TESSEL_TRY(read_at(content.data() + kWalHeaderSize, keep, offset));
  }
  TESSEL_TRY(replace_file_atomically(writer.path, ".trim", content));
  return adopt_new_log(writer, "trimmed", kWalHeaderSize + keep, generation + 1);
}

Result<void> barrier(int fd) {
  for (;;) {
    auto r = file_system().fsync(fd);
    if (r.ok() || error_kind(r.error()) != IoErrorKind::Interrupted) return r;
  }
}

Result<void> sync_directory(const std::string& path) {
  auto r = file_system().sync_dir(path.empty() ? "." : path);
  if (r.ok()) return r;
  IoErrorKind kind = error_kind(r.error());
  // Some file systems cannot flush a directory and answer with one of these kinds; that counts as
  // success so that saving still works there.
  if (kind == IoErrorKind::Unsupported || kind == IoErrorKind::InvalidInput) return ok();
  return r;
}

Result<void> make_checkpoint_durable(const std::string& checkpoint_path) {
  File file = TESSEL_TRY(platform::with_io_context(File::open(checkpoint_path, O_RDONLY | O_CLOEXEC, 0666),
                                                   "opening the checkpoint", checkpoint_path));
  // The content is flushed before the directory entry, so the name is not made durable ahead of
  // the data it refers to.
  TESSEL_TRY(platform::with_io_context(barrier(file.fd()), "flushing the checkpoint", checkpoint_path));
  TESSEL_TRY(file.close());
  return platform::with_io_context(sync_directory(platform::parent_dir(checkpoint_path)),
                                   "flushing the directory of the checkpoint", checkpoint_path);
}

Result<void> finish_save(WalWriter& writer, const std::string& checkpoint_path) {
  // Must succeed before the reset. A crash between the two steps leaves the new checkpoint and the
  // full log, whereas the reverse order could lose both copies of a commit.
  TESSEL_TRY(make_checkpoint_durable(checkpoint_path));
  return reset_log(writer);
}

Result<CheckpointJob> capture_checkpoint_job(const WalWriter& writer, std::uint64_t next_lsn,
                                             std::string checkpoint_path, bool duplicate_handle) {
  CheckpointJob job;
  job.checkpoint_path = std::move(checkpoint_path);
  // The checkpoint covers everything below the next number: 8 gives 7. Zero stays 0, since
  // subtracting would wrap to the largest value.
  job.lsn = next_lsn == 0 ? 0 : next_lsn - 1;
  job.log_length = writer.length;
  job.generation = writer.generation;
  if (duplicate_handle) {
    // The lower bound of 3 keeps the copy off the standard streams. It goes on referring to the
    // captured file even if the writer later reopens a new log.
    int dup = ::fcntl(writer.fd.fd(), F_DUPFD_CLOEXEC, 3);
    if (dup < 0) return GraphError::file_io(IoError::from_errno(errno));
    job.log_fd.emplace(dup);
  }
  return job;
}

Result<void> finish_online_checkpoint(WalWriter& writer, const CheckpointJob& job) {
  TESSEL_TRY(make_checkpoint_durable(job.checkpoint_path));
  // Frames appended since the capture lie beyond log_length and are carried into the trimmed log.
  // If the log was rewritten meanwhile, this returns an error and leaves it untouched, with the
  // checkpoint already durable.
  return trim_log(writer, job.log_length, job.generation);
}

void note_logged_lsn(WalWriter& writer, std::uint64_t lsn) {
  // Never moves backwards: with 9 logged, noting 7 keeps 9.
  writer.last_lsn = writer.last_lsn ? std::max(*writer.last_lsn, lsn) : lsn;
}

}  // namespace tessel::wal
