#include "graph/parallel/query_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace tessel {
namespace {

TEST(QueryThreadCount, FromVariableAndProcessors) {
  struct Case {
    std::optional<std::string> text;
    std::size_t expected;
  };
  // With six online processors.
  const Case cases[] = {
      {std::nullopt, 6},
      {"", 6},
      {"   ", 6},
      {"0", 6},
      {"+0", 6},
      {"-4", 6},
      {"4x", 6},
      {"four", 6},
      {"4 4", 6},
      {"0x10", 6},
      {"+", 6},
      {"++4", 6},
      {"18446744073709551616", 6},  // 2^64 does not fit
      {"99999999999999999999999", 6},
      {"\xff"
       "4",
       6},  // not UTF-8
      {"\xc0\xa0"
       "4",
       6},              // overlong form of a space
      {"\xd9\xa4", 6},  // ARABIC-INDIC DIGIT FOUR is not an ASCII digit
      {"4", 4},
      {" 4 ", 4},
      {"\t4\r\n", 4},
      {"+4", 4},
      {"\xc2\xa0"
       "4\xe3\x80\x80",
       4},  // no-break space and ideographic space
      {"\xe2\x80\xa8"
       "4\xc2\x85",
       4},  // line separator and next line
      {"007", 7},
      {"1", 1},
      {"65535", 65535},
      {"65536", 65535},
      {"100000", 65535},
      {"18446744073709551615", 65535},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> text;
    if (c.text) text = *c.text;
    EXPECT_EQ(query_thread_count_from(text, 6), c.expected) << (c.text ? "'" + *c.text + "'" : "unset");
  }
  // The processor count itself: unknown or 0 gives one worker; clamped like the variable.
  EXPECT_EQ(query_thread_count_from(std::nullopt, 0), 1u);
  EXPECT_EQ(query_thread_count_from(std::nullopt, -1), 1u);
  EXPECT_EQ(query_thread_count_from("junk", -1), 1u);
  EXPECT_EQ(query_thread_count_from(std::nullopt, 100000), 65535u);
  EXPECT_EQ(query_thread_count_from("3", 100000), 3u);
}

TEST(QueryThreadCount, ThreadNames) {
  EXPECT_EQ(query_thread_name(0), "tessel-query-0");
  EXPECT_EQ(query_thread_name(41), "tessel-query-41");
}

std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

std::size_t current_stack_size() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(QueryWorkerPool, RunsJobsOnNamedWorkersWithLargeStacks) {
  std::optional<std::size_t> size = query_worker_pool_size();
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, query_thread_count());
  EXPECT_FALSE(in_query_worker_pool());

  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::set<std::string> names;
  std::set<std::size_t> stacks;
  bool ran_on_caller = false;
  std::size_t workers_seen_inside = 0;
  int answer = run_in_query_pool([&] {
    workers_seen_inside = current_worker_count();
    parallel_detail::for_each_range(4096, 1, [&](std::size_t begin, std::size_t end) {
      std::lock_guard<std::mutex> lock(mutex);
      for (std::size_t i = begin; i < end; ++i) {
        names.insert(current_thread_name());
        stacks.insert(current_stack_size());
        ran_on_caller |= std::this_thread::get_id() == caller;
      }
    });
    return 42;
  });
  EXPECT_EQ(answer, 42);
  EXPECT_FALSE(ran_on_caller) << "the caller hands the job over and waits";
  EXPECT_EQ(workers_seen_inside, *size);
  for (const std::string& name : names) {
    ASSERT_TRUE(name.starts_with("tessel-query-")) << name;
    EXPECT_LT(std::stoul(name.substr(13)), *size) << name;
  }
  for (std::size_t stack : stacks) EXPECT_GE(stack, kQueryThreadStackBytes);
}

TEST(QueryWorkerPool, NestedRegionRunsOnTheWorkerThatStartedIt) {
  std::atomic<int> mismatches{0};
  std::atomic<int> nested_runs{0};
  run_in_query_pool([&] {
    EXPECT_TRUE(in_query_worker_pool());
    parallel_detail::for_each_range(64, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const std::thread::id outer = std::this_thread::get_id();
        std::thread::id inner = run_in_query_pool([] { return std::this_thread::get_id(); });
        if (inner != outer) ++mismatches;
        ++nested_runs;
      }
    });
  });
  EXPECT_EQ(nested_runs.load(), 64);
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(QueryWorkerPool, LaterChangeOfTheVariableHasNoEffect) {
  std::optional<std::size_t> before = query_worker_pool_size();
  ASSERT_TRUE(before.has_value());
  const char* saved = std::getenv("TESSEL_QUERY_THREADS");
  std::string restore = saved ? saved : "";
  setenv("TESSEL_QUERY_THREADS", *before == 3 ? "5" : "3", 1);
  EXPECT_EQ(query_worker_pool_size(), before);
  EXPECT_EQ(run_in_query_pool([] { return current_worker_count(); }), *before);
  if (saved) {
    setenv("TESSEL_QUERY_THREADS", restore.c_str(), 1);
  } else {
    unsetenv("TESSEL_QUERY_THREADS");
  }
}

TEST(QueryWorkerPool, ConcurrentCallersEachGetTheirOwnResult) {
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([t, &wrong] {
      for (int k = 0; k < 50; ++k) {
        int got = run_in_query_pool([&] { return t * 1000 + k; });
        if (got != t * 1000 + k) ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tessel
