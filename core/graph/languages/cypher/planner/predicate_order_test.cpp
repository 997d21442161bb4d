/*
 * Conditions are wrapped in a complete query, parsed, and then either reordered and printed back
 * as Cypher text or given a cost. Comparing text shows both the order and that nothing was lost;
 * the cost test pins the weights that decide the order.
 */
#include "graph/languages/cypher/planner/predicate_order.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/parser/cypher_text.h"
#include "graph/languages/cypher/parser/parser.h"

namespace tessel::cypher {
namespace {

std::string ordered_where(std::string_view condition) {
  auto q = parse_query(std::string("MATCH (n)-[r]->(m) WHERE ") + std::string(condition) + " RETURN n");
  EXPECT_TRUE(q.ok()) << condition;
  StaticGraphView graph;
  PassContext ctx;
  ctx.graph = &graph;
  reorder_predicates_by_cost(*q, ctx);
  // The parser leaves WHERE as a clause of its own, at index 1 after the MATCH.
  return cypher_text(q->clauses[1].as<Clause::Where>()->clause.predicate);
}

TEST(PredicateOrder, CheaperOperandsFirstWhereNeitherCanFail) {
  struct Row {
    const char* condition;
    const char* expected;
  };
  // In the second row EXISTS costs 100 and `n.x = 1` costs 4, so they change places. In the fourth
  // the list costs 3 + 3 = 6 against 2 for IS NULL.
  const Row rows[] = {
      {"n.name STARTS WITH 'A' AND EXISTS { (n)--() }", "n.name STARTS WITH 'A' AND EXISTS { (n)--() }"},
      {"EXISTS { (n)--() } AND n.x = 1", "n.x = 1 AND EXISTS { (n)--() }"},
      {"n.a = 1 AND n.b = 2", "n.a = 1 AND n.b = 2"},
      {"n.a IN [1, 2, 3] OR n.b IS NULL", "n.b IS NULL OR n.a IN [1, 2, 3]"},
      {"NOT (n.a IN [1, 2, 3] OR n.b IS NULL)", "NOT (n.b IS NULL OR n.a IN [1, 2, 3])"},
      // A call may fail: its place stays.
      {"size(n.name) > 3 AND n.a = 1", "size(n.name) > 3 AND n.a = 1"},
      {"n.a / 0 > 1 AND n.b = 1", "n.a / 0 > 1 AND n.b = 1"},
  };
  for (const Row& r : rows) EXPECT_EQ(ordered_where(r.condition), r.expected) << r.condition;
}

TEST(PredicateOrder, Costs) {
  auto cost = [](std::string_view condition) {
    auto q = parse_query(std::string("MATCH (n) WHERE ") + std::string(condition) + " RETURN n");
    EXPECT_TRUE(q.ok()) << condition;
    return predicate_cost(q->clauses[1].as<Clause::Where>()->clause.predicate);
  };
  EXPECT_EQ(cost("n.x = 1"), 4u);
  EXPECT_EQ(cost("n.x STARTS WITH 'a'"), 5u);
  // The terms are the weight of distance, its two variables, the literal and the comparison.
  EXPECT_EQ(cost("distance(n, n) < 5"), 10u + 1 + 1 + 1 + 1);
  EXPECT_EQ(cost("n.a IN [1, 2]"), 5u);
}

}  // namespace
}  // namespace tessel::cypher
