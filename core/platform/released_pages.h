// Gives the pages of a consumed part of a large buffer back to the system
// while the rest of the buffer is still in use: a bulk pass that reads a
// buffer of hundreds of megabytes once, front to back, and builds its result
// beside it then holds the unread part and the result, not the whole
// buffer and the result.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace tessel::platform {

// Returns the whole pages inside [at, at + bytes) to the system; their bytes
// read as zero afterwards. Only pages lying wholly inside the range go, so
// the bytes around it (an allocator's own records, the neighbours' data)
// are never touched.
// REQUIRES: nothing reads the released bytes again before writing them.
inline void release_whole_pages(const void* at, std::size_t bytes) noexcept {
  static const std::uintptr_t page = [] {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::uintptr_t>(size) : std::uintptr_t{4096};
  }();
  if (at == nullptr) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(at);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + bytes) & ~(page - 1);
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace tessel::platform
