/*
 * Feeds query texts through the real parser and then through scope validation, and compares the
 * exact failure text, so that a changed wording fails here as surely as a changed rule. The large
 * table goes through `validate_query`, where a row passes validation when its expected text is
 * empty. Two further tests reach what a query text cannot: one edits the parsed clauses by hand
 * before calling `validate_clauses`, the other fills a schema in memory and asks
 * `schema_declares_property` about it.
 */
#include "graph/languages/cypher/planner/query_validation.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/parser/parser.h"

namespace tessel::cypher::exec {
namespace {

// "" when the query passes, else the message it fails with.
std::string validation_of(const std::string& text) {
  auto q = parse_query(text);
  // The prefix keeps a text the parser refuses apart from a query that passes; no expected text
  // starts with it, so such a row fails and shows the parse error.
  if (!q.ok()) return "parse: " + q.error().to_string();
  // Nothing is loaded into the graph, so the expected results rest on the query text and not on
  // stored nodes or declared types.
  DirGraph g = DirGraph::create();
  auto r = validate_query(*q, g);
  if (r.ok()) return "";
  const auto* schema = std::get_if<GraphError::Schema>(&r.error().detail);
  if (schema == nullptr) return "not a schema error";
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void. A wrong kind is recorded and the message is still compared.
  EXPECT_EQ(schema->kind, SchemaErrorKind::UndefinedVariable);
  return schema->message;
}

// Each row pairs a query with its full failure text. Rows often come in near pairs that differ in
// one detail, so that both sides of a rule are held: `WITH n.name AS name` drops `n` from scope
// and a later `RETURN n` fails, while `WITH *, 1 AS k` keeps `n` and adds `k`.
TEST(QueryValidation, ScopesPathsImportsAndAggregateOrdering) {
  struct Case {
    std::string query;
    std::string failure;
  };
  // Expected when the path variable comes second: its name was already taken by an earlier node or
  // by another path, even one in the same MATCH.
  const std::string path_reused =
      "Variable `p` is already bound; a path variable cannot reuse a name that is already in use in the query";
  // Expected when a node pattern takes the name of a path, be it in a later clause or inside the
  // path's own pattern, as in `p = (p)-->(b)`.
  const std::string names_path = "Variable `p` names a path and cannot also be a node or relationship variable";
  // For ordering behind an aggregate, take `RETURN n, count(m) AS c`: rows are grouped by `n`, so
  // `n.age` has one value per group and passes, while `m.age` may have many and fails. An
  // aggregate in ORDER BY passes if the same one is projected without an alias; with an alias, the
  // message asks for the alias. UNION branches do not share scope, so `a` from the first is
  // undefined in the second.
  const std::vector<Case> cases = {
      {"MATCH (n) RETURN m", "Undefined variable 'm'"},
      {"MATCH (n) WHERE n:Person RETURN n", ""},
      {"MATCH (n) WHERE m:Person RETURN n", "Undefined variable 'm'"},
      {"MATCH (p) MATCH p = (a)-->(b) RETURN p", path_reused},
      {"MATCH p = (a)-->(b), p = (c)-->(d) RETURN p", path_reused},
      {"MATCH p = (a)-->(b) MATCH (p)-->(c) RETURN c", names_path},
      {"MATCH p = (p)-->(b) RETURN p", names_path},
      {"MATCH p = (a)-->(b) WITH p MATCH (p) RETURN p", names_path},
      // A path renamed by WITH is still a path: a node pattern cannot take it.
      {"MATCH p = (a)-->(b) WITH p AS q MATCH (q) RETURN q",
       "Variable `q` is bound as a path and cannot also be used as a node"},
      {"MATCH ()-[r]-() MATCH (r) RETURN r",
       "Variable `r` is bound as a relationship and cannot also be used as a node"},
      {"MATCH (n) CREATE (n)-[n:R]->()", "Variable `n` is bound as a node and cannot also be used as a relationship"},
      {"MATCH (n) WITH collect(n) AS l UNWIND l AS m MATCH (m)-->() RETURN m", ""},
      {"MATCH ()-[r]-() WITH r AS x MATCH (x) RETURN x",
       "Variable `x` is bound as a relationship and cannot also be used as a node"},
      {"MATCH (n) WITH n.name AS name RETURN n", "Undefined variable 'n'"},
      {"MATCH (n) WITH *, 1 AS k RETURN n, k", ""},
      {"MATCH (n) RETURN n.city AS city, count(*) AS c ORDER BY count(*)",
       "ORDER BY 'count(*)' cannot be resolved after an aggregating RETURN because that aggregate is projected as "
       "'c'. Order by the alias instead (`ORDER BY c`)."},
      {"MATCH (n) RETURN n.city AS city, count(*) AS c ORDER BY c", ""},
      {"MATCH (n) RETURN n.city, count(*) ORDER BY count(*)", ""},
      {"MATCH (n) RETURN n.city, count(*) ORDER BY sum(n.age)",
       "ORDER BY cannot compute the aggregate 'sum(n.age)' after an aggregating RETURN. Project it first (e.g. "
       "`RETURN ..., sum(n.age) AS sort_key ORDER BY sort_key`)."},
      {"MATCH (n) RETURN n.city AS city, count(*) ORDER BY sum(n.age)",
       "ORDER BY cannot compute the aggregate 'sum(n.age)' after an aggregating RETURN. Project it first (e.g. "
       "`RETURN ..., sum(n.age) AS sort_key ORDER BY sort_key`), or order by a projected column (city)."},
      // Two aggregates that read alike are still two: the display text drops
      // the parentheses, the check does not.
      {"MATCH (n) RETURN n.city, sum((n.a + 1) * 2) ORDER BY sum((n.a + 1) * 2)", ""},
      {"MATCH (n) RETURN n.city, sum((n.a + 1) * 2) ORDER BY sum(n.a + 1 * 2)",
       "ORDER BY cannot compute the aggregate 'sum(n.a + 1 * 2)' after an aggregating RETURN. Project it first (e.g. "
       "`RETURN ..., sum(n.a + 1 * 2) AS sort_key ORDER BY sort_key`)."},
      {"MATCH (n), (m) RETURN n, count(m) AS c ORDER BY m.age",
       "ORDER BY cannot use 'm' after an aggregating RETURN: 'm' is not part of the grouping keys, so it has no "
       "single value per group. Add the sort key to the RETURN list (e.g. `RETURN ..., m.<property> AS sort_key "
       "ORDER BY sort_key`), or order by a projected column (n, c)."},
      {"MATCH (n), (m) RETURN n, count(m) AS c ORDER BY n.age", ""},
      {"MATCH (n) WITH n, count(*) AS c ORDER BY n.x RETURN n", ""},
      {"MATCH (a) RETURN a UNION MATCH (b) RETURN a", "Undefined variable 'a'"},
      {"MATCH (n) CALL (z) { RETURN 1 AS one } RETURN one",
       "CALL { } subquery imports variable `z`, but `z` is not bound in the outer scope at the CALL"},
      // Of two unbound imports, the one first in byte order is named.
      {"MATCH (n) CALL (zz, n, ab) { RETURN 1 AS one } RETURN one",
       "CALL { } subquery imports variable `ab`, but `ab` is not bound in the outer scope at the CALL"},
      {"MATCH (x) CALL (x) { WITH 1 AS x RETURN x AS y } RETURN y",
       "Variable `x` is imported by a CALL scope clause and cannot be redeclared inside the subquery"},
      {"MATCH (x) CALL (x) { UNWIND [1] AS x RETURN x AS y } RETURN y",
       "Variable `x` is imported by a CALL scope clause and cannot be redeclared inside the subquery"},
      {"MATCH (x) CALL (x) { WITH x MATCH (x)-->(y) RETURN y } RETURN y", ""},
      {"MATCH (n) CALL { RETURN 1 AS n } RETURN n",
       "CALL { } subquery returns a column `n` that already exists in the outer scope; rename the subquery's RETURN "
       "alias"},
      {"FOREACH (x IN [1, 2] | CREATE (:T {v: x}))", ""},
      {"FOREACH (x IN [1, 2] | CREATE (:T {v: x})) RETURN x", "Undefined variable 'x'"},
      {"MATCH (n) RETURN [x IN n.list WHERE x > k] AS l", "Undefined variable 'k'"},
      {"MATCH (n) WHERE EXISTS { (n)-->(m) WHERE m.v = n.v } RETURN n", ""},
      {"MATCH (n) SET m.x = 1", "Undefined variable 'm'"},
  };
  // A mismatch does not stop the loop, and the query is printed with it, since the table has no
  // row names.
  for (const auto& c : cases) EXPECT_EQ(validation_of(c.query), c.failure) << c.query;
}

TEST(QueryValidation, CallScopeNamingAVariableTwice) {
  // The parser refuses this text; a query built otherwise is refused here.
  auto q = parse_query("MATCH (n) CALL (n) { RETURN 1 AS one } RETURN one");
  // Stops the test here, because the lines below reach into the parsed query.
  ASSERT_TRUE(q.ok());
  // Index 1 is the CALL, behind the MATCH at index 0. `std::get` throws if the clause or its
  // import is of another alternative, so a change in the parser's output shows up as a failed
  // test.
  auto& call = std::get<Clause::CallSubquery>(q->clauses.at(1).data);
  std::get<ImportScope::Named>(call.import.data).names.push_back("n");
  // An empty outer scope is enough: the MATCH binds `n` before the CALL is checked, so the
  // repeated name is reported and not an unbound import. A passing outcome holds no string and
  // compares unequal to the text.
  EXPECT_EQ(validate_clauses(q->clauses, NameSet{}, NameSet{}), "CALL scope lists variable `n` more than once");
}

// Each of the four accepted names is declared in a different place, so dropping one of the lookups
// breaks exactly one of them.
TEST(QueryValidation, DeclaredProperties) {
  SchemaDefinition schema;
  NodeSchemaDefinition person;
  person.required_fields = {"name"};
  person.field_types = {{"age", "int"}};
  person.primary_key = "pid";
  // One unique tuple of two names. The test asks for `org`, the second, which a lookup of first
  // members alone would miss.
  person.unique = std::vector<std::vector<std::string>>{{"email", "org"}};
  schema.node_schemas["Person"] = person;
  for (const char* p : {"name", "age", "pid", "org"}) EXPECT_TRUE(schema_declares_property("Person", p, schema)) << p;
  // Three ways to get false: an undeclared property of a declared type, a type the schema does not
  // have, and no schema at all.
  EXPECT_FALSE(schema_declares_property("Person", "zip", schema));
  EXPECT_FALSE(schema_declares_property("City", "name", schema));
  EXPECT_FALSE(schema_declares_property("Person", "name", std::nullopt));
}

}  // namespace
}  // namespace tessel::cypher::exec
