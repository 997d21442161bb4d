#include "graph/languages/cypher/planner/with_boundary.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/parser/cypher_text.h"
#include "graph/languages/cypher/parser/parser.h"

namespace tessel::cypher {
namespace {

using Pass = void (*)(CypherQuery&, const PassContext&);

CypherQuery rewritten(std::string_view text, Pass pass, bool on_disk = false) {
  auto q = parse_query(text);
  EXPECT_TRUE(q.ok()) << text;
  CypherQuery out = q.ok() ? std::move(q).value() : CypherQuery{};
  StaticGraphView graph;
  graph.on_disk = on_disk;
  PassContext ctx;
  ctx.graph = &graph;
  pass(out, ctx);
  return out;
}

// The clause kinds, with the RETURN's items and the ORDER BY's keys written out.
std::string shape(const CypherQuery& q) {
  std::string out;
  for (const Clause& c : q.clauses) {
    if (!out.empty()) out += " ";
    out += clause_kind_name(c.kind());
    if (const auto* r = c.as<Clause::Return>()) {
      out += "(";
      for (std::size_t i = 0; i < r->clause.items.size(); ++i) {
        const ReturnItem& item = r->clause.items[i];
        out += (i ? ", " : "") + cypher_text(item.expression) + (item.alias ? " AS " + *item.alias : "");
      }
      out += ")";
    } else if (const auto* o = c.as<Clause::OrderBy>()) {
      out += "(" + cypher_text(*o->clause.items[0].expression) + ")";
    }
  }
  return out;
}

TEST(WithBoundary, WhereMovesBeforeThePassingWith) {
  struct Row {
    const char* text;
    const char* expected;
  };
  const Row rows[] = {
      {"MATCH (n:P) WITH n WHERE n.age > 30 RETURN n", "Match Where With Return(n)"},
      {"MATCH (n) WITH * WHERE n.x = 1 RETURN n", "Match Where With Return(n)"},
      {"MATCH (n) WITH n.age AS a WHERE a > 30 RETURN a", "Match With Return(a)"},
      {"MATCH (n) WITH n, count(*) AS c WHERE c > 1 RETURN n", "Match With Return(n)"},
      {"MATCH (n) WITH DISTINCT n WHERE n.x = 1 RETURN n", "Match With Return(n)"},
      {"OPTIONAL MATCH (n) WITH n WHERE n.x = 1 RETURN n", "OptionalMatch With Return(n)"},
      // The name must mean the same variable on both sides of the WITH.
      {"MATCH (n), (m) WITH m AS n WHERE n.x = 1 RETURN n", "Match With Return(n)"},
      {"MATCH (n) WITH *, n.y AS n WHERE n.x = 1 RETURN n", "Match With Return(n)"},
      // Window functions see the rows the WHERE would drop; an item that
      // could fail must still be evaluated on them.
      {"MATCH (n) WITH n, row_number() OVER (ORDER BY n.x) AS r WHERE n.x > 1 RETURN r", "Match With Return(r)"},
      {"MATCH (n) WITH n, 1 / n.x AS q WHERE n.x > 1 RETURN q", "Match With Return(q)"},
  };
  for (const Row& r : rows) EXPECT_EQ(shape(rewritten(r.text, hoist_with_where)), r.expected) << r.text;
}

TEST(WithBoundary, AliasingWithFoldsIntoTheFinalReturn) {
  struct Row {
    const char* text;
    const char* expected;
  };
  const Row rows[] = {
      {"MATCH (n:P) WITH n.name AS name RETURN name ORDER BY name LIMIT 5",
       "Match Return(n.name AS name) OrderBy(name) Limit"},
      {"MATCH (n) WITH n, n.x AS x RETURN n, x ORDER BY n.y", "Match Return(n AS n, n.x AS x) OrderBy(n.y)"},
      {"MATCH (n) WITH n.x AS x, n.y AS y RETURN x ORDER BY y", "Match Return(n.x AS x) OrderBy(n.y)"},
      // The ORDER BY behind the RETURN reads its column x, not the WITH's x.
      {"MATCH (n) WITH n.x AS x, n.y AS y RETURN y AS x ORDER BY x", "Match Return(n.y AS x) OrderBy(x)"},
      {"MATCH (n) WITH n RETURN n", "Match With Return(n)"},
      {"MATCH (n) WITH n.x AS n RETURN n", "Match With Return(n)"},
      {"MATCH (n) WITH n.x AS x WHERE x > 1 RETURN x", "Match With Return(x)"},
      {"MATCH (n) WITH toUpper(n.x) AS x RETURN x", "Match With Return(x)"},
      {"MATCH (n) WITH n.x AS x RETURN x, count(*) AS c HAVING c > 1", "Match With Return(x, count(*) AS c)"},
      {"MATCH (n) WITH n.x AS x MATCH (m) RETURN x", "Match With Match Return(x)"},
      // An item nothing reads is dropped only when it cannot fail.
      {"MATCH (n) WITH n, n.x AS unused RETURN n", "Match Return(n AS n)"},
      {"MATCH (n) WITH n, n.x / 0 AS unused RETURN n", "Match With Return(n)"},
  };
  for (const Row& r : rows) EXPECT_EQ(shape(rewritten(r.text, fold_aliasing_with)), r.expected) << r.text;

  const char* counted = "MATCH (n) WITH COUNT { (n)-->() } AS c RETURN c";
  EXPECT_EQ(shape(rewritten(counted, fold_aliasing_with)), "Match Return(COUNT { (n)-->() } AS c)");
  EXPECT_EQ(shape(rewritten(counted, fold_aliasing_with, true)), "Match With Return(c)");
}

TEST(WithBoundary, TopKWithBecomesTheFinalReturnsOrder) {
  struct Row {
    const char* text;
    const char* expected;
  };
  const Row rows[] = {
      {"MATCH (n) WITH n.x AS x ORDER BY x LIMIT 3 RETURN x", "Match Return(n.x AS x) OrderBy(n.x) Limit"},
      {"MATCH (n) WITH n.x AS x, n.y AS y ORDER BY y SKIP 1 LIMIT 3 RETURN x",
       "Match Return(n.x AS x) OrderBy(n.y) Skip Limit"},
      {"MATCH (n) WITH n.x AS x ORDER BY x LIMIT 3 RETURN DISTINCT x", "Match With OrderBy(x) Limit Return(x)"},
      {"MATCH (n) WITH n.x AS x ORDER BY x LIMIT 3 RETURN count(x) AS c",
       "Match With OrderBy(x) Limit Return(count(x) AS c)"},
      {"MATCH (n) WITH n.x AS x RETURN x", "Match With Return(x)"},
      // The key is written out, so the RETURN's column x does not shadow it;
      // a key reading a variable that a RETURN column renames stays behind
      // the WITH.
      {"MATCH (n) WITH n.x AS x, n.y AS y ORDER BY x LIMIT 3 RETURN y AS x",
       "Match Return(n.y AS x) OrderBy(n.x) Limit"},
      {"MATCH (n) WITH n AS m, n.y AS y ORDER BY m.x LIMIT 3 RETURN y AS n",
       "Match With OrderBy(m.x) Limit Return(y AS n)"},
      // A WITH that only passes its variable on moves behind the RETURN too,
      // unless the RETURN renames what its key reads or the key reads a
      // variable the WITH dropped.
      {"MATCH (n) WITH n ORDER BY n.x SKIP 1 LIMIT 3 RETURN n.y", "Match Return(n.y AS n.y) OrderBy(n.x) Skip Limit"},
      {"MATCH (n) WITH n ORDER BY n.x LIMIT 3 RETURN n.y AS n", "Match With OrderBy(n.x) Limit Return(n.y AS n)"},
      {"MATCH (n)-->(m) WITH n ORDER BY m.x LIMIT 3 RETURN n", "Match With OrderBy(m.x) Limit Return(n)"},
      {"MATCH (n) WITH n RETURN n", "Match With Return(n)"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(shape(rewritten(r.text, hoist_terminal_return_over_with_top_k)), r.expected) << r.text;
}

TEST(WithBoundary, ScopeAfterClauses) {
  auto q = parse_query("MATCH (a)-[r]->(b) WITH a, b.x AS x UNWIND [1] AS u WITH *, 2 AS two RETURN 1");
  ASSERT_TRUE(q.ok());
  std::vector<Clause> head(q->clauses.begin(), q->clauses.end() - 1);
  EXPECT_EQ(scope_after_clauses(head), (std::set<std::string>{"a", "x", "u", "two"}));
}

}  // namespace
}  // namespace tessel::cypher
