/*
 * Keeps the first error of a parallel region under a mutex, hands it out as a copy or by moving it
 * out, and turns a cancelled or expired query into such an error.
 */
#include "graph/parallel/parallel_failure.h"

#include <utility>

namespace tessel {

void ParallelFailure::record_failure(GraphError error) {
  MutexLock lock(mutex_);
  // The flag changes under the lock, so a reader that sees it set and then locks finds the error
  // stored.
  if (!failed_.exchange(true, std::memory_order_acq_rel)) error_ = std::move(error);
}

GraphError ParallelFailure::failure_error() const {
  MutexLock lock(mutex_);
  if (!error_) return GraphError::internal("a failed parallel region recorded no error", TESSEL_HERE);
  return *error_;
}

GraphError ParallelFailure::into_error() {
  MutexLock lock(mutex_);
  if (!error_) return GraphError::internal("a failed parallel region recorded no error", TESSEL_HERE);
  GraphError out = std::move(*error_);
  // A moved-from optional still holds a value; the reset makes a later call report the internal
  // error.
  error_.reset();
  return out;
}

Result<void> ParallelFailure::check_deadline(std::string_view timeout_message) {
  std::optional<GraphError> error;
  if (context_.cancelled()) {
    error = GraphError::cancelled();
  } else if (context_.expired()) {
    error = GraphError::timed_out(std::string(timeout_message));
  } else {
    return {};
  }
  record_failure(*error);
  return std::move(*error);
}

GraphError statement_out_of_memory() { return GraphError::out_of_memory(std::string(kStatementOutOfMemoryMessage)); }

}  // namespace tessel
