/*
 * Rebuilds an expression or predicate tree with its row-independent parts already worked out. The
 * expression walk tests a node as a whole first: a constant one is evaluated against an empty row,
 * and other kinds are rebuilt around folded children or copied. The predicate walk folds the
 * expressions a predicate holds but does not decide the predicate itself, except that an IN list
 * made only of literals becomes a prepared set. The two walks call each other, since an expression
 * can wrap a predicate, and both return new trees.
 */
#include "graph/languages/cypher/executor/match/constant_folding.h"

#include <algorithm>

#include "datatypes/stack_growth.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/planner/conditions.h"

namespace tessel::cypher::exec {
namespace {

using E = Expression;
using P = Predicate;

// Folding one of these would give each row the same result. The match is exact, so the name must
// come in lower case.
bool is_random_function(const std::string& name) { return name == "rand" || name == "random" || name == "randomuuid"; }

Box<Expression> fold_child(const ExecutionContext& ctx, const Box<Expression>& child) {
  return Box<Expression>(fold_constant_expression(ctx, *child));
}

}  // namespace

// Each walk goes on on a fresh stack segment when this stack runs short.
bool is_constant_expression(const Expression& expr) {
  if (stack_below(kStackRedZone)) return on_new_stack(kStackSegment, [&] { return is_constant_expression(expr); });
  return std::visit(
      [](const auto& e) -> bool {
        using K = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<K, E::Literal> || std::is_same_v<K, E::Parameter>) {
          return true;
        } else if constexpr (std::is_same_v<K, E::FunctionCall>) {
          // Constant arguments do not help here: count(1) depends on how many rows there are. A
          // function with an unknown name passes this test, and the fold then leaves it alone
          // because its evaluation fails.
          if (is_random_function(e.name) || is_aggregate_function_name(e.name)) return false;
          return std::all_of(e.args.begin(), e.args.end(),
                             [](const Expression& a) { return is_constant_expression(a); });
        } else if constexpr (std::is_same_v<K, E::Add> || std::is_same_v<K, E::Subtract> ||
                             std::is_same_v<K, E::Multiply> || std::is_same_v<K, E::Divide> ||
                             std::is_same_v<K, E::Modulo> || std::is_same_v<K, E::Concat>) {
          return is_constant_expression(*e.left) && is_constant_expression(*e.right);
        } else if constexpr (std::is_same_v<K, E::Negate>) {
          return is_constant_expression(*e.operand);
        } else if constexpr (std::is_same_v<K, E::ListLiteral>) {
          return std::all_of(e.items.begin(), e.items.end(),
                             [](const Expression& a) { return is_constant_expression(a); });
        } else {
          // False is the cautious answer: a wrong true would freeze a value that depends on the
          // row, while false only leaves work for later. Property reads end here, and so do CASE,
          // IS NULL, index access and slices, even over constant parts.
          return false;
        }
      },
      expr.data);
}

Expression fold_constant_expression(const ExecutionContext& ctx, const Expression& expr) {
  if (stack_below(kStackRedZone))
    return on_new_stack(kStackSegment, [&] { return fold_constant_expression(ctx, expr); });
  if (std::holds_alternative<E::Literal>(expr.data)) return expr;
  if (is_constant_expression(expr)) {
    // An empty row is enough, because the kinds accepted as constant do not read a row. With $p =
    // 41, $p + 1 becomes the literal 42 here in one step.
    Result<Value> v = evaluate_expression(ctx, expr, BindingRow{});
    if (v.ok()) return Expression(E::Literal{std::move(v).value()});
    return expr;  // the error surfaces when a row evaluates it
  }
  return std::visit(
      [&](const auto& e) -> Expression {
        using K = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<K, E::FunctionCall>) {
          // Reached by aggregates, random functions and calls with a row-dependent argument. Their
          // arguments still fold, so count($p + 1) becomes count(42) with $p = 41.
          E::FunctionCall out{e.name, {}, e.distinct, e.function_id};
          for (const auto& a : e.args) out.args.push_back(fold_constant_expression(ctx, a));
          return Expression(std::move(out));
        } else if constexpr (std::is_same_v<K, E::Add> || std::is_same_v<K, E::Subtract> ||
                             std::is_same_v<K, E::Multiply> || std::is_same_v<K, E::Divide> ||
                             std::is_same_v<K, E::Modulo> || std::is_same_v<K, E::Concat>) {
          // Operands fold one by one and nothing is regrouped: n.x + ($p + 1) shrinks to n.x + 42
          // for $p = 41, but (n.x + 1) + 2 keeps both additions.
          return Expression(K{fold_child(ctx, e.left), fold_child(ctx, e.right)});
        } else if constexpr (std::is_same_v<K, E::Negate> || std::is_same_v<K, E::IsNull> ||
                             std::is_same_v<K, E::IsNotNull>) {
          return Expression(K{fold_child(ctx, e.operand)});
        } else if constexpr (std::is_same_v<K, E::ListLiteral>) {
          E::ListLiteral out;
          for (const auto& a : e.items) out.items.push_back(fold_constant_expression(ctx, a));
          return Expression(std::move(out));
        } else if constexpr (std::is_same_v<K, E::IndexAccess>) {
          return Expression(E::IndexAccess{fold_child(ctx, e.expr), fold_child(ctx, e.index)});
        } else if constexpr (std::is_same_v<K, E::ListSlice>) {
          // A missing bound must stay missing, so that an open slice is still open after the fold.
          E::ListSlice out{fold_child(ctx, e.expr), std::nullopt, std::nullopt};
          if (e.start) out.start = fold_child(ctx, *e.start);
          if (e.end) out.end = fold_child(ctx, *e.end);
          return Expression(std::move(out));
        } else if constexpr (std::is_same_v<K, E::ExprPropertyAccess>) {
          return Expression(E::ExprPropertyAccess{fold_child(ctx, e.expr), e.property});
        } else if constexpr (std::is_same_v<K, E::PredicateExpr>) {
          return Expression(E::PredicateExpr{Box<Predicate>(fold_constant_predicate(ctx, *e.predicate))});
        } else {
          // Kinds without a branch above are copied whole, so constant parts inside a CASE are not
          // folded.
          return expr;
        }
      },
      expr.data);
}

Predicate fold_constant_predicate(const ExecutionContext& ctx, const Predicate& pred) {
  if (stack_below(kStackRedZone))
    return on_new_stack(kStackSegment, [&] { return fold_constant_predicate(ctx, pred); });
  return std::visit(
      [&](const auto& p) -> Predicate {
        using K = std::decay_t<decltype(p)>;
        auto fp = [&](const Box<Predicate>& q) { return Box<Predicate>(fold_constant_predicate(ctx, *q)); };
        if constexpr (std::is_same_v<K, P::Comparison>) {
          return Predicate(P::Comparison{fold_child(ctx, p.left), p.op, fold_child(ctx, p.right), p.operand_of});
        } else if constexpr (std::is_same_v<K, P::And> || std::is_same_v<K, P::Or> || std::is_same_v<K, P::Xor>) {
          return Predicate(K{fp(p.left), fp(p.right)});
        } else if constexpr (std::is_same_v<K, P::Not>) {
          return Predicate(P::Not{fp(p.operand)});
        } else if constexpr (std::is_same_v<K, P::IsNull> || std::is_same_v<K, P::IsNotNull>) {
          return Predicate(K{fold_child(ctx, p.expr)});
        } else if constexpr (std::is_same_v<K, P::StartsWith> || std::is_same_v<K, P::EndsWith> ||
                             std::is_same_v<K, P::Contains>) {
          return Predicate(K{fold_child(ctx, p.expr), fold_child(ctx, p.pattern)});
        } else if constexpr (std::is_same_v<K, P::In>) {
          P::In out{fold_child(ctx, p.expr), {}};
          // True from the start, so an empty list also becomes a set, one without values.
          bool all_literal = true;
          for (const auto& item : p.list) {
            out.list.push_back(fold_constant_expression(ctx, item));
            // The folded item is tested, not the original, so $p can count as a literal: [1, 2,
            // $p] becomes a set, while [1, n.y] keeps the list form with its items folded.
            all_literal = all_literal && std::holds_alternative<E::Literal>(out.list.back().data);
          }
          if (!all_literal) return Predicate(std::move(out));
          std::vector<Value> values;
          for (const auto& item : out.list) values.push_back(std::get<E::Literal>(item.data).value);
          return Predicate(P::InLiteralSet{std::move(out.expr), build_membership_set(std::move(values))});
        } else if constexpr (std::is_same_v<K, P::InExpression>) {
          P::InExpression out{fold_child(ctx, p.expr), fold_child(ctx, p.list_expr)};
          // A constant that is not a list, such as $p = 41, keeps this form and is left for the
          // rows. The list pointer reaches into out.list_expr, which stays put while out.expr is
          // moved away.
          if (const auto* lit = std::get_if<E::Literal>(&out.list_expr->data))
            if (const ValueList* list = lit->value.as_list())
              return Predicate(P::InLiteralSet{std::move(out.expr), build_membership_set(*list)});
          return Predicate(std::move(out));
        } else {
          return pred;
        }
      },
      pred.data);
}

}  // namespace tessel::cypher::exec
