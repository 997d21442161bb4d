#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/temp_files.h"

namespace tessel::graph_file {
namespace {

// The bytes written between two flushes of a file begun while it is written.
constexpr std::uint64_t kFlushEveryBytes = std::uint64_t{8} << 20;

GraphError write_failure(const GraphError& error) {
  const auto* io = error.as<GraphError::FileIo>();
  std::string text = io != nullptr ? io->error.message : error.to_string();
  return GraphError::file_io(IoError::with_kind(IoErrorKind::Other, std::move(text)));
}

}  // namespace

// Flushes a file to its disk on a thread of its own each time it is asked,
// while the writer goes on. Asking the system to start writing the pages
// back is not enough: the disk's cache is emptied only by a flush, which
// takes as long as the bytes it holds, so a large file flushed only once it
// is whole waits for all of them at the end.
class ReplacementWriter::Flusher {
 public:
  explicit Flusher(int fd) : fd_(fd), thread_([this] { run(); }) {}
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;
  ~Flusher() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    asked_cv_.notify_one();
    thread_.join();
  }
  // Flushes what has been written by now (after the flush running, if any).
  void ask() {
    {
      std::lock_guard lock(mu_);
      asked_ = true;
    }
    asked_cv_.notify_one();
  }
  Result<void> settle() {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return !asked_ && !flushing_; });
    if (failure_) return *failure_;
    return ok();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      asked_cv_.wait(lock, [&] { return asked_ || stopping_; });
      if (stopping_) return;
      asked_ = false;
      flushing_ = true;
      const bool failed = failure_.has_value();
      lock.unlock();
      // Past a failure the file is not flushed again: the save fails anyway.
      Result<void> flushed = failed ? ok() : platform::file_system().fdatasync(fd_);
      lock.lock();
      flushing_ = false;
      if (!flushed.ok() && !failure_) failure_ = std::move(flushed).error();
      done_cv_.notify_all();
    }
  }

  int fd_;
  std::mutex mu_;
  std::condition_variable asked_cv_, done_cv_;
  bool asked_ = false, flushing_ = false, stopping_ = false;
  std::optional<GraphError> failure_;
  std::thread thread_;  // last: it starts once the rest is made
};

ReplacementWriter::ReplacementWriter(int fd, bool flush_as_written) : fd_(fd), flush_as_written_(flush_as_written) {}

ReplacementWriter::~ReplacementWriter() = default;

Result<void> ReplacementWriter::append(std::string_view bytes) {
  if (used_ + bytes.size() <= sizeof buf_) {
    std::memcpy(buf_ + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return ok();
  }
  TESSEL_TRY(flush());
  if (bytes.size() >= sizeof buf_) return write(bytes.data(), bytes.size());
  std::memcpy(buf_, bytes.data(), bytes.size());
  used_ = bytes.size();
  return ok();
}

Result<void> ReplacementWriter::write_at(std::uint64_t offset, std::string_view bytes) {
  TESSEL_CHECK(offset + bytes.size() <= position(), "a write over appended bytes stays inside them");
  TESSEL_TRY(flush());
  auto written = platform::file_system().pwrite_all(fd_, bytes.data(), bytes.size(), offset);
  if (!written.ok()) return write_failure(written.error());
  return ok();
}

Result<void> ReplacementWriter::flush() {
  if (used_ == 0) return ok();
  std::size_t n = std::exchange(used_, 0);
  return write(buf_, n);
}

Result<void> ReplacementWriter::settle() {
  if (flusher_ == nullptr) return ok();
  return flusher_->settle();
}

Result<void> ReplacementWriter::write(const char* data, std::size_t size) {
  auto written = platform::file_system().write_all(fd_, data, size);
  if (!written.ok()) return write_failure(written.error());
  written_ += size;
  if (flush_as_written_ && written_ - flush_asked_at_ >= kFlushEveryBytes) {
#ifdef SYNC_FILE_RANGE_WRITE
    // The pages go to the disk from here on (a request: its failures are the
    // flush's to report); the flush then waits for them and empties the
    // disk's cache.
    (void)::sync_file_range(fd_, static_cast<off_t>(flush_asked_at_), static_cast<off_t>(written_ - flush_asked_at_),
                            SYNC_FILE_RANGE_WRITE);
#endif
    flush_asked_at_ = written_;
    if (flusher_ == nullptr) {
      try {
        flusher_ = std::make_unique<Flusher>(fd_);
      } catch (const std::system_error&) {
        // No thread to spare: the file is flushed once it is whole.
        flush_as_written_ = false;
        return ok();
      }
    }
    flusher_->ask();
  }
  return ok();
}

Result<platform::File> open_regular_file(const std::string& path, int flags, mode_t mode) {
  platform::File file = TESSEL_TRY(platform::File::open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  platform::FileStat st = TESSEL_TRY(platform::file_system().fstat(file.fd()));
  if (!st.is_regular) {
    return GraphError::file_io(
        IoError::with_kind(IoErrorKind::InvalidInput, fmt::format("'{}' is not a regular file", path)));
  }
  return file;
}

Result<TempFile> create_temp_file(std::string_view target, std::atomic<std::uint64_t>& counter) {
  // A leftover of a dead process that had our pid can hold the name; skip it.
  for (int attempt = 0;; ++attempt) {
    std::string path = temp_file_path(target, counter.fetch_add(1));
    auto opened = platform::File::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (opened.ok()) {
      TempFile temp{std::move(opened).value(), std::move(path), platform::File()};
      // A file system without flock leaves the file unlocked: it is then
      // swept by age alone.
      if (platform::file_system().flock(temp.file.fd(), LOCK_EX | LOCK_NB).ok())
        temp.hold = platform::File(::fcntl(temp.file.fd(), F_DUPFD_CLOEXEC, 0));
      return temp;
    }
    const auto* io = opened.error().as<GraphError::FileIo>();
    if (io == nullptr || io->error.os_code != EEXIST || attempt >= 64) {
      return platform::io_context(std::move(opened).error(), "creating", path);
    }
  }
}

namespace {

// From this size on, the file a replacement displaces is let go on a thread
// of its own: dropping the cached pages of tens of megabytes takes
// milliseconds that the saver need not wait for.
constexpr std::uint64_t kReleaseApartFrom = std::uint64_t{1} << 20;

// The file at `path` when it is a regular file of at least
// kReleaseApartFrom bytes, held open so that the rename over it does not
// free it. `before` is what the name held when the replacement began: a
// smaller file is not opened at all.
std::optional<platform::File> hold_displaced_file(const std::string& path, const Result<platform::FileStat>& before) {
  if (!before.ok() || !before->is_regular || before->size < kReleaseApartFrom) return std::nullopt;
  auto opened = platform::File::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (!opened.ok()) return std::nullopt;
  auto st = platform::file_system().fstat(opened->fd());
  if (!st.ok() || !st->is_regular || st->size < kReleaseApartFrom) return std::nullopt;
  return std::move(opened).value();
}

void release_apart(platform::File held) {
  try {
    std::thread([file = std::move(held)]() mutable { (void)file.close(); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the file goes here.
  }
}

}  // namespace

Result<std::uint64_t> replace_file_with(const std::string& path, const FillReplacement& fill,
                                        const ReplaceOptions& options) {
  auto& fs = platform::file_system();
  // The rename below replaces whatever the name holds: never a device node,
  // a pipe, a socket or a directory. (A symbolic link is replaced as a link;
  // what it points to is left alone.)
  const Result<platform::FileStat> before = fs.lstat(path);
  if (before.ok() && !before->is_regular && !before->is_symlink) {
    return GraphError::file_io(IoError::with_kind(
        IoErrorKind::InvalidInput, fmt::format("'{}' is {}, not a regular file; it is not replaced by a file", path,
                                               platform::file_kind_phrase(before->kind))));
  }
  TempFile temp =
      TESSEL_TRY(create_temp_file(path, options.counter != nullptr ? *options.counter : graph_write_counter()));
  auto write_all = [&]() -> Result<std::uint64_t> {
    // A replaced file keeps its permission bits: a graph made private by its
    // owner must not become readable by others through a save.
    if (auto old = fs.stat(path); old.ok() && old->is_regular) {
      TESSEL_TRY(
          platform::with_io_context(fs.fchmod(temp.file.fd(), old->mode), "setting the permissions of", temp.path));
    }
    ReplacementWriter writer(temp.file.fd(), options.flush_file || options.durable);
    TESSEL_TRY(fill(writer));
    TESSEL_TRY(writer.flush());
    if (options.flush_file || options.durable) {
      TESSEL_TRY(platform::with_io_context(writer.settle(), "flushing", temp.path));
      TESSEL_TRY(platform::with_io_context(fs.fsync(temp.file.fd()), "flushing", temp.path));
    }
    platform::FileStat st = TESSEL_TRY(fs.fstat(temp.file.fd()));
    TESSEL_TRY(platform::with_io_context(temp.file.close(), "closing", temp.path));
    return st.size;
  };
  auto size = write_all();
  if (!size.ok()) {
    (void)temp.file.close();
    (void)fs.unlink(temp.path);
    return std::move(size).error();
  }
  std::optional<platform::File> displaced = hold_displaced_file(path, before);
  if (auto renamed = fs.rename(temp.path, path); !renamed.ok()) {
    (void)fs.unlink(temp.path);
    return std::move(renamed).error();
  }
  // In place: the temporary file's lock goes before anyone locks the target.
  (void)temp.hold.close();
  if (displaced) release_apart(std::move(*displaced));
  if (options.durable) {
    std::string dir = split_target_path(path).dir;
    TESSEL_TRY(platform::with_io_context(fs.sync_dir(dir.empty() ? "." : dir), "flushing the directory of", path));
  }
  return *size;
}

Result<std::uint64_t> replace_file(const std::string& path, std::span<const std::string_view> pieces,
                                   const ReplaceOptions& options) {
  return replace_file_with(
      path,
      [&](ReplacementWriter& writer) -> Result<void> {
        for (std::string_view piece : pieces) TESSEL_TRY(writer.append(piece));
        return ok();
      },
      options);
}

}  // namespace tessel::graph_file
