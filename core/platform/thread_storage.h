// Per-thread storage taken before it can fail. The engine and two of the
// libraries it loads (the C++ runtime's exception state among them) keep
// thread-local data that the C library allocates on a thread's first touch;
// if that first touch comes while the process is out of memory (the first
// exception a thread throws being the usual one), the C library ends the
// process instead of failing the allocation. Every thread that runs engine
// code takes that storage when it first enters, while memory is plentiful.
#pragma once

#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace tessel::platform {

// Takes this thread's storage in the engine and in the libraries whose
// thread-local data is allocated lazily. Cheap after the first call on a
// thread.
void prepare_thread_storage() noexcept;

// Address room held for a thread the engine is about to start, enough for
// its thread-local storage. The new thread gives it back as its first act
// and takes its storage at once: in a process under an address-space cap,
// the room its stack left cannot meanwhile go to the other threads'
// allocations, which would leave the new thread's first touch of its
// storage nothing to take and end the process.
class ThreadRoom {
 public:
  // None when not even that room is left: the thread is not started.
  static std::optional<ThreadRoom> hold() noexcept;

  ThreadRoom(ThreadRoom&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  ThreadRoom& operator=(ThreadRoom&&) = delete;
  ThreadRoom(const ThreadRoom&) = delete;
  ThreadRoom& operator=(const ThreadRoom&) = delete;
  ~ThreadRoom() { give_back(); }

  // On the new thread, before anything else: gives the room back and
  // takes the thread's storage.
  void enter() noexcept;

 private:
  ThreadRoom(void* base, std::size_t size) : base_(base), size_(size) {}
  void give_back() noexcept;

  void* base_;
  std::size_t size_;
};

// Starts `body` on `thread` and returns once the new thread holds its
// storage. False, with `thread` left as it was, when the thread cannot
// start: no room for it, or the system refused one more thread (`why`, when
// given, says which).
template <class Body>
bool start_thread(std::thread& thread, Body body, std::string* why = nullptr) {
  std::optional<ThreadRoom> room = ThreadRoom::hold();
  if (!room) {
    if (why != nullptr) *why = "no address space is left for its storage";
    return false;
  }
  std::promise<void> entered;
  std::future<void> has_entered = entered.get_future();
  try {
    thread = std::thread([room = std::move(*room), entered = std::move(entered), body = std::move(body)]() mutable {
      room.enter();
      entered.set_value();
      body();
    });
  } catch (const std::system_error& e) {
    if (why != nullptr) *why = e.what();
    return false;
  }
  has_entered.wait();
  return true;
}

}  // namespace tessel::platform
