// Runs a test body on a thread with a small stack: the smallest the engine
// runs on is a Python thread started after threading.stack_size(256 KiB).
// Depth limits are tested there as well as on the test's own thread.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <functional>

namespace tessel::test_support {

// Under AddressSanitizer or ThreadSanitizer every frame carries redzones and
// bookkeeping: measured on value walks, a level takes about twenty times the
// stack it takes in a plain build. The small stack grows by the same factor
// there, so the test still checks the plain build's margin. The -Og engine of
// the test build inlines less, so its frames are larger too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kSanitizerFrameFactor = 16;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::size_t kSanitizerFrameFactor = 16;
#elif defined(TESSEL_ENGINE_LIGHTLY_OPTIMISED)
inline constexpr std::size_t kSanitizerFrameFactor = 4;
#else
inline constexpr std::size_t kSanitizerFrameFactor = 1;
#endif
#elif defined(TESSEL_ENGINE_LIGHTLY_OPTIMISED)
inline constexpr std::size_t kSanitizerFrameFactor = 4;
#else
inline constexpr std::size_t kSanitizerFrameFactor = 1;
#endif
inline constexpr std::size_t kSmallStackBytes = 256 * 1024 * kSanitizerFrameFactor;

inline void run_on_small_stack(const std::function<void()>& body, std::size_t stack_bytes = kSmallStackBytes) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  pthread_t thread;
  const int created = pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  ASSERT_EQ(created, 0);
  pthread_join(thread, nullptr);
}

}  // namespace tessel::test_support
