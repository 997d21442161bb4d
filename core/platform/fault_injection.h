// A FileSystem for tests that fails chosen operations. Each rule names an
// operation, which call of it fails (counting from 1, 0 = every call from now
// on) and the errno it reports; an optional path fragment narrows it to paths
// that contain it. Everything else goes to the real file system.
#pragma once

#include <mutex>
#include <string>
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
  struct Rule {
    FsOp op;
    int err;
    std::uint64_t nth;
    std::string path_fragment;
    std::uint64_t seen = 0;
  };
  // Returns the errno to fail with, or 0 to let the call through.
  int check(FsOp op, std::string_view path);

  mutable Mutex mu_;
  std::vector<Rule> rules_ ABSL_GUARDED_BY(mu_);
  std::uint64_t counts_[12] ABSL_GUARDED_BY(mu_) = {};
};

}  // namespace tessel::platform
