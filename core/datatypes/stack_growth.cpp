#include "datatypes/stack_growth.h"

#include <pthread.h>

#include <boost/context/fiber.hpp>
#include <boost/context/fixedsize_stack.hpp>
#include <cstdint>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define TESSEL_ASAN_FIBERS 1
#elif defined(__SANITIZE_THREAD__)
#define TESSEL_TSAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSEL_ASAN_FIBERS 1
#elif __has_feature(thread_sanitizer)
#define TESSEL_TSAN_FIBERS 1
#endif
#endif
#if defined(TESSEL_ASAN_FIBERS)
#include <sanitizer/common_interface_defs.h>
#elif defined(TESSEL_TSAN_FIBERS)
#include <sanitizer/tsan_interface.h>
#endif

namespace tessel {
namespace {

// The address and thread sanitizers keep their own record of the stack a
// thread runs on; each switch between the thread's stack and a segment is
// announced to them, else they take frames on the segment for overflows of
// the thread's stack, or mix the two stacks' histories. No-ops in other
// builds.
struct StackSwitchNotes {
#if defined(TESSEL_ASAN_FIBERS)
  void* fake_stack = nullptr;
  const void* caller_bottom = nullptr;
  std::size_t caller_size = 0;
  void leave_caller(const void* bottom, std::size_t size) { __sanitizer_start_switch_fiber(&fake_stack, bottom, size); }
  void enter_segment() { __sanitizer_finish_switch_fiber(nullptr, &caller_bottom, &caller_size); }
  // The segment ends: its fake frames go with it.
  void leave_segment() { __sanitizer_start_switch_fiber(nullptr, caller_bottom, caller_size); }
  void back_in_caller() { __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr); }
#elif defined(TESSEL_TSAN_FIBERS)
  void* caller = nullptr;
  void* segment = nullptr;
  void leave_caller(const void*, std::size_t) {
    caller = __tsan_get_current_fiber();
    segment = __tsan_create_fiber(0);
    __tsan_switch_to_fiber(segment, 0);
  }
  void enter_segment() {}
  void leave_segment() { __tsan_switch_to_fiber(caller, 0); }
  void back_in_caller() { __tsan_destroy_fiber(segment); }
#else
  void leave_caller(const void*, std::size_t) {}
  void enter_segment() {}
  void leave_segment() {}
  void back_in_caller() {}
#endif
};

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

// The frame address, not a local's: under the address sanitizer a local may
// live on its heap-allocated fake stack.
[[gnu::noinline]] std::uintptr_t stack_pointer() {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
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
  // The segment is allocated here so that its bounds can be announced before
  // the first switch; the fiber frees it.
  ctx::fixedsize_stack alloc(segment_bytes);
  ctx::stack_context segment = alloc.allocate();
  StackSwitchNotes notes;
  ctx::fiber f(std::allocator_arg, ctx::preallocated(segment.sp, segment.size, segment), alloc,
               [&](ctx::fiber&& caller) {
                 notes.enter_segment();
                 // A guard page ends the segment; leave it out of the usable room.
                 t_stack_low = stack_pointer() - (segment_bytes - 16 * 1024);
                 fn();
                 notes.leave_segment();
                 return std::move(caller);
               });
  notes.leave_caller(static_cast<const char*>(segment.sp) - segment.size, segment.size);
  f = std::move(f).resume();
  notes.back_in_caller();
  t_stack_low = saved_low;
}

}  // namespace tessel
