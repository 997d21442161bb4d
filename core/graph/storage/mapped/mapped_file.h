// MappedFile: a whole file mapped read-only and shared, held by reference
// count so that every index resting on it keeps it alive. Goes through the
// file-system seam.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "datatypes/result.h"
#include "graph/storage/mapped/block_check.h"
#include "platform/file_system.h"

namespace tessel::indexes {

class MappedFile {
 public:
  // Maps the open file's first `size` bytes. REQUIRES: size > 0.
  static Result<std::shared_ptr<const MappedFile>> map(platform::File file, std::size_t size);
  // The same, its blocks checked as they are first read through `check`
  // (readers call `ensure`), not when it is mapped.
  static Result<std::shared_ptr<const MappedFile>> map_checked_lazily(platform::File file, std::size_t size,
                                                                      std::shared_ptr<const BlockCheck> check);
  struct Key {
   private:
    Key() = default;
    friend class MappedFile;
  };
  MappedFile(Key, platform::File file, void* addr, std::size_t size)
      : file_(std::move(file)), addr_(addr), size_(size) {}
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(addr_), size_}; }
  std::size_t size() const { return size_; }
  // The mapped file, open for reading (the source of a copy by the file
  // system).
  int fd() const { return file_.fd(); }
  // The check of a file whose blocks are checked as they are read; null
  // when the file was checked (or needs no check) when it was mapped.
  const BlockCheck* block_check() const { return check_.get(); }
  // Makes sure bytes [at, at + length) are checked. REQUIRES: in range.
  void ensure(std::uint64_t at, std::uint64_t length) const {
    if (check_ != nullptr) check_->ensure(static_cast<const std::uint8_t*>(addr_), at, length);
  }

 private:
  platform::File file_;
  void* addr_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<const BlockCheck> check_;
};

// Little-endian reads at an unaligned offset. REQUIRES: in range.
inline std::uint64_t read_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline std::uint32_t read_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace tessel::indexes
