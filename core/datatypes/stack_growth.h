// Stack growth for deep recursion: runs a call directly while enough of the
// current stack remains, else on a freshly allocated stack segment on the
// same thread (thread-locals stay valid), and returns the call's result.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

namespace tessel {

// Bytes left below the stack pointer on the stack the caller runs on (the
// thread's own stack or a segment entered through run_on_new_stack), or
// nothing when the bounds are unknown.
std::optional<std::size_t> remaining_stack();

// Runs fn on a new stack segment of segment_bytes, released on return.
void run_on_new_stack(std::size_t segment_bytes, const std::function<void()>& fn);

// What a recursive walk keeps in reserve before it moves on to a new
// segment, and the size of that segment: one level of the heaviest walk
// (evaluation under the sanitizers) with whatever a leaf calls fits in the
// reserve many times over.
inline constexpr std::size_t kStackRedZone = 128 * 1024;
inline constexpr std::size_t kStackSegment = 4 * 1024 * 1024;

// True when the stack bounds are known and fewer than `bytes` remain.
inline bool stack_below(std::size_t bytes) {
  auto left = remaining_stack();
  return left && *left < bytes;
}

// Runs fn on a new stack segment of segment_bytes and returns its result.
template <class F>
auto on_new_stack(std::size_t segment_bytes, F&& fn) -> decltype(fn()) {
  std::optional<decltype(fn())> out;
  run_on_new_stack(segment_bytes, [&] { out.emplace(fn()); });
  return std::move(*out);
}

// Runs fn directly when the remaining stack is known and at least red_zone
// bytes, otherwise on a new segment of segment_bytes.
template <class F>
auto maybe_grow_stack(std::size_t red_zone, std::size_t segment_bytes, F&& fn) -> decltype(fn()) {
  auto left = remaining_stack();
  if (left && *left >= red_zone) return fn();
  return on_new_stack(segment_bytes, std::forward<F>(fn));
}

}  // namespace tessel
