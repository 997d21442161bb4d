/*
 * Turns whatever lies at the log path into a file that can be appended to, or refuses. The opener
 * branches on what it finds: an empty file gets a header, a readable log is scanned (or recovery's
 * own scan is reused) and cut back to its last intact frame, and a scrap of at most five bytes is
 * replaced by a header. Bytes about to be cut are first copied to a flushed sibling, so a failed
 * copy leaves the log as it was. The file is then opened a second time in append mode, and both
 * handles must name the same inode.
 */
#include "graph/wal/wal_open.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace tessel::wal {
namespace {

using platform::File;
using platform::file_system;

// Bounds the search for a free sibling name: the plain name, then suffixes -1 to -9999.
constexpr std::uint64_t kMaxCopyTries = 10'000;

// A new file's name lives in its directory, so flushing the file alone would not make the name
// survive a crash.
Result<void> sync_parent_directory(const std::string& path) { return sync_directory(platform::parent_dir(path)); }

// "data/g.tsl-wal" gives "g.tsl-wal"; a path without a slash is returned whole.
std::string file_name_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// May read fewer bytes than asked, so callers loop or accept a part. It leaves the handle's own
// offset alone, which a later sequential scan of the same handle depends on.
Result<std::size_t> pread_some(int fd, std::uint8_t* out, std::size_t size, std::uint64_t at) {
  return file_system().pread(fd, out, size, at);
}

// Overwrites the first five bytes without shortening the file, so callers must hand it an empty or
// just truncated log.
Result<void> write_header_at_start(int fd) {
  TESSEL_TRY(file_system().pwrite_all(fd, kWalHeader.data(), kWalHeader.size(), 0));
  return barrier(fd);
}

// Device and inode show that the path still leads to the file recovery read; recovery's handle is
// still open, so that inode number cannot have been reused. Size and modification time show that
// the contents did not move on: if recovery scanned 20 bytes and another process added 15, the
// size is 35 and the open is refused.
Result<void> check_log_identity(int fd, const AfterRecovery& recovered) {
  FileIdentity now = TESSEL_TRY(file_identity(fd));
  FileIdentity read = TESSEL_TRY(file_identity(recovered.read_handle.fd()));
  if (now.device != read.device || now.inode != read.inode || now.size != recovered.scan.file_length ||
      now.mtime_ns != recovered.seen.mtime_ns) {
    return wal_io_error(IoErrorKind::InvalidData,
                        "WAL identity or contents changed after recovery; refusing to append");
  }
  return ok();
}

// Does nothing when the log already ends at the stop offset. The barrier comes before any append,
// so the cut is flushed before new frames land there.
Result<void> cut_back_log(int fd, std::uint64_t file_length, std::uint64_t stop_offset) {
  if (stop_offset >= file_length) return ok();
  TESSEL_TRY(file_system().ftruncate(fd, stop_offset));
  return barrier(fd);
}

// Copies the log from offset 0, not just the damaged part, and must run before the cut. If the
// copy fails, the caller gets an error and the log keeps its damaged bytes.
Result<QuarantineReport> quarantine_log(int fd, const std::string& path, const ScanReport& scan) {
  auto copy = copy_log_range(fd, path, "quarantine-" + utc_stamp(), 0, scan.file_length);
  if (!copy.ok()) {
    return wal_io_error(
        IoErrorKind::Other,
        fmt::format("WAL '{}' has damage at byte offset {} with data after it, and the original could not be "
                    "quarantined ({}); refusing to open rather than drop it. Free space or fix the directory and "
                    "retry, or move the log aside explicitly.",
                    path, scan.stop_offset, error_message(copy.error())));
  }
  // Counts from the stop point: with damage at offset 20 of a 65-byte log this is 45, while the
  // copy holds 65 bytes.
  const std::uint64_t bytes = scan.file_length - scan.stop_offset;
  fmt::print(stderr,
             "[tessel] ERROR the write-ahead log held damage at byte offset {} with data after it; {} byte(s) (at "
             "least {} later frame(s)) were set aside, and the log continues from its valid prefix. The original log "
             "is preserved unchanged at '{}'. Commits in the set-aside bytes are not part of the served graph.\n",
             scan.stop_offset, bytes, scan.later_frames, copy.value());
  return QuarantineReport{copy.value(), scan.stop_offset, bytes, scan.later_frames};
}

// Gives no report when there is no tail or the tail is all zero, since zeros carry nothing worth
// keeping. Otherwise only the tail is copied, unlike a quarantine, and the caller cuts it off
// afterwards.
Result<std::optional<SavedTailReport>> save_torn_tail(int fd, const std::string& path, std::uint64_t stop_offset,
                                                      std::uint64_t file_length) {
  if (stop_offset >= file_length) return std::optional<SavedTailReport>{};
  bool nonzero = false;
  std::uint8_t block[kReadBufferSize];
  for (std::uint64_t at = stop_offset; at < file_length && !nonzero;) {
    auto n =
        pread_some(fd, block, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, file_length - at)), at);
    if (!n.ok()) {
      nonzero = true;  // unreadable bytes may hold data: keep them
      break;
    }
    // The file ended before the expected length; the bytes seen so far decide.
    if (*n == 0) break;
    nonzero = std::any_of(block, block + *n, [](std::uint8_t b) { return b != 0; });
    at += *n;
  }
  if (!nonzero) return std::optional<SavedTailReport>{};
  const std::uint64_t bytes = file_length - stop_offset;
  auto copy = copy_log_range(fd, path, fmt::format("torn-{}-at-{}", utc_stamp(), stop_offset), stop_offset, bytes);
  if (!copy.ok()) {
    return wal_io_error(
        IoErrorKind::Other,
        fmt::format("WAL '{}' ends in {} non-empty byte(s) at offset {} that are not a complete frame, and they could "
                    "not be saved ({}); refusing to open rather than drop them. Free space or fix the directory and "
                    "retry, or move the log aside explicitly.",
                    path, bytes, stop_offset, error_message(copy.error())));
  }
  fmt::print(stderr,
             "[tessel] WARN the write-ahead log ended in {} non-empty byte(s) at offset {} that are not a complete "
             "frame; they were cut off and saved unchanged at '{}'. A crash mid-append leaves such a tail, and an "
             "unacknowledged commit is not in the served graph.\n",
             bytes, stop_offset, copy.value());
  return std::optional<SavedTailReport>(SavedTailReport{copy.value(), stop_offset, bytes});
}

}  // namespace

Result<FileIdentity> file_identity(int fd) {
  platform::FileStat st = TESSEL_TRY(file_system().fstat(fd));
  return platform::file_identity_of(st);
}

// The scan must already be finished. The identity is read before the handle moves into the record,
// and the handle stays open there until the append open is done with it.
Result<RecoveredScan> recovered_scan(ScanReport scan, platform::File read_handle) {
  FileIdentity seen = TESSEL_TRY(file_identity(read_handle.fd()));
  return RecoveredScan{AfterRecovery{std::move(scan), seen, std::move(read_handle)}};
}

// The text takes 16 characters plus the terminator. It resolves to one second, so two copies in
// the same second get equal stamps and rely on the numbered suffixes of copy_log_range.
std::string utc_stamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// Either returns the path of a complete, flushed copy or tries to remove the partial one and
// returns an error. The source is read by position, so the caller's handle offset does not move.
Result<std::string> copy_log_range(int fd, const std::string& path, const std::string& tag, std::uint64_t start,
                                   std::uint64_t count) {
  const std::string dir = platform::parent_dir(path);
  const std::string base = file_name_of(path) + "." + tag;
  const bool has_dir = path.find('/') != std::string::npos;
  std::string copy_path;
  File copy;
  for (std::uint64_t attempt = 0;; ++attempt) {
    if (attempt >= kMaxCopyTries) {
      return wal_io_error(IoErrorKind::Other, "creating the copy: every candidate name is taken");
    }
    std::string name = attempt == 0 ? base : fmt::format("{}-{}", base, attempt);
    copy_path = has_dir ? platform::path_join(dir, name) : name;
    // Exclusive creation tests and claims the name in one step, so an earlier copy is not
    // overwritten even if two processes pick the same name.
    auto created = File::open(copy_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (created.ok()) {
      copy = std::move(created).value();
      break;
    }
    if (error_kind(created.error()) == IoErrorKind::AlreadyExists) continue;
    return wal_io_error(IoErrorKind::Other, "creating the copy: " + error_message(created.error()));
  }
  // The lambda gathers the early returns of the copy steps in one result, so the cleanup below
  // runs whichever step fails. Data is flushed before the directory entry, so a durable name does
  // not point at unflushed contents.
  auto copied = [&]() -> Result<void> {
    std::uint8_t block[kReadBufferSize];
    std::uint64_t done = 0;
    while (done < count) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, count - done));
      std::size_t n = TESSEL_TRY(pread_some(fd, block, want, start + done));
      // The source ended before the requested range did; a short copy counts as a failure.
      if (n == 0) return wal_io_error(IoErrorKind::Other, fmt::format("copied {} of {} bytes", done, count));
      TESSEL_TRY(file_system().write_all(copy.fd(), block, n));
      done += n;
    }
    TESSEL_TRY(barrier(copy.fd()));
    TESSEL_TRY(copy.close());
    return sync_parent_directory(copy_path);
  }();
  if (!copied.ok()) {
    (void)copy.close();
    (void)file_system().unlink(copy_path);
    return std::move(copied).error();
  }
  return copy_path;
}

// The identity decides how the file may come into being: after recovery it must already exist,
// CreateIfMissing accepts both cases, and CreateNew fails if a file is there.
Result<WalWriter> open_log_for_append(const std::string& path, bool skip_barrier, RecoveredScan identity) {
  auto* recovered = std::get_if<AfterRecovery>(&identity);
  int flags = O_RDWR | O_CLOEXEC;
  if (std::holds_alternative<CreateIfMissing>(identity)) flags |= O_CREAT;
  if (std::holds_alternative<CreateNew>(identity)) flags |= O_CREAT | O_EXCL;
  File file = TESSEL_TRY(File::open(path, flags, 0666));
  // Must come before the first write, so that a file recovery did not read is left untouched.
  if (recovered) TESSEL_TRY(check_log_identity(file.fd(), *recovered));

  WalWriter writer;
  writer.path = path;
  writer.skip_barrier = skip_barrier;
  const std::uint64_t size = TESSEL_TRY(file_system().fstat(file.fd())).size;

  // The open may have just created the file, so the directory is flushed as well as the header.
  if (size == 0) {
    TESSEL_TRY(write_header_at_start(file.fd()));
    TESSEL_TRY(sync_parent_directory(path));
  } else {
    std::uint8_t head[kWalHeaderSize] = {};
    const auto head_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, kWalHeaderSize));
    std::size_t got = 0;
    while (got < head_len) {
      std::size_t n = TESSEL_TRY(pread_some(file.fd(), head + got, head_len - got, got));
      if (n == 0) return wal_io_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
      got += n;
    }
    // Fewer than four bytes cannot hold the magic: a 3-byte file reads 3 bytes here and goes to
    // the short-file branch.
    const bool magic = head_len >= 4 && std::equal(kWalMagic.begin(), kWalMagic.end(), head);
    if (size >= kWalHeaderSize && magic) {
      TESSEL_TRY(check_log_version(head[4]));
      ScanReport scan;
      // Reusing recovery's scan spares a second pass over the log; the identity check above is
      // what makes its offsets still apply.
      if (recovered) {
        if (head[4] != recovered->scan.version) {
          return wal_io_error(IoErrorKind::InvalidData, "WAL version changed after recovery; refusing to append");
        }
        scan = recovered->scan;
      } else {
        // The handle was just opened and only read with pread: it is at offset 0.
        BufferedLogReader reader(file.fd());
        scan = TESSEL_TRY(scan_log(reader, size));
      }
      if (scan.damaged) {
        writer.quarantine = TESSEL_TRY(quarantine_log(file.fd(), path, scan));
      } else {
        writer.saved_tail = TESSEL_TRY(save_torn_tail(file.fd(), path, scan.stop_offset, scan.file_length));
      }
      // Runs after the copy was flushed, since these bytes are gone from the log afterwards.
      TESSEL_TRY(cut_back_log(file.fd(), scan.file_length, scan.stop_offset));
      // Older versions share the frame format, so changing the single byte at offset 4 upgrades
      // the log in place.
      if (head[4] != kWalVersion) {
        TESSEL_TRY(file_system().pwrite_all(file.fd(), &kWalVersion, 1, 4));
        TESSEL_TRY(barrier(file.fd()));
      }
      if (scan.frames > 0) writer.last_lsn = scan.highest_lsn;
    } else {
      // Beyond five bytes a wrong magic means some other file, which is refused. Up to five bytes
      // may be an interrupted header write and go on to be replaced.
      if (size > kWalHeaderSize && !magic) {
        return wal_io_error(IoErrorKind::InvalidData,
                            fmt::format("{} is not a tessel WAL file (bad magic) and is not empty; refusing to "
                                        "overwrite it. Move the file aside if it is stale.",
                                        path));
      }
      // "TWA" or three zeros is dropped silently, while "xyz" is saved aside before the
      // truncation.
      if (!is_torn_header({head, head_len})) {
        writer.saved_tail = TESSEL_TRY(save_torn_tail(file.fd(), path, 0, size));
      }
      TESSEL_TRY(file_system().ftruncate(file.fd(), 0));
      TESSEL_TRY(write_header_at_start(file.fd()));
    }
  }

  // Opening by path again could reach a different file if the log was replaced meanwhile. Only
  // device and inode are compared, because the repairs above may have changed size and time.
  File appending = TESSEL_TRY(File::open(path, O_RDWR | O_APPEND | O_CLOEXEC, 0666));
  FileIdentity first = TESSEL_TRY(file_identity(file.fd()));
  FileIdentity second = TESSEL_TRY(file_identity(appending.fd()));
  if (first.device != second.device || first.inode != second.inode) {
    return wal_io_error(IoErrorKind::InvalidData, "WAL identity changed before append open; refusing to append");
  }
  // Taken after the repairs, so it is the offset where the next frame will start.
  writer.length = second.size;
  writer.fd = std::move(appending);
  if (recovered) (void)recovered->read_handle.close();
  return writer;
}

}  // namespace tessel::wal
