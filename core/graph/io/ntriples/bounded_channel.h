// A bounded queue between threads of one load: senders block while it is
// full, the receiver blocks while it is empty. Once the receiver is gone
// every send fails at once (a sender never waits for nobody); once every
// sender is gone the receiver drains what is left and then sees the end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace tessel::ntriples {

template <class T>
class BoundedChannel {
 public:
  BoundedChannel(std::size_t capacity, std::size_t senders)
      : capacity_(capacity == 0 ? 1 : capacity), senders_(senders) {}

  // False when the receiver has gone; the item is dropped.
  bool send(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return receiver_gone_ || items_.size() < capacity_; });
    if (receiver_gone_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // None once every sender is gone and nothing is left.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  void sender_done() {
    std::lock_guard lock(mutex_);
    if (senders_ > 0) --senders_;
    not_empty_.notify_all();
  }

  // Drops what is queued and fails every later send.
  void receiver_done() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
    not_full_.notify_all();
  }

  bool receiver_gone() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  std::size_t capacity_;
  std::size_t senders_;
  bool receiver_gone_ = false;
};

}  // namespace tessel::ntriples
