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
    if (current_worker_count() < 2) GTEST_SKIP() << "one worker: nothing runs on the pool";
    for (int i = 0; i < 50; ++i) ends.push_back(g.node("E", 100000 + i, "e"));
    for (int i = 0; i < 3000; ++i) starts.push_back(g.node("N", i, "n"));
    for (int i = 0; i < 3000; ++i)
      for (int k = 0; k < (i == 7 ? 40 : 3); ++k) g.edge(starts[i], ends[(i + k * 7) % 50], "R");
    ctx = g.context();
    pattern = match_clause_of("MATCH (a:N)-[:R]->(b) RETURN b").patterns[0];
  }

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
      const auto visit = [&](std::size_t i, std::vector<PatternMatch>& matches) -> Result<void> {
        runs[parallel].push_back(std::to_string(i) + ":" + ::testing::PrintToString(render(matches)));
        matches.clear();  // the visitor may take the matches
        return {};
      };
      Result<void> done = parallel == 1 ? expand_each_start_on_pool(m, pattern, starts, visit)
                                        : expand_each_start(m, pattern, starts, visit);
      if (!done.ok()) errors[parallel] = failure_message(done.error());
    }
    EXPECT_EQ(runs[1], runs[0]);
    EXPECT_EQ(errors[1], errors[0]);
    EXPECT_EQ(runs[0].size(), ceiling == 0 ? 3000u : 7u);
  }
}

}  // namespace
}  // namespace tessel::cypher::exec
