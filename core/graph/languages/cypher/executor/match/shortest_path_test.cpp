/*
 * Runs shortestPath and allShortestPaths queries over one small graph and compares the rendered
 * rows with literal text. SetUp rebuilds the graph for each test and takes the context once the
 * last edge is in. rows_of then parses a query, executes its MATCH clause and renders the result.
 * One test covers which paths come back, the other the refusals, for which it edits the parsed
 * clause and the context's budget directly.
 */
#include "graph/languages/cypher/executor/match/shortest_path.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "graph/languages/cypher/executor/match/match_testing.h"

namespace tessel::cypher::exec {
namespace {

using testing::GraphFixture;
using testing::match_clause_of;

// a -R-> b -R-> c -R-> d, three parallel R from a to e, and e -R-> d.
class ShortestPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = g.node("P", 1, "A");
    b = g.node("P", 2, "B");
    c = g.node("P", 3, "C");
    d = g.node("P", 4, "D");
    e = g.node("P", 5, "E");
    g.edge(a, b, "R");
    g.edge(b, c, "R");
    g.edge(c, d, "R");
    for (int i = 0; i < 3; ++i) g.edge(a, e, "R");
    g.edge(e, d, "R");
    ctx = g.context();
  }
  // A failure becomes a single row starting with "error: ", so a test can compare results and
  // failures alike as a list of strings.
  std::vector<std::string> rows_of(const std::string& query) {
    auto out = execute_match(*ctx, match_clause_of(query), MatchRowSet{}, nullptr);
    if (!out.ok()) return {"error: " + failure_message(out.error())};
    return g.render(out->rows);
  }

  GraphFixture g;
  NodeIdx a = 0, b = 0, c = 0, d = 0, e = 0;
  std::unique_ptr<ExecutionContext> ctx;
};

TEST_F(ShortestPathTest, PathsBetweenEnds) {
  struct Case {
    std::string query;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"MATCH p = shortestPath((x {name: 'A'})-[:R*]->(y {name: 'C'})) RETURN p", {"p=[A>B>C] x=A y=C"}},
      {"MATCH p = shortestPath((x {name: 'A'})-[:R*]->(y {name: 'E'})) RETURN p", {"p=[A>E] x=A y=E"}},
      {"MATCH p = allShortestPaths((x {name: 'A'})-[:R*]->(y {name: 'E'})) RETURN p",
       {"p=[A>E] x=A y=E", "p=[A>E] x=A y=E", "p=[A>E] x=A y=E"}},
      // The nearest path is longer than the written maximum: no row.
      {"MATCH p = shortestPath((x {name: 'A'})-[:R*..1]->(y {name: 'C'})) RETURN p", {}},
      // An incoming pattern gives paths from its start node.
      {"MATCH p = shortestPath((y {name: 'C'})<-[:R*]-(x {name: 'A'})) RETURN p", {"p=[C>B>A] x=A y=C"}},
      {"MATCH p = shortestPath((x {name: 'A'})-[:R*0..3]->(x)) RETURN p", {"p=[A] x=A"}},
      {"MATCH p = shortestPath((x {name: 'A'})-[:R*1..3]->(x)) RETURN p", {}},
      {"MATCH p = shortestPath((x {name: 'D'})-[:R*]->(y {name: 'A'})) RETURN p", {}},
  };
  for (const auto& c : cases) {
    auto rows = rows_of(c.query);
    // Vectors compare element by element, so a case fixes the order of its rows too. The three A
    // to E rows are equal text because the rendering names the nodes, not which parallel
    // relationship was taken.
    EXPECT_EQ(rows, c.rows) << c.query;
  }
}

TEST_F(ShortestPathTest, ShapesAndBudgetsAreRefused) {
  MatchClause clause = match_clause_of("MATCH p = shortestPath((x)-[:R*]->(y)) RETURN p");
  // Keeps only the first element, so the pattern has no relationship and no second end.
  clause.patterns[0].elements.resize(1);
  auto shape = execute_match(*ctx, clause, MatchRowSet{}, nullptr);
  ASSERT_FALSE(shape.ok());
  EXPECT_EQ(failure_message(shape.error()), "shortestPath requires a pattern like (a)-[:REL*..N]->(b)");
  // The clause holds one pattern, so index 3 names none; the direct call lets the test choose the
  // index.
  auto bad_index = execute_shortest_path(*ctx, g.graph(), clause, 3, {}, nullptr);
  ASSERT_FALSE(bad_index.ok());
  EXPECT_EQ(failure_message(bad_index.error()), "Invalid pattern index for shortestPath");

  // Neither end is constrained: 5 start nodes times 5 end nodes make 25 pairs, above 20. Pairs are
  // counted, not paths found, since D reaches nothing.
  ctx->budget->max_work_units = 20;
  auto pairs = rows_of("MATCH p = shortestPath((x)-[:R*]->(y)) RETURN p");
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0],
            "error: Query produced 25 rows while executing shortestPath, exceeding the max_work_units budget of 20. "
            "Add a LIMIT clause or raise max_work_units.");
}

}  // namespace
}  // namespace tessel::cypher::exec
