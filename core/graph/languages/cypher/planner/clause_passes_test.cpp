#include "graph/languages/cypher/planner/clause_passes.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/parser/parser.h"
#include "graph/languages/cypher/planner/planned_query.h"
#include "graph/languages/cypher/planner/test_builders.h"

namespace tessel::cypher {
namespace {

CypherQuery planned(std::string_view text) { return testing::optimized_plan(text); }
std::vector<std::string> kinds(const CypherQuery& q) { return testing::plan_clause_kinds(q); }

using Kinds = std::vector<std::string>;

TEST(ClausePasses, OperatorsChosenForScanShapes) {
  struct Row {
    const char* text;
    Kinds expected;
  };
  const Row rows[] = {
      {"MATCH (p:Person) WHERE p.age > 30 RETURN p.city, count(*), avg(p.age)", {"FusedNodeScanAggregate"}},
      {"MATCH (p:Person) RETURN p.id, p.age ORDER BY p.age DESC, p.id ASC LIMIT 10", {"FusedNodeScanTopK"}},
      {"MATCH (p:Person) WHERE p.age > 3 RETURN p.id ORDER BY p.age LIMIT 2", {"FusedNodeScanTopK"}},
      // A literal SKIP: the scan keeps SKIP + LIMIT rows, the SKIP drops the first.
      {"MATCH (p:Person) RETURN p.id ORDER BY p.age SKIP 2 LIMIT 3", {"FusedNodeScanTopK", "Skip"}},
      {"MATCH (p:Person) RETURN p.id ORDER BY p.age SKIP $s LIMIT 3", {"Match", "Return", "OrderBy", "Skip", "Limit"}},
      // A vector-score order whose WHERE ends in a non-null test of that very
      // call belongs to the vector route; a test of another call does not.
      {"MATCH (d:Doc) WHERE vector_score(d, 'e', [1.0]) IS NOT NULL RETURN d.id "
       "ORDER BY vector_score(d, 'e', [1.0]) DESC LIMIT 2",
       {"Match", "FusedVectorScoreTopK"}},
      {"MATCH (d:Doc) WHERE vector_score(d, 'e', [0.0]) IS NOT NULL RETURN d.id "
       "ORDER BY vector_score(d, 'e', [1.0]) DESC LIMIT 2",
       {"FusedNodeScanTopK"}},
      // An id test is answered by the id index, not by a scan.
      {"MATCH (p:Person) WHERE p.id = 3 RETURN count(*)", {"Match", "Where", "Return"}},
      // DISTINCT count of everything, collect, and a function-call item stay.
      {"MATCH (p:Person) RETURN collect(p.age)", {"Match", "Return"}},
      {"MATCH (p:Person) RETURN toString(p.id) AS s ORDER BY s LIMIT 2", {"Match", "FusedOrderByTopK"}},
      {"MATCH (a)-[:R]->(b) RETURN b.x AS x ORDER BY x LIMIT 3", {"Match", "FusedOrderByTopK"}},
      // No fusion: a SKIP in the tail, a parameter limit, LIMIT 0, an alias read
      // by the key, DISTINCT.
      {"MATCH (a)-[:R]->(b) RETURN b.x AS x ORDER BY x SKIP 1 LIMIT 3",
       {"Match", "Return", "OrderBy", "Skip", "Limit"}},
      {"MATCH (a)-[:R]->(b) RETURN b.x AS x ORDER BY x LIMIT $n", {"Match", "Return", "OrderBy", "Limit"}},
      {"MATCH (a)-[:R]->(b) RETURN b.x AS x ORDER BY x LIMIT 0", {"Match", "Return", "OrderBy", "Limit"}},
      {"MATCH (a)-[:R]->(b) RETURN b.x AS b ORDER BY b.y LIMIT 3", {"Match", "Return", "OrderBy", "Limit"}},
      {"MATCH (a)-[:R]->(b) RETURN DISTINCT b.x AS x ORDER BY x LIMIT 3", {"Match", "Return", "OrderBy", "Limit"}},
  };
  for (const Row& r : rows) EXPECT_EQ(kinds(planned(r.text)), r.expected) << r.text;
}

TEST(ClausePasses, LimitMovesIntoTheMatch) {
  CypherQuery q = planned("MATCH (a)-[:R]->(b) RETURN b LIMIT 5");
  EXPECT_EQ(kinds(q), (Kinds{"Match", "Return"}));
  EXPECT_EQ(q.clauses[0].as<Clause::Match>()->clause.limit_hint, 5u);

  // Under a WHERE the hint counts rows that pass it: the WHERE stays, right
  // after the MATCH, where the pipeline runs it inside the match.
  q = planned("MATCH (a)-[:R]->(b) WHERE b.x > 1 RETURN b LIMIT 5");
  EXPECT_EQ(kinds(q), (Kinds{"Match", "Where", "Return"}));
  EXPECT_EQ(q.clauses[0].as<Clause::Match>()->clause.limit_hint, 5u);

  // With a path variable the WHERE cannot run inside the match: no hint.
  q = planned("MATCH p = (a)-[:R]->(b) WHERE length(p) > 0 RETURN b LIMIT 5");
  EXPECT_EQ(kinds(q), (Kinds{"Match", "Where", "Return", "Limit"}));
  EXPECT_FALSE(q.clauses[0].as<Clause::Match>()->clause.limit_hint);

  q = planned("MATCH (n) WITH n SKIP 5 LIMIT 10 RETURN n");
  EXPECT_EQ(kinds(q), (Kinds{"Match", "With", "Skip", "Return"}));
  EXPECT_EQ(q.clauses[0].as<Clause::Match>()->clause.limit_hint, 15u);

  for (const char* unchanged : {"MATCH (n) RETURN n SKIP 5 LIMIT 10", "MATCH (n)-[:R]->(m) RETURN n LIMIT 0",
                                "MATCH (n) MATCH (n)-[:R]->(m) RETURN m LIMIT 2"}) {
    q = planned(unchanged);
    EXPECT_FALSE(q.clauses[0].as<Clause::Match>()->clause.limit_hint) << unchanged;
  }
}

TEST(ClausePasses, SmallRewrites) {
  CypherQuery q = planned("MATCH (a)-[:R*2]->(b) RETURN b");
  EXPECT_EQ(q.clauses[0].as<Clause::Match>()->clause.patterns[0].elements.size(), 5u);
  q = planned("MATCH (a)-[:R*1..2]->(b) RETURN b");
  EXPECT_EQ(q.clauses[0].as<Clause::Match>()->clause.patterns[0].elements.size(), 3u);

  q = planned("MATCH (a)-[:R]->(b) RETURN DISTINCT b.name");
  ASSERT_TRUE(q.clauses[0].as<Clause::Match>()->clause.distinct_node_hint);
  EXPECT_EQ(q.clauses[0].as<Clause::Match>()->clause.distinct_node_hint->var, "b");
  EXPECT_FALSE(q.clauses[0].as<Clause::Match>()->clause.distinct_node_hint->aggregate_only);
  // (A labelled end keeps the relationship count from fusing; the match
  // aggregate counts it.)
  q = planned("MATCH (a)-[:R]->(b:B) RETURN count(b)");
  ASSERT_TRUE(q.clauses[0].as<Clause::FusedMatchReturnAggregate>());
  EXPECT_FALSE(q.clauses[0].as<Clause::FusedMatchReturnAggregate>()->match_clause.distinct_node_hint);

  q = planned("MATCH (n)-[:R*1..2]->(m) RETURN n.k, count(*) LIMIT 3");
  EXPECT_EQ(q.clauses[1].as<Clause::Return>()->clause.group_limit_hint, 3u);

  q = planned("WITH [1, 2] AS list UNWIND list AS x RETURN x");
  EXPECT_TRUE(q.clauses[1].as<Clause::Unwind>()->clause.consume_source);
  q = planned("WITH [1, 2] AS list UNWIND list AS x RETURN *");
  EXPECT_FALSE(q.clauses[1].as<Clause::Unwind>()->clause.consume_source);
  q = planned("WITH [1, 2] AS list UNWIND list AS x RETURN x, list");
  EXPECT_FALSE(q.clauses[1].as<Clause::Unwind>()->clause.consume_source);

  EXPECT_EQ(kinds(planned("MATCH (n)-[:R]->(x) WITH n MATCH (n)-[:S]->(m) RETURN m")),
            (Kinds{"Match", "Match", "Return"}));
  EXPECT_EQ(kinds(planned("MATCH (n)-[:R]->(x), (m)-[:R]->(y) WITH n MATCH (x)-[:S]->(z) RETURN m")),
            (Kinds{"Match", "With", "Match", "Return"}));
}

}  // namespace
}  // namespace tessel::cypher
