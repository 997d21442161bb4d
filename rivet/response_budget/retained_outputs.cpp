/*
 * Holds tool results in memory for later lookup by session and id, bounded by age, entry count and
 * total size. Callers take an id from next_id, fill the entry and hand it to add, which evicts
 * from the old end to make room. No timer runs: add, find and size drop expired entries first, and
 * the public methods all work under one mutex.
 */
#include <deque>
#include <mutex>

#include <absl/base/thread_annotations.h>

#include "rivet/response_budget/json_measure.h"
#include "rivet/response_budget/retained_output.h"

namespace tessel::rivet {

struct RetainedOutputs::State {
  Clock clock;
  mutable std::mutex mutex;
  // Oldest first. Entries are shared so that an expansion reads one after the
  // lock is released, even if it is evicted meanwhile.
  mutable std::deque<std::shared_ptr<const RetainedOutput>> entries ABSL_GUARDED_BY(mutex);
  // Mutable because the const methods find and size also purge expired entries.
  mutable std::uint64_t total_size ABSL_GUARDED_BY(mutex) = 0;
  std::uint64_t counter ABSL_GUARDED_BY(mutex) = 0;

  std::chrono::steady_clock::time_point now() const { return clock ? clock() : std::chrono::steady_clock::now(); }

  void drop_front() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    // The total saturates when added to, so it may be less than the true sum; the clamp keeps the
    // subtraction from wrapping.
    total_size -= std::min(total_size, entries.front()->size);
    entries.pop_front();
  }

  // Entries are appended in creation order, so the expired ones lead.
  void drop_expired() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    const auto current = now();
    while (!entries.empty() && current - entries.front()->created >= kRetainedLifetime) drop_front();
  }
};

RetainedOutputs::RetainedOutputs(Clock clock) : state_(std::make_unique<State>()) { state_->clock = std::move(clock); }
RetainedOutputs::~RetainedOutputs() = default;

std::string RetainedOutputs::next_id() {
  std::lock_guard lock(state_->mutex);
  return "r" + std::to_string(++state_->counter);
}

void RetainedOutputs::add(std::shared_ptr<RetainedOutput> stamped) {
  std::lock_guard lock(state_->mutex);
  // Stamped under the lock so that append order matches creation order, which drop_expired relies
  // on to stop at the first live entry.
  stamped->created = state_->now();
  state_->drop_expired();
  while (!state_->entries.empty() && (state_->entries.size() >= kRetainedEntryLimit ||
                                      saturating_add(state_->total_size, stamped->size) > kRetentionCapacityBytes)) {
    state_->drop_front();
  }
  state_->total_size = saturating_add(state_->total_size, stamped->size);
  state_->entries.push_back(std::move(stamped));
}

std::shared_ptr<const RetainedOutput> RetainedOutputs::find(std::string_view session,
                                                            std::string_view result_id) const {
  std::lock_guard lock(state_->mutex);
  state_->drop_expired();
  for (const auto& entry : state_->entries) {
    if (entry->result_id == result_id && entry->session == session) return entry;
  }
  return nullptr;
}

std::size_t RetainedOutputs::size() const {
  std::lock_guard lock(state_->mutex);
  state_->drop_expired();
  return state_->entries.size();
}

}  // namespace tessel::rivet
