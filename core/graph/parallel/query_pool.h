// The query worker pool: one process-wide pool of threads on which every
// data-parallel query operator runs (node scans, pattern expansion,
// projections, aggregation, path counts).
//
// Importing the module starts no thread: the pool is built the first time a
// region enters it, and lives until the process exits. Its size comes from
// TESSEL_QUERY_THREADS, else from the processors the process may run on
// (its affinity mask, so a process pinned to two cores gets two workers),
// read once at that moment; a later change of the environment has no
// effect. Every worker is started when the pool is built (and the pool is
// built only when that many threads can start), so no later region starts a
// thread. When the pool cannot be built, every region and range runs on its
// calling thread instead, one after another: a thread that cannot start is
// never a failure of a query, let alone an abort.
//
// Scheduling: a region hands its ranges out one at a time; the calling
// thread takes ranges too, and idle workers take the oldest waiting range of
// another worker. Waiting threads sleep on a condition variable, never
// spin. A region never asks for more helpers than the pool has workers
// besides the caller, and work whose first range shows the rest to be tiny
// stays on the calling thread, so more threads never make a statement
// slower than one.
//
//   auto rows = run_in_query_pool([&] { return parallel_try_map(items, failure, work); });
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"

namespace tessel {

// The environment variable that sets the pool's worker count.
inline constexpr std::string_view kQueryThreadsVariable = "TESSEL_QUERY_THREADS";
// The pool never keeps more workers than this; a larger count is clamped.
inline constexpr std::size_t kMaxQueryThreads = 65535;
// Stack size of every worker: deep pattern expansions recurse.
inline constexpr std::size_t kQueryThreadStackBytes = 8 * 1024 * 1024;

// The value of TESSEL_QUERY_THREADS as a worker count: Unicode white space
// trimmed at both ends, then an optional single "+" and one or more ASCII
// digits that fit in 64 bits. Anything else, invalid UTF-8 and 0 give nothing.
std::optional<std::uint64_t> parse_query_threads(std::string_view text);

// The worker count from the variable's value (nothing when it is unset) and
// the number of usable processors (0 or less when the system cannot tell):
// a valid value wins, else the processor count, else 1; never above
// kMaxQueryThreads.
std::size_t query_thread_count_from(std::optional<std::string_view> variable, long usable_processors);

// The worker count for this process, from its environment and its processors.
std::size_t query_thread_count();

// "tessel-query-<index>". The operating system keeps at most 15 bytes of a
// thread's name, so workers from index 100 on carry a shortened name.
std::string query_thread_name(std::size_t index);

// The pool's worker count, building the pool on the first call; nothing when
// the pool could not be built.
std::optional<std::size_t> query_worker_pool_size();

// True on a thread that is running work of the query worker pool.
bool in_query_worker_pool();

// The number of threads that share the work of a region: the pool's worker
// count, or 1 in a forked child or when the pool could not be built.
std::size_t current_worker_count();

// The read guards the calling thread holds, as the opaque owners they guard
// (the storage's record arena keeps its guards here). A region carries the
// list of the thread that opens it into each of its ranges, wherever they
// run: that thread waits for every range, so its guards outlast them.
std::vector<const void*>& held_read_guards();
// A fault a read guard's owner noted on the calling thread (empty: none).
// A region moves what its ranges note back onto the thread that opened it.
std::string& noted_read_fault();

namespace parallel_detail {

void run_in_query_pool_erased(absl::FunctionRef<void()> job);

// Runs body over [0, n) cut into consecutive ranges of at least `grain`
// items on the query pool (entered first when the caller is outside it),
// and returns when all are done. Each call of body gets one range
// [begin, end).
void for_each_range(std::size_t n, std::size_t grain, absl::FunctionRef<void(std::size_t, std::size_t)> body);

// Runs job on the calling thread. While the job waits for ranges it split
// onto the pool, the thread runs only those ranges (or ranges they split in
// turn), never other work waiting in the pool: a job that waits on its own
// steps is not held up behind a long task it took on meanwhile.
void run_isolated(absl::FunctionRef<void()> job);

}  // namespace parallel_detail

// Runs body(i) for every i in [0, n) side by side on the query pool; in a
// forked child or without a pool, one after another on the caller.
inline void for_each_index(std::size_t n, absl::FunctionRef<void(std::size_t)> body) {
  parallel_detail::for_each_range(n, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) body(i);
  });
}

// Runs body over [0, n) on the query pool, in about four ranges per worker
// (a RangeSplitter of the slot tables' bulk fills).
void split_across_pool(std::size_t n, absl::FunctionRef<void(std::size_t, std::size_t)> body);

// Runs job on the query worker pool and returns its result; the calling
// thread blocks until the job has finished, so everything the job borrows
// outlives it. A job started from inside the pool (a nested region) runs
// directly on the worker that started it; with no pool it runs on the caller.
template <class Job>
std::invoke_result_t<Job&> run_in_query_pool(Job&& job) {
  using R = std::invoke_result_t<Job&>;
  if constexpr (std::is_void_v<R>) {
    parallel_detail::run_in_query_pool_erased(job);
  } else {
    std::optional<R> out;
    parallel_detail::run_in_query_pool_erased([&] { out.emplace(job()); });
    return std::move(*out);
  }
}

}  // namespace tessel
