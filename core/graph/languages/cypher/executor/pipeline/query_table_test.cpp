// The read entry over a test reader: the refusal of writes, the dispatcher,
// EXPLAIN, deadline, cancellation and row limit, and the parallel paths.
// Rows and errors of statements are pinned in core/tests/cases.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "datatypes/value_text.h"
#include "graph/languages/cypher/executor/pipeline/dispatcher.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/languages/cypher/executor/testing.h"

namespace tessel::cypher::exec::query_table_test {
namespace {

// Strings are quoted so that the text '1' and the number 1 compare as different, and lists
// recurse: a list of 1 and the text a gives [1, 'a'].
std::string render(const Value& v) {
  if (const auto* s = v.as_string()) return "'" + *s + "'";
  if (const auto* l = v.as_list()) {
    std::string out = "[";
    for (std::size_t i = 0; i < l->size(); ++i) out += (i ? ", " : "") + render((*l)[i]);
    return out + "]";
  }
  return value_display_string(v);
}

// Joins the cells into one comparable line, such as 1 | 'Unwind' | null.
std::string render_row(const std::vector<Value>& row) {
  std::string out;
  for (std::size_t i = 0; i < row.size(); ++i) out += (i ? " | " : "") + render(row[i]);
  return out;
}

class QueryTable : public ::testing::Test {
 protected:
  StaticGraphView planner;
  testing::FakeGraph reader;

  Result<QueryResult> run(const std::string& text, QueryOptions options = {}) {
    // The empty counts leave EXPLAIN without estimates to draw on; a test that needs them builds
    // its own QueryGraph. The graph holds references to the fixture's members, which outlive this
    // call.
    QueryGraph graph{planner, reader, {}};
    return execute_read(graph, text, options);
  }
};

// A writing statement is refused on the read entry, whatever its shape.
TEST_F(QueryTable, ReadEntryRefusesWrites) {
  auto result = run("CREATE (n:A)");
  ASSERT_FALSE(result.ok());
  // The message is spelled out rather than taken from kReadRefusesMutation, so a change to that
  // constant's wording fails here.
  EXPECT_EQ(result.error().to_string(),
            "Invalid argument: execute_read called with a mutation query (CREATE/SET/DELETE/REMOVE/MERGE, CREATE "
            "INDEX/DROP INDEX) — use execute_mut against a mutable graph view");
}

// Writing clauses never run on the read path, whatever plan reaches the
// dispatcher.
TEST_F(QueryTable, DispatcherRefusesWritesAndStrayLoadCsv) {
  ExecutionContext ctx;
  ctx.graph = &reader;
  auto plan = parse_query("UNWIND [1] AS x CREATE (n:A) SET n.a = 1 DETACH DELETE n");
  ASSERT_TRUE(plan.ok());
  // Starts at 1 because clause 0 is the UNWIND, which only reads; the clauses after it are the
  // writing ones.
  for (std::size_t i = 1; i < plan->clauses.size(); ++i) {
    // One empty binding row goes in, so a clause that merely loops over its input would still have
    // something to act on and could not pass by doing nothing.
    auto out = execute_clause(ctx, plan->clauses[i], RowSet{{BindingRow{}}, {}, {}});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(failure_message(out.error()), kReadOnlyMutation);
  }
  auto csv = parse_query("LOAD CSV FROM 'file:///x.csv' AS row RETURN row");
  ASSERT_TRUE(csv.ok()) << csv.error().to_string();
  auto out = execute_clause(ctx, csv->clauses[0], RowSet{});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(failure_message(out.error()), kLoadCsvInDispatcher);
  // The comparison above uses the constant itself and would follow any rewording, so the length
  // pins the text separately.
  EXPECT_EQ(failure_message(out.error()).size(), 109u);
}

TEST_F(QueryTable, ExplainRendersThePlanWithoutRunning) {
  auto result = run("EXPLAIN UNWIND [1] AS x RETURN x ORDER BY x");
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_TRUE(result->explain);
  EXPECT_FALSE(result->mutation);
  EXPECT_EQ(result->columns, (std::vector<std::string>{"step", "operation", "estimated_rows"}));
  std::vector<std::string> got;
  for (const auto& row : result->rows) got.push_back(render_row(row));
  EXPECT_EQ(got, (std::vector<std::string>{"1 | 'Unwind' | null", "2 | 'Return' | null", "3 | 'OrderBy' | null"}));

  QueryGraph counted{planner, reader, {}};
  // Distinct numbers show which count each estimate came from: 10 for A, 3 for any other label, 42
  // for all nodes.
  counted.counts.node_type_count = [](std::string_view label) -> std::uint64_t { return label == "A" ? 10 : 3; };
  counted.counts.node_count = [] { return std::uint64_t{42}; };
  auto match = execute_read(counted, "EXPLAIN MATCH (a:A)-[*1..3]->(b:B) MATCH (c)<-[:R|S]-(d) RETURN a", {});
  ASSERT_TRUE(match.ok()) << match.error().to_string();
  got.clear();
  for (const auto& row : match->rows) got.push_back(render_row(row));
  // Step 1 shows 3, the smaller of A's 10 and B's 3, and the unlabelled MATCH shows the full node
  // count of 42. The expansions carry no estimate, a relationship without a length is rendered as
  // *1..1, and the optimizer pass is numbered on after the clauses.
  EXPECT_EQ(got,
            (std::vector<std::string>{"1 | 'Match :A, :B' | 3", "2 | 'Expand (:A)-[*1..3]->(:B)' | null",
                                      "3 | 'Match' | 42", "4 | 'Expand ()<-[:R|S*1..1]-()' | null",
                                      "5 | 'Return' | null", "6 | 'OptimizerPass mark_disjoint_fixed_trails' | null"}));

  auto all = run("EXPLAIN FOR VALID_TIME ALL UNWIND [1] AS x RETURN x");
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  // Row 0, cell 1 is the operation of the first step: the time context is listed ahead of the
  // clauses.
  EXPECT_EQ(render(all->rows[0][1]), "'ValidTimeContext axis=VALID_TIME targets=none instant: all'");

  // The clause refused in ReadEntryRefusesWrites is accepted under EXPLAIN, since the plan is only
  // rendered; the mutation flag still marks it as a write.
  auto write = run("EXPLAIN CREATE (n:A)");
  ASSERT_TRUE(write.ok()) << write.error().to_string();
  EXPECT_TRUE(write->explain);
  EXPECT_TRUE(write->mutation);
}

TEST_F(QueryTable, DeadlineCancellationAndRowLimit) {
  QueryOptions late;
  late.start = Clock::now() - std::chrono::seconds(2);
  late.deadline = Clock::now() - std::chrono::seconds(1);
  auto timed_out = run("UNWIND [1] AS x RETURN x", late);
  ASSERT_FALSE(timed_out.ok());
  ASSERT_TRUE(timed_out.error().is<GraphError::CypherTimeout>());
  EXPECT_TRUE(timed_out.error().to_string().starts_with("Query timed out. Hints:"));
  // The limit is the deadline minus the start, not the time elapsed: from 2 s ago to 1 s ago is
  // 1000 ms, although about 2000 ms have passed since the start.
  EXPECT_EQ(timed_out.error().as<GraphError::CypherTimeout>()->limit_ms, 1000u);

  QueryOptions cancelled;
  cancelled.cancel_flag = std::make_shared<std::atomic<bool>>(true);
  cancelled.deadline = late.deadline;  // the cancel flag is classified first
  auto stopped = run("UNWIND [1] AS x RETURN x", cancelled);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().is<GraphError::Cancelled>());

  QueryOptions limited;
  limited.row_limit = 2;
  // An hour ahead, so it does not expire during the test, yet its presence makes the diagnostics
  // report a time-out.
  limited.deadline = Clock::now() + std::chrono::hours(1);
  auto cut = run("UNWIND [1, 2, 3, 4, 5] AS x RETURN x", limited);
  ASSERT_TRUE(cut.ok()) << cut.error().to_string();
  EXPECT_EQ(cut->rows.size(), 2u);
  ASSERT_TRUE(cut->diagnostics);
  // Five rows cut to two: row_limit gives the limit, total_rows the count before the cut, and the
  // cut adds exactly one warning.
  EXPECT_EQ(cut->diagnostics->row_limit, 2u);
  EXPECT_EQ(cut->diagnostics->total_rows, 5u);
  ASSERT_EQ(cut->diagnostics->warnings.size(), 1u);
  EXPECT_TRUE(cut->diagnostics->warnings[0].starts_with("Result truncated by row_limit: showing 2 of 5 rows."));
  EXPECT_TRUE(cut->diagnostics->timeout_ms.has_value());

  // With the limit above the row count, the limit is still reported, but there is no total and no
  // warning.
  limited.row_limit = 10;
  auto within = run("UNWIND [1, 2] AS x RETURN x", limited);
  ASSERT_TRUE(within.ok());
  EXPECT_EQ(within->diagnostics->row_limit, 10u);
  EXPECT_FALSE(within->diagnostics->total_rows);
  EXPECT_TRUE(within->diagnostics->warnings.empty());
}

// Large inputs take the worker pool for projection, sort keys, aggregation
// groups and result conversion; the rows must come out exactly as on one
// thread.
TEST_F(QueryTable, ParallelPathsMatchTheSequentialOnes) {
  ValueList values;
  // 7919 shares no factor with 1000, so each run of 1000 indexes yields every value from 0 to 999
  // once in scrambled order (0, 919, 838, ...). Over 25000 indexes each value occurs 25 times.
  for (std::int64_t i = 0; i < 25000; ++i) values.emplace_back((i * 7919) % 1000);
  // The first statement makes ten groups of 2500 rows, and collect(x)[0] depends on the input
  // order, so groups merged out of order would show. The second keeps all 25000 rows, and its sort
  // has 25 equal rows for each x. The third keeps 501 to 999, which is 12475 rows reduced to 499
  // distinct ones.
  const std::string statements[] = {
      "UNWIND $l AS x RETURN x % 10 AS k, count(*) AS c, sum(x) AS s, collect(x)[0] AS f ORDER BY k",
      "UNWIND $l AS x RETURN x, x * 2 AS y ORDER BY x DESC, y",
      "UNWIND $l AS x WITH x WHERE x > 500 RETURN DISTINCT x ORDER BY x",
  };
  for (const std::string& text : statements) {
    SCOPED_TRACE(text);
    QueryOptions serial;
    serial.params = {{"l", Value(values)}};
    // Copied from the serial options, so the parallel switch is the only difference between the
    // two runs.
    QueryOptions parallel = serial;
    parallel.parallel = true;
    auto a = run(text, serial);
    auto b = run(text, parallel);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->columns, b->columns);
    // Must stop the test on a mismatch, because the loop below indexes both results by the first
    // one's size.
    ASSERT_EQ(a->rows.size(), b->rows.size());
    for (std::size_t i = 0; i < a->rows.size(); ++i) ASSERT_EQ(render_row(a->rows[i]), render_row(b->rows[i]));
  }
}

}  // namespace
}  // namespace tessel::cypher::exec::query_table_test
