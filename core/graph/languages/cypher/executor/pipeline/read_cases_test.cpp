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

namespace tessel::cypher::exec {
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
            "'n.age' (rename one with AS)\n   MATCH (n:Person) RETURN n.age, n.age\n                                       ^"),
      rows("MATCH (n:Person) RETURN n.age AS a, n.age AS `n.age` ORDER BY a", {"a", "n.age"}, {"25 | 25", "30 | 30"}),
  };
  for (const Case& c : cases) check(c);
  Case budget = error("MATCH (n:Person) RETURN n",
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
      error("MATCH (x)-[:$u]->(y) RETURN count(*) AS c", "Cypher execution error: Missing parameter: $u (used as a label or relationship type)"),
  };
  for (Case c : cases) {
    c.params = {{"t", Value("S")}};
    check(c);
  }
}

// WHERE under a LIMIT: however the plan moves the LIMIT, the rows are full.
TEST_F(ReadCases, LimitUnderAFilterIsFilled) {
  std::vector<std::uint32_t> nodes;
  for (int i = 0; i < 3000; ++i) nodes.push_back(node(i, "n" + std::to_string(i), "N", {{"k", Value(std::int64_t{i})}}));
  for (int i = 0; i + 1 < 3000; ++i) edge(nodes[i], nodes[i + 1], "NEXT");
  check(rows("MATCH (a:N)-[:NEXT]->(b) WHERE a.k >= 2990 RETURN b.k AS k ORDER BY k LIMIT 3", {"k"},
             {"2991", "2992", "2993"}));
  check(rows("MATCH (a:N)-[:NEXT]->(b) WHERE b.k % 1000 = 999 RETURN a.k AS k LIMIT 5", {"k"}, {"998", "1998", "2998"}));
  check(rows("MATCH (a:N) WHERE a.k > 2995 RETURN a.k AS k LIMIT 10", {"k"}, {"2996", "2997", "2998", "2999"}));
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
}  // namespace tessel::cypher::exec
