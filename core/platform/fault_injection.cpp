#include "platform/fault_injection.h"

#include <algorithm>

namespace tessel::platform {

void FaultInjectingFileSystem::fail(FsOp op, int err, std::uint64_t nth, std::string path_fragment) {
  MutexLock lock(mu_);
  rules_.push_back(Rule{op, err, nth, std::move(path_fragment)});
}

void FaultInjectingFileSystem::clear() {
  MutexLock lock(mu_);
  rules_.clear();
}

std::uint64_t FaultInjectingFileSystem::calls(FsOp op) const {
  MutexLock lock(mu_);
  return counts_[static_cast<int>(op)];
}

int FaultInjectingFileSystem::check(FsOp op, std::string_view path) {
  MutexLock lock(mu_);
  ++counts_[static_cast<int>(op)];
  for (Rule& rule : rules_) {
    if (rule.op != op) continue;
    if (!rule.path_fragment.empty() && path.find(rule.path_fragment) == std::string_view::npos) continue;
    ++rule.seen;
    if (rule.nth == 0 || rule.seen == rule.nth) return rule.err;
  }
  return 0;
}

#define TESSEL_INJECT(op, path) \
  if (int err = check(op, path); err != 0) return GraphError::file_io(IoError::from_errno(err))

Result<int> FaultInjectingFileSystem::open(const std::string& path, int flags, mode_t mode) {
  TESSEL_INJECT(FsOp::Open, path);
  return FileSystem::open(path, flags, mode);
}
Result<void> FaultInjectingFileSystem::write_all(int fd, const void* data, std::size_t size) {
  TESSEL_INJECT(FsOp::Write, {});
  return FileSystem::write_all(fd, data, size);
}
Result<void> FaultInjectingFileSystem::pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset) {
  TESSEL_INJECT(FsOp::Write, {});
  return FileSystem::pwrite_all(fd, data, size, offset);
}
Result<std::size_t> FaultInjectingFileSystem::read(int fd, void* data, std::size_t size) {
  TESSEL_INJECT(FsOp::Read, {});
  return FileSystem::read(fd, data, size);
}
Result<std::size_t> FaultInjectingFileSystem::pread(int fd, void* data, std::size_t size, std::uint64_t offset) {
  TESSEL_INJECT(FsOp::Read, {});
  return FileSystem::pread(fd, data, size, offset);
}
Result<void> FaultInjectingFileSystem::fsync(int fd) {
  TESSEL_INJECT(FsOp::Fsync, {});
  return FileSystem::fsync(fd);
}
Result<void> FaultInjectingFileSystem::fdatasync(int fd) {
  TESSEL_INJECT(FsOp::Fsync, {});
  return FileSystem::fdatasync(fd);
}
Result<void> FaultInjectingFileSystem::ftruncate(int fd, std::uint64_t size) {
  TESSEL_INJECT(FsOp::Truncate, {});
  return FileSystem::ftruncate(fd, size);
}
Result<void> FaultInjectingFileSystem::rename(const std::string& from, const std::string& to) {
  TESSEL_INJECT(FsOp::Rename, to);
  return FileSystem::rename(from, to);
}
Result<void> FaultInjectingFileSystem::unlink(const std::string& path) {
  TESSEL_INJECT(FsOp::Unlink, path);
  return FileSystem::unlink(path);
}
Result<void> FaultInjectingFileSystem::mkdir(const std::string& path, mode_t mode) {
  TESSEL_INJECT(FsOp::Mkdir, path);
  return FileSystem::mkdir(path, mode);
}
Result<void> FaultInjectingFileSystem::sync_dir(const std::string& path) {
  TESSEL_INJECT(FsOp::SyncDir, path);
  return FileSystem::sync_dir(path);
}
Result<void*> FaultInjectingFileSystem::map(int fd, std::size_t size, MapAccess access) {
  TESSEL_INJECT(FsOp::Map, {});
  return FileSystem::map(fd, size, access);
}
Result<void> FaultInjectingFileSystem::msync(void* addr, std::size_t size, bool synchronous) {
  TESSEL_INJECT(FsOp::Msync, {});
  return FileSystem::msync(addr, size, synchronous);
}

Result<void> FaultInjectingFileSystem::flock(int fd, int operation) {
  TESSEL_INJECT(FsOp::Lock, {});
  return FileSystem::flock(fd, operation);
}
Result<void> FaultInjectingFileSystem::remove_tree(const std::string& path) {
  TESSEL_INJECT(FsOp::Unlink, path);
  return FileSystem::remove_tree(path);
}

#undef TESSEL_INJECT

}  // namespace tessel::platform
