#include "graph/parallel/parallel_failure.h"

#include <utility>

namespace tessel {

void ParallelFailure::record_failure(std::string message) {
  MutexLock lock(mutex_);
  if (!failed_.exchange(true, std::memory_order_acq_rel)) message_ = std::move(message);
}

std::string ParallelFailure::failure_message() const {
  MutexLock lock(mutex_);
  return message_ ? *message_ : std::string(kRegionFailedMessage);
}

std::string ParallelFailure::into_message() {
  MutexLock lock(mutex_);
  if (!message_) return std::string(kRegionFailedMessage);
  std::string out = std::move(*message_);
  message_.reset();
  return out;
}

MessageOr<void> ParallelFailure::check_deadline(std::string_view timeout_message) {
  std::string_view message;
  if (context_.expired()) {
    message = timeout_message;
  } else if (context_.cancelled()) {
    message = kQueryCancelledMessage;
  } else {
    return {};
  }
  record_failure(std::string(message));
  return fail_text(std::string(message));
}

}  // namespace tessel
