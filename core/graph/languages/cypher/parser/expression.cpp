/*
 * Defines the default state of both trees and the conversions between values and conditions, which
 * move the given tree into the result instead of copying it.
 */
#include "graph/languages/cypher/parser/expression.h"

#include "graph/languages/cypher/parser/pattern.h"

#include <utility>

namespace tessel::cypher {

Expression::Expression() : data(Star{}) {}
Predicate::Predicate() : data(LabelCheck{}) {}

Predicate expression_to_predicate(Expression e, BooleanOperand operand_of) {
  switch (e.kind()) {
    case ExprKind::IsNull: return Predicate::IsNull{std::move(std::get<Expression::IsNull>(e.data).operand)};
    case ExprKind::IsNotNull: return Predicate::IsNotNull{std::move(std::get<Expression::IsNotNull>(e.data).operand)};
    // Unwrapping undoes predicate_to_expression, so going back and forth adds no layers.
    case ExprKind::PredicateExpr: return std::move(*std::get<Expression::PredicateExpr>(e.data).predicate);
    default:
      // For example, n.active becomes n.active <> false; only this form records operand_of.
      return Predicate::Comparison{Child<Expression>(std::move(e)), ComparisonOp::NotEquals,
                                   Child<Expression>(Expression(Expression::Literal{Value(false)})), operand_of};
  }
}

Expression predicate_to_expression(Predicate p) { return Expression::PredicateExpr{Child<Predicate>(std::move(p))}; }

}  // namespace tessel::cypher
