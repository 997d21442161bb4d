#include "platform/stack_growth.h"

#include <pthread.h>

#include <boost/context/fiber.hpp>
#include <boost/context/fixedsize_stack.hpp>
#include <cstdint>
#include <utility>

namespace tessel {
namespace {

// The low end of the stack the thread currently runs on; 0 when unknown.
// Invariant: while a segment from run_on_new_stack is active it names that
// segment's low end, and the thread's own bound is restored when it returns.
thread_local std::uintptr_t t_stack_low = 0;
thread_local bool t_stack_probed = false;

std::uintptr_t thread_stack_low() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  std::size_t size = 0;
  std::uintptr_t low = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = reinterpret_cast<std::uintptr_t>(addr);
  pthread_attr_destroy(&attr);
  return low;
}

std::uintptr_t stack_pointer() {
  volatile char marker = 0;
  return reinterpret_cast<std::uintptr_t>(&marker);
}

}  // namespace

std::optional<std::size_t> remaining_stack() {
  if (!t_stack_probed) {
    t_stack_low = thread_stack_low();
    t_stack_probed = true;
  }
  if (t_stack_low == 0) return std::nullopt;
  std::uintptr_t sp = stack_pointer();
  if (sp <= t_stack_low) return std::size_t{0};
  return static_cast<std::size_t>(sp - t_stack_low);
}

void run_on_new_stack(std::size_t segment_bytes, const std::function<void()>& fn) {
  namespace ctx = boost::context;
  (void)remaining_stack();  // make sure the thread's own bound is known before it is saved
  const std::uintptr_t saved_low = t_stack_low;
  ctx::fixedsize_stack alloc(segment_bytes);
  ctx::fiber f(std::allocator_arg, alloc, [&](ctx::fiber&& caller) {
    // A guard page ends the segment; leave it out of the usable room.
    t_stack_low = stack_pointer() - (segment_bytes - 16 * 1024);
    fn();
    return std::move(caller);
  });
  f = std::move(f).resume();
  t_stack_low = saved_low;
}

}  // namespace tessel
