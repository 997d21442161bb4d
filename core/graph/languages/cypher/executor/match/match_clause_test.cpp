/*
 * Runs MATCH clauses over one small graph and checks the rows or failure messages that
 * execute_match returns. Query text is parsed into a clause, run against incoming rows with an
 * optional limit and pushed WHERE, and rendered as text such as "a=Alice b=Bob" for comparison.
 * The cases go from plain patterns to incoming rows, limits, work budgets, deadlines,
 * cancellation, the distinct hint and the hash join. Some tests change the shared context between
 * runs, so the order of their steps matters.
 */
#include "graph/languages/cypher/executor/match/match_clause.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/match/hash_join.h"
#include "graph/languages/cypher/executor/match/match_testing.h"

namespace tessel::cypher::exec {
namespace {

using testing::GraphFixture;
using testing::match_clause_of;
using testing::where_of;

// alice -KNOWS{since:2010}-> bob -KNOWS{since:2015}-> carol; alice and carol
// LIVES_IN paris; bob LIKES paris.
class MatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice = g.node("Person", 1, "Alice", {{"age", Value(std::int64_t{30})}});
    bob = g.node("Person", 2, "Bob", {{"age", Value(std::int64_t{40})}});
    carol = g.node("Person", 3, "Carol", {{"age", Value(std::int64_t{25})}});
    paris = g.node("City", 10, "Paris");
    // The KNOWS edges go in first and in this order: the case that returns r expects Bob to Carol
    // as #1, the second edge counted from zero.
    g.edge(alice, bob, "KNOWS", {{"since", Value(std::int64_t{2010})}});
    g.edge(bob, carol, "KNOWS", {{"since", Value(std::int64_t{2015})}});
    g.edge(alice, paris, "LIVES_IN");
    g.edge(carol, paris, "LIVES_IN");
    g.edge(bob, paris, "LIKES");
    ctx = g.context();
  }

  // Stands in for the planner by setting the limit hint by hand. A WHERE in the query text reaches
  // execute_match only when push_where is true. An empty incoming list makes the clause an opening
  // match, which is not the same as a list holding one empty row.
  Result<std::vector<BindingRow>> run(const std::string& query, std::vector<BindingRow> incoming = {},
                                      std::optional<std::uint64_t> limit = std::nullopt, bool push_where = false) {
    MatchClause clause = match_clause_of(query);
    clause.limit_hint = limit;
    std::optional<Predicate> where = push_where ? where_of(query) : std::nullopt;
    // The predicate is passed as a pointer into the local optional, which therefore has to outlive
    // the call; null means no WHERE was pushed.
    auto out = execute_match(*ctx, clause, MatchRowSet{std::move(incoming), {}}, where ? &*where : nullptr);
    if (!out.ok()) return std::move(out).error();
    return std::move(out->rows);
  }
  // Sorting makes the comparison independent of match order, so tests that check the order call
  // run instead. A failure becomes a single "error: " row, which shows its message in the
  // mismatch.
  std::vector<std::string> rows_of(const std::string& query, std::vector<BindingRow> incoming = {}) {
    auto rows = run(query, std::move(incoming));
    if (!rows.ok()) return {"error: " + failure_message(rows.error())};
    auto out = g.render(*rows);
    std::sort(out.begin(), out.end());
    return out;
  }

  GraphFixture g;
  NodeIdx alice = 0, bob = 0, carol = 0, paris = 0;
  // Declared after g, so it is destroyed before the graph it was made from.
  std::unique_ptr<ExecutionContext> ctx;
};

TEST_F(MatchTest, PatternsYieldTheirBindings) {
  struct Case {
    std::string query;
    // Listed in sorted order, as rows_of returns them. Each named variable of the pattern appears,
    // not only the returned one, while anonymous nodes appear only inside a path.
    std::vector<std::string> rows;
  };
  // With KNOWS*1..2, one hop gives Alice to Bob and Bob to Carol, and two hops give Alice to
  // Carol. With KNOWS*0..1, zero hops leave c on the same node as b, so the path stays
  // [Alice>Bob]. The path through LIVES_IN is empty because Bob, the only person Alice knows,
  // LIKES Paris instead.
  const std::vector<Case> cases = {
      {"MATCH (a:Person) RETURN a", {"a=Alice", "a=Bob", "a=Carol"}},
      {"MATCH (a:Person {name: 'Bob'}) RETURN a", {"a=Bob"}},
      {"MATCH (a:Person {age: 30})-[:KNOWS]->(b) RETURN b", {"a=Alice b=Bob"}},
      {"MATCH (a:Person|City {name: 'Paris'}) RETURN a", {"a=Paris"}},
      {"MATCH (n:Nobody) RETURN n", {}},
      {"MATCH (a)-[:KNOWS]->(b) RETURN a", {"a=Alice b=Bob", "a=Bob b=Carol"}},
      {"MATCH (a)<-[:KNOWS]-(b) RETURN a", {"a=Bob b=Alice", "a=Carol b=Bob"}},
      {"MATCH (a:Person)-[:KNOWS]-(b) RETURN a", {"a=Alice b=Bob", "a=Bob b=Alice", "a=Bob b=Carol", "a=Carol b=Bob"}},
      {"MATCH (a)-[r:KNOWS {since: 2015}]->(b) RETURN r", {"a=Bob b=Carol r=#1"}},
      {"MATCH (a)-[:LIKES|LIVES_IN]->(c:City) RETURN a", {"a=Alice c=Paris", "a=Bob c=Paris", "a=Carol c=Paris"}},
      {"MATCH (a)-[:KNOWS*1..2]->(c) RETURN c", {"a=Alice c=Bob", "a=Alice c=Carol", "a=Bob c=Carol"}},
      {"MATCH (a)-[:KNOWS]->()-[:KNOWS]->(c) RETURN c", {"a=Alice c=Carol"}},
      {"MATCH (a)-[:KNOWS]->(a) RETURN a", {}},
      // A variable-length walk never reuses a relationship another element crossed.
      {"MATCH (a)-[:KNOWS]->(b)<-[:KNOWS*1..2]-(c) RETURN c", {}},
      {"MATCH (a)-[:KNOWS*2]-(c) RETURN c", {"a=Alice c=Carol", "a=Carol c=Alice"}},
      {"MATCH (a:Person), (c:City) RETURN a", {"a=Alice c=Paris", "a=Bob c=Paris", "a=Carol c=Paris"}},
      // One relationship never serves two patterns of one clause.
      {"MATCH (a)-[:LIVES_IN]->(c), (b)-[:LIVES_IN]->(c) RETURN a",
       {"a=Alice b=Carol c=Paris", "a=Carol b=Alice c=Paris"}},
      // An opening pattern without rows ends the clause, whatever follows.
      {"MATCH (n:Nobody), (c:City) RETURN n", {}},
      {"MATCH p = (a)-[:KNOWS]->()-[:KNOWS]->(c) RETURN p", {"a=Alice c=Carol p=[Alice>Bob>Carol]"}},
      {"MATCH p = (:Person {name: 'Alice'})-[:KNOWS]->()-[:LIVES_IN]->(c) RETURN p", {}},
      {"MATCH p = ()-[:KNOWS]->()-[:KNOWS]->() RETURN p", {"p=[Alice>Bob>Carol]"}},
      {"MATCH p = (a {name: 'Alice'})-[:KNOWS*]->(c) RETURN p",
       {"a=Alice c=Bob p=[Alice>Bob]", "a=Alice c=Carol p=[Alice>Bob>Carol]"}},
      {"MATCH p = (a {name: 'Alice'})-[:KNOWS]->(b)-[:KNOWS*0..1]->(c) RETURN p",
       {"a=Alice b=Bob c=Bob p=[Alice>Bob]", "a=Alice b=Bob c=Carol p=[Alice>Bob>Carol]"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_of(c.query), c.rows) << c.query;
}

TEST_F(MatchTest, IncomingRowsAreExtendedAndConstrained) {
  BindingRow with_alice;
  row_set_node(with_alice, "a", alice);
  BindingRow with_name;
  row_set_value(with_name, "x", Value("Carol"));
  BindingRow with_null;
  row_set_value(with_null, "x", Value());
  // A node held as a plain value, not as a node binding, must still pin a to Bob.
  BindingRow with_ref;
  row_set_value(with_ref, "a", Value(NodeRef{bob}));

  EXPECT_EQ(rows_of("MATCH (a)-[:KNOWS]->(b) RETURN b", {with_alice}), std::vector<std::string>{"a=Alice b=Bob"});
  EXPECT_EQ(rows_of("MATCH (a)-[:KNOWS]->(b) RETURN b", {with_ref}), std::vector<std::string>{"a=Bob b=Carol"});
  // The name test reads x from the incoming row, so each row can look for a different name.
  EXPECT_EQ(rows_of("MATCH (n {name: x}) RETURN n", {with_name}), std::vector<std::string>{"n=Carol"});
  // Null or unbound operands match nothing and raise nothing.
  EXPECT_EQ(rows_of("MATCH (n {name: x}) RETURN n", {with_null}), std::vector<std::string>{});
  // One row without bindings, so x is unbound here, whereas with_null binds it to null.
  EXPECT_EQ(rows_of("MATCH (n {name: x}) RETURN n", {BindingRow{}}), std::vector<std::string>{});
  // Every incoming row is extended in order.
  BindingRow with_bob;
  row_set_node(with_bob, "a", bob);
  // Bob comes before Alice on purpose: sorted output would hide a change of order.
  auto rows = run("MATCH (a)-[:LIVES_IN|LIKES]->(c) RETURN c", {with_bob, with_alice});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(g.render(*rows), (std::vector<std::string>{"a=Bob c=Paris", "a=Alice c=Paris"}));
}

TEST_F(MatchTest, RowDependentTestFailureFailsTheClause) {
  // Unlike a null operand, which just matches nothing, a parameter without a value has to fail the
  // whole clause.
  auto rows = run("MATCH (n {name: $missing + 'x'}) RETURN n");
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(failure_message(rows.error()), "Missing parameter: $missing");
}

TEST_F(MatchTest, LimitsAndPushedWhere) {
  auto limited = run("MATCH (n:Person) RETURN n", {}, 2);
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(limited->size(), 2u);
  // The limit applies after the pushed WHERE, never to the matcher.
  auto filtered = run("MATCH (n:Person) WHERE n.age < 35 RETURN n", {}, 2, true);
  ASSERT_TRUE(filtered.ok());
  // The ages are 30, 40 and 25. A scan capped at two people would stop at Alice and Bob, and Carol
  // would be lost.
  EXPECT_EQ(g.render(*filtered), (std::vector<std::string>{"n=Alice", "n=Carol"}));
  // The first match, Alice to Bob, fails the test with age 40, so a limit of 1 must still let the
  // second match through.
  auto one = run("MATCH (a)-[:KNOWS]->(b) WHERE b.age < 30 RETURN b", {}, 1, true);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(g.render(*one), std::vector<std::string>{"a=Bob b=Carol"});
}

TEST_F(MatchTest, BudgetsNameTheOperation) {
  ctx->budget->max_work_units = 2;
  auto over = run("MATCH (n:Person) RETURN n");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(failure_message(over.error()),
            "Query produced 3 work units while executing MATCH expansion, exceeding the max_work_units budget of 2. "
            "Add a LIMIT clause or raise max_work_units.");
  // The budget is inclusive: three matches under a budget of 3 pass.
  ctx->budget->max_work_units = 3;
  EXPECT_TRUE(run("MATCH (n:Person) RETURN n").ok());
  // Each pattern stays within 3 matches; the joined rows do not.
  auto join = run("MATCH (a:Person), (b:Person) RETURN a");
  ASSERT_FALSE(join.ok());
  // The full join would have nine rows, yet the message says 4, because the check refuses the
  // first row past the budget.
  EXPECT_EQ(failure_message(join.error()),
            "Query produced 4 rows while executing MATCH join, exceeding the max_work_units budget of 3. Add a LIMIT "
            "clause or raise max_work_units.");
}

TEST_F(MatchTest, DeadlineAndCancelStopTheClause) {
  // A deadline already in the past makes the outcome independent of how fast the machine is.
  ctx->deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto late = run("MATCH (n) RETURN n");
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(failure_message(late.error()).starts_with("Query timed out during node scan."))
      << failure_message(late.error());
  // With n already bound to Alice the walk needs no node scan, so the failure is the plain hint
  // without the scan's wording.
  BindingRow anchored;
  row_set_node(anchored, "n", alice);
  auto late_walk = run("MATCH (n:Person)-[:KNOWS]->(m) RETURN n", {anchored});
  ASSERT_FALSE(late_walk.ok());
  EXPECT_EQ(failure_message(late_walk.error()), kQueryTimedOutHint);
  // The expired deadline is cleared first, so that the cancel flag is the only reason left to
  // stop.
  ctx->deadline.reset();
  ctx->cancel_flag = std::make_shared<std::atomic<bool>>(true);
  auto cancelled = run("MATCH (n:Person)-[:KNOWS]->(m) RETURN n");
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(failure_message(cancelled.error()), "Query cancelled");
}

TEST_F(MatchTest, DistinctNodeHintKeepsOneRowPerNode) {
  MatchClause clause = match_clause_of("MATCH (a)-[]->(c:City) RETURN DISTINCT c");
  // Three relationships lead to Paris, from Alice, Bob and Carol, so without the hint there would
  // be three rows.
  clause.distinct_node_hint = DistinctNodeHint{"c", true};
  auto out = execute_match(*ctx, clause, MatchRowSet{}, nullptr);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->rows.size(), 1u);
  EXPECT_EQ(row_node(out->rows[0], "c"), paris);
}

TEST_F(MatchTest, HashJoinServesManyRows) {
  // 64 rows naming a person each: the plan answers them all.
  std::vector<BindingRow> rows;
  for (int i = 0; i < 64; ++i) {
    BindingRow r;
    // Even rows name Carol and odd rows Alice, so the first two results show whether the incoming
    // order is kept.
    row_set_value(r, "x", Value(i % 2 ? "Alice" : "Carol"));
    rows.push_back(std::move(r));
  }
  MatchClause clause = match_clause_of("MATCH (n:Person {name: x}) RETURN n");
  // Rows alone would not tell which route made them, so the plan is requested directly: 64 rows
  // get one and 63 do not. A change to that threshold has to be matched here and in the loop
  // above.
  ASSERT_TRUE(build_hash_join_plan(g.graph(), clause.patterns[0], 64).has_value());
  EXPECT_FALSE(build_hash_join_plan(g.graph(), clause.patterns[0], 63).has_value());
  auto out = execute_match(*ctx, clause, MatchRowSet{rows, {}}, nullptr);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->rows.size(), 64u);
  EXPECT_EQ(row_node(out->rows[0], "n"), carol);
  EXPECT_EQ(row_node(out->rows[1], "n"), alice);
}

}  // namespace
}  // namespace tessel::cypher::exec
