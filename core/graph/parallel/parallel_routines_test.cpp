/*
 * Checks the first-failure cell of a region and the two loops built on it, parallel_try_map and
 * parallel_try_for_each. The cell is tested alone first: which error it keeps, and at which
 * positions it reads the clock. The loops are then run on number sequences where an item's value
 * equals its position, so results and failures can be traced to items. A failure of the work is
 * returned without being recorded in the cell, whereas a time-out or cancellation is both; several
 * tests reuse one cell across calls because of this.
 */
#include "graph/parallel/parallel_routines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace tessel {
namespace {

using namespace std::chrono_literals;

// One second in the past, so the first read of the clock already finds it expired.
QueryDeadline passed_deadline() { return QueryDeadline{QueryDeadline::Clock::now() - 1s, nullptr}; }

std::vector<std::uint64_t> iota_items(std::size_t n) {
  std::vector<std::uint64_t> items(n);
  std::iota(items.begin(), items.end(), 0);
  return items;
}

// A region borrows its deadline: one built for the call would be gone before
// the workers read it, so only a deadline that outlives the region is taken.
static_assert(std::is_constructible_v<ParallelFailure, QueryDeadline&>);
static_assert(!std::is_constructible_v<ParallelFailure, QueryDeadline&&>);
// is_constructible treats a plain type as an rvalue, so this form also selects the deleted
// overload.
static_assert(!std::is_constructible_v<ParallelFailure, QueryDeadline>);

TEST(ParallelFailure, FirstErrorWinsAndIsTakenOnce) {
  QueryDeadline none;
  ParallelFailure failure(none);
  EXPECT_FALSE(failure.failed());
  // With no error stored, failure_error() returns an internal error rather than reading an empty
  // optional.
  EXPECT_TRUE(failure.failure_error().is<GraphError::Internal>()) << "nothing recorded is a broken invariant";
  failure.record_failure(GraphError::execution("first"));
  failure.record_failure(GraphError::execution("second"));
  EXPECT_TRUE(failure.failed());
  // This returns a copy, so into_error() on the next line still finds the error.
  EXPECT_EQ(failure_message(failure.failure_error()), "first");
  EXPECT_EQ(failure_message(failure.into_error()), "first");
  // Once a region has failed every item sees it, at any position.
  Result<void> item = failure.check_parallel_item(17);
  // Position 17 is no check position, but the failed flag is read before the interval is
  // considered. into_error() has emptied the cell without clearing the flag, so the item fails
  // with the internal error, not with "first".
  ASSERT_FALSE(item.ok());

  // Two workers failing at once record one message; both see the region failed.
  ParallelFailure raced(none);
  std::thread a([&] { raced.record_failure(GraphError::execution("from a")); });
  std::thread b([&] { raced.record_failure(GraphError::execution("from b")); });
  a.join();
  b.join();
  // Read after both joins, so both errors have been offered. Either thread may have been first,
  // hence the two accepted messages.
  std::string kept = failure_message(raced.failure_error());
  EXPECT_TRUE(kept == "from a" || kept == "from b") << kept;
}

TEST(ParallelFailure, TimeoutMessageIsExact) {
  EXPECT_EQ(kQueryTimedOutMessage.size(), 378u);
  EXPECT_TRUE(kQueryTimedOutMessage.starts_with("Query timed out. Hints: anchor the query"));
  EXPECT_NE(kQueryTimedOutMessage.find("deadline \u2014 timeout_ms=N"), std::string_view::npos);
}

TEST(ParallelFailure, ClockIsReadOnlyAtCheckPositions) {
  QueryDeadline deadline = passed_deadline();
  // Between check positions a passed deadline goes unnoticed.
  for (std::size_t position : {1u, 2u, 4095u, 4097u, 8191u}) {
    ParallelFailure failure(deadline);
    EXPECT_TRUE(failure.check_parallel_item(position).ok()) << position;
    EXPECT_FALSE(failure.failed());
  }
  for (std::size_t position : {0u, 4096u, 8192u, 40960u}) {
    // A new cell for each position: once one has failed, later positions would fail through the
    // flag without reading the clock.
    ParallelFailure failure(deadline);
    Result<void> item = failure.check_parallel_item(position);
    ASSERT_FALSE(item.ok()) << position;
    EXPECT_TRUE(item.error().is<GraphError::CypherTimeout>());
    EXPECT_EQ(failure_message(item.error()), kQueryTimedOutMessage);
    EXPECT_EQ(failure_message(failure.failure_error()), kQueryTimedOutMessage);
  }
  // Interval 1 checks every item, with the message the caller chose.
  ParallelFailure every(deadline);
  // Position 7 would be skipped at the default interval of 4096; at interval 1 it is checked.
  Result<void> item = every.check_parallel_item(7, ItemCheck{1, kQueryTimedOutShortMessage});
  ASSERT_FALSE(item.ok());
  EXPECT_EQ(failure_message(item.error()), "Query timed out");

  // A deadline still ahead, then a cancelled query; the cancellation is tested first.
  QueryDeadline ahead{QueryDeadline::Clock::now() + 1h, nullptr};
  ParallelFailure fine(ahead);
  EXPECT_TRUE(fine.check_parallel_item(0).ok());
  std::atomic<bool> cancel{true};
  QueryDeadline cancelled{std::nullopt, &cancel};
  ParallelFailure stopped(cancelled);
  EXPECT_TRUE(stopped.check_parallel_item(0).error().is<GraphError::Cancelled>());
  // Both conditions hold here, and cancellation must win because check_deadline tests it before
  // the expiry.
  QueryDeadline both{QueryDeadline::Clock::now() - 1s, &cancel};
  ParallelFailure late_and_cancelled(both);
  EXPECT_TRUE(late_and_cancelled.check_parallel_item(0).error().is<GraphError::Cancelled>());
}

TEST(ParallelTryMap, ResultsInItemOrderEqualToSerial) {
  QueryDeadline none;
  // The sizes run from a single item to 100003, which has 25 check positions, the last at 98304.
  // With 4096 items only position 0 is one.
  for (std::size_t n : {1u, 7u, 4096u, 100003u}) {
    std::vector<std::uint64_t> items = iota_items(n);
    ParallelFailure failure(none);
    auto square = [](const std::uint64_t& x) -> Result<std::string> { return std::to_string(x * x); };
    Result<std::vector<std::string>> out = parallel_try_map(items, failure, square);
    ASSERT_TRUE(out.ok()) << failure_message(out.error());
    std::vector<std::string> serial;
    for (std::uint64_t x : items) serial.push_back(*square(x));
    EXPECT_EQ(out.value(), serial) << n;
  }
}

TEST(ParallelTryForEach, RewritesItemsInPlace) {
  QueryDeadline none;
  ParallelFailure failure(none);
  std::vector<std::uint64_t> items = iota_items(50000);
  Result<void> done = parallel_try_for_each(items, failure, [](std::uint64_t& x) -> Result<void> {
    x = x * 3 + 1;
    return {};
  });
  ASSERT_TRUE(done.ok());
  // An item worked twice would show up: item 0 would end as 4 instead of 1.
  for (std::size_t i = 0; i < items.size(); ++i) ASSERT_EQ(items[i], i * 3 + 1);
}

TEST(ParallelRoutines, EmptyInputSucceedsWithoutAnyCheck) {
  // Position 0 would fail under this deadline, so success shows that the routines return before
  // any item check.
  QueryDeadline deadline = passed_deadline();
  ParallelFailure failure(deadline);
  std::vector<std::uint64_t> none;
  // A plain int is enough, since the work must not run at all.
  int calls = 0;
  auto out = parallel_try_map(none, failure, [&](const std::uint64_t& x) -> Result<std::uint64_t> {
    ++calls;
    return x;
  });
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out.value().empty());
  EXPECT_TRUE(parallel_try_for_each(none, failure, [&](std::uint64_t&) -> Result<void> { return {}; }).ok());
  EXPECT_FALSE(failure.failed());
  EXPECT_EQ(calls, 0);
}

// Work whose item 0 fails; every other item waits until item 0 has been
// worked on and then costs about a microsecond, so that an early stop shows
// in the number of items worked even on a busy machine.
struct FailingAtZero {
  std::atomic<bool> zero_done{false};
  std::atomic<std::size_t> worked{0};

  bool fails(std::uint64_t x) {
    // Counted on entry, so items that are still waiting for item 0 are included in the total.
    ++worked;
    if (x == 0) {
      zero_done.store(true);
      return true;
    }
    // The wait is bounded: if no other worker gets to item 0, the test goes on after two seconds
    // instead of hanging.
    const auto give_up = std::chrono::steady_clock::now() + 2s;
    while (!zero_done.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    const auto busy_until = std::chrono::steady_clock::now() + 1us;
    while (std::chrono::steady_clock::now() < busy_until) {
    }
    return false;
  }
};

TEST(ParallelRoutines, FirstWorkFailureStopsTheOthersAndIsNotRecorded) {
  QueryDeadline none;
  const std::size_t n = std::size_t{1} << 20;
  std::vector<std::uint64_t> items = iota_items(n);

  FailingAtZero each_work;
  ParallelFailure failure(none);
  Result<void> each = parallel_try_for_each(items, failure, [&](std::uint64_t& x) -> Result<void> {
    if (each_work.fails(x)) return GraphError::execution("bad item 0");
    return {};
  });
  ASSERT_FALSE(each.ok());
  EXPECT_EQ(failure_message(each.error()), "bad item 0");
  // Of 1048576 items fewer than 524288 may be worked. Workers read the finished flag before each
  // item, so after item 0 fails they complete at most the item in hand.
  EXPECT_LT(each_work.worked.load(), n / 2);
  EXPECT_FALSE(failure.failed()) << "a failure of the work is returned, not recorded";

  // A new work object, since the first has zero_done set and would no longer make items wait. The
  // cell can be reused because the failure above was not recorded in it.
  FailingAtZero map_work;
  auto mapped = parallel_try_map(items, failure, [&](const std::uint64_t& x) -> Result<std::uint64_t> {
    if (map_work.fails(x)) return GraphError::execution("bad item 0");
    return x;
  });
  ASSERT_FALSE(mapped.ok());
  EXPECT_EQ(failure_message(mapped.error()), "bad item 0");
  EXPECT_LT(map_work.worked.load(), n / 2);

  // Many failures: one of them wins, whole.
  auto many = parallel_try_map(items, failure, [](const std::uint64_t& x) -> Result<std::uint64_t> {
    // parallel_try_map keeps the failure stored first in time, not the one of the lowest item, so
    // only the prefix of the message is predictable.
    return GraphError::execution("bad item " + std::to_string(x));
  });
  ASSERT_FALSE(many.ok());
  EXPECT_TRUE(failure_message(many.error()).starts_with("bad item ")) << failure_message(many.error());
}

TEST(ParallelRoutines, RegionAlreadyFailedWorksNoItem) {
  QueryDeadline none;
  ParallelFailure failure(none);
  // Recorded before the loop starts. The flag is read at each position, not only at multiples of
  // 4096, so a range that begins between check positions does no work either.
  failure.record_failure(GraphError::execution("earlier failure"));
  std::vector<std::uint64_t> items = iota_items(10000);
  std::atomic<int> calls{0};
  auto out = parallel_try_map(items, failure, [&](const std::uint64_t& x) -> Result<std::uint64_t> {
    ++calls;
    return x;
  });
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(failure_message(out.error()), "earlier failure");
  EXPECT_EQ(calls.load(), 0);
}

TEST(ParallelRoutines, PassedDeadlineAndCancelFailTheRegion) {
  std::vector<std::uint64_t> items = iota_items(200000);
  auto identity = [](const std::uint64_t& x) -> Result<std::uint64_t> { return x; };

  QueryDeadline deadline = passed_deadline();
  ParallelFailure timed(deadline);
  // Several workers may reach check positions at about the same time, but each gets the same
  // time-out message, so the winner does not matter.
  auto out = parallel_try_map(items, timed, identity);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(failure_message(out.error()), kQueryTimedOutMessage);
  EXPECT_EQ(failure_message(timed.failure_error()), kQueryTimedOutMessage);

  std::atomic<bool> cancel{false};
  QueryDeadline cancellable{std::nullopt, &cancel};
  ParallelFailure cancelled(cancellable);
  // The query is cancelled from elsewhere while the region runs; some later
  // check position notices.
  std::vector<std::uint64_t> many = iota_items(std::size_t{1} << 21);
  // Atomic, so exactly one item sees the count become 1 and cancels the query. The 2097152 items
  // hold 512 check positions, which leaves later ones to notice the flag.
  std::atomic<std::size_t> worked{0};
  Result<void> each = parallel_try_for_each(many, cancelled, [&](std::uint64_t&) -> Result<void> {
    if (++worked == 1) cancel.store(true);
    return {};
  });
  ASSERT_FALSE(each.ok());
  EXPECT_TRUE(each.error().is<GraphError::Cancelled>());
  // Unlike a failure of the work, the cancellation is also recorded in the cell, by
  // check_deadline.
  EXPECT_TRUE(cancelled.failed());

  // The anchor instance checks every item.
  QueryDeadline late = passed_deadline();
  ParallelFailure every(late);
  std::vector<std::uint64_t> three = iota_items(3);
  // With an interval of 1 the clock is read before each of the three items, not just before item
  // 0.
  auto anchors = parallel_try_map(three, every, identity, ItemCheck{1, kQueryTimedOutMessage});
  ASSERT_FALSE(anchors.ok());
  EXPECT_EQ(failure_message(anchors.error()), kQueryTimedOutMessage);
}

TEST(ParallelRoutines, AFailedAllocationInAWorkItemFailsTheRegionNotTheProcess) {
  QueryDeadline none;
  std::vector<std::uint64_t> items = iota_items(100000);
  ParallelFailure failure(none);
  auto mapped = parallel_try_map(items, failure, [](const std::uint64_t& x) -> Result<std::uint64_t> {
    // run_work_item catches this around the single item and returns it as an error, so the loop
    // treats it like any other failure of the work.
    if (x == 777) throw std::bad_alloc();
    return x;
  });
  ASSERT_FALSE(mapped.ok());
  EXPECT_TRUE(mapped.error().is<GraphError::OutOfMemory>()) << mapped.error().to_string();
  // to_string() puts the kind of error in front of the stored message.
  EXPECT_EQ(mapped.error().to_string(), "Out of memory: " + std::string(kStatementOutOfMemoryMessage));

  // The same cell serves again, since the allocation failure above was returned and not recorded.
  Result<void> each = parallel_try_for_each(items, failure, [](std::uint64_t& x) -> Result<void> {
    // Items 999, 1999 and so on fail, 100 in all. The loop keeps the lowest position among those
    // that failed before the stop, and the kind of error is the same for each.
    if (x % 1000 == 999) throw std::bad_alloc();
    return {};
  });
  ASSERT_FALSE(each.ok());
  EXPECT_TRUE(each.error().is<GraphError::OutOfMemory>());
}

}  // namespace
}  // namespace tessel
