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
#include "platform/file_system.h"

namespace tessel::indexes {

class MappedFile {
 public:
  // Maps the open file's first `size` bytes. REQUIRES: size > 0.
  static Result<std::shared_ptr<const MappedFile>> map(platform::File file, std::size_t size);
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

 private:
  platform::File file_;
  void* addr_ = nullptr;
  std::size_t size_ = 0;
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
