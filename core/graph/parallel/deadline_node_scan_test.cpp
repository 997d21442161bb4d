/*
 * Checks that the node scan gives the same answer serially and in parallel, and that deadlines,
 * cancellation and limits stop it where they should. Most tests replace the storage test with a
 * counting filter, so they can assert how much work was done as well as what was returned. Matches
 * are compared with a plain loop over the same candidates.
 */
#include "graph/parallel/deadline_node_scan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <vector>

namespace tessel {
namespace {

using namespace std::chrono_literals;

// The values run from 3n down to 3, so multiples of 6 alternate with other nodes: n = 4 gives 12,
// 9, 6, 3, of which 12 and 6 match.
std::vector<NodeIndex> candidates(std::size_t n) {
  std::vector<NodeIndex> out(n);
  // Descending, so that candidate order is visibly not node order.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<NodeIndex>(3 * (n - i));
  return out;
}

// A scan whose node test keeps multiples of 6 and counts its work.
struct CountingScan {
  // The counters are atomic because filters of different chunks run on several workers at once.
  // The lambdas below hold a pointer to this object, so it must outlive the scan.
  std::atomic<int> filters_made{0};
  std::atomic<int> nodes_tested{0};
  std::atomic<int> costs_asked{0};
  NodeScanCost cost = NodeScanCost::NoPredicates;

  auto cost_of() {
    return [this] {
      ++costs_asked;
      return cost;
    };
  }
  auto make_filter() {
    return [this] {
      // Counted when a filter is built, not when it is called, so the total equals the number of
      // lists or chunks that reached that step.
      ++filters_made;
      return [this](NodeIndex node) {
        ++nodes_tested;
        return node % 6 == 0;
      };
    };
  }
  Result<std::vector<NodeIndex>> run(const QueryDeadline& deadline, bool parallel, const std::vector<NodeIndex>& list) {
    return filter_scan_nodes(deadline, parallel, list, cost_of(), make_filter());
  }
};

std::vector<NodeIndex> serial_matches(const std::vector<NodeIndex>& list) {
  std::vector<NodeIndex> out;
  for (NodeIndex n : list)
    if (n % 6 == 0) out.push_back(n);
  return out;
}

TEST(NodeScan, GateAndChunkSize) {
  EXPECT_EQ(node_scan_size_gate(NodeScanCost::NoPredicates), 20000u);
  EXPECT_EQ(node_scan_size_gate(NodeScanCost::ColumnFastPath), 20000u);
  EXPECT_EQ(node_scan_size_gate(NodeScanCost::FullCheck), 5000u);
  struct Case {
    std::size_t n, workers, expected;
  };
  // With 8 workers there are 32 pieces: 32 candidates give 1 each, and 33 round up to 2. Zero
  // workers count as one, so 10 candidates over 4 pieces give 3.
  for (const Case& c : {Case{1, 8, 1}, Case{32, 8, 1}, Case{33, 8, 2}, Case{20000, 8, 625}, Case{20001, 8, 626},
                        Case{5000, 1, 1250}, Case{10, 0, 3}}) {
    EXPECT_EQ(node_scan_chunk_size(c.n, c.workers), c.expected) << c.n << " over " << c.workers;
  }
}

TEST(NodeScan, ParallelAndSerialGiveTheSameMatchesInCandidateOrder) {
  QueryDeadline none;
  struct Case {
    std::size_t n;
    NodeScanCost cost;
    bool parallel_allowed;
    bool expect_parallel;
  };
  // The pairs sit one below and exactly at each gate, since a list equal to the gate already goes
  // parallel.
  const Case cases[] = {
      {19999, NodeScanCost::NoPredicates, true, false},   {20000, NodeScanCost::NoPredicates, true, true},
      {19999, NodeScanCost::ColumnFastPath, true, false}, {20000, NodeScanCost::ColumnFastPath, true, true},
      {4999, NodeScanCost::FullCheck, true, false},       {5000, NodeScanCost::FullCheck, true, true},
      {100000, NodeScanCost::NoPredicates, false, false},  // parallel option off, or disk storage
  };
  for (const Case& c : cases) {
    std::vector<NodeIndex> list = candidates(c.n);
    CountingScan scan;
    scan.cost = c.cost;
    Result<std::vector<NodeIndex>> out = scan.run(none, c.parallel_allowed, list);
    ASSERT_TRUE(out.ok()) << failure_message(out.error());
    EXPECT_EQ(out.value(), serial_matches(list)) << c.n;
    // Each candidate is tested once: chunks neither overlap nor leave a gap.
    EXPECT_EQ(scan.nodes_tested.load(), static_cast<int>(c.n));
    if (c.expect_parallel) {
      // Holds for any worker count, because even one worker gets four chunks: 5000 nodes are cut
      // into 1250 each.
      EXPECT_GT(scan.filters_made.load(), 1) << c.n << ": one filter per chunk";
    } else {
      EXPECT_EQ(scan.filters_made.load(), 1) << c.n;
    }
    // Below the smallest gate the cost is never judged.
    if (c.n < 5000 || !c.parallel_allowed) {
      EXPECT_EQ(scan.costs_asked.load(), 0);
    }
  }
}

TEST(NodeScan, EmptyListNeverBuildsAFilter) {
  // The deadline has already passed, yet the scan succeeds, because an empty list returns before
  // any deadline is read.
  QueryDeadline passed{QueryDeadline::Clock::now() - 1s, nullptr};
  CountingScan scan;
  Result<std::vector<NodeIndex>> out = scan.run(passed, true, {});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out.value().empty());
  EXPECT_EQ(scan.filters_made.load(), 0);
  EXPECT_EQ(scan.costs_asked.load(), 0);
}

TEST(NodeScan, PassedDeadlineFailsAtTheFirstNodeOfTheListOrOfEachChunk) {
  QueryDeadline passed{QueryDeadline::Clock::now() - 1s, nullptr};
  // 10 nodes take the serial path and 50000 the parallel one. In both, the check at position 0
  // comes before the filter, so no node is tested.
  for (std::size_t n : {10u, 50000u}) {
    CountingScan scan;
    Result<std::vector<NodeIndex>> out = scan.run(passed, true, candidates(n));
    ASSERT_FALSE(out.ok()) << n;
    EXPECT_EQ(failure_message(out.error()), kNodeScanTimedOutMessage);
    EXPECT_EQ(scan.nodes_tested.load(), 0) << n;
  }
}

TEST(NodeScan, DeadlineThatPassesMidScanStopsAtTheNextCheckPosition) {
  // The node test moves the deadline into the past at the tenth node; the
  // scan notices at position 4096, having tested nodes 0 to 4095.
  QueryDeadline deadline{QueryDeadline::Clock::now() + 1h, nullptr};
  int tested = 0;
  auto make_filter = [&] {
    return [&](NodeIndex) {
      // The scan must read the caller's own deadline while it runs, or this change would go
      // unnoticed. A plain counter is enough because parallel scanning is off.
      if (++tested == 10) deadline.deadline = QueryDeadline::Clock::now() - 1s;
      return true;
    };
  };
  std::vector<NodeIndex> list = candidates(10000);
  auto out = filter_scan_nodes(
      deadline, false, list, [] { return NodeScanCost::NoPredicates; }, make_filter);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(failure_message(out.error()), kNodeScanTimedOutMessage);
  EXPECT_EQ(tested, 4096);
}

TEST(NodeScan, CancelDuringAParallelScanStopsEveryChunk) {
  std::atomic<bool> cancel{false};
  QueryDeadline deadline{std::nullopt, &cancel};
  std::atomic<int> tested{0};
  // Large enough that chunks span many check positions: with 8 workers a chunk holds 62500 nodes
  // and is checked about every 4096. A short list could finish before the flag was noticed.
  const std::size_t n = 2000000;
  auto make_filter = [&] {
    return [&](NodeIndex) {
      // The atomic increment hands the value 100 to exactly one call, so the flag is set once.
      if (++tested == 100) cancel.store(true);
      return true;
    };
  };
  std::vector<NodeIndex> list = candidates(n);
  auto out = filter_scan_nodes(
      deadline, true, list, [] { return NodeScanCost::NoPredicates; }, make_filter);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(failure_message(out.error()), "Query cancelled");
  EXPECT_LT(tested.load(), static_cast<int>(n));
}

TEST(NodeScan, LimitedScanStopsAtTheLimitWithTheCallersCell) {
  QueryDeadline none;
  std::vector<NodeIndex> list = {6, 12, 18, 24, 30};
  struct Case {
    std::size_t limit;
    std::vector<NodeIndex> expected;
    int tested;
  };
  // The limit is tested before the filter, so after three matches the fourth node is not examined,
  // and limit 0 tests none. A limit above the list length returns all five.
  for (const Case& c : {Case{3, {6, 12, 18}, 3}, Case{0, {}, 0}, Case{10, {6, 12, 18, 24, 30}, 5}}) {
    ParallelFailure failure(none);
    int tested = 0;
    auto out = filter_scan_nodes_limited(failure, list, c.limit, [&](NodeIndex) {
      ++tested;
      return true;
    });
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.value(), c.expected) << c.limit;
    EXPECT_EQ(tested, c.tested) << c.limit;
  }
  // The caller's cell has already failed: nothing is examined.
  ParallelFailure failed(none);
  // The item check at position 0 finds this failure and returns it as the scan's own error.
  failed.record_failure(GraphError::cancelled());
  auto out = filter_scan_nodes_limited(failed, list, 3, [](NodeIndex) { return true; });
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(failure_message(out.error()), "Query cancelled");
}

}  // namespace
}  // namespace tessel
