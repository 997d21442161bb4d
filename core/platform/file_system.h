// The file-system seam. Every file operation of the engine goes through the
// process-wide FileSystem returned by file_system(), so tests can swap in a
// FaultInjectingFileSystem and make writes, flushes and renames fail.
//
// Failures come back as GraphError::FileIo holding the system's error kind and
// message; callers put an action word and the path in front with io_context().
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/result.h"

namespace tessel::platform {

// ReadWhole: read-only, every page mapped at once, for a caller that reads
// the whole file straight away (one call instead of a fault per few pages).
enum class MapAccess : std::uint8_t { ReadOnly, ReadWrite, ReadWhole };

// What kind of object a path or handle reaches (st_mode's file type).
enum class FileKind : std::uint8_t { Regular, Directory, Symlink, Fifo, Socket, CharDevice, BlockDevice, Other };

// "a regular file", "a directory", "a FIFO (named pipe)", "a character device"...
std::string_view file_kind_phrase(FileKind kind);

struct FileStat {
  std::uint64_t size = 0;
  FileKind kind = FileKind::Other;
  bool is_regular = false;
  bool is_directory = false;
  bool is_symlink = false;  // only from lstat()
  std::int64_t mtime_ns = 0;
  std::uint64_t device = 0;  // st_dev
  std::uint64_t inode = 0;   // st_ino
  std::uint32_t uid = 0;     // owner
  std::uint32_t mode = 0;    // permission bits (st_mode & 07777)
};

// Which file a handle or path reaches, and how it looked then: device and
// inode name the file, size and modification time tell a change.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
inline FileIdentity file_identity_of(const FileStat& st) { return {st.device, st.inode, st.size, st.mtime_ns}; }

// Every method that takes a path refuses one containing a NUL byte (the
// system would read it cut short at the NUL and reach another file) with an
// invalid-input error.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual Result<int> open(const std::string& path, int flags, mode_t mode = 0644);
  virtual Result<void> close(int fd);
  // Writes every byte or fails; a short write is retried until done.
  virtual Result<void> write_all(int fd, const void* data, std::size_t size);
  virtual Result<void> pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset);
  // Reads up to size bytes; returns the count read (0 at end of file).
  virtual Result<std::size_t> read(int fd, void* data, std::size_t size);
  virtual Result<std::size_t> pread(int fd, void* data, std::size_t size, std::uint64_t offset);
  // Flushes file data and metadata to stable storage (a full barrier where the platform has one).
  virtual Result<void> fsync(int fd);
  virtual Result<void> fchmod(int fd, std::uint32_t mode);
  virtual Result<void> fdatasync(int fd);
  virtual Result<void> ftruncate(int fd, std::uint64_t size);
  virtual Result<FileStat> fstat(int fd);
  virtual Result<FileStat> stat(const std::string& path);
  virtual Result<FileStat> lstat(const std::string& path);
  virtual Result<void> rename(const std::string& from, const std::string& to);
  virtual Result<void> unlink(const std::string& path);
  virtual Result<void> mkdir(const std::string& path, mode_t mode = 0755);
  virtual Result<void> rmdir(const std::string& path);
  virtual Result<std::vector<std::string>> list_dir(const std::string& path);
  // Flushes a directory's entries (after a rename or create inside it).
  virtual Result<void> sync_dir(const std::string& path);
  virtual Result<void*> map(int fd, std::size_t size, MapAccess access);
  virtual Result<void> unmap(void* addr, std::size_t size);
  virtual Result<void> msync(void* addr, std::size_t size, bool synchronous);
  // Advisory whole-file lock of the BSD kind (LOCK_EX, LOCK_SH, LOCK_UN, with
  // LOCK_NB); it belongs to the open file description. A lock held elsewhere
  // under LOCK_NB fails with os_code EWOULDBLOCK.
  virtual Result<void> flock(int fd, int operation);
  // The absolute path with every symbolic link resolved; the path must exist.
  virtual Result<std::string> canonical_path(const std::string& path);
  // Removes a directory tree without following symbolic links inside it (a
  // link is removed, never its target), safe against a directory being swapped
  // for a link while the walk runs. A path that is not a directory is unlinked.
  virtual Result<void> remove_tree(const std::string& path);
};

// The process-wide file system; the real POSIX one unless a test installed another.
FileSystem& file_system();

// Installs a file system for the life of the guard (tests only; not thread-safe
// against concurrent engine work).
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& fs);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

// Puts "{action} '{path}': " in front of a FileIo error's message, keeping its
// kind; other errors pass unchanged.
GraphError io_context(GraphError error, std::string_view action, std::string_view path);

template <class T>
Result<T> with_io_context(Result<T> result, std::string_view action, std::string_view path) {
  if (result.ok()) return result;
  return io_context(std::move(result).error(), action, path);
}

// An open file descriptor, closed when the owner goes away.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static Result<File> open(const std::string& path, int flags, mode_t mode = 0644);

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Closes now and reports the close's own failure (a deferred write error).
  Result<void> close();

 private:
  int fd_ = -1;
};

// Reads a whole file into memory.
Result<std::string> read_file(const std::string& path);

// Joins two path parts with one separator.
std::string path_join(std::string_view base, std::string_view name);
std::string parent_dir(std::string_view path);

}  // namespace tessel::platform
