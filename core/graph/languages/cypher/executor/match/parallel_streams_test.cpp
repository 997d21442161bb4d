/*
 * Runs the pool's streamed expansions and the serial routines over one graph and expects the same
 * output from both. Each run gets a new matcher and records what it is handed as strings, so batch
 * borders, order, counts and failure messages can be compared directly. The serial run is the
 * reference: apart from a few sizes, no expected result is written out.
 */
#include "graph/languages/cypher/executor/match/parallel_streams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/languages/cypher/executor/match/match_testing.h"
#include "graph/parallel/query_pool.h"

namespace tessel::cypher::exec {
namespace {

using testing::GraphFixture;
using testing::match_clause_of;

// 3000 starts with three R each (start 7 with 40), so the pool splits them
// into waves: what each routine hands on must be the serial run's, batch
// for batch.
class ParallelStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the graph is not built and the test bodies do not run.
    if (current_worker_count() < 2) GTEST_SKIP() << "one worker: nothing runs on the pool";
    for (int i = 0; i < 50; ++i) ends.push_back(g.node("E", 100000 + i, "e"));
    for (int i = 0; i < 3000; ++i) starts.push_back(g.node("N", i, "n"));
    // This makes 2999 * 3 + 40 = 9037 matches, a total the caps below rely on. The step of 7
    // shares no factor with 50, so the 40 relationships of start 7 reach 40 different ends.
    for (int i = 0; i < 3000; ++i)
      for (int k = 0; k < (i == 7 ? 40 : 3); ++k) g.edge(starts[i], ends[(i + k * 7) % 50], "R");
    ctx = g.context();
    pattern = match_clause_of("MATCH (a:N)-[:R]->(b) RETURN b").patterns[0];
  }

  // Each run needs a matcher of its own, since the tests set its cap, budget and stop flag.
  PatternMatcher matcher(bool parallel) {
    PatternMatcher m = new_pattern_matcher(*ctx, g.graph(), std::nullopt);
    m.parallel = parallel;
    return m;
  }

  static std::vector<std::string> render(const std::vector<PatternMatch>& matches) {
    std::vector<std::string> out;
    for (const PatternMatch& match : matches)
      out.push_back(std::to_string(*match_node(match, "a")) + ">" + std::to_string(*match_node(match, "b")));
    return out;
  }

  GraphFixture g;
  std::vector<NodeIdx> starts, ends;
  std::unique_ptr<ExecutionContext> ctx;
  Pattern pattern;
};

TEST_F(ParallelStreamsTest, BatchesAreTheSerialRunsUnderACapAndAStop) {
  struct Case {
    std::optional<std::uint64_t> cap;
    std::size_t stop_after;  // batches; 0: never
  };
  // The cap 5000 falls inside the fifth batch (4 * 1024 = 4096), 9037 is exactly the number of
  // matches, and 2 is less than a single batch. The stop comes after three batches, or 3072
  // matches.
  for (const Case c : {Case{std::nullopt, 0}, Case{5000, 0}, Case{9037, 0}, Case{std::nullopt, 3}, Case{2, 0}}) {
    SCOPED_TRACE(::testing::PrintToString(c.cap.value_or(0)) + " stop " + std::to_string(c.stop_after));
    std::vector<std::vector<std::string>> runs[2];
    for (int parallel = 0; parallel < 2; ++parallel) {
      PatternMatcher m = matcher(parallel == 1);
      m.max_matches = c.cap;
      std::vector<std::vector<std::string>>& batches = runs[parallel];
      const auto visit = [&](std::vector<PatternMatch>& matches) -> Result<void> {
        batches.push_back(render(matches));
        if (c.stop_after != 0 && batches.size() >= c.stop_after) m.stopped = true;
        return {};
      };
      // Makes sure the two runs take different routes: the parallel matcher must meet the pool
      // routine's precondition and the serial one must not.
      ASSERT_EQ(expands_on_pool(m, pattern), parallel == 1);
      Result<void> done = parallel == 1 ? expand_in_batches_on_pool(m, pattern, starts, 1024, visit)
                                        : expand_in_batches(m, pattern, starts, 1024, visit);
      ASSERT_TRUE(done.ok()) << failure_message(done.error());
      EXPECT_EQ(m.max_matches, c.cap);
    }
    EXPECT_EQ(runs[1], runs[0]);
    EXPECT_FALSE(runs[0].empty());
  }
}

TEST_F(ParallelStreamsTest, EachStartIsVisitedInOrderAndTheFirstFailureIsTheSerialOne) {
  for (std::uint64_t ceiling : {std::uint64_t{0}, std::uint64_t{39}}) {
    SCOPED_TRACE(ceiling);
    std::vector<std::string> runs[2];
    std::string errors[2];
    for (int parallel = 0; parallel < 2; ++parallel) {
      PatternMatcher m = matcher(parallel == 1);
      // The per-start ceiling: start 7's 40 matches pass 39.
      if (ceiling != 0) m.budget = MatchBudget{"MATCH join", ceiling};
      // Serves twice: as the visitor of the serial run and as the fallback the pool routine calls
      // when a wave is done again. It writes the same form of string as take, so the comparison
      // does not depend on which of them hands on a start.
      const auto visit = [&](std::size_t i, std::vector<PatternMatch>& matches) -> Result<void> {
        runs[parallel].push_back(std::to_string(i) + ":" + ::testing::PrintToString(render(matches)));
        matches.clear();  // the visitor may take the matches
        return {};
      };
      // On the pool each start's matches become rows on a worker.
      const auto make = [&](std::size_t, std::vector<PatternMatch>& matches, StartRows& made) -> Result<void> {
        for (const PatternMatch& match : matches) {
          BindingRow& row = made.rows.emplace_back();
          row_set_node(row, "a", *match_node(match, "a"));
          row_set_node(row, "b", *match_node(match, "b"));
        }
        return {};
      };
      const auto take = [&](std::size_t i, StartRows& made) -> Result<void> {
        std::vector<std::string> rows;
        for (const BindingRow& row : made.rows)
          rows.push_back(std::to_string(*row_node(row, "a")) + ">" + std::to_string(*row_node(row, "b")));
        // make keeps every match and does not set this count, so it must come from the routine and
        // equal the number of rows.
        EXPECT_EQ(made.matches, rows.size());
        runs[parallel].push_back(std::to_string(i) + ":" + ::testing::PrintToString(rows));
        return {};
      };
      Result<void> done = parallel == 1 ? expand_each_start_to_rows_on_pool(m, pattern, starts, make, take, visit)
                                        : expand_each_start(m, pattern, starts, visit);
      // A run that succeeds leaves its message empty, so comparing the messages also compares
      // success with failure.
      if (!done.ok()) errors[parallel] = failure_message(done.error());
    }
    EXPECT_EQ(runs[1], runs[0]);
    EXPECT_EQ(errors[1], errors[0]);
    // With the ceiling at 39, starts 0 to 6 are handed on and start 7 fails before its turn, which
    // leaves 7 entries.
    EXPECT_EQ(runs[0].size(), ceiling == 0 ? 3000u : 7u);
  }
}

// Rows made on the workers (kept when a + b is not a multiple of 3) reach
// the calling thread in the serial run's batches, each batch with its count
// of matches; a make that fails at a start leaves the rest to the calling
// thread, whose matches come after the workers' rows of the same batch.
TEST_F(ParallelStreamsTest, RowsMadeOnTheWorkersComeInTheSerialBatches) {
  const auto kept = [](const PatternMatch& match) {
    return (*match_node(match, "a") + *match_node(match, "b")) % 3 != 0;
  };
  struct Case {
    std::optional<std::uint64_t> cap;
    std::optional<std::uint32_t> failing;  // the start whose make fails
  };
  // Start 2500 comes after 2500 * 3 + 37 = 7537 matches, so its failure falls in the eighth batch.
  // Start 1500 comes after 4537, before the cap of 8000 is reached, so that case has both a
  // failure and a cap to keep.
  for (const Case c : {Case{std::nullopt, std::nullopt}, Case{5000, std::nullopt}, Case{9037, std::nullopt},
                       Case{std::nullopt, 2500}, Case{8000, 1500}}) {
    SCOPED_TRACE(::testing::PrintToString(c.cap.value_or(0)) + " failing " +
                 ::testing::PrintToString(c.failing.value_or(0)));
    std::vector<std::pair<std::size_t, std::vector<std::string>>> serial, pooled;
    {
      PatternMatcher m = matcher(false);
      m.max_matches = c.cap;
      ASSERT_TRUE(expand_in_batches(m, pattern, starts, 1024, [&](std::vector<PatternMatch>& matches) -> Result<void> {
                    std::vector<std::string> rows;
                    for (const std::string& r : render(matches)) rows.push_back(r);
                    std::vector<std::string> left;
                    for (std::size_t i = 0; i < matches.size(); ++i)
                      if (kept(matches[i])) left.push_back(rows[i]);
                    serial.emplace_back(matches.size(), left);
                    return {};
                  }).ok());
    }
    PatternMatcher m = matcher(true);
    m.max_matches = c.cap;
    bool failed = false;
    const auto make = [&](std::vector<PatternMatch>& matches, PieceRows& out) -> Result<void> {
      for (std::size_t i = 0; i < matches.size(); ++i) {
        if (c.failing && *match_node(matches[i], "a") == starts[*c.failing]) {
          // Shows afterwards that the failing start did go through make; without it the case could
          // pass with no failure at all.
          failed = true;
          return GraphError::execution("fails on the worker");
        }
        if (!kept(matches[i])) continue;
        BindingRow row;
        row_set_node(row, "a", *match_node(matches[i], "a"));
        row_set_node(row, "b", *match_node(matches[i], "b"));
        out.rows.push_back(std::move(row));
        // The position counts all the piece's matches, not the kept rows: if matches 0 and 2 are
        // kept, `at` holds 0 and 2.
        out.at.push_back(static_cast<std::uint32_t>(i));
      }
      return {};
    };
    const auto take = [&](BatchParts& parts) -> Result<void> {
      std::vector<std::string> left;
      // before and after hold unfiltered matches that still need the test, while rows went through
      // it in make. Reading the three in this order gives match order.
      for (const PatternMatch& match : parts.before)
        if (kept(match)) left.push_back(render({match})[0]);
      for (const BindingRow& row : parts.rows)
        left.push_back(std::to_string(*row_node(row, "a")) + ">" + std::to_string(*row_node(row, "b")));
      for (const PatternMatch& match : parts.after)
        if (kept(match)) left.push_back(render({match})[0]);
      pooled.emplace_back(parts.count, left);
      return {};
    };
    Result<void> done = expand_in_batches_to_rows_on_pool(m, pattern, starts, 1024, make, take);
    ASSERT_TRUE(done.ok()) << failure_message(done.error());
    EXPECT_EQ(m.max_matches, c.cap);
    EXPECT_EQ(failed, c.failing.has_value());
    EXPECT_EQ(pooled, serial);
  }
}

}  // namespace
}  // namespace tessel::cypher::exec
