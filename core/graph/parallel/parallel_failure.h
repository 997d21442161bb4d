// ParallelFailure: the first-failure cell of one parallel region.
//
// Created empty by the thread that starts a region and dropped after it. The
// first time-out, cancellation or work failure recorded wins; later ones are
// dropped. Every item of the region reads `failed` before it starts, so all
// workers stop at their next item once one has failed.
//
// Invariant: `failed` is set exactly when an error has been offered to
// record_failure; it is never cleared.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "datatypes/result.h"
#include "graph/parallel/query_deadline.h"
#include "platform/mutex.h"

namespace tessel {

// Time-out of the row, group and anchor loops.
inline constexpr std::string_view kQueryTimedOutMessage =
    "Query timed out. Hints: anchor the query with MATCH (n {id: ...}) or a pattern property matching an indexed "
    "column (e.g. MATCH (n {label: 'X'})). To allow a longer run, raise this call's deadline \u2014 timeout_ms=N in "
    "Python and in the MCP cypher_query tool, --timeout-ms N on the CLI, or kg.set_default_timeout(ms) for every "
    "later Python query on that graph; 0 means no deadline.";
// Time-out of the pattern matcher's expansion step.
inline constexpr std::string_view kQueryTimedOutShortMessage = "Query timed out";
inline constexpr std::string_view kQueryCancelledMessage = "Query cancelled";
// A statement whose allocation failed: shown after "Out of memory: ".
inline constexpr std::string_view kStatementOutOfMemoryMessage =
    "the statement could not allocate the memory it needed and was stopped; nothing it wrote was kept";

// Deadline checks of a loop: the positions at which the clock is read (every
// `interval`-th item, counted from 0) and the time-out message it gives.
struct ItemCheck {
  std::size_t interval = 4096;
  std::string_view timeout_message = kQueryTimedOutMessage;
};

class ParallelFailure {
 public:
  explicit ParallelFailure(const QueryDeadline& context) : context_(context) {}
  // The region borrows the deadline: one built for the call would be gone
  // before the workers read it.
  explicit ParallelFailure(QueryDeadline&&) = delete;
  ParallelFailure(const ParallelFailure&) = delete;
  ParallelFailure& operator=(const ParallelFailure&) = delete;

  const QueryDeadline& context() const { return context_; }
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // Marks the region failed; keeps the error only if it is the first.
  void record_failure(GraphError error);
  // A copy of the first error.
  GraphError failure_error() const;
  // After the region has ended: takes the first error out.
  GraphError into_error();

  // The check run before the work of every item. Fails with the recorded
  // error when the region has failed; at check positions (multiples of
  // `check.interval`) also fails, recording the error first, when the query
  // was cancelled or its deadline has passed (check.timeout_message).
  Result<void> check_parallel_item(std::size_t position, const ItemCheck& check = {}) {
    if (failed_.load(std::memory_order_acquire)) [[unlikely]]
      return failure_error();
    if (check.interval > 1 && position % check.interval != 0) return {};
    return check_deadline(check.timeout_message);
  }

  // The cancel and deadline check alone (reads the clock); records a failure.
  Result<void> check_deadline(std::string_view timeout_message);

 private:
  const QueryDeadline& context_;
  std::atomic<bool> failed_{false};
  mutable Mutex mutex_;
  std::optional<GraphError> error_ ABSL_GUARDED_BY(mutex_);
};

// The error of a statement whose allocation failed, wherever it failed (a
// query worker catches the failure and reports it, so that it never escapes a
// worker and ends the process).
GraphError statement_out_of_memory();

}  // namespace tessel
