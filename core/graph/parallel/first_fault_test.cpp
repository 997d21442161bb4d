/*
 * Checks that the parallel search for the first fault agrees with a single pass from the start,
 * and that each run is prepared before it is read. Faults are placed by index and run length, so
 * the cases cover both sides of a run boundary.
 */
#include "graph/parallel/first_fault.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tessel {
namespace {

// The lowest faulty index is reported wherever the faults lie against the
// runs, however many there are, as a pass from the start would find it.
TEST(FirstFault, ReportsTheLowestFaultAcrossRuns) {
  // In the case with several faulty runs, 60'499 ends one run of 500 and 60'500 begins the next,
  // so neighbouring runs compete for the answer.
  const struct {
    const char* what;
    std::uint64_t begin, end, run;
    std::vector<std::uint64_t> faults;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"no fault", 0, 100'000, 977, {}, std::nullopt},
      {"empty range", 5, 5, 10, {5}, std::nullopt},
      {"fault outside the range", 10, 1'000, 64, {3, 1'000}, std::nullopt},
      {"first index", 0, 100'000, 977, {0}, 0},
      {"last index", 0, 100'000, 977, {99'999}, 99'999},
      {"first index of a later run", 0, 100'000, 1'000, {37'000}, 37'000},
      {"last index of a run", 0, 100'000, 1'000, {36'999}, 36'999},
      {"several runs faulty, the lowest wins", 0, 200'000, 500, {190'000, 150'001, 60'500, 60'499, 99'000}, 60'499},
      {"within a run, the first wins", 0, 100'000, 100'000, {70'000, 40'000}, 40'000},
      {"one index a run", 1, 3'000, 1, {2'999, 1'500}, 1'500},
      {"a range that does not start at zero", 7, 50'007, 333, {40'000, 7'000}, 7'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One slot longer than the range, so a fault can be marked at `end` itself and shown to be
    // ignored.
    std::vector<bool> bad(c.end + 1, false);
    for (std::uint64_t f : c.faults)
      if (f < bad.size()) bad[f] = true;
    EXPECT_EQ(first_fault(c.begin, c.end, c.run, [&](std::uint64_t i) { return bad[i]; }), c.expected);
  }
}

// Without a fault every index is prepared, by the run that checks it, before
// that run checks it.
TEST(FirstFault, EveryRunIsPreparedBeforeItIsChecked) {
  // 70,000 indices in runs of 4,096 make 18 runs, the last holding 368, and the start at 3 keeps
  // runs off round multiples.
  constexpr std::uint64_t kBegin = 3, kEnd = 70'003, kRun = 4'096;
  std::vector<std::atomic<int>> prepared(kEnd);
  std::atomic<bool> unprepared_read{false};
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  const auto found = first_fault(
      kBegin, kEnd, kRun,
      [&](std::uint64_t i) {
        if (prepared[i].load() == 0) unprepared_read = true;
        return false;
      },
      [&](std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t i = from; i < to; ++i) prepared[i].fetch_add(1);
        // Runs prepare on several threads; the counters are atomic, but the shared list needs the
        // lock.
        std::lock_guard lock(mu);
        ranges.emplace_back(from, to);
      });
  EXPECT_FALSE(found.has_value());
  EXPECT_FALSE(unprepared_read.load());
  for (std::uint64_t i = kBegin; i < kEnd; ++i) ASSERT_EQ(prepared[i].load(), 1) << i;
  EXPECT_EQ(ranges.size(), (kEnd - kBegin + kRun - 1) / kRun);
}

}  // namespace
}  // namespace tessel
