// Read statements over graphs built through the engine's own node and edge
// writes, run end to end (parse, plan, execute) and compared with their rows or
// their exact error. Every row case also runs with the optimizer off and must
// give the same rows.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "datatypes/value_text.h"
#include "graph/dir_graph/node_write.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"

namespace tessel::cypher::exec::read_cases_test {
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

// The rows of a result; deferred rows are projected the way a reader gets them.
std::vector<std::string> render_rows(const QueryResult& r, const DirGraph& g) {
  std::vector<std::vector<Value>> values = r.rows;
  if (r.lazy_rows) {
    DirGraphReader reader(g);
    auto projected = lazy_range_values(r, reader, {g.instance, g.version}, 0, r.lazy_rows->size());
    EXPECT_TRUE(projected.ok()) << projected.error().to_string();
    if (projected.ok()) values = std::move(projected).value();
  }
  std::vector<std::string> out;
  for (const auto& row : values) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) line += (i ? " | " : "") + render(row[i]);
    out.push_back(line);
  }
  return out;
}

struct Case {
  std::string statement;
  std::vector<std::string> columns;  // ignored for an error case
  std::vector<std::string> rows;     // each row rendered as "v1 | v2"
  std::string error;                 // the exact error text, or empty
  std::optional<std::uint64_t> max_work_units = {};
  ParamMap params = {};
  bool parallel = false;
};
Case rows(std::string statement, std::vector<std::string> columns, std::vector<std::string> rows) {
  return Case{std::move(statement), std::move(columns), std::move(rows), ""};
}
Case error(std::string statement, std::string error) { return Case{std::move(statement), {}, {}, std::move(error)}; }

class ReadCases : public ::testing::Test {
 protected:
  std::unique_ptr<DirGraph> graph = std::make_unique<DirGraph>(DirGraph::create());

  std::uint32_t node(std::int64_t id, std::string title, std::string type, NodeProperties props = {}) {
    auto n = write_node_row(*graph, Value(id), Value(std::move(title)), type, std::move(props));
    EXPECT_TRUE(n.ok()) << n.error().to_string();
    return n.ok() ? *n : 0;
  }
  void edge(std::uint32_t a, std::uint32_t b, std::string_view type) {
    auto key = intern_name(graph->interner, type);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(add_graph_edge(*graph, a, b, storage::EdgeRecord{{}, *key}).ok());
  }

  Result<QueryResult> run(const std::string& text, QueryOptions options = {}) {
    DirGraphQuery views(*graph);
    return execute_read(views.query(), text, options);
  }

  void check(const Case& c) {
    SCOPED_TRACE(c.statement);
    QueryOptions options;
    options.params = c.params;
    options.max_work_units = c.max_work_units;
    options.parallel = c.parallel;
    auto result = run(c.statement, options);
    if (!c.error.empty()) {
      ASSERT_FALSE(result.ok()) << "expected the error " << c.error;
      EXPECT_EQ(result.error().to_string(), c.error);
      return;
    }
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    EXPECT_EQ(result->columns, c.columns);
    EXPECT_EQ(render_rows(*result, *graph), c.rows);
    options.disable_optimizer = true;
    auto plain = run(c.statement, options);
    ASSERT_TRUE(plain.ok()) << "without the optimizer: " << plain.error().to_string();
    EXPECT_EQ(plain->columns, c.columns);
    EXPECT_EQ(render_rows(*plain, *graph), c.rows) << "without the optimizer";
  }
};

TEST_F(ReadCases, TwoPeople) {
  node(2, "Bob", "Person", {{"age", Value(std::int64_t{25})}, {"big", Value(std::int64_t{9223372036854775807})}});
  node(1, "Alice", "Person", {{"age", Value(std::int64_t{30})}, {"big", Value(std::int64_t{1})}});
  const Case cases[] = {
      rows("MATCH (n:Person) RETURN n.id AS id, n.title AS t, n.type AS ty ORDER BY id", {"id", "t", "ty"},
           {"1 | 'Alice' | 'Person'", "2 | 'Bob' | 'Person'"}),
      rows("MATCH (n:Person {id: 2}) RETURN n.title AS t", {"t"}, {"'Bob'"}),
      rows("MATCH (n {id: 1}) RETURN n.title AS t", {"t"}, {"'Alice'"}),
      rows("MATCH (n:Person) WHERE n.age >= 26 RETURN n.title AS t", {"t"}, {"'Alice'"}),
      rows("MATCH (n:Robot) RETURN count(*) AS c", {"c"}, {"0"}),
      rows("MATCH (n:Robot) RETURN n.age AS a, count(*) AS c", {"a", "c"}, {}),
      rows("MATCH (n:Person) RETURN DISTINCT n.type AS ty", {"ty"}, {"'Person'"}),
      rows("MATCH (n:Person) RETURN n.title AS t ORDER BY n.age LIMIT 1", {"t"}, {"'Bob'"}),
      rows("MATCH (n:Person) RETURN n.title AS t ORDER BY t SKIP 1", {"t"}, {"'Bob'"}),
      rows("MATCH (n:Person) WITH n.age AS a ORDER BY a DESC RETURN collect(a) AS l", {"l"}, {"[30, 25]"}),
      rows("MATCH (n:Person) UNWIND [n.age, 0] AS x RETURN sum(x) AS s", {"s"}, {"55"}),
      rows("MATCH (n:Person) RETURN n.age AS a, n.age AS b ORDER BY a", {"a", "b"}, {"25 | 25", "30 | 30"}),
      // Aggregates are told apart by what they compute, not by how they read.
      rows("MATCH (n:Person) RETURN sum((1 + 2) * n.age) AS a, sum(1 + 2 * n.age) ORDER BY sum(1 + 2 * n.age)",
           {"a", "sum(1 + 2 * n.age)"}, {"165 | 112"}),
      error("MATCH (n:Person) RETURN sum(1 + 2 * n.age) AS a, sum((1 + 2) * n.age) ORDER BY sum(1 + 2 * n.age)",
            "Schema error: ORDER BY 'sum(1 + 2 * n.age)' cannot be resolved after an aggregating RETURN because "
            "that aggregate is projected as 'a'. Order by the alias instead (`ORDER BY a`)."),
      error("MATCH (n:Person) RETURN sum(n.big) AS s",
            "Cypher execution error: Integer overflow in sum: result is outside the 64-bit integer range"),
      error("MATCH (n:Person) RETURN m.age AS a", "Schema error: Undefined variable 'm'"),
      error("RETURN 1 AS a, 2 AS a",
            "Cypher syntax error at line 1, col 22: Multiple result columns with the same name are not supported: 'a' "
            "(rename one with AS)\n   RETURN 1 AS a, 2 AS a\n                        ^"),
      error("MATCH (n:Person) RETURN n.age, n.age",
            "Cypher syntax error at line 1, col 37: Multiple result columns with the same name are not supported: "
            "'n.age' (rename one with AS)\n   MATCH (n:Person) RETURN n.age, n.age\n                                   "
            "    ^"),
      rows("MATCH (n:Person) RETURN n.age AS a, n.age AS `n.age` ORDER BY a", {"a", "n.age"}, {"25 | 25", "30 | 30"}),
  };
  for (const Case& c : cases) check(c);
  Case budget =
      error("MATCH (n:Person) RETURN n",
            "Cypher execution error: Query produced 2 work units while executing MATCH expansion, exceeding the "
            "max_work_units budget of 1. Add a LIMIT clause or raise max_work_units.");
  budget.max_work_units = 1;
  check(budget);
}

TEST_F(ReadCases, PatternsAndPaths) {
  auto a = node(1, "a", "P");
  auto b = node(2, "b", "P");
  auto c = node(3, "c", "P");
  auto d = node(4, "d", "Q");
  edge(a, b, "R");
  edge(b, c, "S");
  edge(c, a, "R");
  edge(c, d, "S");
  edge(d, d, "R");
  const Case cases[] = {
      rows("MATCH (x)-[:R]->(y) RETURN x.title AS x, y.title AS y ORDER BY x, y", {"x", "y"},
           {"'a' | 'b'", "'c' | 'a'", "'d' | 'd'"}),
      rows("MATCH (x)-[:R]-(y:P) RETURN x.title AS x, y.title AS y ORDER BY x, y", {"x", "y"},
           {"'a' | 'b'", "'a' | 'c'", "'b' | 'a'", "'c' | 'a'"}),
      // A self-loop walked without direction is met once.
      rows("MATCH (x:Q)-[:R]-(y) RETURN count(*) AS c", {"c"}, {"1"}),
      rows("MATCH (x {id: 1})-[*1..3]->(y) RETURN y.title AS y, count(*) AS c ORDER BY y", {"y", "c"},
           {"'a' | 1", "'b' | 1", "'c' | 1", "'d' | 1"}),
      rows("MATCH (x {id: 1})-[*0..1]->(y) RETURN y.title AS y ORDER BY y", {"y"}, {"'a'", "'b'"}),
      // Each relationship of a path pairs with the node after it.
      rows("MATCH p = (x:P)-[:R]->()-[:S]->(z) RETURN [n IN nodes(p) | n.title] AS ns ORDER BY ns", {"ns"},
           {"['a', 'b', 'c']"}),
      rows("MATCH p = (x {id: 3})<-[:S]-()<-[:R]-(z) RETURN [n IN nodes(p) | n.title] AS ns", {"ns"},
           {"['c', 'b', 'a']"}),
      // No relationship twice in one match.
      rows("MATCH (x:Q)-[r1:R]->(y)-[r2:R]->(z) RETURN count(*) AS c", {"c"}, {"0"}),
      rows("MATCH (x)-[:R]->(y), (y)-[:S]->(z) RETURN x.title AS x, z.title AS z", {"x", "z"}, {"'a' | 'c'"}),
      rows("MATCH (x:P) WITH x MATCH (x)-[:S]->(y) RETURN x.title AS x, y.title AS y ORDER BY x, y", {"x", "y"},
           {"'b' | 'c'", "'c' | 'd'"}),
      rows("MATCH (x:P)-[:R]->(y) RETURN x.title AS x ORDER BY x LIMIT 1", {"x"}, {"'a'"}),
      rows("MATCH (x:P) WHERE EXISTS { (x)-[:S]->(:Q) } RETURN x.title AS x", {"x"}, {"'c'"}),
      rows("MATCH (x)-[:R|S]->(y) WHERE x.title = 'c' RETURN y.title AS y ORDER BY y", {"y"}, {"'a'", "'d'"}),
      rows("MATCH (x)-[:$t]->(y) RETURN count(*) AS c", {"c"}, {"2"}),
      error("MATCH (x)-[:$u]->(y) RETURN count(*) AS c",
            "Cypher execution error: Missing parameter: $u (used as a label or relationship type)"),
  };
  for (Case c : cases) {
    c.params = {{"t", Value("S")}};
    check(c);
  }
}

// WHERE under a LIMIT: however the plan moves the LIMIT, the rows are full.
TEST_F(ReadCases, LimitUnderAFilterIsFilled) {
  std::vector<std::uint32_t> nodes;
  for (int i = 0; i < 3000; ++i)
    nodes.push_back(node(i, "n" + std::to_string(i), "N", {{"k", Value(std::int64_t{i})}}));
  for (int i = 0; i + 1 < 3000; ++i) edge(nodes[i], nodes[i + 1], "NEXT");
  check(rows("MATCH (a:N)-[:NEXT]->(b) WHERE a.k >= 2990 RETURN b.k AS k ORDER BY k LIMIT 3", {"k"},
             {"2991", "2992", "2993"}));
  check(
      rows("MATCH (a:N)-[:NEXT]->(b) WHERE b.k % 1000 = 999 RETURN a.k AS k LIMIT 5", {"k"}, {"998", "1998", "2998"}));
  check(rows("MATCH (a:N) WHERE a.k > 2995 RETURN a.k AS k LIMIT 10", {"k"}, {"2996", "2997", "2998", "2999"}));
}

// Shapes the optimizer rewrites (a LIMIT or DISTINCT moved into the MATCH, a
// grouping cut short, count(x) read as count(*), fixed hops lowered, a WITH
// folded away, an UNWIND consuming its list, ORDER BY ... LIMIT as a bounded
// heap): each gives the rows it gives without the optimizer.
TEST_F(ReadCases, RewrittenShapesKeepTheirRows) {
  auto a = node(1, "a", "P", {{"age", Value(std::int64_t{30})}});
  auto b = node(2, "b", "P", {{"age", Value(std::int64_t{25})}});
  auto c = node(3, "c", "P", {{"age", Value(std::int64_t{30})}});
  auto d = node(4, "d", "P");
  auto e = node(5, "e", "Q", {{"age", Value(std::int64_t{40})}});
  edge(a, b, "K");
  edge(b, c, "K");
  edge(c, b, "K");
  edge(d, b, "K");
  edge(b, e, "K");
  const Case cases[] = {
      // LIMIT into the MATCH, with and without a WHERE, after WITH ... SKIP.
      rows("MATCH (n:P) RETURN n.title AS t LIMIT 2", {"t"}, {"'a'", "'b'"}),
      rows("MATCH (n:P) WHERE n.age = 30 RETURN n.title AS t LIMIT 1", {"t"}, {"'a'"}),
      rows("MATCH (n:P) WHERE n.age > 20 RETURN n.title AS t LIMIT 5", {"t"}, {"'a'", "'b'", "'c'"}),
      rows("MATCH (n:P)-[:K]->(m) WHERE m.age = 40 RETURN n.title AS t LIMIT 1", {"t"}, {"'b'"}),
      rows("MATCH (n:P) WITH n SKIP 1 LIMIT 2 RETURN n.title AS t", {"t"}, {"'b'", "'c'"}),
      rows("MATCH (x:P), (y:Q) RETURN x.title AS x, y.title AS y LIMIT 2", {"x", "y"}, {"'a' | 'e'", "'b' | 'e'"}),
      rows("MATCH (n:P) RETURN n.title AS t SKIP 1 LIMIT 1", {"t"}, {"'b'"}),
      // LIMIT into the grouping.
      rows("MATCH (n:P) RETURN n.age AS age, count(*) AS c LIMIT 1", {"age", "c"}, {"30 | 2"}),
      // DISTINCT into the MATCH: a WHERE on another variable still filters
      // before duplicates of the distinct node are dropped.
      rows("MATCH (x)-[:K]->(y) WHERE x.title = 'c' RETURN DISTINCT y.title AS t", {"t"}, {"'b'"}),
      rows("MATCH (x)-[:K]->(y) RETURN DISTINCT y.title AS t ORDER BY t", {"t"}, {"'b'", "'c'", "'e'"}),
      rows("MATCH (x)-[:K]->(y) RETURN count(DISTINCT y) AS c, max(y.age) AS m", {"c", "m"}, {"3 | 40"}),
      // count(x) of a matched variable counts rows, under its own column name.
      rows("MATCH (n:P) RETURN count(n)", {"count(n)"}, {"4"}),
      rows("MATCH (n:P) RETURN COUNT(n)", {"COUNT(n)"}, {"4"}),
      rows("MATCH (n:P) WITH n.age AS n RETURN count(n) AS c", {"c"}, {"3"}),
      // Fixed-length hops.
      rows("MATCH (x {id: 1})-[:K*2]->(z) RETURN z.title AS z ORDER BY z", {"z"}, {"'c'", "'e'"}),
      rows("MATCH (x {id: 1})-[*1]->(z) RETURN z.title AS z", {"z"}, {"'b'"}),
      // A WITH that only passes names on.
      rows("MATCH (n:P) WITH n MATCH (n)-[:K]->(m:Q) RETURN n.title AS n, m.title AS m", {"n", "m"}, {"'b' | 'e'"}),
      rows("MATCH (n:P), (q:Q) WITH n RETURN * ORDER BY n.title LIMIT 1", {"n"}, {"(:P {id: 0})"}),
      // UNWIND over a list nothing reads afterwards, and over one that is.
      rows("WITH [1, 2] AS l UNWIND l AS x RETURN x", {"x"}, {"1", "2"}),
      rows("WITH [1, 2] AS l UNWIND l AS x RETURN x, l AS s", {"x", "s"}, {"1 | [1, 2]", "2 | [1, 2]"}),
      // ORDER BY ... LIMIT k: ties keep the incoming order, nulls follow the
      // key's placement, and an item equal to a key is not evaluated again.
      rows("MATCH (n:P) RETURN n.title AS t, n.age AS a ORDER BY a DESC LIMIT 3", {"t", "a"},
           {"'d' | null", "'a' | 30", "'c' | 30"}),
      rows("MATCH (n:P) RETURN n.title AS t ORDER BY n.age, t DESC LIMIT 10", {"t"}, {"'b'", "'c'", "'a'", "'d'"}),
      rows("MATCH (n:P) RETURN n.title AS t ORDER BY n.age NULLS FIRST LIMIT 2", {"t"}, {"'d'", "'b'"}),
      rows("MATCH (n:P) RETURN n.title AS t, n.age + 1 AS a ORDER BY t LIMIT 1", {"t", "a"}, {"'a' | 31"}),
      rows("MATCH (n:P) RETURN n.age AS n ORDER BY n DESC LIMIT 1", {"n"}, {"null"}),
      rows("MATCH (n:P) WHERE n.age >= 25 RETURN n.title AS t ORDER BY n.age DESC, t LIMIT 2", {"t"}, {"'a'", "'c'"}),
      rows("MATCH (n:P) WHERE n.age > 100 RETURN n.title AS t ORDER BY t LIMIT 2", {"t"}, {}),
      rows("MATCH (n) RETURN n.title AS t ORDER BY n.age DESC, t DESC LIMIT 2", {"t"}, {"'d'", "'e'"}),
      rows("UNWIND [3, 1, 2] AS x WITH x ORDER BY x LIMIT 2 RETURN x ORDER BY x DESC LIMIT 1", {"x"}, {"2"}),
      error("MATCH (n:P) RETURN n.title AS t ORDER BY n.age + $missing LIMIT 2",
            "Cypher execution error: Missing parameter: $missing"),
  };
  for (const Case& c : cases) check(c);
}

// Aggregates over a scan of one label, the shape the planner runs as one walk
// over the nodes: every case matches the general aggregation.
TEST_F(ReadCases, NodeScanAggregates) {
  node(1, "a", "P",
       {{"k", Value("x")}, {"v", Value(std::int64_t{1})}, {"big", Value(std::int64_t{9223372036854775807})}});
  node(2, "b", "P", {{"k", Value("y")}, {"v", Value(1.0)}, {"big", Value(std::int64_t{-9223372036854775807})}});
  node(3, "c", "P", {{"k", Value("x")}, {"v", Value("s")}, {"big", Value(std::int64_t{5})}});
  node(4, "d", "P", {{"v", Value(std::int64_t{7})}});
  const Case cases[] = {
      rows("MATCH (n:P) RETURN n.k AS k, count(*) AS c, count(n.v) AS cv ORDER BY k", {"k", "c", "cv"},
           {"'x' | 2 | 2", "'y' | 1 | 1", "null | 1 | 1"}),
      rows("MATCH (n:P) RETURN count(n) AS c, count(DISTINCT n.v) AS d", {"c", "d"}, {"4 | 4"}),
      rows("MATCH (n:P) RETURN sum(n.big) AS s", {"s"}, {"5"}),
      rows("MATCH (n:P) WHERE n.id <> 3 RETURN sum(n.v) AS s, avg(n.v) AS a", {"s", "a"}, {"9.0 | 3.0"}),
      rows("MATCH (n:P) WHERE n.id > 3 RETURN sum(n.k) AS s, avg(n.k) AS a, min(n.k) AS m", {"s", "a", "m"},
           {"0 | null | null"}),
      rows("MATCH (n:P) RETURN min(n.v) AS lo, max(n.v) AS hi", {"lo", "hi"}, {"1 | 's'"}),
      rows("MATCH (n:P) WHERE n.v = 100 RETURN count(*) AS c", {"c"}, {"0"}),
      rows("MATCH (n:P) WHERE n.v = 100 RETURN n.k AS k, count(*) AS c", {"k", "c"}, {}),
      rows("MATCH (n:Nobody) RETURN count(*) AS c, max(n.v) AS m", {"c", "m"}, {"0 | null"}),
      rows("MATCH (n:P) RETURN DISTINCT count(*) AS c", {"c"}, {"4"}),
      error("MATCH (n:P) WHERE n.id <> 2 RETURN sum(n.big) AS s",
            "Cypher execution error: Integer overflow in sum: result is outside the 64-bit integer range"),
      error("MATCH (n:P) WHERE n.v > $missing RETURN count(*) AS c",
            "Cypher execution error: Missing parameter: $missing"),
  };
  for (const Case& c : cases) check(c);
}

// Enough nodes for the scan to run in chunks: the chunks merge into the
// groups, group order and sums of one walk.
TEST_F(ReadCases, NodeScanAggregateAcrossChunks) {
  for (int i = 0; i < 12000; ++i)
    node(i, "n", "N", {{"k", Value(std::int64_t{(i * 7) % 5})}, {"v", Value(std::int64_t{i})}});
  Case c = rows("MATCH (n:N) WHERE n.v % 2 = 0 RETURN n.k AS k, count(*) AS c, sum(n.v) AS s, min(n.v) AS lo",
                {"k", "c", "s", "lo"},
                {"0 | 1200 | 7194000 | 0", "4 | 1200 | 7196400 | 2", "3 | 1200 | 7198800 | 4", "2 | 1200 | 7201200 | 6",
                 "1 | 1200 | 7203600 | 8"});
  c.parallel = true;
  check(c);
}

// ORDER BY ... LIMIT over enough rows to be split across the worker pool.
TEST_F(ReadCases, TopKAcrossChunks) {
  Case c = rows("UNWIND $numbers AS i RETURN i % 7 AS k, i AS v ORDER BY k DESC, i % 3 LIMIT 5", {"k", "v"},
                {"6 | 6", "6 | 27", "6 | 48", "6 | 69", "6 | 90"});
  ValueList numbers;
  for (std::int64_t i = 1; i <= 40000; ++i) numbers.emplace_back(i);
  c.params = {{"numbers", Value(std::move(numbers))}};
  c.parallel = true;
  check(c);
}

// A MATCH run once per incoming row, as for many start nodes: each row keeps
// its own bindings, relationship uniqueness and named paths still hold, and a
// label the graph's type table guarantees gives the same rows unchecked.
TEST_F(ReadCases, HopsFromManyStarts) {
  std::vector<std::uint32_t> p;
  for (int i = 1; i <= 5; ++i) p.push_back(node(i, std::string(1, static_cast<char>('a' + i - 1)), "Person"));
  auto co = node(9, "co", "Company");
  edge(p[0], p[1], "KNOWS");
  edge(p[0], p[2], "KNOWS");
  edge(p[1], p[2], "KNOWS");
  edge(p[1], p[1], "KNOWS");
  edge(p[2], p[0], "KNOWS");
  edge(p[2], p[3], "KNOWS");
  edge(p[3], p[4], "KNOWS");
  edge(p[0], co, "KNOWS");
  edge(p[0], co, "WORKS");
  // The type table as relationship writes keep it.
  ASSERT_TRUE(upsert_connection_type_metadata(*graph, "KNOWS", "Person", "Person", {}).ok());
  ASSERT_TRUE(upsert_connection_type_metadata(*graph, "KNOWS", "Person", "Company", {}).ok());
  ASSERT_TRUE(upsert_connection_type_metadata(*graph, "WORKS", "Person", "Company", {}).ok());
  const Case cases[] = {
      rows("UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]->(q:Person) RETURN count(q) AS c", {"c"}, {"7"}),
      rows("UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]->(:Person)-[:KNOWS]->(q:Person) "
           "WITH p, count(DISTINCT q) AS c RETURN sum(c) AS s",
           {"s"}, {"10"}),
      rows("UNWIND $ids AS i MATCH (p:Person {id: i})-[:KNOWS]->(:Person)-[:KNOWS]->(q:Person) "
           "RETURN p.title AS p, count(*) AS c ORDER BY p",
           {"p", "c"}, {"'a' | 4", "'b' | 3", "'c' | 3"}),
      rows("UNWIND [3, 1, 3] AS i MATCH (p {id: i})-[:KNOWS]->(q) RETURN i, q.title AS t", {"i", "t"},
           {"3 | 'd'", "3 | 'a'", "1 | 'co'", "1 | 'c'", "1 | 'b'", "3 | 'd'", "3 | 'a'"}),
      rows("MATCH (p:Person {id: 1}) UNWIND [2, 3, 9] AS i MATCH (p)-[:KNOWS]->(q {id: i}) "
           "RETURN i, q.title AS t",
           {"i", "t"}, {"2 | 'b'", "3 | 'c'", "9 | 'co'"}),
      // No relationship twice across the patterns of one MATCH.
      rows("UNWIND [2] AS i MATCH (p {id: i})-[:KNOWS]->(q), (q)-[:KNOWS]->(r) "
           "RETURN q.title AS q, r.title AS r ORDER BY q, r",
           {"q", "r"}, {"'b' | 'c'", "'c' | 'a'", "'c' | 'd'"}),
      rows("MATCH (p {id: 2})-[:KNOWS]->(q), (q)-[:KNOWS]->(r) RETURN q.title AS q, r.title AS r ORDER BY q, r",
           {"q", "r"}, {"'b' | 'c'", "'c' | 'a'", "'c' | 'd'"}),
      rows("UNWIND [2] AS i MATCH path = (p {id: i})-[:KNOWS]->()-[:KNOWS]->(c) "
           "RETURN [n IN nodes(path) | n.title] AS ns ORDER BY ns",
           {"ns"}, {"['b', 'b', 'c']", "['b', 'c', 'a']", "['b', 'c', 'd']"}),
      // WORKS ends only at a Company, KNOWS at a Person or a Company.
      rows("UNWIND [1, 2] AS i MATCH (p:Person {id: i})-[:WORKS]->(c:Company) RETURN i, c.title AS t", {"i", "t"},
           {"1 | 'co'"}),
      rows("UNWIND [1] AS i MATCH (p {id: i})-[:KNOWS]->(c:Company) RETURN c.title AS t", {"t"}, {"'co'"}),
  };
  for (Case c : cases) {
    c.params = {{"ids", Value(ValueList{Value(std::int64_t{1}), Value(std::int64_t{2}), Value(std::int64_t{3}),
                                        Value(std::int64_t{4}), Value(std::int64_t{5}), Value(std::int64_t{7})})}};
    check(c);
  }
}

TEST_F(ReadCases, DeadlineStopsALongQuery) {
  std::vector<std::uint32_t> nodes;
  for (int i = 0; i < 14; ++i) nodes.push_back(node(i, "n", "K"));
  for (auto x : nodes)
    for (auto y : nodes)
      if (x != y) edge(x, y, "E");
  QueryOptions options;
  options.max_work_units = std::uint64_t{1} << 60;
  options.start = Clock::now();
  options.deadline = Clock::now() + std::chrono::milliseconds(100);
  auto result = run("MATCH (a)-[*1..12]->(b) RETURN count(*) AS c", options);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is<GraphError::CypherTimeout>()) << result.error().to_string();
}

TEST_F(ReadCases, RowLimitKeepsTheFirstRowsAndWarns) {
  for (int i = 0; i < 5; ++i) node(i, "n", "N");
  QueryOptions options;
  options.row_limit = 2;
  auto result = run("MATCH (n:N) RETURN n.id AS id ORDER BY id", options);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(render_rows(*result, *graph), (std::vector<std::string>{"0", "1"}));
  ASSERT_TRUE(result->diagnostics);
  ASSERT_EQ(result->diagnostics->warnings.size(), 1u);
  EXPECT_TRUE(result->diagnostics->warnings[0].starts_with("Result truncated by row_limit: showing 2 of 5 rows."));
}

TEST_F(ReadCases, SpatialFunctions) {
  const Case cases[] = {
      rows("RETURN point(52.5, 13.4) AS p, latitude(point(52.5, 13.4)) AS la, longitude(point(1, 2)) AS lo",
           {"p", "la", "lo"}, {"point(52.5, 13.4) | 52.5 | 2.0"}),
      rows("RETURN point(100, 400) AS p, point(null) AS n, point({latitude: 1, longitude: null}) AS m", {"p", "n", "m"},
           {"point(100, 400) | null | null"}),
      rows("RETURN point({x: 2, y: 1, crs: 'WGS-84'}) AS p", {"p"}, {"point(1, 2)"}),
      rows("RETURN distance(point(0, 0), point(0, 1)) AS a, distance(0, 0, 0, 1) AS b, "
           "distance(point(0, 0), null) AS c",
           {"a", "b", "c"}, {"111319.49079327357 | 111319.49079327357 | null"}),
      rows("RETURN distance(point(0.5, 0.5), 'POLYGON((0 0,1 0,1 1,0 1,0 0))') AS d", {"d"}, {"0.0"}),
      rows("RETURN contains(null, point(0, 0)) AS a, contains('not wkt', point(1, 2)) AS b, "
           "contains('POLYGON((0 0,1 0,1 1,0 1,0 0))', point(0.5, 0)) AS c, "
           "contains('POLYGON((0 0,1 0,1 1,0 1,0 0))', point(0.5, 0.5)) AS d",
           {"a", "b", "c", "d"}, {"false | false | false | true"}),
      rows("RETURN intersects(point(1, 2), point(1, 2)) AS a, "
           "intersects('LINESTRING(-1 0.5, 0 0.5)', 'POLYGON((0 0,1 0,1 1,0 1,0 0))') AS b",
           {"a", "b"}, {"true | true"}),
      rows("RETURN centroid(point(1, 2)) AS a, centroid('POLYGON((0 0,2 0,2 2,0 2,0 0))') AS b, area(null) AS c",
           {"a", "b", "c"}, {"point(1, 2) | point(1, 1) | null"}),
      rows("RETURN area('POLYGON((0 0, 1 0, 1 1, 0 1, 0 0))') AS a, "
           "perimeter('POLYGON((0 0,4 0,4 4,0 4,0 0),(1 1,1 3,3 3,3 1,1 1))') = "
           "perimeter('POLYGON((0 0,4 0,4 4,0 4,0 0))') AS p, "
           "geom_is_valid('POLYGON((0 0, 1 1, 1 0, 0 1, 0 0))') AS v, geom_length('LINESTRING(0 0,1 0)') AS l",
           {"a", "p", "v", "l"}, {"12308778361.469452 | true | false | 111319.49079327357"}),
      error("RETURN point(null, 1) AS p", "Cypher execution error: point(): lat must be numeric"),
      error("RETURN point(1, true) AS p", "Cypher execution error: point(): lon must be numeric"),
      error("RETURN point(5) AS p", "Cypher execution error: point() of one argument expects a map, got Int64"),
      error("RETURN point(1, 2, 3) AS p",
            "Cypher execution error: point() requires a map ({latitude, longitude}) or 2 arguments: lat, lon"),
      error("RETURN point({x: 1, y: 2}) AS p",
            "Cypher execution error: point(): Cartesian points are not supported; Tessel points are WGS-84 (use "
            "latitude/longitude, or x/y with crs: 'wgs-84')"),
      error("RETURN distance(0, 0, null, 1) AS d", "Cypher execution error: distance(): args must be numeric"),
      error("RETURN distance(1, 2, 3) AS d",
            "Cypher execution error: distance() requires 2 (Point, Point) or 4 (lat1, lon1, lat2, lon2) arguments"),
      error("RETURN contains(point(0, 0), point(0, 0)) AS c",
            "Cypher execution error: contains(): first arg must be a geometry, not a point"),
      error("RETURN intersects(null, point(1, 2)) AS i",
            "Cypher execution error: spatial argument did not resolve to a geometry or point. Either pass "
            "column_types={'<col>': 'geometry'} (or 'location.lat'/'location.lon') during add_nodes(), or store the "
            "data under a conventional property name (wkt_geometry, geometry, geom, or wkt for WKT; "
            "latitude+longitude or lat+lon for points)."),
      error("RETURN area(point(1, 2)) AS a",
            "Cypher execution error: area(): arg must be a polygon geometry, not a point"),
      error("RETURN area('LINESTRING(0 0, 1 1)') AS a", "Cypher execution error: area() requires a polygon geometry"),
      error("RETURN latitude(null) AS a", "Cypher execution error: latitude() requires a Point argument"),
      rows("WITH 'POLYGON((0 0,2 0,2 2,0 2,0 0))' AS a, 'POLYGON((1 1,3 1,3 3,1 3,1 1))' AS b "
           "RETURN contains(geom_union(a, b), point(2.5, 2.5)) AS u, "
           "contains(geom_intersection(a, b), point(1.5, 1.5)) AS i1, "
           "contains(geom_intersection(a, b), point(0.5, 0.5)) AS i2, "
           "contains(geom_difference(a, b), point(0.5, 0.5)) AS d1, contains(geom_difference(a, b), point(1.5, 1.5)) "
           "AS d2",
           {"u", "i1", "i2", "d1", "d2"}, {"true | true | false | true | false"}),
      rows("RETURN geom_convex_hull(['POINT(0 0)', 'POINT(1 0)', 'POINT(0 1)', 'not wkt']) AS a, "
           "geom_convex_hull('POINT(0 0)', 'POINT(2 0)', 'POINT(0 2)') AS b, geom_convex_hull(null) AS c, "
           "geom_buffer(null, 10) AS d",
           {"a", "b", "c", "d"}, {"'POLYGON((0 0,1 0,0 1,0 0))' | 'POLYGON((0 0,2 0,0 2,0 0))' | null | null"}),
      rows("RETURN contains(geom_buffer(point(52.5, 13.4), 100), point(52.5, 13.401)) AS a, "
           "contains(geom_buffer(point(52.5, 13.4), 100), point(52.5, 13.402)) AS b, "
           "geom_buffer('POLYGON((0 0,1 0,1 1,0 1,0 0))', 0) IS NOT NULL AS c",
           {"a", "b", "c"}, {"true | false | true"}),
      error("RETURN geom_buffer('POINT(13.4 52.5)', 'x') AS a",
            "Cypher execution error: geom_buffer(): second argument must be numeric (meters)"),
      error("RETURN geom_buffer('POINT(13.4 52.5)', -1) AS a",
            "Cypher execution error: buffer(): negative distances are not supported"),
      error("RETURN geom_buffer('MULTIPOINT(1 1,2 2)', 10) AS a",
            "Cypher execution error: buffer(): unsupported geometry type"),
      error("RETURN geom_convex_hull() AS a",
            "Cypher execution error: geom_convex_hull() requires at least 1 argument"),
      error("RETURN geom_convex_hull(['not wkt']) AS a",
            "Cypher execution error: expected a WKT string, Point, or spatial node/property"),
      error("RETURN geom_convex_hull('not wkt') AS a",
            "Cypher execution error: Invalid WKT: InvalidWKT(\"Invalid type encountered\")"),
      error("RETURN geom_union('LINESTRING(0 0,1 1)', 'POLYGON((0 0,1 0,1 1,0 0))') AS a",
            "Cypher execution error: boolean ops require polygonal input \xE2\x80\x94 use buffer() to convert "
            "lines/points first"),
      error("RETURN geom_difference('POLYGON((0 0,1 0,1 1,0 0))') AS a",
            "Cypher execution error: geom_difference() requires 2 arguments: (g1, g2)"),
      error("RETURN geom_length('POLYGON((0 0, 1 0') AS a",
            "Cypher execution error: Invalid WKT: InvalidWKT(\"Missing closing parenthesis for type\")"),
  };
  for (const Case& c : cases) check(c);
}

// The WHERE stage decides contains() and distance() conditions of certain
// shapes without the general evaluator. Each query runs in a recognised form
// and in a form the recogniser leaves to the general evaluator; both must give
// the same rows. (A WHERE right after a one-pattern MATCH is evaluated inside
// the match, so the recognised forms match two patterns.)
TEST_F(ReadCases, SpatialFiltersMatchTheGeneralEvaluator) {
  node(1, "square", "Region", {{"wkt", Value("POLYGON((0 0, 4 0, 4 4, 0 4, 0 0))")}});
  node(2, "far", "Region", {{"geometry", Value("POLYGON((50 50, 51 50, 51 51, 50 51, 50 50))")}});
  node(3, "blank", "Region");
  node(10, "inside", "Place", {{"lat", Value(2.0)}, {"lon", Value(std::int64_t{1})}});
  node(11, "outside", "Place", {{"latitude", Value(10.0)}, {"longitude", Value(10.0)}});
  node(12, "edge", "Place", {{"lat", Value(0.0)}, {"lon", Value(2.0)}});
  node(13, "shaped", "Place", {{"geom", Value("POLYGON((1 1, 2 1, 2 2, 1 2, 1 1))")}});
  node(14, "nowhere", "Place");
  node(20, "Oslo", "City", {{"lat", Value(59.91)}, {"lon", Value(10.75)}});
  node(21, "Drammen", "City", {{"lat", Value(59.74)}, {"lon", Value(10.2)}});
  node(22, "Bergen", "City", {{"lat", Value(60.39)}, {"lon", Value(5.32)}});
  node(30, "Tromso", "Town", {{"lat", Value("69.65")}, {"lon", Value(18.96)}});

  struct Pair {
    std::string fast, general;
    std::vector<std::string> rows;
  };
  const std::string pairs_of_places = "MATCH (r:Region), (p:Place) WHERE ";
  const std::string places_out = " RETURN r.title AS r, p.title AS p ORDER BY r, p";
  const Pair pairs[] = {
      {pairs_of_places + "contains(r, p)" + places_out,
       pairs_of_places + "contains(r, p) = true" + places_out,
       {"'square' | 'inside'", "'square' | 'shaped'"}},
      {pairs_of_places + "NOT contains(r, p) AND r.title <> 'far'" + places_out,
       pairs_of_places + "NOT (contains(r, p) = true) AND r.title <> 'far'" + places_out,
       {"'blank' | 'edge'", "'blank' | 'inside'", "'blank' | 'nowhere'", "'blank' | 'outside'", "'blank' | 'shaped'",
        "'square' | 'edge'", "'square' | 'nowhere'", "'square' | 'outside'"}},
      {"MATCH (r:Region), (q:Place {id: 10}) WHERE contains(r, point(1, 1)) RETURN r.title AS r",
       "MATCH (r:Region), (q:Place {id: 10}) WHERE contains(r, point(1, 1)) = true RETURN r.title AS r",
       {"'square'"}},
      {"MATCH (r:Region), (q:Place {id: 10}) WHERE NOT contains(r, point(1, 1)) RETURN r.title AS r ORDER BY r",
       "MATCH (r:Region), (q:Place {id: 10}) WHERE NOT (contains(r, point(1, 1)) = true) RETURN r.title AS r ORDER BY "
       "r",
       {"'blank'", "'far'"}},
      {"MATCH (r:Region), (q:Place {id: 10}) WHERE r.id > 1 AND contains(r, point(50.5, 50.5)) RETURN r.title AS r",
       "MATCH (r:Region), (q:Place {id: 10}) WHERE r.id > 1 AND contains(r, point(50.5, 50.5)) = true RETURN r.title "
       "AS r",
       {"'far'"}},
      // A container that is not bound to a node is read by the general
      // evaluator: a Null container contains nothing, so NOT contains() holds.
      {"MATCH (p:Place) WITH p, null AS r WHERE NOT contains(r, p) RETURN p.title AS p ORDER BY p",
       "MATCH (p:Place) WITH p, null AS r WHERE NOT (contains(r, p) = true) RETURN p.title AS p ORDER BY p",
       {"'edge'", "'inside'", "'nowhere'", "'outside'", "'shaped'"}},
      {"MATCH (c:City), (q:Place {id: 10}) WHERE distance(point(c.lat, c.lon), point(59.9, 10.7)) < 40000 RETURN "
       "c.title AS c ORDER BY c",
       "MATCH (c:City), (q:Place {id: 10}) WHERE distance(point(c.lat, c.lon), point(59.9, 10.7)) + 0 < 40000 RETURN "
       "c.title AS c "
       "ORDER BY c",
       {"'Drammen'", "'Oslo'"}},
      {"MATCH (c:City), (q:Place {id: 10}) WHERE 400000 >= distance(c.lat, c.lon, 59.9, 10.7) AND c.title <> 'Oslo' "
       "RETURN c.title AS c "
       "ORDER BY c",
       "MATCH (c:City), (q:Place {id: 10}) WHERE 400000 >= distance(c.lat, c.lon, 59.9, 10.7) + 0 AND c.title <> "
       "'Oslo' RETURN c.title "
       "AS c ORDER BY c",
       {"'Bergen'", "'Drammen'"}},
  };
  for (const Pair& p : pairs) {
    for (const std::string& text : {p.fast, p.general}) {
      for (bool plain : {false, true}) {
        QueryOptions options;
        options.disable_optimizer = plain;
        auto result = run(text, options);
        ASSERT_TRUE(result.ok()) << text << ": " << result.error().to_string();
        EXPECT_EQ(render_rows(*result, *graph), p.rows) << text << (plain ? " (without the optimizer)" : "");
      }
    }
  }
  // A string latitude: point() refuses it, on either road.
  for (const char* text : {"MATCH (t:Town), (q:Place {id: 10}) WHERE distance(point(t.lat, t.lon), point(59.9, 10.7)) "
                           "< 1 RETURN t",
                           "MATCH (t:Town) WHERE distance(point(t.lat, t.lon), point(59.9, 10.7)) < 1 RETURN t"}) {
    auto result = run(text);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error().to_string(), "Cypher execution error: point(): lat must be numeric") << text;
  }
}

TEST_F(ReadCases, TheCallsEmbedderEmbedsQueryTexts) {
  node(1, "a", "Doc", {{"summary", Value("graph stores")}});
  const std::string text = "MATCH (n:Doc) RETURN text_score(n, 'summary', 'graphs') AS s";
  auto missing = run(text);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().to_string().find("requires a registered embedding model."), std::string::npos)
      << missing.error().to_string();
  QueryOptions options;
  std::vector<std::string> seen;
  options.embedder = [&](const std::vector<std::string>& texts) -> Result<std::vector<std::vector<double>>> {
    seen = texts;
    return std::vector<std::vector<double>>{{1.0, 0.0}};
  };
  (void)run(text, options);  // scoring itself needs an embedding store
  EXPECT_EQ(seen, std::vector<std::string>{"graphs"});
}

}  // namespace
}  // namespace tessel::cypher::exec::read_cases_test
