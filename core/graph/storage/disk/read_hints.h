// Hints to the system about how a mapped array is about to be read. Only
// hints: nothing fails when the system ignores them, and a heap array takes
// none.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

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
  a.for_each_region([](std::uint64_t, std::span<const std::uint8_t> bytes, bool mapped) {
    if (mapped) read_hints_detail::advise(bytes.data(), bytes.size(), POSIX_MADV_RANDOM);
  });
}

// A pass over the whole array comes next: its pages start coming in now.
template <class T>
void expect_whole_read(const MappedArray<T>& a) {
  a.for_each_region([](std::uint64_t, std::span<const std::uint8_t> bytes, bool mapped) {
    if (mapped) read_hints_detail::advise(bytes.data(), bytes.size(), POSIX_MADV_WILLNEED);
  });
}

// The whole array is read soon, wherever its pages are read from: every
// page starts coming in now, without waiting. The system reads at most one
// read-ahead window for each request, so the array is asked for a window at
// a time; random-access advice on the map does not hold these reads back.
template <class T>
void expect_whole_read_soon(const MappedArray<T>& a) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  static constexpr std::size_t kWindow = std::size_t{128} << 10;
  a.for_each_region([](std::uint64_t, std::span<const std::uint8_t> bytes, bool mapped) {
    if (!mapped) return;
    const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
    const std::size_t lead = start % page;
    const std::uint8_t* first = bytes.data() - lead;
    const std::size_t length = bytes.size() + lead;
    for (std::size_t at = 0; at < length; at += kWindow)
      read_hints_detail::advise(first + at, std::min(kWindow, length - at), POSIX_MADV_WILLNEED);
  });
}

// One pass over the whole array, front to back, comes next: faults read
// ahead in large windows, and the first pages start coming in now. (Asking
// for a whole array ahead with expect_whole_read brings in no more than one
// read-ahead window of it; with random-access advice the rest would then
// come in a page per fault.)
template <class T>
void expect_one_pass(const MappedArray<T>& a) {
  a.for_each_region([](std::uint64_t, std::span<const std::uint8_t> bytes, bool mapped) {
    if (!mapped) return;
    read_hints_detail::advise(bytes.data(), bytes.size(), POSIX_MADV_SEQUENTIAL);
    read_hints_detail::advise(bytes.data(), bytes.size(), POSIX_MADV_WILLNEED);
  });
}

// The open of a generation has read its node slots and offsets through
// (`open_mapped_disk_graph` asked for that pass): from here on queries read
// them anywhere, as they read the other arrays.
inline void expect_random_reads_after_open(const MappedDiskGraph& g) {
  expect_random_reads(g.node_slots);
  expect_random_reads(g.out_offsets);
  expect_random_reads(g.in_offsets);
}

// The offsets arrays of every segment are what the first traversal of any
// node reads: their pages start coming in now. Each mapped part is asked for
// from the page boundary at or below its start; what the system refuses is
// left alone.
inline void prefetch_hot_regions(const MappedDiskGraph& g) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto warm = [](const MappedArray<std::uint64_t>& a) {
    a.for_each_region([](std::uint64_t, std::span<const std::uint8_t> bytes, bool mapped) {
      if (!mapped || bytes.empty()) return;
      const std::size_t lead = reinterpret_cast<std::uintptr_t>(bytes.data()) % page;
      read_hints_detail::advise(bytes.data() - lead, bytes.size() + lead, POSIX_MADV_WILLNEED);
    });
  };
  warm(g.out_offsets);
  warm(g.in_offsets);
  for (const SegmentCsr& s : g.later_segments) {
    warm(s.out_offsets);
    warm(s.in_offsets);
  }
}

// Element i is read soon: its page starts coming in now, without waiting,
// so that several such reads proceed side by side.
template <class T>
void expect_read(const MappedArray<T>& a, std::uint64_t i) {
  if (i >= a.size()) return;
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  a.for_each_region([&](std::uint64_t start, std::span<const std::uint8_t> bytes, bool mapped) {
    if (!mapped || i < start || (i - start) * sizeof(T) >= bytes.size()) return;
    const std::size_t at = static_cast<std::size_t>((i - start) * sizeof(T));
    const std::size_t first = at / page * page;
    read_hints_detail::advise(bytes.data() + first, at + sizeof(T) - first, POSIX_MADV_WILLNEED);
  });
}

}  // namespace tessel::disk
