// Generic parallel loops of the query operators: run a per-item work over a
// sequence on the query worker pool, stop every worker soon after the first
// failure, and return the results in item order or one failure message.
//
// The routines never decide whether to go parallel: the calling operator
// applies its own size gate and runs the same work serially below it. Each
// routine enters the pool through run_in_query_pool (directly when already
// inside it). Before every item a worker runs the item check of the region's
// ParallelFailure, reading the clock only at check positions, which count
// from 0 over the whole input.
//
// An allocation that fails inside a work item is caught at the item and
// reported as the statement's out-of-memory error like any other failure, so
// no worker ever lets an exception end the process.
//
//   ParallelFailure failure(ctx.deadline);
//   Result<std::vector<Row>> out = parallel_try_map(groups, failure, [&](const Group& g) { ... });
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "graph/parallel/parallel_failure.h"
#include "graph/parallel/query_pool.h"
#include "platform/mutex.h"

namespace tessel {
namespace parallel_detail {

// Pieces never hold fewer items than this; the pool may cut larger ones.
inline constexpr std::size_t kMinPieceItems = 1;

// Work that is made on the workers and then joined on the calling thread
// (rows made per start and taken in start order, partial groups joined by
// key) costs about one worker's share more than the serial run: with two
// workers it saves nothing, and on a busy machine it loses. Such work is
// split only when the pool has at least this many workers.
inline constexpr std::size_t kMinJoinedSplitWorkers = 3;

// Runs one work item, turning a failed allocation into the statement's
// out-of-memory error.
template <class Work, class Item>
auto run_work_item(Work& work, Item& item) -> decltype(work(item)) {
  try {
    return work(item);
  } catch (const std::bad_alloc&) {
    return statement_out_of_memory();
  }
}

}  // namespace parallel_detail

// Runs work(items[i]) for every item, in parallel. Success when no item
// failed; else the failure of the earliest item, in item order, among those
// that failed before the other workers stopped. A failure of the work itself
// is returned unchanged and is not recorded in `failure`; a time-out or a
// cancellation is.
//
// Work: (Item&) -> Result<void>. Items are mutable so that a work can
// rewrite its row in place.
template <class Item, class Work>
Result<void> parallel_try_for_each(std::span<Item> items, ParallelFailure& failure, Work&& work,
                                   const ItemCheck& check = {}) {
  if (items.empty()) return {};
  std::atomic<bool> finished{false};
  struct {
    Mutex mu;
    std::optional<std::size_t> position ABSL_GUARDED_BY(mu);
    std::optional<GraphError> error ABSL_GUARDED_BY(mu);
  } first;
  const auto fail_at = [&](std::size_t position, GraphError error) {
    MutexLock lock(first.mu);
    if (!first.position || position < *first.position) {
      first.position = position;
      first.error = std::move(error);
    }
    finished.store(true, std::memory_order_release);
  };
  run_in_query_pool([&] {
    parallel_detail::for_each_range(items.size(), parallel_detail::kMinPieceItems,
                                    [&](std::size_t begin, std::size_t end) {
                                      for (std::size_t i = begin; i < end; ++i) {
                                        if (finished.load(std::memory_order_acquire)) return;
                                        Result<void> checked = failure.check_parallel_item(i, check);
                                        if (!checked.ok()) return fail_at(i, std::move(checked).error());
                                        Result<void> done = parallel_detail::run_work_item(work, items[i]);
                                        if (!done.ok()) return fail_at(i, std::move(done).error());
                                      }
                                    });
  });
  MutexLock lock(first.mu);
  if (first.error) return std::move(*first.error);
  return {};
}

// Runs work(items[i]) for every item, in parallel, and returns the results in
// item order, whatever order the workers finished in. The first failure
// stored (in order of time) wins; the other workers drop what they have just
// computed and stop before their next item, and every result is dropped.
//
// Work: (const Item&) -> Result<R>.
template <class Item, class Work,
          class R = std::remove_cvref_t<decltype(std::declval<Work&>()(std::declval<const Item&>()).value())>>
Result<std::vector<R>> parallel_try_map(std::span<const Item> items, ParallelFailure& failure, Work&& work,
                                        const ItemCheck& check = {}) {
  if (items.empty()) return std::vector<R>{};
  std::atomic<bool> finished{false};
  struct {
    Mutex mu;
    std::optional<GraphError> error ABSL_GUARDED_BY(mu);
  } first;
  const auto fail = [&](GraphError error) {
    MutexLock lock(first.mu);
    if (!first.error) first.error = std::move(error);
    finished.store(true, std::memory_order_release);
  };
  std::vector<std::optional<R>> slots(items.size());
  run_in_query_pool([&] {
    parallel_detail::for_each_range(items.size(), parallel_detail::kMinPieceItems,
                                    [&](std::size_t begin, std::size_t end) {
                                      for (std::size_t i = begin; i < end; ++i) {
                                        if (finished.load(std::memory_order_acquire)) return;
                                        Result<void> checked = failure.check_parallel_item(i, check);
                                        if (!checked.ok()) return fail(std::move(checked).error());
                                        auto result = parallel_detail::run_work_item(work, items[i]);
                                        if (!result.ok()) return fail(std::move(result).error());
                                        slots[i].emplace(std::move(result).value());
                                      }
                                    });
  });
  {
    MutexLock lock(first.mu);
    if (first.error) return std::move(*first.error);
  }
  std::vector<R> out;
  out.reserve(slots.size());
  for (std::optional<R>& slot : slots) out.push_back(std::move(*slot));
  return out;
}

// Convenience for containers: parallel_try_map(rows, ...) with a std::vector.
template <class Item, class Work>
auto parallel_try_map(const std::vector<Item>& items, ParallelFailure& failure, Work&& work,
                      const ItemCheck& check = {}) {
  return parallel_try_map(std::span<const Item>(items), failure, std::forward<Work>(work), check);
}

template <class Item, class Work>
Result<void> parallel_try_for_each(std::vector<Item>& items, ParallelFailure& failure, Work&& work,
                                   const ItemCheck& check = {}) {
  return parallel_try_for_each(std::span<Item>(items), failure, std::forward<Work>(work), check);
}

}  // namespace tessel
