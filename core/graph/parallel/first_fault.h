// The first index at which a check over a long range fails, found with the
// range cut into runs that are read side by side on the query pool. The
// checks of a file that an open reads through (keys in order, offsets that
// rise) are where a large file's open spends its time; one thread leaves
// the disk and the other cores idle for most of it.
//
// The answer is the one a single pass from the start would give: every run
// below the reported index was checked through, and a run stops at its own
// first fault or as soon as a lower run has found one.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "graph/parallel/query_pool.h"

namespace tessel {

namespace first_fault_detail {

inline void lower_to(std::atomic<std::uint64_t>& first, std::uint64_t value) {
  std::uint64_t seen = first.load(std::memory_order_relaxed);
  while (value < seen && !first.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace first_fault_detail

// The lowest i in [begin, end) for which fault(i) holds, nothing when none
// does. `run` indices go to one task; before its checks a run calls
// prepare(from, to) with its own range (to read its bytes in: a block check,
// a read-ahead request), and a run that begins past a fault already found
// is skipped. fault and prepare must be safe to call from several threads.
// A range of one run is checked on the calling thread.
template <class Fault, class Prepare>
std::optional<std::uint64_t> first_fault(std::uint64_t begin, std::uint64_t end, std::uint64_t run, Fault&& fault,
                                         Prepare&& prepare) {
  if (end <= begin) return std::nullopt;
  run = std::max<std::uint64_t>(run, 1);
  const std::uint64_t runs = (end - begin + run - 1) / run;
  std::atomic<std::uint64_t> first{end};
  // Another run's fault is looked for once every this many indices.
  constexpr std::uint64_t kLookEvery = 4096;
  auto check_run = [&](std::size_t r) {
    const std::uint64_t from = begin + r * run, to = std::min(end, from + run);
    if (from >= first.load(std::memory_order_relaxed)) return;
    prepare(from, to);
    for (std::uint64_t i = from; i < to; ++i) {
      if ((i - from) % kLookEvery == kLookEvery - 1 && i >= first.load(std::memory_order_relaxed)) return;
      if (fault(i)) return first_fault_detail::lower_to(first, i);
    }
  };
  if (runs == 1) {
    check_run(0);
  } else {
    run_in_query_pool([&] { for_each_index(static_cast<std::size_t>(runs), check_run); });
  }
  const std::uint64_t found = first.load();
  if (found == end) return std::nullopt;
  return found;
}

template <class Fault>
std::optional<std::uint64_t> first_fault(std::uint64_t begin, std::uint64_t end, std::uint64_t run, Fault&& fault) {
  return first_fault(begin, end, run, fault, [](std::uint64_t, std::uint64_t) {});
}

}  // namespace tessel
