// ParallelFailure: the first-failure cell of one parallel region.
//
// Created empty by the thread that starts a region and dropped after it. The
// first time-out, cancellation or work failure recorded wins; later ones are
// dropped. Every item of the region reads `failed` before it starts, so all
// workers stop at their next item once one has failed.
//
// Invariant: `failed` is set exactly when a message has been offered to
// record_failure; it is never cleared.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "datatypes/message_or.h"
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
// What a failed region reports when no message was recorded.
inline constexpr std::string_view kRegionFailedMessage = "parallel region failed";

// Deadline checks of a loop: the positions at which the clock is read (every
// `interval`-th item, counted from 0) and the time-out message it gives.
struct ItemCheck {
  std::size_t interval = 4096;
  std::string_view timeout_message = kQueryTimedOutMessage;
};

class ParallelFailure {
 public:
  explicit ParallelFailure(const QueryDeadline& context) : context_(context) {}
  ParallelFailure(const ParallelFailure&) = delete;
  ParallelFailure& operator=(const ParallelFailure&) = delete;

  const QueryDeadline& context() const { return context_; }
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // Marks the region failed; keeps the message only if it is the first.
  void record_failure(std::string message);
  // A copy of the first message, or "parallel region failed" when none.
  std::string failure_message() const;
  // After the region has ended: takes the first message out.
  std::string into_message();

  // The check run before the work of every item. Fails with the recorded
  // message when the region has failed; at check positions (multiples of
  // `check.interval`) also fails, recording the message first, when the
  // deadline has passed (check.timeout_message) or the query was cancelled.
  MessageOr<void> check_parallel_item(std::size_t position, const ItemCheck& check = {}) {
    if (failed_.load(std::memory_order_acquire)) [[unlikely]]
      return fail_text(failure_message());
    if (check.interval > 1 && position % check.interval != 0) return {};
    return check_deadline(check.timeout_message);
  }

  // The deadline and cancel check alone (reads the clock); records a failure.
  MessageOr<void> check_deadline(std::string_view timeout_message);

 private:
  const QueryDeadline& context_;
  std::atomic<bool> failed_{false};
  mutable Mutex mutex_;
  std::optional<std::string> message_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace tessel
