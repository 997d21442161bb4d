// QueryDeadline: what a parallel region reads to know that its query must stop.
//
// The query's execution state owns the deadline and the cancel flag; a region
// only borrows them. Both are optional: a query without a deadline never times
// out, and a query nobody can cancel has no flag.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

namespace tessel {

struct QueryDeadline {
  using Clock = std::chrono::steady_clock;

  // The instant after which the query has run out of time (monotonic clock).
  std::optional<Clock::time_point> deadline;
  // Set by another thread to cancel the query. REQUIRES: outlives the query.
  const std::atomic<bool>* cancel = nullptr;

  // A deadline has passed once the current instant is strictly later.
  bool expired(Clock::time_point now) const { return deadline.has_value() && now > *deadline; }
  bool expired() const { return deadline.has_value() && Clock::now() > *deadline; }
  bool cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_relaxed); }
};

}  // namespace tessel
