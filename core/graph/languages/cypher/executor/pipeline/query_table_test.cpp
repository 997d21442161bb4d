// Query text in, rows out: each case runs one statement through the real
// parser, planner and clause pipeline (execute_read) and compares the columns
// and rows, or the exact error text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "datatypes/value_text.h"
#include "graph/languages/cypher/executor/pipeline/dispatcher.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/languages/cypher/executor/testing.h"

namespace tessel::cypher::exec::query_table_test {
namespace {

std::string render(const Value& v) {
  if (const auto* s = v.as_string()) return "'" + *s + "'";
  if (const auto* l = v.as_list()) {
    std::string out = "[";
    for (std::size_t i = 0; i < l->size(); ++i) out += (i ? ", " : "") + render((*l)[i]);
    return out + "]";
  }
  return value_display_string(v);
}

std::string render_row(const std::vector<Value>& row) {
  std::string out;
  for (std::size_t i = 0; i < row.size(); ++i) out += (i ? " | " : "") + render(row[i]);
  return out;
}

struct Case {
  std::string statement;
  std::vector<std::string> columns;  // ignored for an error case
  std::vector<std::string> rows;     // each row rendered as "v1 | v2"
  std::string error;                 // the exact error text, or empty
  ParamMap params = {};
  std::optional<std::uint64_t> max_work_units = {};
};

Case rows(std::string statement, std::vector<std::string> columns, std::vector<std::string> rows) {
  return Case{std::move(statement), std::move(columns), std::move(rows), ""};
}
Case error(std::string statement, std::string error) { return Case{std::move(statement), {}, {}, std::move(error)}; }

class QueryTable : public ::testing::Test {
 protected:
  StaticGraphView planner;
  testing::FakeGraph reader;

  Result<QueryResult> run(const std::string& text, QueryOptions options = {}) {
    QueryGraph graph{planner, reader, {}};
    return execute_read(graph, text, options);
  }

  void check(const Case& c) {
    SCOPED_TRACE(c.statement);
    QueryOptions options;
    options.params = c.params;
    options.max_work_units = c.max_work_units;
    auto result = run(c.statement, options);
    if (!c.error.empty()) {
      ASSERT_FALSE(result.ok()) << "expected the error " << c.error;
      EXPECT_EQ(result.error().to_string(), c.error);
      return;
    }
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    EXPECT_EQ(result->columns, c.columns);
    std::vector<std::string> got;
    for (const auto& row : result->rows) got.push_back(render_row(row));
    EXPECT_EQ(got, c.rows);
  }
};

TEST_F(QueryTable, ProjectionOrderingAndPaging) {
  const Case cases[] = {
      rows("RETURN 1 + 2 AS x", {"x"}, {"3"}),
      rows("RETURN 1 + 2", {"1 + 2"}, {"3"}),
      rows("UNWIND [3, 1, 2] AS x RETURN x ORDER BY x DESC LIMIT 2", {"x"}, {"3", "2"}),
      rows("UNWIND [1, 2, 3, 4] AS x RETURN x SKIP 1 LIMIT 2", {"x"}, {"2", "3"}),
      rows("UNWIND [1, 2] AS x RETURN x SKIP 5", {"x"}, {}),
      rows("UNWIND [1, 2] AS x RETURN x LIMIT 0", {"x"}, {}),
      rows("UNWIND [3, null, 1] AS x RETURN x ORDER BY x", {"x"}, {"1", "3", "null"}),
      rows("UNWIND [3, null, 1] AS x RETURN x ORDER BY x DESC", {"x"}, {"null", "3", "1"}),
      rows("UNWIND [3, null, 1] AS x RETURN x ORDER BY x NULLS FIRST", {"x"}, {"null", "1", "3"}),
      rows("UNWIND [3, null, 1] AS x RETURN x ORDER BY x DESC NULLS LAST", {"x"}, {"3", "1", "null"}),
      // Stable: equal keys keep their incoming order; 1 and 1.0 sort as equal.
      rows("UNWIND [[2, 'a'], [1, 'b'], [1.0, 'c'], [1, 'd']] AS p RETURN p[1] AS t ORDER BY p[0]", {"t"},
           {"'b'", "'c'", "'d'", "'a'"}),
      // ORDER BY reads a variable the RETURN does not project.
      rows("UNWIND [2, 1, 3] AS x RETURN x * 10 AS y ORDER BY x DESC", {"y"}, {"30", "20", "10"}),
      rows("UNWIND [1, 1.0, null, null, 1] AS x RETURN DISTINCT x", {"x"}, {"1", "1.0", "null"}),
      rows("UNWIND [1, 2, 3, 4] AS x WITH x WHERE x % 2 = 0 RETURN x", {"x"}, {"2", "4"}),
      rows("UNWIND [1, 2] AS x WITH x AS y RETURN y", {"y"}, {"1", "2"}),
      rows("UNWIND [1] AS x WITH x, 2 AS y RETURN *", {"x", "y"}, {"1 | 2"}),
      rows("UNWIND [] AS x RETURN *", {"x"}, {}),
      // Without RETURN the columns are the bound names in byte order.
      rows("UNWIND [2, 1] AS b UNWIND [3] AS a", {"a", "b"}, {"3 | 2", "3 | 1"}),
      rows("UNWIND [1] AS x FINISH", {}, {}),
      rows("UNWIND $n AS x RETURN x LIMIT $k", {"x"}, {"1", "2"}),
      error("UNWIND [1, 2] AS x RETURN x SKIP -1", "Cypher execution error: SKIP requires a non-negative integer"),
      error("UNWIND [1, 2] AS x RETURN x LIMIT 1.5", "Cypher execution error: LIMIT requires a non-negative integer"),
      error("UNWIND [1, 2] AS x RETURN x LIMIT x", "Cypher execution error: LIMIT requires a non-negative integer"),
  };
  for (Case c : cases) {
    if (c.statement.find("$n") != std::string::npos) c.params = {{"n", Value(ValueList{1, 2, 3})}, {"k", Value(2)}};
    check(c);
  }
}

TEST_F(QueryTable, Unwind) {
  Case text_list = rows("UNWIND $t AS x RETURN x", {"x"}, {"1", "'a,b'", "'[2, 3]'", "'q'"});
  text_list.params = {{"t", Value(R"([1, 'a,b', [2, 3], "q"])")}};
  check(text_list);
  Case odd = rows("UNWIND $t AS x RETURN x", {"x"}, {"1", "''", "2", "9223372036854775808.0", "7", "'it\\'s'"});
  odd.params = {{"t", Value(R"([1,,2,9223372036854775808,007,'it\'s'])")}};
  check(odd);
  Case floats = rows("UNWIND $t AS x RETURN x", {"x"}, {"1.5", "-2000.0", "inf", "0.0", "'+-1'", "'1.2.3'"});
  floats.params = {{"t", Value("[+1.5, -2e3, 1" + std::string(400, '0') + ", 1e-400, +-1, 1.2.3]")}};
  check(floats);
  Case empty = rows("UNWIND $t AS x RETURN x", {"x"}, {});
  empty.params = {{"t", Value("[  ]")}};
  check(empty);
  Case scalar_text = rows("UNWIND $t AS x RETURN x", {"x"}, {"' [1]'"});
  scalar_text.params = {{"t", Value(" [1]")}};
  check(scalar_text);
  check(rows("UNWIND 5 AS x RETURN x", {"x"}, {"5"}));
  check(rows("UNWIND null AS x RETURN x", {"x"}, {}));
  check(rows("UNWIND [[1, 2], [3]] AS l UNWIND l AS x RETURN x", {"x"}, {"1", "2", "3"}));

  Case budget =
      error("UNWIND [1,2,3,4,5,6,7,8,9,10,11] AS x RETURN x",
            "Cypher execution error: Query produced 11 work units while executing UNWIND collection, exceeding "
            "the max_work_units budget of 10. Add a LIMIT clause or raise max_work_units.");
  budget.max_work_units = 10;
  check(budget);
  Case rows_budget = error("UNWIND [[1,2,3,4,5,6], [1,2,3,4,5,6]] AS l UNWIND l AS x RETURN x",
                           "Cypher execution error: Query produced 12 rows while executing UNWIND, exceeding the "
                           "max_work_units budget of 10. Add a LIMIT clause or raise max_work_units.");
  rows_budget.max_work_units = 10;
  check(rows_budget);
}

TEST_F(QueryTable, Aggregation) {
  const Case cases[] = {
      rows("UNWIND [1,2,3,4,5,6,7,8,9,10] AS x WITH x % 3 AS k, count(*) AS c RETURN k, c ORDER BY k", {"k", "c"},
           {"0 | 3", "1 | 4", "2 | 3"}),
      rows("UNWIND [] AS x RETURN count(*) AS c", {"c"}, {"0"}),
      rows("UNWIND [] AS x RETURN x, count(*) AS c", {"x", "c"}, {}),
      rows("UNWIND [] AS x RETURN count(*) + 1 AS c, sum(x) AS s, avg(x) AS a, collect(x) AS l", {"c", "s", "a", "l"},
           {"1 | 0 | null | []"}),
      rows("UNWIND [1, 1.0, null, null] AS x RETURN x, count(*) AS c", {"x", "c"}, {"1 | 1", "1.0 | 1", "null | 2"}),
      rows("UNWIND [1, null, 2, 1] AS x RETURN collect(x) AS a, collect(DISTINCT x) AS d, count(x) AS n",
           {"a", "d", "n"}, {"[1, 2, 1] | [1, 2] | 3"}),
      rows("UNWIND [1, 2.5] AS x RETURN sum(x) AS s", {"s"}, {"3.5"}),
      rows("UNWIND [9223372036854775807, 1, -1] AS x RETURN sum(x) AS s", {"s"}, {"9223372036854775807"}),
      error("UNWIND [9223372036854775807, 1] AS x RETURN sum(x) AS s",
            "Cypher execution error: Integer overflow in sum: result is outside the 64-bit integer range"),
      rows("UNWIND [1, 3, 2, 4] AS x RETURN median(x) AS m, percentile_cont(x, 0.5) AS p, percentile_disc(x, 0) AS d",
           {"m", "p", "d"}, {"2.5 | 2.5 | 1.0"}),
      error("UNWIND [] AS x RETURN percentile_cont(x, 1.5) AS p",
            "Cypher execution error: percentile_cont(): p must be between 0 and 1"),
      rows("UNWIND [2, 1, 2, 1] AS x RETURN mode(x) AS m, min(x) AS lo, max(x) AS hi", {"m", "lo", "hi"},
           {"1 | 1 | 2"}),
      rows("UNWIND [5] AS x RETURN stdev(x) AS s, variance(x) AS v", {"s", "v"}, {"null | null"}),
      rows("UNWIND [1, 2, 3] AS x RETURN collect(x)[-2..] AS t, collect(x)[1.9..] AS u", {"t", "u"},
           {"[2, 3] | [2, 3]"}),
      error("UNWIND [1, 2, 3] AS x RETURN collect(x)['a'..] AS t",
            "Cypher execution error: Slice start must be integer, got String(\"a\")"),
      // ORDER BY reads an aggregate back by its identity, and an item that
      // repeats a RETURN item sorts by that column.
      rows("UNWIND [1, 1, 2] AS x RETURN x, count(*) ORDER BY count(*) DESC", {"x", "count(*)"}, {"1 | 2", "2 | 1"}),
      error("UNWIND [1, 1, 2] AS x RETURN x, count(*) AS c ORDER BY count(*) DESC",
            "Schema error: ORDER BY 'count(*)' cannot be resolved after an aggregating RETURN because that aggregate "
            "is projected as 'c'. Order by the alias instead (`ORDER BY c`)."),
      rows("UNWIND [1, 2, 3] AS x RETURN x % 2 AS k, count(*) AS c ORDER BY x % 2", {"k", "c"}, {"0 | 1", "1 | 2"}),
      rows("UNWIND [1, 2, 3, 4] AS x RETURN DISTINCT count(*) AS c, x % 2 AS p", {"c", "p"}, {"2 | 1", "2 | 0"}),
      rows("UNWIND [3, 1, 2] AS x WITH count(*) AS c RETURN c", {"c"}, {"3"}),
      // The one-pass accumulators and the general evaluation agree.
      rows("UNWIND [1, 2.5, null, 'a', 4] AS x RETURN 1 AS k, sum(x) AS s, avg(x) AS a, min(x) AS lo, max(x) AS hi, "
           "count(x) AS c",
           {"k", "s", "a", "lo", "hi", "c"}, {"1 | 7.5 | 2.5 | 1 | 'a' | 4"}),
      rows("UNWIND [1, 2.5, null, 'a', 4] AS x RETURN 1 AS k, sum(x) AS s, avg(x) AS a, min(x) AS lo, max(x) AS hi, "
           "count(x) AS c, collect(x) AS l",
           {"k", "s", "a", "lo", "hi", "c", "l"}, {"1 | 7.5 | 2.5 | 1 | 'a' | 4 | [1, 2.5, 'a', 4]"}),
      error("UNWIND [9223372036854775807, 1] AS x RETURN 1 AS k, sum(x) AS s",
            "Cypher execution error: Integer overflow in sum: result is outside the 64-bit integer range"),
      rows("UNWIND [1, 2, 3] AS x WITH x ORDER BY x DESC LIMIT 2 RETURN collect(x) AS l", {"l"}, {"[3, 2]"}),
      rows("UNWIND [1, 1, 2] AS x WITH x, count(*) AS c ORDER BY count(*) DESC RETURN x", {"x"}, {"1", "2"}),
      // HAVING names an aggregate by its alias or as written.
      rows("UNWIND [1, 1, 2] AS x RETURN x, count(*) AS c HAVING count(*) > 1", {"x", "c"}, {"1 | 2"}),
      rows("UNWIND [1, 1, 2] AS x RETURN x, count(*) AS c HAVING c > 1", {"x", "c"}, {"1 | 2"}),
      // Aggregates inside larger expressions: maps, lists, negation, CASE arms.
      rows("UNWIND [1, 2, 3] AS x RETURN {k: sum(x)} AS m, [count(*), max(x)] AS l, -sum(x) AS n", {"m", "l", "n"},
           {"{k: 6} | [3, 3] | -6"}),
      rows("UNWIND [1, 2, 3] AS x RETURN CASE WHEN x > 1 THEN 'big' ELSE 'small' END AS s, count(*) AS c", {"s", "c"},
           {"'small' | 1", "'big' | 2"}),
      rows("UNWIND [2, 4] AS x RETURN CASE WHEN x > 1 THEN sum(x) ELSE 0 END AS s", {"s"}, {"6"}),
  };
  for (const Case& c : cases) check(c);
}

TEST_F(QueryTable, RefusalsAndUnbuiltClauses) {
  check(error("CREATE (n:A)",
              "Invalid argument: execute_read called with a mutation query (CREATE/SET/DELETE/REMOVE/MERGE, CREATE "
              "INDEX/DROP INDEX) — use execute_mut against a mutable graph view"));
  check(error("OPTIONAL MATCH (n) RETURN n", "Cypher execution error: OPTIONAL MATCH is not supported yet"));
  check(error("UNWIND [1] AS x RETURN x UNION RETURN 2 AS x", "Cypher execution error: Union is not supported yet"));
}

// A failure while evaluating a sort key or a condition fails the statement;
// it never turns into a Null key or a dropped row.
TEST_F(QueryTable, EvaluationFailuresPropagate) {
  check(error("UNWIND [1, 0] AS x RETURN x ORDER BY 1 / x", "Cypher execution error: Integer division by zero"));
  check(
      error("UNWIND [1, 0] AS x WITH x WHERE 1 / x > 0 RETURN x", "Cypher execution error: Integer division by zero"));
  check(error("UNWIND [1, 0] AS x RETURN x, count(*) AS c ORDER BY 1 / x",
              "Cypher execution error: Integer division by zero"));
}

// Writing clauses never run on the read path, whatever plan reaches the
// dispatcher.
TEST_F(QueryTable, DispatcherRefusesWritesAndStrayLoadCsv) {
  ExecutionContext ctx;
  ctx.graph = &reader;
  auto plan = parse_query("UNWIND [1] AS x CREATE (n:A) SET n.a = 1 DETACH DELETE n");
  ASSERT_TRUE(plan.ok());
  for (std::size_t i = 1; i < plan->clauses.size(); ++i) {
    auto out = execute_clause(ctx, plan->clauses[i], RowSet{{BindingRow{}}, {}, {}});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.message(), kReadOnlyMutation);
  }
  auto csv = parse_query("LOAD CSV FROM 'file:///x.csv' AS row RETURN row");
  ASSERT_TRUE(csv.ok()) << csv.error().to_string();
  auto out = execute_clause(ctx, csv->clauses[0], RowSet{});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.message(), kLoadCsvInDispatcher);
  EXPECT_EQ(out.message().size(), 109u);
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
  counted.counts.node_type_count = [](std::string_view label) -> std::uint64_t { return label == "A" ? 10 : 3; };
  counted.counts.node_count = [] { return std::uint64_t{42}; };
  auto match = execute_read(counted, "EXPLAIN MATCH (a:A)-[*1..3]->(b:B) MATCH (c)<-[:R|S]-(d) RETURN a", {});
  ASSERT_TRUE(match.ok()) << match.error().to_string();
  got.clear();
  for (const auto& row : match->rows) got.push_back(render_row(row));
  EXPECT_EQ(got,
            (std::vector<std::string>{"1 | 'Match' | 3", "2 | 'Expand (:A)-[*1..3]->(:B)' | null", "3 | 'Match' | 42",
                                      "4 | 'Expand ()<-[:R|S*1..1]-()' | null", "5 | 'Return' | null",
                                      "6 | 'OptimizerPass mark_disjoint_fixed_trails' | null"}));

  auto all = run("EXPLAIN FOR VALID_TIME ALL UNWIND [1] AS x RETURN x");
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  EXPECT_EQ(render(all->rows[0][1]), "'ValidTimeContext axis=VALID_TIME targets=none instant: all'");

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
  EXPECT_EQ(timed_out.error().as<GraphError::CypherTimeout>()->limit_ms, 1000u);

  QueryOptions cancelled;
  cancelled.cancel_flag = std::make_shared<std::atomic<bool>>(true);
  cancelled.deadline = late.deadline;  // the cancel flag is classified first
  auto stopped = run("UNWIND [1] AS x RETURN x", cancelled);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().is<GraphError::Cancelled>());

  QueryOptions limited;
  limited.row_limit = 2;
  limited.deadline = Clock::now() + std::chrono::hours(1);
  auto cut = run("UNWIND [1, 2, 3, 4, 5] AS x RETURN x", limited);
  ASSERT_TRUE(cut.ok()) << cut.error().to_string();
  EXPECT_EQ(cut->rows.size(), 2u);
  ASSERT_TRUE(cut->diagnostics);
  EXPECT_EQ(cut->diagnostics->row_limit, 2u);
  EXPECT_EQ(cut->diagnostics->total_rows, 5u);
  ASSERT_EQ(cut->diagnostics->warnings.size(), 1u);
  EXPECT_TRUE(cut->diagnostics->warnings[0].starts_with("Result truncated by row_limit: showing 2 of 5 rows."));
  EXPECT_TRUE(cut->diagnostics->timeout_ms.has_value());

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
  for (std::int64_t i = 0; i < 25000; ++i) values.emplace_back((i * 7919) % 1000);
  const std::string statements[] = {
      "UNWIND $l AS x RETURN x % 10 AS k, count(*) AS c, sum(x) AS s, collect(x)[0] AS f ORDER BY k",
      "UNWIND $l AS x RETURN x, x * 2 AS y ORDER BY x DESC, y",
      "UNWIND $l AS x WITH x WHERE x > 500 RETURN DISTINCT x ORDER BY x",
  };
  for (const std::string& text : statements) {
    SCOPED_TRACE(text);
    QueryOptions serial;
    serial.params = {{"l", Value(values)}};
    QueryOptions parallel = serial;
    parallel.parallel = true;
    auto a = run(text, serial);
    auto b = run(text, parallel);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->columns, b->columns);
    ASSERT_EQ(a->rows.size(), b->rows.size());
    for (std::size_t i = 0; i < a->rows.size(); ++i) ASSERT_EQ(render_row(a->rows[i]), render_row(b->rows[i]));
  }
}

}  // namespace
}  // namespace tessel::cypher::exec::query_table_test
