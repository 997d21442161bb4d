/*
 * Folding works on a copy of the tree and returns that copy, so the plan passed in stays as it
 * was. An expression that needs no row is evaluated whole against an empty row; any other has its
 * operands folded one by one and written back into the copy. The two public functions call each
 * other: conditions fold the expressions they compare, and an expression that wraps a condition
 * hands it to the predicate side. Membership tests go one step further, because a list that has
 * become all literals is turned into a set with a separate null flag.
 */
#include "graph/languages/cypher/executor/pipeline/folding.h"

#include "graph/languages/cypher/executor/aggregation/group_evaluation.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"

namespace tessel::cypher::exec {
namespace {

using E = Expression;
using P = Predicate;

// The folded value is complete before it is assigned, so overwriting the child it was computed
// from is sound.
void fold_child(const ExecutionContext& ctx, Child<Expression>& child) {
  *child = fold_constant_expression(ctx, *child);
}
// An absent operand stays absent; it does not become a null literal.
void fold_child(const ExecutionContext& ctx, OptChild<Expression>& child) {
  if (child) **child = fold_constant_expression(ctx, **child);
}

// The literal values of a list whose elements are all literals.
std::optional<MembershipSet> literal_set(const std::vector<Expression>& items) {
  // Nulls go into the flag and not among the values: [1, null, 2] gives the values 1 and 2 with
  // has_null set. An empty list gives an empty set, which is still a result, and duplicates are
  // kept.
  MembershipSet set;
  for (const Expression& item : items) {
    const auto* lit = item.as<E::Literal>();
    // One element that is not a literal gives up the whole set, and the caller then keeps the list
    // form.
    if (!lit) return std::nullopt;
    if (lit->value.is_null())
      set.has_null = true;
    else
      set.values.push_back(lit->value);
  }
  return set;
}

}  // namespace

Expression fold_constant_expression(const ExecutionContext& ctx, const Expression& expr) {
  // A literal has nothing left to evaluate, so this also ends the recursion cheaply.
  if (expr.kind() == ExprKind::Literal) return expr;
  if (is_constant_expression(expr)) {
    // The empty row suffices because a constant expression reads no variable.
    auto v = evaluate_expression(ctx, expr, BindingRow{});
    if (v.ok()) return Expression(E::Literal{std::move(v).value()});
    // After a failed evaluation the operands are not tried separately; the expression goes back
    // whole.
    return expr;
  }
  // From here the expression as a whole needs a row, but parts of it may not: x + (1 + 2) becomes
  // x + 3.
  Expression out = expr;
  switch (out.kind()) {
    case ExprKind::FunctionCall:
      for (Expression& a : out.as<E::FunctionCall>()->args) a = fold_constant_expression(ctx, a);
      break;
    case ExprKind::Add: fold_child(ctx, out.as<E::Add>()->left), fold_child(ctx, out.as<E::Add>()->right); break;
    case ExprKind::Subtract:
      fold_child(ctx, out.as<E::Subtract>()->left), fold_child(ctx, out.as<E::Subtract>()->right);
      break;
    case ExprKind::Multiply:
      fold_child(ctx, out.as<E::Multiply>()->left), fold_child(ctx, out.as<E::Multiply>()->right);
      break;
    case ExprKind::Divide:
      fold_child(ctx, out.as<E::Divide>()->left), fold_child(ctx, out.as<E::Divide>()->right);
      break;
    case ExprKind::Modulo:
      fold_child(ctx, out.as<E::Modulo>()->left), fold_child(ctx, out.as<E::Modulo>()->right);
      break;
    case ExprKind::Concat:
      fold_child(ctx, out.as<E::Concat>()->left), fold_child(ctx, out.as<E::Concat>()->right);
      break;
    case ExprKind::Negate: fold_child(ctx, out.as<E::Negate>()->operand); break;
    case ExprKind::ListLiteral:
      for (Expression& item : out.as<E::ListLiteral>()->items) item = fold_constant_expression(ctx, item);
      break;
    case ExprKind::IndexAccess:
      fold_child(ctx, out.as<E::IndexAccess>()->expr), fold_child(ctx, out.as<E::IndexAccess>()->index);
      break;
    case ExprKind::ListSlice: {
      auto* s = out.as<E::ListSlice>();
      fold_child(ctx, s->expr);
      fold_child(ctx, s->start);
      fold_child(ctx, s->end);
      break;
    }
    case ExprKind::IsNull: fold_child(ctx, out.as<E::IsNull>()->operand); break;
    case ExprKind::IsNotNull: fold_child(ctx, out.as<E::IsNotNull>()->operand); break;
    case ExprKind::ExprPropertyAccess: fold_child(ctx, out.as<E::ExprPropertyAccess>()->expr); break;
    case ExprKind::PredicateExpr: {
      auto* p = out.as<E::PredicateExpr>();
      *p->predicate = fold_predicate_constants(ctx, *p->predicate);
      break;
    }
    // Kinds without a case are returned as copied, with whatever they contain left unfolded.
    default: break;
  }
  return out;
}

// Operands are folded but the condition itself is not decided here: 1 + 1 = 2 becomes the
// comparison 2 = 2, not a truth value.
Predicate fold_predicate_constants(const ExecutionContext& ctx, const Predicate& pred) {
  Predicate out = pred;
  auto fold = [&](Child<Expression>& e) { *e = fold_constant_expression(ctx, *e); };
  auto fold_pred = [&](Child<Predicate>& p) { *p = fold_predicate_constants(ctx, *p); };
  switch (out.kind()) {
    case PredKind::Comparison: fold(out.as<P::Comparison>()->left), fold(out.as<P::Comparison>()->right); break;
    case PredKind::StartsWith: fold(out.as<P::StartsWith>()->expr), fold(out.as<P::StartsWith>()->pattern); break;
    case PredKind::EndsWith: fold(out.as<P::EndsWith>()->expr), fold(out.as<P::EndsWith>()->pattern); break;
    case PredKind::Contains: fold(out.as<P::Contains>()->expr), fold(out.as<P::Contains>()->pattern); break;
    case PredKind::IsNull: fold(out.as<P::IsNull>()->expr); break;
    case PredKind::IsNotNull: fold(out.as<P::IsNotNull>()->expr); break;
    case PredKind::And: fold_pred(out.as<P::And>()->left), fold_pred(out.as<P::And>()->right); break;
    case PredKind::Or: fold_pred(out.as<P::Or>()->left), fold_pred(out.as<P::Or>()->right); break;
    case PredKind::Xor: fold_pred(out.as<P::Xor>()->left), fold_pred(out.as<P::Xor>()->right); break;
    case PredKind::Not: fold_pred(out.as<P::Not>()->operand); break;
    case PredKind::In: {
      auto* in = out.as<P::In>();
      fold(in->expr);
      // Items are folded before the set is tried, so [1, 1 + 1, null] qualifies and gives the
      // values 1 and 2 plus the null flag.
      for (Expression& item : in->list) item = fold_constant_expression(ctx, item);
      if (auto set = literal_set(in->list)) return Predicate(P::InLiteralSet{std::move(in->expr), std::move(*set)});
      break;
    }
    // Here the list is one expression, so it can be turned into a set only if it folds to a
    // literal holding a list. Any other outcome keeps the InExpression, with its operands folded.
    case PredKind::InExpression: {
      auto* in = out.as<P::InExpression>();
      fold(in->expr);
      fold(in->list_expr);
      const auto* lit = in->list_expr->as<E::Literal>();
      if (lit && lit->value.as_list()) {
        MembershipSet set;
        for (const Value& v : *lit->value.as_list()) {
          if (v.is_null())
            set.has_null = true;
          else
            set.values.push_back(v);
        }
        return Predicate(P::InLiteralSet{std::move(in->expr), std::move(set)});
      }
      break;
    }
    default: break;
  }
  return out;
}

}  // namespace tessel::cypher::exec
