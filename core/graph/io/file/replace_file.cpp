#include "graph/io/file/replace_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "graph/io/file/temp_files.h"

namespace tessel::graph_file {
namespace {

// The bytes written between two requests to start writing a file back to
// its disk, for a file that is flushed once it is whole.
constexpr std::uint64_t kWritebackBytes = std::uint64_t{8} << 20;

GraphError write_failure(const GraphError& error) {
  const auto* io = error.as<GraphError::FileIo>();
  std::string text = io != nullptr ? io->error.message : error.to_string();
  return GraphError::file_io(IoError::with_kind(IoErrorKind::Other, std::move(text)));
}

}  // namespace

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

Result<void> ReplacementWriter::write(const char* data, std::size_t size) {
  auto written = platform::file_system().write_all(fd_, data, size);
  if (!written.ok()) return write_failure(written.error());
  written_ += size;
  if (start_writeback_ && written_ - written_back_ >= kWritebackBytes) {
#ifdef SYNC_FILE_RANGE_WRITE
    (void)::sync_file_range(fd_, static_cast<off_t>(written_back_), static_cast<off_t>(written_ - written_back_),
                            SYNC_FILE_RANGE_WRITE);
#endif
    written_back_ = written_;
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
    if (opened.ok()) return TempFile{std::move(opened).value(), std::move(path)};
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
    if (options.flush_file || options.durable)
      TESSEL_TRY(platform::with_io_context(fs.fsync(temp.file.fd()), "flushing", temp.path));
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
