// Asks the system to back a large array with huge pages (2 MiB) where it
// can. A search that reads rows or links at random from an array of
// hundreds of megabytes otherwise misses the processor's address cache at
// almost every row, one small page per row. Advice only: it must come
// after the array's memory is reserved and before its pages are first
// written, and where huge pages are off the array keeps small ones.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessel::platform {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Advises the whole huge pages inside [at, at + bytes); nothing for a range
// smaller than one.
inline void advise_huge_pages(const void* at, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  const auto begin = reinterpret_cast<std::uintptr_t>(at);
  const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~(std::uintptr_t{kHugePageBytes} - 1);
  const std::uintptr_t last = (begin + bytes) & ~(std::uintptr_t{kHugePageBytes} - 1);
  if (at == nullptr || last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)at;
  (void)bytes;
#endif
}

// Reserves room for `count` elements in an empty vector and advises it, so
// that the elements written next land on huge pages.
template <class T>
void reserve_on_huge_pages(std::vector<T>& v, std::size_t count) {
  if (v.capacity() >= count) return;
  v.reserve(count);
  advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace tessel::platform
