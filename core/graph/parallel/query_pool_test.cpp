#include "graph/parallel/query_pool.h"

#include "graph/parallel/usable_processors.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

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

// Morsels that each take a millisecond: worth every worker's wake-up.
void slow_morsel() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

TEST(QueryWorkerPool, RunsJobsOnNamedWorkersWithLargeStacks) {
  std::optional<std::size_t> size = query_worker_pool_size();
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, query_thread_count());
  EXPECT_FALSE(in_query_worker_pool());
  if (*size < 2) GTEST_SKIP() << "a pool of one worker runs every region on its caller";

  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::set<std::string> names;
  std::set<std::size_t> stacks;
  std::size_t workers_seen_inside = 0;
  int answer = run_in_query_pool([&] {
    EXPECT_TRUE(in_query_worker_pool());
    workers_seen_inside = current_worker_count();
    parallel_detail::for_each_range(64 * *size, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) slow_morsel();
      if (std::this_thread::get_id() == caller) return;
      std::lock_guard<std::mutex> lock(mutex);
      names.insert(current_thread_name());
      stacks.insert(current_stack_size());
    });
    return 42;
  });
  EXPECT_EQ(answer, 42);
  EXPECT_FALSE(in_query_worker_pool());
  EXPECT_EQ(workers_seen_inside, *size);
  EXPECT_FALSE(names.empty()) << "long work is shared with the workers";
  // The caller takes part, so at most size - 1 workers join it.
  EXPECT_LT(names.size(), *size);
  for (const std::string& name : names) {
    ASSERT_TRUE(name.starts_with("tessel-query-")) << name;
    EXPECT_LT(std::stoul(name.substr(13)), *size) << name;
  }
  for (std::size_t stack : stacks) EXPECT_GE(stack, kQueryThreadStackBytes);
}

TEST(QueryWorkerPool, SmallWorkStaysOnTheCaller) {
  ASSERT_TRUE(query_worker_pool_size().has_value());
  const std::thread::id caller = std::this_thread::get_id();
  // Returns how many ranges ran on another thread than the caller.
  const auto ranges_elsewhere = [&](std::size_t n, std::size_t grain) {
    std::atomic<int> elsewhere{0};
    std::atomic<std::size_t> covered{0};
    run_in_query_pool([&] {
      parallel_detail::for_each_range(n, grain, [&](std::size_t begin, std::size_t end) {
        if (std::this_thread::get_id() != caller) ++elsewhere;
        covered += end - begin;
      });
    });
    EXPECT_EQ(covered.load(), n);
    return elsewhere.load();
  };
  // One range never leaves the caller.
  EXPECT_EQ(ranges_elsewhere(1, 1), 0);
  EXPECT_EQ(ranges_elsewhere(5000, 10000), 0);
  // Many tiny ranges: their cost, timed on the first, is not worth a
  // worker's wake-up. (A caller the system holds back in its first range
  // may misjudge once; three tries.)
  for (const auto [n, grain] : {std::pair<std::size_t, std::size_t>{20000, 1}, {100000, 64}}) {
    int best = 1 << 30;
    for (int attempt = 0; attempt < 3 && best != 0; ++attempt) best = std::min(best, ranges_elsewhere(n, grain));
    EXPECT_EQ(best, 0) << n << " items in ranges of " << grain;
  }
}

TEST(QueryWorkerPool, IdleWorkersStealANestedRegionFromTheWorkerThatOpenedIt) {
  std::optional<std::size_t> size = query_worker_pool_size();
  ASSERT_TRUE(size.has_value());
  if (*size < 3) GTEST_SKIP() << "needs a worker beside the one that opens the nested region";
  // Two coarse pieces: the second is run by a worker (the caller stays in
  // the first until the worker is done); that worker opens a long nested
  // region, and the other, idle workers take its morsels from it.
  std::atomic<bool> nested_done{false};
  std::mutex mutex;
  std::set<std::thread::id> nested_threads;
  std::thread::id opener;
  run_in_query_pool([&] {
    parallel_detail::for_each_range(2, 1, [&](std::size_t begin, std::size_t) {
      if (begin == 0) {
        // Waits (bounded) so that piece 1 surely runs on a worker.
        for (int k = 0; k < 5000 && !nested_done.load(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
      }
      opener = std::this_thread::get_id();
      parallel_detail::for_each_range(32 * *size, 1, [&](std::size_t, std::size_t) {
        slow_morsel();
        std::lock_guard<std::mutex> lock(mutex);
        nested_threads.insert(std::this_thread::get_id());
      });
      nested_done.store(true);
    });
  });
  EXPECT_TRUE(nested_done.load());
  EXPECT_TRUE(nested_threads.contains(opener));
  EXPECT_GE(nested_threads.size(), 2u) << "other workers take part in the nested region";
}

TEST(QueryWorkerPool, DeeplyNestedRegionsFromEveryWorkerFinish) {
  // Every morsel of every level opens a region of its own: waiting threads
  // run their own region's morsels, never block on a queue, and all finish.
  std::atomic<std::size_t> leaves{0};
  run_in_query_pool([&] {
    parallel_detail::for_each_range(8, 1, [&](std::size_t, std::size_t) {
      parallel_detail::for_each_range(8, 1, [&](std::size_t, std::size_t) {
        parallel_detail::for_each_range(64, 1, [&](std::size_t b, std::size_t e) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          leaves += e - b;
        });
      });
    });
  });
  EXPECT_EQ(leaves.load(), 8u * 8u * 64u);
}

TEST(QueryWorkerPool, AnExceptionOfOneMorselReachesTheCallerAfterTheOthersEnd) {
  std::atomic<int> running{0};
  std::atomic<bool> overlapped_return{false};
  bool caught = false;
  try {
    parallel_detail::for_each_range(256, 1, [&](std::size_t begin, std::size_t end) {
      ++running;
      slow_morsel();
      --running;
      if (begin <= 7 && 7 < end) throw std::runtime_error("morsel 7");
    });
  } catch (const std::runtime_error& e) {
    caught = std::string(e.what()) == "morsel 7";
    overlapped_return = running.load() != 0;
  }
  EXPECT_TRUE(caught);
  EXPECT_FALSE(overlapped_return.load()) << "no morsel still runs once the caller has the exception";
}

// A process that may run on two processors only gets a pool of two workers,
// whatever the machine has; the variable still wins over the mask.
TEST(QueryWorkerPool, SizedToTheProcessorsTheProcessMayUse) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "needs two usable processors";
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &two);
    ++kept;
  }
  // A fresh process (the test binary run again), whose pool is not built yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto pool_of = [&](const char* variable) {
    if (sched_setaffinity(0, sizeof two, &two) != 0) std::_Exit(3);
    if (variable == nullptr)
      unsetenv("TESSEL_QUERY_THREADS");
    else
      setenv("TESSEL_QUERY_THREADS", variable, 1);
    const std::size_t expected = variable == nullptr ? 2 : std::stoul(variable);
    std::_Exit(usable_processor_count() == 2 && query_worker_pool_size() == expected &&
                       run_in_query_pool([] { return current_worker_count(); }) == expected
                   ? 0
                   : 1);
  };
  EXPECT_EXIT(pool_of(nullptr), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(pool_of("5"), testing::ExitedWithCode(0), "");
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
