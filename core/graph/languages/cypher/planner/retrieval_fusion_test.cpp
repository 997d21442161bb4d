/*
 * Runs query texts through the optimizer and checks which clause kinds come out, then looks at the
 * fields of the fused operators. The first test is a table of fusing and non-fusing shapes, the
 * second covers the operator's fields and the handling of a preceding null test, and the third
 * calls the expression comparison directly. Because whole plans are compared, a change in another
 * optimizer pass can also alter the expected lists.
 */
#include "graph/languages/cypher/planner/retrieval_fusion.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/parser/display_text.h"
#include "graph/languages/cypher/parser/parser.h"
#include "graph/languages/cypher/planner/planned_query.h"
#include "graph/languages/cypher/planner/test_builders.h"

namespace tessel::cypher {
namespace {

// The plan comes from the optimizer rather than from a direct call to the fusion passes, so their
// place among the other passes is covered too.
CypherQuery fused_plan(std::string_view text) { return testing::optimized_plan(text); }
std::vector<std::string> plan_kinds(const CypherQuery& q) { return testing::plan_clause_kinds(q); }

using KindList = std::vector<std::string>;

TEST(RetrievalFusion, ShapesThatFuseAndShapesLeftAlone) {
  struct Row {
    const char* text;
    KindList expected;
  };
  // A row that misses the score fusion may still end in FusedOrderByTopK, as the ascending and
  // two-key rows do. The rows with SKIP, `LIMIT $k`, LIMIT 0 or DISTINCT keep their separate
  // clauses.
  const Row rows[] = {
      {"MATCH (d:Doc) RETURN d, vector_score(d, 'emb', $q) AS s ORDER BY s DESC LIMIT 10",
       {"Match", "FusedVectorScoreTopK"}},
      {"MATCH (d:Doc) RETURN d ORDER BY vector_score(d, 'emb', $q) DESC LIMIT 5", {"Match", "FusedVectorScoreTopK"}},
      {"MATCH (d:Doc) RETURN d, vector_score(d, 'emb', $q) AS s ORDER BY s DESC NULLS FIRST LIMIT 5",
       {"Match", "FusedVectorScoreTopK"}},
      {"MATCH (d:Doc) WHERE vector_score(d, 'emb', $q) IS NOT NULL RETURN d, vector_score(d, 'emb', $q) AS s "
       "ORDER BY s DESC LIMIT 10",
       {"Match", "FusedVectorScoreTopK"}},
      // Ascending, NULLS LAST, a SKIP, a parameter or zero limit, DISTINCT, two keys, an aggregate.
      {"MATCH (d:Doc) RETURN d, vector_score(d, 'emb', $q) AS s ORDER BY s ASC LIMIT 5", {"Match", "FusedOrderByTopK"}},
      {"MATCH (d:Doc) RETURN d, vector_score(d, 'emb', $q) AS s ORDER BY s DESC NULLS LAST LIMIT 5",
       {"Match", "FusedOrderByTopK"}},
      {"MATCH (d:Doc) RETURN d, vector_score(d, 'emb', $q) AS s ORDER BY s DESC SKIP 1 LIMIT 5",
       {"Match", "Return", "OrderBy", "Skip", "Limit"}},
      {"MATCH (d:Doc) RETURN d, vector_score(d, 'emb', $q) AS s ORDER BY s DESC LIMIT $k",
       {"Match", "Return", "OrderBy", "Limit"}},
      {"MATCH (d:Doc) RETURN d, vector_score(d, 'emb', $q) AS s ORDER BY s DESC LIMIT 0",
       {"Match", "Return", "OrderBy", "Limit"}},
      {"MATCH (d:Doc) RETURN DISTINCT d, vector_score(d, 'emb', $q) AS s ORDER BY s DESC LIMIT 5",
       {"Match", "Return", "OrderBy", "Limit"}},
      {"MATCH (d:Doc) RETURN d.id AS i, vector_score(d, 'emb', $q) AS s ORDER BY s DESC, i LIMIT 5",
       {"Match", "FusedOrderByTopK"}},
      // A score call that reads a RETURN alias sorts by the projected value.
      {"MATCH (d:Doc) RETURN d.x AS d ORDER BY vector_score(d, 'emb', $q) DESC LIMIT 5",
       {"Match", "Return", "OrderBy", "Limit"}},
      // text_bm25 in either direction; text_score never.
      {"MATCH (d:Doc) RETURN d, text_bm25(d, 'body', 'x') AS s ORDER BY s LIMIT 3", {"Match", "FusedTextBm25TopK"}},
      {"MATCH (d:Doc) RETURN d, text_bm25(d, 'body', 'x') AS s ORDER BY s DESC LIMIT 3",
       {"Match", "FusedTextBm25TopK"}},
      {"MATCH (d:Doc) RETURN d, text_score(d, 'body', 'x') AS s ORDER BY s DESC LIMIT 3",
       {"Match", "FusedOrderByTopK"}},
  };
  // The query text is attached to the failure message, since the rows carry no other name.
  for (const Row& r : rows) EXPECT_EQ(plan_kinds(fused_plan(r.text)), r.expected) << r.text;
}

TEST(RetrievalFusion, OperatorFieldsAndTheStrippedScoreTest) {
  CypherQuery q = fused_plan("MATCH (d:Doc) RETURN d, vector_score(d, 'emb', $q) AS s ORDER BY s DESC LIMIT 10");
  // `op` points into `q`, so it must not be read once `q` is assigned a new plan below.
  const auto* op = q.clauses[1].as<Clause::FusedVectorScoreTopK>();
  ASSERT_NE(op, nullptr);
  // Items count from zero: `d` is 0 and the score column `s` is 1.
  EXPECT_EQ(op->score_item_index, 1u);
  EXPECT_EQ(op->limit, 10u);
  EXPECT_TRUE(op->descending);
  EXPECT_FALSE(op->non_null_only);

  q = fused_plan("MATCH (d:Doc) RETURN d ORDER BY vector_score(d, 'emb', $q) DESC LIMIT 5");
  // The call stands in the ORDER BY itself and no column holds it, so the index is the sentinel.
  EXPECT_EQ(q.clauses[1].as<Clause::FusedVectorScoreTopK>()->score_item_index, kNoScoreItem);

  // Only the last conjunct of the WHERE is looked at.
  q = fused_plan(
      "MATCH (d:Doc) WHERE d.a > d.b AND vector_score(d, 'emb', $q) IS NOT NULL "
      "RETURN d, vector_score(d, 'emb', $q) AS s ORDER BY s DESC LIMIT 10");
  // The fused operator is last, so the clause before it is the WHERE that survived.
  const auto* kept = q.clauses[q.clauses.size() - 2].as<Clause::Where>();
  ASSERT_NE(kept, nullptr) << ::testing::PrintToString(plan_kinds(q));
  // With the null test gone, the AND collapses to its left side, the bare comparison `d.a > d.b`.
  EXPECT_NE(kept->clause.predicate.as<Predicate::Comparison>(), nullptr);
  EXPECT_TRUE(q.clauses.back().as<Clause::FusedVectorScoreTopK>()->non_null_only);

  q = fused_plan(
      "MATCH (d:Doc) WHERE vector_score(d, 'emb', $q) IS NOT NULL AND d.a > d.b "
      "RETURN d, vector_score(d, 'emb', $q) AS s ORDER BY s DESC LIMIT 10");
  // Here the null test comes first, so the AND is kept with both sides and the operator is not
  // told to skip nulls.
  EXPECT_NE(q.clauses[q.clauses.size() - 2].as<Clause::Where>()->clause.predicate.as<Predicate::And>(), nullptr);
  EXPECT_FALSE(q.clauses.back().as<Clause::FusedVectorScoreTopK>()->non_null_only);

  // A test of another query vector is not the score's.
  q = fused_plan(
      "MATCH (d:Doc) WHERE vector_score(d, 'emb', $other) IS NOT NULL "
      "RETURN d, vector_score(d, 'emb', $q) AS s ORDER BY s DESC LIMIT 10");
  // `$other` and `$q` differ by name, which is enough to keep the filter; their values are not
  // consulted.
  EXPECT_FALSE(q.clauses.back().as<Clause::FusedVectorScoreTopK>()->non_null_only);
}

TEST(RetrievalFusion, ExpressionEqualityForFusion) {
  const Expression a = Expression(Expression::Variable{"d"});
  EXPECT_TRUE(fusion_expressions_equal(a, Expression(Expression::Variable{"d"})));
  EXPECT_FALSE(fusion_expressions_equal(a, Expression(Expression::Variable{"e"})));
  EXPECT_TRUE(fusion_expressions_equal(Expression(Expression::Literal{Value(std::int64_t{1})}),
                                       Expression(Expression::Literal{Value(std::int64_t{1})})));
  // 1 and 1.0 are different literals here.
  EXPECT_FALSE(fusion_expressions_equal(Expression(Expression::Literal{Value(std::int64_t{1})}),
                                        Expression(Expression::Literal{Value(1.0)})));
  // Property access is not among the compared kinds, so even the same object compared with itself
  // gives false.
  const Expression prop = Expression(Expression::PropertyAccess{"d", "x"});
  EXPECT_FALSE(fusion_expressions_equal(prop, prop));
}

}  // namespace
}  // namespace tessel::cypher
