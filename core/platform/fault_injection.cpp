/*
 * Wraps the real file system so that a test can make calls fail and can simulate a power loss. An
 * overridden call takes mu_, asks check() for an injected errno and, if it changes storage, spends
 * one unit of the halt budget in count_change(). With tracking on, the calls that alter files or
 * names record the old state before the real call runs, while the flushes update the record after
 * the real flush succeeds. lose_unsynced_writes() later rebuilds the disk from files_, dirs_ and
 * touched_. The bookkeeping calls the base FileSystem directly, since the overrides would lock mu_
 * again and count as engine calls.
 */
#include "platform/fault_injection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace tessel::platform {
namespace {

// O_CREAT counts even on a read-only open because it can add a name to the directory. O_RDONLY has
// no bit to test, so a plain read is what remains when none of these flags is set.
bool is_changing_open(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

// The whole content of the file open at `fd`, read through a descriptor of
// its own (the engine's may be write-only or appending).
std::optional<std::string> content_of_fd(int fd) {
  // Opening the /proc entry creates a new open file description with its own offset starting at 0,
  // so reading here does not move the position the engine writes from.
  int rd = ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDONLY | O_CLOEXEC);
  if (rd < 0) return std::nullopt;
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(rd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(rd);
  return out;
}

std::optional<std::string> content_of_path(const std::string& path) {
  // O_NOFOLLOW makes a symbolic link fail here, so a link's target is never recorded as the
  // content of the link's name.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  auto out = content_of_fd(fd);
  ::close(fd);
  return out;
}

// Removes a file, or a directory with everything in it, without going
// through any FileSystem (the caller holds the fault file system's lock).
void remove_all(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a link to a directory is unlinked itself and the tree it
  // points to is left alone.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    (void)::unlink(path.c_str());
    return;
  }
  // Children go first because rmdir only removes an empty directory. The temporary plain
  // FileSystem lists the names without touching mu_.
  if (auto names = FileSystem().list_dir(path); names.ok()) {
    for (const std::string& name : *names) remove_all(path_join(path, name));
  }
  (void)::rmdir(path.c_str());
}

std::string path_of_fd(int fd) {
  char buf[4096];
  ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, sizeof buf - 1);
  // readlink does not terminate the buffer, so the length comes from n. A failure gives an empty
  // string, which touch() and the loss loop both skip.
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

void FaultInjectingFileSystem::fail(FsOp op, int err, std::uint64_t nth, std::string path_fragment) {
  MutexLock lock(mu_);
  // A new rule starts with seen at 0, so nth counts from this call and not from the start of the
  // test. With no other rules, after five opens fail(FsOp::Open, ENOSPC, 2) hits the seventh open.
  rules_.push_back(Rule{op, err, nth, std::move(path_fragment)});
}

void FaultInjectingFileSystem::clear() {
  MutexLock lock(mu_);
  // Dropping the rules also drops their seen counters, but the totals behind calls() and any
  // pending halt stay.
  rules_.clear();
}

std::uint64_t FaultInjectingFileSystem::calls(FsOp op) const {
  MutexLock lock(mu_);
  return counts_[static_cast<int>(op)];
}

// The call is counted before anything can fail it. The first rule that fires returns at once, so
// rules after it do not see that call, and while halted no rule advances. With nth = 3, seen
// reaches 3 on the third match and fails it; the fourth makes it 4 and passes.
int FaultInjectingFileSystem::check(FsOp op, std::string_view path) {
  ++counts_[static_cast<int>(op)];
  if (halted_) return EIO;
  for (Rule& rule : rules_) {
    if (rule.op != op) continue;
    if (!rule.path_fragment.empty() && path.find(rule.path_fragment) == std::string_view::npos) continue;
    ++rule.seen;
    if (rule.nth == 0 || rule.seen == rule.nth) return rule.err;
  }
  return 0;
}

// An unset budget means no limit. After halt_after(2) the budget goes 2, 1, 0 over two permitted
// changes, and the third change finds 0, sets halted_ and is refused. Reads still pass until that
// refusal; from then on check() fails every call.
bool FaultInjectingFileSystem::count_change() {
  if (halted_) return false;
  if (!changes_left_) return true;
  if (*changes_left_ == 0) {
    halted_ = true;
    return false;
  }
  --*changes_left_;
  return true;
}

// --- durability bookkeeping ----------------------------------------------------

void FaultInjectingFileSystem::track_durability() {
  MutexLock lock(mu_);
  tracking_ = true;
  files_.clear();
  dirs_.clear();
}

void FaultInjectingFileSystem::halt_after(std::uint64_t changes) {
  MutexLock lock(mu_);
  // A value of 0 refuses the very next change. An earlier halt is lifted, so the count starts
  // afresh.
  changes_left_ = changes;
  halted_ = false;
}

bool FaultInjectingFileSystem::halted() const {
  MutexLock lock(mu_);
  return halted_;
}

std::shared_ptr<FaultInjectingFileSystem::Image> FaultInjectingFileSystem::note_path(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  // Device and inode identify the file whatever its name, so an image found through a path is
  // found again through a descriptor or after a rename.
  const FileKey key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  auto found = files_.find(key);
  if (found != files_.end()) return found->second;
  // The first sighting fixes the durable bytes, so callers must come here before they change the
  // file.
  auto image = std::make_shared<Image>(Image{content_of_path(path).value_or(std::string()), path});
  files_.emplace(key, image);
  return image;
}

std::shared_ptr<FaultInjectingFileSystem::Image> FaultInjectingFileSystem::note_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const FileKey key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  auto found = files_.find(key);
  // A known file keeps its image. If an open truncates a 100-byte file, note_path() has already
  // stored the 100 bytes, and this lookup returns them instead of recording the now empty file.
  if (found != files_.end()) return found->second;
  auto image = std::make_shared<Image>(Image{content_of_fd(fd).value_or(std::string()), path_of_fd(fd)});
  files_.emplace(key, image);
  return image;
}

void FaultInjectingFileSystem::touch(const std::string& path) {
  if (path.empty()) return;
  const std::string parent = parent_dir(path);
  // Only the parent is resolved, because the last component may not exist yet or may itself be a
  // link. If "data" resolves to "/tmp/t/data", then "data/seg" is stored as "/tmp/t/data/seg", the
  // same form was_touched() builds.
  auto canonical = FileSystem::canonical_path(parent.empty() ? "." : parent);
  if (!canonical.ok()) return;
  const std::size_t slash = path.find_last_of('/');
  touched_.insert(path_join(*canonical, slash == std::string::npos ? path : path.substr(slash + 1)));
}

bool FaultInjectingFileSystem::was_touched(const std::string& dir, const std::string& name) const {
  return touched_.contains(path_join(dir, name));
}

void FaultInjectingFileSystem::note_dir(const std::string& dir) {
  auto canonical = FileSystem::canonical_path(dir.empty() ? "." : dir);
  // A recorded directory is not read again, as a later listing would include names that are not
  // yet durable. sync_dir() erases the record first when it wants a new one.
  if (!canonical.ok() || dirs_.contains(*canonical)) return;
  auto names = FileSystem::list_dir(*canonical);
  if (!names.ok()) return;
  std::map<std::string, Entry> entries;
  for (const std::string& name : *names) {
    const std::string path = path_join(*canonical, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    // Each regular file gets its image here as well, so its bytes can be rebuilt even if it is
    // later unlinked. Subdirectories are noted by name only, not entered.
    entries[name] = S_ISREG(st.st_mode) ? Entry{note_path(path), false} : Entry{nullptr, S_ISDIR(st.st_mode)};
  }
  dirs_.emplace(*canonical, std::move(entries));
}

// Works in two passes over touched names: first it removes what was not durable, then it rewrites
// or recreates what was. Removing first also clears a directory that now sits where a file must be
// written.
Result<void> FaultInjectingFileSystem::restore_dir(const std::string& dir,
                                                   const std::map<std::string, Entry>& entries) {
  auto names = FileSystem::list_dir(dir);
  if (!names.ok()) return ok();  // the directory itself did not survive
  for (const std::string& name : *names) {
    auto kept = entries.find(name);
    const std::string path = path_join(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    // A durable file needs a regular file under its name now; for other entries, whatever holds
    // the name is kept.
    const bool keep = kept != entries.end() && (kept->second.file ? S_ISREG(st.st_mode) : true);
    if (!keep && was_touched(dir, name)) remove_all(path);
  }
  for (const auto& [name, entry] : entries) {
    const std::string path = path_join(dir, name);
    if (!was_touched(dir, name)) continue;
    // The bytes are restored by name, not by inode. If "a.tmp" was renamed over "a" without a
    // directory flush, the file now called "a" is overwritten with the old durable bytes of "a",
    // and O_CREAT brings back a name that was removed.
    if (entry.file) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0) return GraphError::file_io(IoError::from_errno(errno));
      auto written = FileSystem::write_all(fd, entry.file->durable.data(), entry.file->durable.size());
      ::close(fd);
      TESSEL_TRY(std::move(written));
    } else if (entry.is_dir) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) TESSEL_TRY(FileSystem::mkdir(path, 0755));
    }
  }
  return ok();
}

Result<void> FaultInjectingFileSystem::lose_unsynced_writes() {
  MutexLock lock(mu_);
  std::vector<const Image*> restored;
  // Parents sort before their children, so a directory that did not survive
  // is gone before its own entries would be rebuilt.
  for (const auto& [dir, entries] : dirs_) {
    TESSEL_TRY(restore_dir(dir, entries));
    for (const auto& [name, entry] : entries) {
      if (entry.file) restored.push_back(entry.file.get());
    }
  }
  // Files written in directories never seen as a whole keep their place.
  for (const auto& [key, image] : files_) {
    // This pass covers files known only through a descriptor, such as one opened before tracking
    // began. It also meets images of new files that restore_dir() has just removed; the lstat and
    // inode checks pass over those, so they are not rewritten.
    if (std::find(restored.begin(), restored.end(), image.get()) != restored.end() || image->path.empty()) continue;
    struct stat st {};
    if (::lstat(image->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<std::uint64_t>(st.st_dev) != key.first || static_cast<std::uint64_t>(st.st_ino) != key.second) {
      continue;
    }
    int fd = ::open(image->path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return GraphError::file_io(IoError::from_errno(errno));
    auto written = FileSystem::write_all(fd, image->durable.data(), image->durable.size());
    ::close(fd);
    TESSEL_TRY(std::move(written));
  }
  // The records are dropped only after everything was restored, so an earlier error return leaves
  // them and the halt in place. tracking_ stays on and the rules remain, so the next calls record
  // the restored disk as durable.
  files_.clear();
  dirs_.clear();
  touched_.clear();
  changes_left_.reset();
  halted_ = false;
  return ok();
}

// --- the calls -------------------------------------------------------------------

// Fails the call with an injected errno, or with EIO once halted.
#define TESSEL_INJECT(op, path) \
  if (int err = check(op, path); err != 0) return GraphError::file_io(IoError::from_errno(err))
// The same for a call that changes what is stored.
#define TESSEL_INJECT_CHANGE(op, path) \
  TESSEL_INJECT(op, path);             \
  if (!count_change()) return GraphError::file_io(IoError::from_errno(EIO))

Result<int> FaultInjectingFileSystem::open(const std::string& path, int flags, mode_t mode) {
  MutexLock lock(mu_);
  if (is_changing_open(flags)) {
    // check() runs before count_change(), so a call failed by a rule does not use up a change.
    TESSEL_INJECT_CHANGE(FsOp::Open, path);
  } else {
    TESSEL_INJECT(FsOp::Open, path);
  }
  if (!tracking_) return FileSystem::open(path, flags, mode);
  // The directory must be listed before the real open. A file created by this open is then absent
  // from the record, and a power loss removes it unless sync_dir() runs first.
  note_dir(parent_dir(path));
  (void)note_path(path);  // as it stood before a truncating open
  if (is_changing_open(flags)) touch(path);
  int fd = TESSEL_TRY(FileSystem::open(path, flags, mode));
  (void)note_fd(fd);  // a file created now: nothing of it is durable yet
  return fd;
}
Result<void> FaultInjectingFileSystem::write_all(int fd, const void* data, std::size_t size) {
  MutexLock lock(mu_);
  // Calls on a descriptor pass an empty path, so a rule with a path fragment never matches them.
  TESSEL_INJECT_CHANGE(FsOp::Write, {});
  if (tracking_) {
    // The image has to be taken before the write, or the new bytes would pass for durable ones.
    if (auto image = note_fd(fd)) touch(image->path);
  }
  return FileSystem::write_all(fd, data, size);
}
Result<void> FaultInjectingFileSystem::pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset) {
  MutexLock lock(mu_);
  TESSEL_INJECT_CHANGE(FsOp::Write, {});
  if (tracking_) {
    if (auto image = note_fd(fd)) touch(image->path);
  }
  return FileSystem::pwrite_all(fd, data, size, offset);
}
// mu_ covers only the check, so the real read does not hold up other threads.
Result<std::size_t> FaultInjectingFileSystem::read(int fd, void* data, std::size_t size) {
  {
    MutexLock lock(mu_);
    TESSEL_INJECT(FsOp::Read, {});
  }
  return FileSystem::read(fd, data, size);
}
Result<std::size_t> FaultInjectingFileSystem::pread(int fd, void* data, std::size_t size, std::uint64_t offset) {
  {
    MutexLock lock(mu_);
    TESSEL_INJECT(FsOp::Read, {});
  }
  return FileSystem::pread(fd, data, size, offset);
}
Result<void> FaultInjectingFileSystem::fsync(int fd) {
  MutexLock lock(mu_);
  TESSEL_INJECT_CHANGE(FsOp::Fsync, {});
  // If the real flush fails, the function returns here and the image keeps the bytes of the
  // previous successful flush.
  TESSEL_TRY(FileSystem::fsync(fd));
  if (tracking_) {
    // This makes the bytes durable, not the name: a new file that is flushed without a sync_dir()
    // on its parent still disappears in a power loss.
    if (auto image = note_fd(fd)) image->durable = content_of_fd(fd).value_or(std::string());
  }
  return ok();
}
Result<void> FaultInjectingFileSystem::fdatasync(int fd) {
  MutexLock lock(mu_);
  // Shares FsOp::Fsync with fsync(), so a rule's nth and calls() count both kinds of flush
  // together.
  TESSEL_INJECT_CHANGE(FsOp::Fsync, {});
  TESSEL_TRY(FileSystem::fdatasync(fd));
  if (tracking_) {
    if (auto image = note_fd(fd)) image->durable = content_of_fd(fd).value_or(std::string());
  }
  return ok();
}
Result<void> FaultInjectingFileSystem::ftruncate(int fd, std::uint64_t size) {
  MutexLock lock(mu_);
  TESSEL_INJECT_CHANGE(FsOp::Truncate, {});
  if (tracking_) {
    if (auto image = note_fd(fd)) touch(image->path);
  }
  return FileSystem::ftruncate(fd, size);
}
Result<void> FaultInjectingFileSystem::rename(const std::string& from, const std::string& to) {
  MutexLock lock(mu_);
  // Rules see only the destination, so a fragment that occurs just in the source name does not
  // match.
  TESSEL_INJECT_CHANGE(FsOp::Rename, to);
  if (tracking_) {
    // Both parents are recorded while the old names are still in place. When they are the same
    // directory, the second call returns at once.
    note_dir(parent_dir(from));
    note_dir(parent_dir(to));
    (void)note_path(from);
    (void)note_path(to);
    touch(from);
    touch(to);
  }
  return FileSystem::rename(from, to);
}
Result<void> FaultInjectingFileSystem::unlink(const std::string& path) {
  MutexLock lock(mu_);
  TESSEL_INJECT_CHANGE(FsOp::Unlink, path);
  if (tracking_) {
    // Taken before the name goes, so that restore_dir() can recreate the file with its durable
    // bytes.
    note_dir(parent_dir(path));
    (void)note_path(path);
    touch(path);
  }
  return FileSystem::unlink(path);
}
Result<void> FaultInjectingFileSystem::mkdir(const std::string& path, mode_t mode) {
  MutexLock lock(mu_);
  TESSEL_INJECT_CHANGE(FsOp::Mkdir, path);
  if (tracking_) {
    // The parent is recorded without the new directory, so a loss before the next sync_dir()
    // removes it together with its contents.
    note_dir(parent_dir(path));
    touch(path);
  }
  return FileSystem::mkdir(path, mode);
}
Result<void> FaultInjectingFileSystem::sync_dir(const std::string& path) {
  MutexLock lock(mu_);
  TESSEL_INJECT_CHANGE(FsOp::SyncDir, path);
  TESSEL_TRY(FileSystem::sync_dir(path));
  if (tracking_) {
    // What the directory holds now is what it will hold after a power loss;
    // the files keep their own durable bytes.
    auto canonical = FileSystem::canonical_path(path.empty() ? "." : path);
    if (canonical.ok()) {
      // note_dir() skips a recorded directory, so the old record has to go first. The new one
      // reuses the images in files_: a file created and written but not flushed has an empty
      // image, so after a loss its name survives with 0 bytes.
      dirs_.erase(*canonical);
      note_dir(*canonical);
    }
  }
  return ok();
}
Result<void*> FaultInjectingFileSystem::map(int fd, std::size_t size, MapAccess access) {
  {
    MutexLock lock(mu_);
    TESSEL_INJECT(FsOp::Map, {});
  }
  return FileSystem::map(fd, size, access);
}
Result<void> FaultInjectingFileSystem::msync(void* addr, std::size_t size, bool synchronous) {
  {
    MutexLock lock(mu_);
    // This is not charged as a change, so it does not use up the halt_after() budget, though it
    // fails once halted.
    TESSEL_INJECT(FsOp::Msync, {});
  }
  return FileSystem::msync(addr, size, synchronous);
}

// flock can wait for another holder. Keeping mu_ during that wait would block a thread that comes
// through here to release the lock.
Result<void> FaultInjectingFileSystem::flock(int fd, int operation) {
  {
    MutexLock lock(mu_);
    TESSEL_INJECT(FsOp::Lock, {});
  }
  return FileSystem::flock(fd, operation);
}
Result<void> FaultInjectingFileSystem::remove_tree(const std::string& path) {
  {
    // The lock ends with this block because unlink() takes mu_ itself during the walk. This check
    // costs one change and each unlink() another, so a tree with two files uses at least three and
    // a halt can fall in the middle of the walk.
    MutexLock lock(mu_);
    TESSEL_INJECT_CHANGE(FsOp::Unlink, path);
    if (tracking_) {
      note_dir(parent_dir(path));
      touch(path);
    }
  }
  // The walk removes each entry through this file system's own unlink.
  return FileSystem::remove_tree(path);
}

#undef TESSEL_INJECT_CHANGE
#undef TESSEL_INJECT

}  // namespace tessel::platform
