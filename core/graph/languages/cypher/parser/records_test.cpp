/*
 * Pins down what other code may rely on in the parser's records: the numbering of their kinds, the
 * independence of copies, and the conversion between expressions and predicates. The records are
 * built by hand, without running the parser.
 */
#include <gtest/gtest.h>

#include "graph/languages/cypher/parser/query.h"

namespace tessel::cypher {
namespace {

// Adding or removing an alternative changes the variant sizes and fails here, which makes such a
// change a deliberate one.
TEST(CypherRecords, KindsHaveTheirFixedNumbers) {
  EXPECT_EQ(std::variant_size_v<Expression::Data>, 29u);
  EXPECT_EQ(std::variant_size_v<Predicate::Data>, 15u);
  EXPECT_EQ(std::variant_size_v<PropertyPredicate::Data>, 15u);
  EXPECT_EQ(std::variant_size_v<EdgePredicate::Data>, 12u);
  EXPECT_EQ(Clause(Clause::CallSubquery{}).kind(), 21u);
  EXPECT_EQ(Clause(Clause::FusedValidAtJoin{}).kind(), 42u);
  EXPECT_EQ(Expression(Expression::PatternComprehension{}).kind(), ExprKind::PatternComprehension);
  EXPECT_EQ(Predicate(Predicate::LabelCheck{}).kind(), PredKind::LabelCheck);
}

TEST(CypherRecords, CopiesAreDeep) {
  Expression lit = Expression::Literal{Value(std::int64_t{1})};
  Expression add = Expression::Add{Child<Expression>(lit), Child<Expression>(lit)};
  CypherQuery inner;
  inner.clauses.push_back(Clause::Return{ReturnClause{{ReturnItem{add, std::nullopt, "1 + 1"}}}});
  CypherQuery q;
  q.clauses.push_back(Clause::Union{UnionClause{true, Child<CypherQuery>(inner), UnionKind::Union}});
  CypherQuery copy = q;
  auto& arm = *copy.clauses[0].as<Clause::Union>()->clause.query;
  // Emptying the union arm of the copy must leave the original's single clause; if the two shared
  // the nested query, the size below would be 0.
  arm.clauses.clear();
  EXPECT_EQ(q.clauses[0].as<Clause::Union>()->clause.query->clauses.size(), 1u);
}

TEST(CypherRecords, ExpressionToPredicate) {
  Expression var = Expression::Variable{"x"};
  // An expression that is no condition by itself, such as x, becomes the comparison x <> false.
  Predicate p = expression_to_predicate(var);
  ASSERT_EQ(p.kind(), PredKind::Comparison);
  EXPECT_EQ(p.as<Predicate::Comparison>()->op, ComparisonOp::NotEquals);
  EXPECT_EQ(*p.as<Predicate::Comparison>()->right->as<Expression::Literal>()->value.as_bool(), false);

  Predicate is_null = expression_to_predicate(Expression::IsNull{Child<Expression>(var)});
  EXPECT_EQ(is_null.kind(), PredKind::IsNull);

  // A predicate wrapped as an expression must come back as itself, not as a comparison with false.
  Predicate inner = Predicate::LabelCheck{"n", "A", std::nullopt};
  EXPECT_EQ(expression_to_predicate(predicate_to_expression(inner)).kind(), PredKind::LabelCheck);
}

}  // namespace
}  // namespace tessel::cypher
