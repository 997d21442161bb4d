/*
 * Holds the streamed per-row MATCH to the rows, order and count of the collected one, on a small
 * graph where every node points to every other. Tests bind start nodes into rows, run
 * stream_match_per_row with a visitor, and check the batches it was handed, the produced count and
 * the returned flag. A false flag means the call declined before any batch was handed on; true
 * also covers a walk that the visitor ended early.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/languages/cypher/executor/match/match_clause.h"
#include "graph/languages/cypher/executor/match/match_testing.h"

namespace tessel::cypher::exec {
namespace {

using testing::GraphFixture;
using testing::match_clause_of;
using testing::where_of;

// Twelve nodes, each with an R to every other: one start has 1,111 walks of
// one to three relationships, more than one batch of matches.
class MatchRowStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 12; ++i) nodes.push_back(g.node("N", i, "n" + std::to_string(i)));
    for (NodeIdx a : nodes)
      for (NodeIdx b : nodes)
        if (a != b) g.edge(a, b, "R");
    ctx = g.context();
  }

  std::vector<BindingRow> rows_binding_a(std::vector<NodeIdx> starts) {
    std::vector<BindingRow> rows;
    for (NodeIdx n : starts) row_set_node(rows.emplace_back(), "a", n);
    return rows;
  }

  // The expected rows, from execute_match with the WHERE passed separately, as the stream takes
  // it. EXPECT is used because ASSERT cannot return from a function with a value; a failed run
  // yields an empty list.
  std::vector<std::string> collected(const std::string& query, std::vector<BindingRow> rows) {
    MatchClause clause = match_clause_of(query);
    std::optional<Predicate> where = where_of(query);
    auto out = execute_match(*ctx, clause, MatchRowSet{std::move(rows), {}}, where ? &*where : nullptr);
    EXPECT_TRUE(out.ok());
    return out.ok() ? g.render(out->rows) : std::vector<std::string>{};
  }

  GraphFixture g;
  std::vector<NodeIdx> nodes;
  // Declared after g, so it is destroyed before the graph it was made from.
  std::unique_ptr<ExecutionContext> ctx;
};

TEST_F(MatchRowStreamTest, BatchesJoinIntoTheCollectedRowsInTheirOrder) {
  // The two-hop query gives 11 * 11 = 121 rows per start, which fit in one batch; the
  // variable-length ones pass 1024 matches from a single start, so one input row spans several
  // batches.
  for (const std::string query : {"MATCH (a)-[:R*1..3]->(b) RETURN b", "MATCH (a)-[:R]->(b)-[:R]->(c) RETURN c",
                                  "MATCH (a)-[:R*1..3]->(b) WHERE b.name <> 'n3' RETURN b"}) {
    SCOPED_TRACE(query);
    const MatchClause clause = match_clause_of(query);
    std::optional<Predicate> where = where_of(query);
    std::vector<BindingRow> rows = rows_binding_a({nodes[0], nodes[5]});
    std::vector<std::string> joined;
    std::size_t batches = 0, largest = 0;
    std::uint64_t produced = 0;
    auto streamed = stream_match_per_row(*ctx, clause, rows, where ? &*where : nullptr, produced,
                                         [&](std::vector<BindingRow>& batch) -> Result<bool> {
                                           ++batches;
                                           largest = std::max(largest, batch.size());
                                           // Rendered inside the visitor, since the stream clears
                                           // the batch once the visitor returns.
                                           for (const std::string& r : g.render(batch)) joined.push_back(r);
                                           return true;
                                         });
    ASSERT_TRUE(streamed.ok());
    EXPECT_TRUE(*streamed);
    EXPECT_EQ(joined, collected(query, rows_binding_a({nodes[0], nodes[5]})));
    // Rows are counted after the WHERE, so dropped matches are not in produced.
    EXPECT_EQ(produced, joined.size());
    EXPECT_LE(largest, 1024u);  // never a row's matches all at once
    // More than 2048 rows at no more than 1024 a batch need at least three batches; the two-hop
    // query, with 242 rows, skips this check.
    if (joined.size() > 2048) EXPECT_GT(batches, 2u);
  }
}

TEST_F(MatchRowStreamTest, AVisitorThatWantsNoMoreEndsTheWalk) {
  const MatchClause clause = match_clause_of("MATCH (a)-[:R*1..3]->(b) RETURN b");
  std::vector<BindingRow> rows = rows_binding_a({nodes[0], nodes[1], nodes[2]});
  std::size_t batches = 0;
  std::uint64_t produced = 0;
  // The first call returns true and the second false, which stops the matcher and leaves the
  // remaining input rows unread. Stopping is no error, so the result is still true.
  auto streamed = stream_match_per_row(*ctx, clause, rows, nullptr, produced,
                                       [&](std::vector<BindingRow>&) -> Result<bool> { return ++batches < 2; });
  ASSERT_TRUE(streamed.ok());
  EXPECT_TRUE(*streamed);
  EXPECT_EQ(batches, 2u);
}

TEST_F(MatchRowStreamTest, OtherShapesAndABudgetTakeTheGeneralRoad) {
  for (const std::string query :
       {"MATCH (a) RETURN a", "MATCH p = (a)-[:R]->(b) RETURN p", "MATCH (a)-[:R]->(b), (c) RETURN c"}) {
    SCOPED_TRACE(query);
    const MatchClause clause = match_clause_of(query);
    std::vector<BindingRow> rows = rows_binding_a({nodes[0]});
    std::uint64_t produced = 0;
    bool visited = false;
    auto streamed = stream_match_per_row(*ctx, clause, rows, nullptr, produced,
                                         [&](std::vector<BindingRow>&) -> Result<bool> { return visited = true; });
    ASSERT_TRUE(streamed.ok());
    EXPECT_FALSE(*streamed);
    EXPECT_FALSE(visited);
  }
  // Set only after the loop, so the refusals above come from the pattern's shape alone. The query
  // below has a shape that streams, and is declined because a work budget is set.
  ctx->budget->max_work_units = 100000;
  const MatchClause clause = match_clause_of("MATCH (a)-[:R]->(b) RETURN b");
  std::vector<BindingRow> rows = rows_binding_a({nodes[0]});
  std::uint64_t produced = 0;
  auto streamed = stream_match_per_row(*ctx, clause, rows, nullptr, produced,
                                       [&](std::vector<BindingRow>&) -> Result<bool> { return true; });
  ASSERT_TRUE(streamed.ok());
  EXPECT_FALSE(*streamed);
}

}  // namespace
}  // namespace tessel::cypher::exec
