/*
 * Wraps POSIX file calls in the virtual methods of FileSystem, turning a failed call's errno into
 * a GraphError::FileIo. Methods that take a path check it for a NUL byte before any system call.
 * File and read_file reach the system through file_system(), which returns the instance held in
 * g_current or, when that is null, a shared POSIX one. ScopedFileSystem swaps that pointer, so a
 * substitute also sees the opens, reads and closes made by those helpers. Tree removal is the
 * exception: its inner walk calls the system directly, and only the root's own removal goes
 * through the virtual methods.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

namespace tessel::platform {
namespace {

// Reads errno, so it must run straight after the failing call, before a close or another call can
// overwrite it.
GraphError errno_error() { return GraphError::file_io(IoError::from_errno(errno)); }

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::Symlink;
  if (S_ISFIFO(mode)) return FileKind::Fifo;
  if (S_ISSOCK(mode)) return FileKind::Socket;
  if (S_ISCHR(mode)) return FileKind::CharDevice;
  if (S_ISBLK(mode)) return FileKind::BlockDevice;
  return FileKind::Other;
}

// A std::string may hold a NUL anywhere, while c_str() hands the system a name that ends at the
// first one.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// The system reads a path up to its first NUL byte, so a path holding one
// would silently name another file: refused before any call is made.
GraphError nul_in_path() {
  return GraphError::file_io(IoError::with_kind(
      IoErrorKind::InvalidInput, "the path contains a NUL byte, which no file name can hold; remove it from the path"));
}

// The symlink fields can only be set from an lstat result, since stat and fstat report on the
// object a link leads to.
FileStat to_file_stat(const struct stat& st) {
  FileStat out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.kind = kind_of(st.st_mode);
  out.is_regular = S_ISREG(st.st_mode);
  out.is_directory = S_ISDIR(st.st_mode);
  out.is_symlink = S_ISLNK(st.st_mode);
  // Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns become 2000000005.
  out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  out.uid = static_cast<std::uint32_t>(st.st_uid);
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so 0100644
  // becomes 0644.
  out.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  return out;
}

// Built on first use, so it is ready even for a caller that runs during static initialization.
FileSystem& posix_file_system() {
  static FileSystem fs;
  return fs;
}

// Null stands for the POSIX instance; a non-null pointer is borrowed, and its owner must keep the
// object alive while it is installed.
std::atomic<FileSystem*> g_current{nullptr};

// Empties the directory open at dir_fd (which it closes) through descriptors
// only: every entry is opened relative to its parent with O_NOFOLLOW, so a
// directory swapped for a link mid-walk is unlinked as a link, never entered.
int remove_tree_at(int dir_fd, int depth) {
  // Each level holds an open descriptor and a stack frame, so nesting is capped. The root is depth
  // 0, so depth 4096 is still emptied and 4097 returns ELOOP.
  if (depth > 4096) {
    ::close(dir_fd);
    return ELOOP;
  }
  // On success the stream owns dir_fd and closedir releases it; on failure ownership stays here,
  // hence the explicit close below.
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dir_fd);
    return err;
  }
  // A failure does not stop the walk: the remaining entries are still tried, and the first error
  // is what the caller gets.
  int first_error = 0;
  // Names are collected before anything is deleted, because removing entries while readdir is
  // running leaves it unspecified which ones it still returns.
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  for (const std::string& name : names) {
    // Tries a plain unlink first, which removes files and links without asking for their type.
    // Linux answers EISDIR for a directory and POSIX allows EPERM, so only those two lead on to
    // the descent.
    if (::unlinkat(dirfd(dir), name.c_str(), 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) {
      // An entry that is already gone counts as removed.
      if (errno != ENOENT && first_error == 0) first_error = errno;
      continue;
    }
    // EPERM can also come from a file that may not be deleted; O_DIRECTORY then makes this open
    // fail, and that error is recorded.
    int child = ::openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      if (first_error == 0) first_error = errno;
      continue;
    }
    int err = remove_tree_at(child, depth + 1);
    if (err != 0 && first_error == 0) first_error = err;
    // If the child could not be emptied this fails too, but first_error already holds the original
    // cause and is not replaced by ENOTEMPTY.
    if (::unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first_error == 0) {
      first_error = errno;
    }
  }
  ::closedir(dir);
  return first_error;
}

}  // namespace

// O_CLOEXEC is added to the caller's flags, so descriptors do not leak into programs started by
// exec. The mode matters only when the call creates a file, and the umask applies to it.
Result<int> FileSystem::open(const std::string& path, int flags, mode_t mode) {
  if (has_nul(path)) return nul_in_path();
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_error();
  return fd;
}

Result<void> FileSystem::close(int fd) {
  // A close interrupted by a signal must not be retried on Linux: the descriptor is gone.
  if (::close(fd) != 0 && errno != EINTR) return errno_error();
  return ok();
}

// Advances past what each write accepted: if 4 of 10 bytes go out, the next call starts at byte 4
// with 6 left. A size of zero succeeds without a system call. On failure, earlier parts may
// already be in the file.
Result<void> FileSystem::write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    // Zero bytes accepted sets no errno and makes no progress, so looping on would never end.
    if (n == 0) return GraphError::file_io(IoError::with_kind(IoErrorKind::WriteZero, "failed to write whole buffer"));
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return ok();
}

// Works like write_all, but moves the offset along with the pointer and leaves the descriptor's
// own file position alone.
Result<void> FileSystem::pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    if (n == 0) return GraphError::file_io(IoError::with_kind(IoErrorKind::WriteZero, "failed to write whole buffer"));
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return ok();
}

// Retries only interruptions; a count below size is returned as it is, so a caller wanting more
// must loop, as read_file does.
Result<std::size_t> FileSystem::read(int fd, void* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errno_error();
  }
}

Result<std::size_t> FileSystem::pread(int fd, void* data, std::size_t size, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errno_error();
  }
}

// Unlike the mode given to open or mkdir, this one is not reduced by the umask.
Result<void> FileSystem::fchmod(int fd, std::uint32_t mode) {
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return errno_error();
  return ok();
}

// An interrupted flush is asked for again; any other failure is reported.
Result<void> FileSystem::fsync(int fd) {
#if defined(__APPLE__)
  // Plain fsync on this platform may leave data in the drive's cache, so the full flush is tried
  // first.
  for (;;) {
    if (::fcntl(fd, F_FULLFSYNC) == 0) return ok();
    if (errno != EINTR) break;  // a file system without full flushes takes fsync
  }
#endif
  while (::fsync(fd) != 0)
    if (errno != EINTR) return errno_error();
  return ok();
}

// May skip metadata that is not needed to read the data back, such as the modification time.
Result<void> FileSystem::fdatasync(int fd) {
  while (::fdatasync(fd) != 0)
    if (errno != EINTR) return errno_error();
  return ok();
}

// Growing a file this way fills the new range with zeros; the descriptor's position does not move.
Result<void> FileSystem::ftruncate(int fd, std::uint64_t size) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return errno_error();
  return ok();
}

Result<FileStat> FileSystem::fstat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_error();
  return to_file_stat(st);
}

Result<FileStat> FileSystem::stat(const std::string& path) {
  if (has_nul(path)) return nul_in_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno_error();
  return to_file_stat(st);
}

Result<FileStat> FileSystem::lstat(const std::string& path) {
  if (has_nul(path)) return nul_in_path();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_error();
  return to_file_stat(st);
}

// An existing target is replaced in one step; making the new name durable takes a sync_dir on the
// directory as well.
Result<void> FileSystem::rename(const std::string& from, const std::string& to) {
  if (has_nul(from) || has_nul(to)) return nul_in_path();
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_error();
  return ok();
}

Result<void> FileSystem::unlink(const std::string& path) {
  if (has_nul(path)) return nul_in_path();
  if (::unlink(path.c_str()) != 0) return errno_error();
  return ok();
}

Result<void> FileSystem::mkdir(const std::string& path, mode_t mode) {
  if (has_nul(path)) return nul_in_path();
  if (::mkdir(path.c_str(), mode) != 0) return errno_error();
  return ok();
}

Result<void> FileSystem::rmdir(const std::string& path) {
  if (has_nul(path)) return nul_in_path();
  if (::rmdir(path.c_str()) != 0) return errno_error();
  return ok();
}

// Returns bare names, without the directory in front, sorted bytewise because readdir promises no
// order.
Result<std::vector<std::string>> FileSystem::list_dir(const std::string& path) {
  if (has_nul(path)) return nul_in_path();
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return errno_error();
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared first and saved before closedir can change it.
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return GraphError::file_io(IoError::from_errno(err));
  std::sort(names.begin(), names.end());
  return names;
}

Result<void> FileSystem::sync_dir(const std::string& path) {
  if (has_nul(path)) return nul_in_path();
  // An empty path means the current directory, matching path_join, which treats an empty base the
  // same way.
  int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_error();
  // An interrupted flush is asked for again, as for files.
  int rc = 0;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return GraphError::file_io(IoError::from_errno(err));
  return ok();
}

// Maps from offset 0, shared, so writes through a ReadWrite mapping reach the file. A size of zero
// is refused by mmap, and the mapping outlives the closing of fd.
Result<void*> FileSystem::map(int fd, std::size_t size, MapAccess access) {
  int prot = access == MapAccess::ReadWrite ? (PROT_READ | PROT_WRITE) : PROT_READ;
  const int flags = access == MapAccess::ReadWhole ? (MAP_SHARED | MAP_POPULATE) : MAP_SHARED;
  void* addr = ::mmap(nullptr, size, prot, flags, fd, 0);
  if (addr == MAP_FAILED) return errno_error();
  return addr;
}

Result<void> FileSystem::unmap(void* addr, std::size_t size) {
  if (::munmap(addr, size) != 0) return errno_error();
  return ok();
}

Result<void> FileSystem::msync(void* addr, std::size_t size, bool synchronous) {
  if (::msync(addr, size, synchronous ? MS_SYNC : MS_ASYNC) != 0) return errno_error();
  return ok();
}

// Only an interrupted wait is repeated; a lock refused under LOCK_NB returns at once.
Result<void> FileSystem::flock(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return ok();
    if (errno != EINTR) return errno_error();
  }
}

Result<std::string> FileSystem::canonical_path(const std::string& path) {
  if (has_nul(path)) return nul_in_path();
  // With a null buffer realpath allocates the result, which must be released with free.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return errno_error();
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Opens the root without following a link, empties it through descriptors, then removes it by
// path. The root stays if emptying it reported an error.
Result<void> FileSystem::remove_tree(const std::string& path) {
  if (has_nul(path)) return nul_in_path();
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Not a directory (or a link to one): remove the entry itself.
    if (errno == ENOTDIR || errno == ELOOP) return unlink(path);
    return errno_error();
  }
  if (int err = remove_tree_at(fd, 0); err != 0) return GraphError::file_io(IoError::from_errno(err));
  return rmdir(path);
}

std::string_view file_kind_phrase(FileKind kind) {
  switch (kind) {
    case FileKind::Regular: return "a regular file";
    case FileKind::Directory: return "a directory";
    case FileKind::Symlink: return "a symbolic link";
    case FileKind::Fifo: return "a FIFO (named pipe)";
    case FileKind::Socket: return "a socket";
    case FileKind::CharDevice: return "a character device";
    case FileKind::BlockDevice: return "a block device";
    // Breaks to the fallback after the switch, which also covers a value outside the enumerators.
    case FileKind::Other: break;
  }
  return "a special file";
}

FileSystem& file_system() {
  FileSystem* fs = g_current.load(std::memory_order_acquire);
  return fs != nullptr ? *fs : posix_file_system();
}

// Guards must end in the reverse order of their creation, since each restores the pointer it
// found.
ScopedFileSystem::ScopedFileSystem(FileSystem& fs) : previous_(g_current.exchange(&fs)) {}
ScopedFileSystem::~ScopedFileSystem() { g_current.store(previous_); }

GraphError io_context(GraphError error, std::string_view action, std::string_view path) {
  if (auto* io = std::get_if<GraphError::FileIo>(&error.detail)) {
    io->error = io->error.with_context(action, path);
  }
  return error;
}

// Closes the descriptor held so far, dropping any close error, before taking the other's; the self
// check keeps a self-move from closing the file it should keep.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) (void)file_system().close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closes through whatever file system is installed now, which may differ from the one that opened
// the descriptor. Call close() to see a close error.
File::~File() {
  if (fd_ >= 0) (void)file_system().close(fd_);
}

Result<File> File::open(const std::string& path, int flags, mode_t mode) {
  int fd = TESSEL_TRY(file_system().open(path, flags, mode));
  return File(fd);
}

Result<void> File::close() {
  if (fd_ < 0) return ok();
  // The descriptor is given up before the result is known, so even after a failed close neither
  // the destructor nor a second call closes that number again.
  return file_system().close(std::exchange(fd_, -1));
}

// Reads until a count of zero instead of trusting a stated size, so files that report size 0 or
// grow meanwhile are still read to their end.
Result<std::string> read_file(const std::string& path) {
  File file = TESSEL_TRY(with_io_context(File::open(path, O_RDONLY), "opening", path));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    std::size_t n = TESSEL_TRY(with_io_context(file_system().read(file.fd(), buf, sizeof buf), "reading", path));
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

// Only the end of base is checked: "a/" and "b" give "a/b", but a name starting with a slash keeps
// it.
std::string path_join(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string(name);
  std::string out(base);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Purely textual: "a/b/c" gives "a/b", "/c" gives "/" and a bare "c" gives ".", which can be
// passed straight to sync_dir.
std::string parent_dir(std::string_view path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace tessel::platform
