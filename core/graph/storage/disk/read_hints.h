// Hints to the system about how a mapped array is about to be read. Only
// hints: nothing fails when the system ignores them, and a heap array takes
// none.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "graph/storage/disk/disk_adjacency.h"

namespace tessel::disk {

namespace read_hints_detail {
inline void advise(const std::uint8_t* at, std::size_t length, int advice) {
  if (at != nullptr && length > 0) (void)::posix_madvise(const_cast<std::uint8_t*>(at), length, advice);
}
}  // namespace read_hints_detail

// Reads land anywhere in the array: a page fault brings in the page it
// needs, not a window around it. Where memory is short, the window would
// push out the pages the next reads need.
template <class T>
void expect_random_reads(const MappedArray<T>& a) {
  if (a.mapped()) read_hints_detail::advise(a.bytes().data(), a.bytes().size(), POSIX_MADV_RANDOM);
}

// A pass over the whole array comes next: its pages start coming in now.
template <class T>
void expect_whole_read(const MappedArray<T>& a) {
  if (a.mapped()) read_hints_detail::advise(a.bytes().data(), a.bytes().size(), POSIX_MADV_WILLNEED);
}

// Element i is read soon: its page starts coming in now, without waiting,
// so that several such reads proceed side by side.
template <class T>
void expect_read(const MappedArray<T>& a, std::uint64_t i) {
  if (!a.mapped() || i >= a.size()) return;
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t at = static_cast<std::size_t>(i * sizeof(T));
  const std::size_t first = at / page * page;
  read_hints_detail::advise(a.bytes().data() + first, at + sizeof(T) - first, POSIX_MADV_WILLNEED);
}

}  // namespace tessel::disk
