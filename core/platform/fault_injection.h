// A FileSystem for tests that fails chosen operations. Each rule names an
// operation, which call of it fails (counting from 1, 0 = every call from now
// on) and the errno it reports; an optional path fragment narrows it to paths
// that contain it. Everything else goes to the real file system.
//
// Power loss. After track_durability() the file system also remembers what
// the last flush made durable: of each file, the bytes its last fsync or
// fdatasync saw; of each directory, the names its last sync_dir saw (a file
// created, renamed or removed since is not yet durable there). A file or
// directory seen for the first time counts as durable as it stands.
// lose_unsynced_writes() then puts every file and directory it saw back to
// that state, as a power loss would leave them: unflushed writes, truncations,
// creations, renames and removals are undone. halt_after(n) stops the
// "machine" after n more changing calls: every later call fails with EIO, so
// a test can cut a save or a commit at each of its steps. Writes through
// memory maps are not modelled (the engine maps only scratch files).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "platform/mutex.h"

namespace tessel::platform {

enum class FsOp : std::uint8_t { Open, Write, Read, Fsync, Rename, Unlink, Truncate, Mkdir, SyncDir, Map, Msync, Lock };

class FaultInjectingFileSystem : public FileSystem {
 public:
  // Fails the nth matching call of op (0 = all from now on) with err.
  void fail(FsOp op, int err, std::uint64_t nth = 1, std::string path_fragment = {});
  void clear();
  // How many calls of op were seen (failed ones included).
  std::uint64_t calls(FsOp op) const;

  // Starts remembering what is durable (see above), forgetting what was
  // remembered before: everything counts as durable as it stands now.
  void track_durability();
  // After `changes` more changing calls (open for writing, write, flush,
  // truncate, rename, unlink, mkdir, directory flush), every call fails with
  // EIO until lose_unsynced_writes().
  void halt_after(std::uint64_t changes);
  // Whether a halt has stopped a call.
  bool halted() const;
  // The power loss: puts everything seen since track_durability() (or the
  // last loss) back to its durable state, lifts the halt, and keeps tracking
  // from the state it leaves. REQUIRES: no descriptor or map the engine
  // opened through this file system is still in use.
  Result<void> lose_unsynced_writes();

  Result<int> open(const std::string& path, int flags, mode_t mode) override;
  Result<void> write_all(int fd, const void* data, std::size_t size) override;
  Result<void> pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset) override;
  Result<std::size_t> read(int fd, void* data, std::size_t size) override;
  Result<std::size_t> pread(int fd, void* data, std::size_t size, std::uint64_t offset) override;
  Result<void> fsync(int fd) override;
  Result<void> fdatasync(int fd) override;
  Result<void> ftruncate(int fd, std::uint64_t size) override;
  Result<void> rename(const std::string& from, const std::string& to) override;
  Result<void> unlink(const std::string& path) override;
  Result<void> mkdir(const std::string& path, mode_t mode) override;
  Result<void> sync_dir(const std::string& path) override;
  Result<void*> map(int fd, std::size_t size, MapAccess access) override;
  Result<void> msync(void* addr, std::size_t size, bool synchronous) override;
  Result<void> flock(int fd, int operation) override;
  Result<void> remove_tree(const std::string& path) override;

 private:
  // The bytes of one file that a power loss would leave.
  struct Image {
    std::string durable;
    std::string path;  // where it was last seen, for files outside every seen directory
  };
  // A name in a directory as its last flush left it: a file (its image) or
  // a directory or other entry (kept as it is).
  struct Entry {
    std::shared_ptr<Image> file;
    bool is_dir = false;
  };
  using FileKey = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

  // Durability bookkeeping, all with mu_ held; none goes through the
  // overridden calls.
  void note_dir(const std::string& dir) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::shared_ptr<Image> note_path(const std::string& path) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::shared_ptr<Image> note_fd(int fd) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Result<void> restore_dir(const std::string& dir, const std::map<std::string, Entry>& entries)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Counts a changing call against the halt; false when halted.
  bool count_change() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  struct Rule {
    FsOp op;
    int err;
    std::uint64_t nth;
    std::string path_fragment;
    std::uint64_t seen = 0;
  };
  // Returns the errno to fail with, or 0 to let the call through.
  int check(FsOp op, std::string_view path) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable Mutex mu_;
  std::vector<Rule> rules_ ABSL_GUARDED_BY(mu_);
  std::uint64_t counts_[12] ABSL_GUARDED_BY(mu_) = {};

  bool tracking_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<std::uint64_t> changes_left_ ABSL_GUARDED_BY(mu_);
  bool halted_ ABSL_GUARDED_BY(mu_) = false;
  std::map<FileKey, std::shared_ptr<Image>> files_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::map<std::string, Entry>> dirs_ ABSL_GUARDED_BY(mu_);  // by canonical path
  // The names (canonical parent joined with the name) that calls through
  // this file system made, changed or removed. A power loss undoes only
  // these: what other processes keep in a shared directory stays as it is.
  std::set<std::string> touched_ ABSL_GUARDED_BY(mu_);
  void touch(const std::string& path) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool was_touched(const std::string& dir, const std::string& name) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
};

}  // namespace tessel::platform
