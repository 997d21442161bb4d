/*
 * Runs parallel_expand_chunks with a small synthetic step and checks its rows, its shared counter
 * and the error left in the ParallelFailure. The step's rule is plain arithmetic on node numbers,
 * so a serial loop over the same step gives the expected output, order included. A built input of
 * single-node and two-node paths feeds both. A region that has failed stays failed, so a
 * ParallelFailure serves one call here.
 */
#include "graph/parallel/parallel_expand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace tessel {
namespace {

using namespace std::chrono_literals;

// A partial match: the nodes bound so far, in pattern order.
using Path = std::vector<NodeIndex>;

// Every node v leads to v+1, v+2 and v+3; a path never revisits a node.
struct NextNodesStep {
  // The default lies far above the node numbers built here, so a step fails only when a test sets
  // this field.
  NodeIndex fail_at = UINT32_MAX;

  Result<std::vector<NodeIndex>> expand(const Path&, NodeIndex from) const {
    if (from == fail_at) return GraphError::execution("step failed at " + std::to_string(from));
    return std::vector<NodeIndex>{from + 1, from + 2, from + 3};
  }
  bool keep(const Path& row, const NodeIndex& to) const { return std::find(row.begin(), row.end(), to) == row.end(); }
  NodeIndex node_of(const NodeIndex& to) const { return to; }
  Path extend(const Path& row, NodeIndex&& to) const {
    Path out = row;
    out.push_back(to);
    return out;
  }
};

// The reference result: no chunks, no deduplication, no counter. It takes value() unchecked, so it
// must be given a step that does not fail on these nodes.
std::vector<Path> serial_expand(const std::vector<Path>& rows, const std::vector<NodeIndex>& nodes,
                                const NextNodesStep& step) {
  std::vector<Path> out;
  for (std::size_t i = 0; i < std::min(rows.size(), nodes.size()); ++i) {
    Result<std::vector<NodeIndex>> next = step.expand(rows[i], nodes[i]);
    for (NodeIndex to : next.value()) {
      if (step.keep(rows[i], to)) out.push_back(step.extend(rows[i], NodeIndex(to)));
    }
  }
  return out;
}

struct Input {
  std::vector<Path> rows;
  std::vector<NodeIndex> nodes;
};

// Row i stands at node i; every fifth row has already visited node i + 2, so
// its step there is dropped.
Input make_input(std::size_t n) {
  // Row 5 is {7, 5}: its candidates are 6, 7 and 8, and keep() drops 7, which leaves two rows. Row
  // 6 is {6} and yields three.
  Input in;
  for (std::size_t i = 0; i < n; ++i) {
    auto v = static_cast<NodeIndex>(i);
    in.rows.push_back(v % 5 == 0 ? Path{v + 2, v} : Path{v});
    in.nodes.push_back(v);
  }
  return in;
}

TEST(ParallelExpandChunks, OutputInInputOrderEqualToSerial) {
  QueryDeadline none;
  NextNodesStep step;
  Input in = make_input(20000);
  // With 20000 rows these sizes give 20000 chunks of one row, 2858 chunks whose last holds a
  // single row, and 3 chunks whose last holds 3616. Short last chunks and the joining of many
  // parts are both covered.
  for (std::size_t chunk : {1u, 7u, 8192u}) {
    ParallelFailure failure(none);
    std::atomic<std::uint64_t> counter{0};
    std::vector<Path> out = parallel_expand_chunks<Path>(in.rows, in.nodes, chunk, false, failure, step, counter);
    EXPECT_FALSE(failure.failed());
    EXPECT_EQ(out, serial_expand(in.rows, in.nodes, step)) << chunk;
    // Three candidates per row less one for each fifth row: 60000 - 4000 = 56000.
    EXPECT_EQ(out.size(), 3 * 20000u - 20000u / 5);
    // This equality needs the report at the end of each range: rows still pending below a batch of
    // 256 would otherwise be missing from the counter.
    EXPECT_EQ(counter.load(), out.size()) << "every produced row is counted";
  }
  // Rows and nodes of different lengths pair up as far as the shorter goes.
  ParallelFailure failure(none);
  std::atomic<std::uint64_t> counter{0};
  // Five rows make 3 chunks of two and three nodes make 2, so 2 chunk pairs run. The second ends
  // at min(4, 5, 3) = 3 and extends row 2 alone.
  std::vector<NodeIndex> three(in.nodes.begin(), in.nodes.begin() + 3);
  std::vector<Path> five(in.rows.begin(), in.rows.begin() + 5);
  EXPECT_EQ(parallel_expand_chunks<Path>(five, three, 2, false, failure, step, counter),
            serial_expand(five, three, step));
}

TEST(ParallelExpandChunks, DeduplicatesReachedNodesPerChunk) {
  QueryDeadline none;
  NextNodesStep step;
  // Node 1 reaches 2, 3, 4 and node 2 reaches 3, 4, 5: 3 and 4 are reached twice.
  std::vector<Path> rows = {{1}, {2}};
  std::vector<NodeIndex> nodes = {1, 2};
  struct Case {
    std::size_t chunk;
    bool dedup;
    std::vector<Path> expected;
  };
  // In one chunk the first row puts 2, 3 and 4 into the seen set, so the second row adds only 5.
  // With a chunk size of 1 each row starts with an empty set and keeps its three candidates.
  const Case cases[] = {
      {8192, true, {{1, 2}, {1, 3}, {1, 4}, {2, 5}}},               // same chunk: emitted once
      {1, true, {{1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {2, 5}}},  // one chunk per row: once per chunk
      {8192, false, {{1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {2, 5}}},
  };
  for (const Case& c : cases) {
    ParallelFailure failure(none);
    std::atomic<std::uint64_t> counter{0};
    EXPECT_EQ(parallel_expand_chunks<Path>(rows, nodes, c.chunk, c.dedup, failure, step, counter), c.expected)
        << c.chunk << (c.dedup ? " dedup" : "");
  }
}

TEST(ParallelExpandChunks, FailuresAreLeftInTheCell) {
  Input in = make_input(10000);
  // Shared by the calls below and not checked: how many rows are counted before a stop depends on
  // the timing of the workers.
  std::atomic<std::uint64_t> counter{0};

  QueryDeadline none;
  // Only one row stands at node 5000, so only one error can be recorded and the message does not
  // depend on which worker runs first.
  NextNodesStep failing{.fail_at = 5000};
  ParallelFailure step_failure(none);
  (void)parallel_expand_chunks<Path>(in.rows, in.nodes, 1, false, step_failure, failing, counter);
  ASSERT_TRUE(step_failure.failed());
  EXPECT_EQ(failure_message(step_failure.into_error()), "step failed at 5000");

  NextNodesStep step;
  // Already expired when the region starts, so a chunk stops at the check before its first row and
  // the step is not run.
  QueryDeadline passed{QueryDeadline::Clock::now() - 1s, nullptr};
  ParallelFailure timed(passed);
  std::vector<Path> out = parallel_expand_chunks<Path>(in.rows, in.nodes, 8192, true, timed, step, counter);
  ASSERT_TRUE(timed.failed());
  // Taken out once and kept, because into_error() empties the cell and a second call would return
  // an internal error instead.
  GraphError late = timed.into_error();
  EXPECT_TRUE(late.is<GraphError::CypherTimeout>());
  EXPECT_EQ(failure_message(late), "Query timed out");
  EXPECT_TRUE(out.empty()) << "a chunk that stops drops its output";

  std::atomic<bool> cancel{true};
  // No deadline is set, so the cancel flag alone can stop this region.
  QueryDeadline cancelled{std::nullopt, &cancel};
  ParallelFailure stopped(cancelled);
  (void)parallel_expand_chunks<Path>(in.rows, in.nodes, 1, false, stopped, step, counter);
  EXPECT_TRUE(stopped.into_error().is<GraphError::Cancelled>());
}

TEST(ParallelExpandChunks, RowsBudgetStopsTheRegion) {
  QueryDeadline none;
  NextNodesStep step;
  Input in = make_input(100000);
  // RowsBudget refers to this callable through an absl::FunctionRef, which does not own it, so the
  // lambda must outlive the calls that use it.
  auto over_budget = [](std::uint64_t total) {
    return GraphError::execution("collected " + std::to_string(total) + " rows");
  };
  // Pending rows carry over from chunk to chunk within a range, so one-row chunks can fill a batch
  // too. In the first large chunk, five rows yield 14, so 92 rows yield 257 and make the first
  // report.
  for (std::size_t chunk : {1u, 8192u}) {
    ParallelFailure failure(none);
    std::atomic<std::uint64_t> counter{0};
    (void)parallel_expand_chunks<Path>(in.rows, in.nodes, chunk, false, failure, step, counter,
                                       RowsBudget{1000, over_budget});
    ASSERT_TRUE(failure.failed()) << chunk;
    std::string message = failure_message(failure.into_error());
    ASSERT_TRUE(message.starts_with("collected ")) << message;
    // The prefix is 10 characters long and stoull stops at the space after the number. The total
    // must exceed 1000, since a total equal to the limit is still accepted.
    EXPECT_GT(std::stoull(message.substr(10)), 1000u) << message;
    EXPECT_LT(counter.load(), 3 * 100000u) << "the region stopped early";
  }
  // A ceiling that is not reached changes nothing.
  ParallelFailure failure(none);
  std::atomic<std::uint64_t> counter{0};
  // The full output is 280000 rows, below the limit of 300000, so no report can exceed it.
  std::vector<Path> out = parallel_expand_chunks<Path>(in.rows, in.nodes, 1, false, failure, step, counter,
                                                       RowsBudget{300000, over_budget});
  EXPECT_FALSE(failure.failed());
  EXPECT_EQ(out.size(), 3 * 100000u - 100000u / 5);
}

}  // namespace
}  // namespace tessel
