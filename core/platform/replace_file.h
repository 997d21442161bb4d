// Opening and replacing files whose names beside a graph are predictable (the
// lock file, the lease owner file, temporary files). Such a name can be
// planted in advance by anyone who can write the directory, so these opens
// never follow a symbolic link and insist on a regular file, temporary files
// are created exclusively, and a replacement is flushed before the rename
// that publishes it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "datatypes/result.h"
#include "platform/file_system.h"

namespace tessel::graph_file {

// Opens `path` with O_NOFOLLOW|O_CLOEXEC added to `flags` and fails unless it
// is a regular file: a symbolic link fails with the system's ELOOP error, any
// other kind of file with "'{path}' is not a regular file". O_NONBLOCK is
// added too, so a FIFO planted at the name cannot stall the open (it has no
// effect on reads and writes of a regular file).
Result<platform::File> open_regular_file(const std::string& path, int flags, mode_t mode = 0666);

// A freshly created temporary file (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0666
// before the umask) named by temp_file_path with values of `counter`; a name
// that exists already is skipped for the next value. The writer holds an
// exclusive flock on it (through `hold`, a second descriptor of the same
// open file, so that `file` can be closed and its errors seen before the
// rename) until the file has been moved into place or removed: a sweep that
// gets the lock knows its writer is gone (sweep_stale_temp_files).
struct TempFile {
  platform::File file;
  std::string path;
  platform::File hold;
};
Result<TempFile> create_temp_file(std::string_view target, std::atomic<std::uint64_t>& counter);

struct ReplaceOptions {
  // Also flush the directory after the rename, so the new name survives a
  // power loss.
  bool durable = true;
  // Flush the file before the rename: without that a crash could leave the
  // target replaced by an empty or partial file. Only a record that matters
  // while its writer lives (and reads an empty file as no record) skips it,
  // with `durable` off.
  bool flush_file = true;
  std::atomic<std::uint64_t>* counter = nullptr;  // temp-name counter; graph_write_counter() when null
};

// The bytes of a replacement file, appended in order through an 8192-byte
// buffer. Failures are reported as kind "other" with the system's text, as
// a failed flush of the stream. With `flush_as_written`, each 8 MiB written
// is flushed to the disk on a thread of the writer's own while the writing
// goes on, so the flush of a large file waits for its last bytes only;
// settle() waits for those flushes and reports the first that failed.
class ReplacementWriter {
 public:
  ReplacementWriter(int fd, bool flush_as_written);
  ReplacementWriter(const ReplacementWriter&) = delete;
  ReplacementWriter& operator=(const ReplacementWriter&) = delete;
  ~ReplacementWriter();

  Result<void> append(std::string_view bytes);
  // Writes `bytes` again over bytes already appended from `offset` on (room
  // left for what is known only once the rest is written).
  Result<void> write_at(std::uint64_t offset, std::string_view bytes);
  // The bytes appended so far.
  std::uint64_t position() const { return written_ + used_; }
  Result<void> flush();
  // Waits for the flushes begun while writing: the first failure of one.
  Result<void> settle();

 private:
  class Flusher;
  Result<void> write(const char* data, std::size_t size);

  int fd_;
  bool flush_as_written_;
  std::unique_ptr<Flusher> flusher_;  // made when the first 8 MiB are written
  std::uint64_t written_ = 0, flush_asked_at_ = 0;
  char buf_[8192];
  std::size_t used_ = 0;
};

// Fills a replacement file (see replace_file_with).
using FillReplacement = std::function<Result<void>(ReplacementWriter&)>;

// Writes the pieces, in order, to a temporary file beside `path` through an
// 8192-byte buffer, flushes it, and renames it over `path`. Returns the size
// written. A `path` that names a directory, FIFO, socket or device is refused
// (invalid input) before anything is written. On failure before the rename the temporary file is removed and
// `path` is untouched; a failed directory flush is reported although `path`
// has been replaced.
Result<std::uint64_t> replace_file(const std::string& path, std::span<const std::string_view> pieces,
                                   const ReplaceOptions& options = {});
// The same with the bytes that `fill` writes (it may write from several
// threads one after another, never at once). A failure of `fill` is
// returned as it is, with the temporary file removed.
Result<std::uint64_t> replace_file_with(const std::string& path, const FillReplacement& fill,
                                        const ReplaceOptions& options = {});

}  // namespace tessel::graph_file
