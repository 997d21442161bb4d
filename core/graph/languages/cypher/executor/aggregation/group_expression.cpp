// Projection items that contain aggregates, evaluated over one group.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "datatypes/value_arith.h"
#include "graph/languages/cypher/executor/aggregation/group_evaluation.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/expression/iteration.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/languages/cypher/planner/conditions.h"

namespace tessel::cypher::exec {
namespace {

using E = Expression;

// The empty row is static, so the returned reference stays valid after the call when the group has
// no rows.
const BindingRow& representative(const GroupRows& rows) {
  static const BindingRow kEmpty;
  return rows.empty() ? kEmpty : *rows[0];
}

// With no rows there is nothing to read variables from, so only a constant keeps its value: beside
// a count over nothing, the literal 1 stays 1 while n.name gives a default Value.
Result<Value> evaluate_plain_over_group(const ExecutionContext& ctx, const Expression& e, const GroupRows& rows) {
  if (!rows.empty()) return evaluate_expression(ctx, e, *rows[0]);
  if (is_constant_expression(e)) return evaluate_expression(ctx, e, BindingRow{});
  return Value();
}

// A slice bound: an integer, a float truncated toward zero (saturating, NaN
// giving 0); anything else fails.
Result<std::int64_t> slice_bound(const Value& v, std::string_view which) {
  if (const auto* i = v.as_int()) return *i;
  if (const auto* d = v.as_float()) {
    if (std::isnan(*d)) return std::int64_t{0};
    // As a double this literal rounds up to 2^63, one past the largest int64, so >= catches
    // exactly the values whose cast would overflow. The lower limit, -2^63, is exact.
    if (*d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (*d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(*d));
  }
  return GraphError::execution(fmt::format("Slice {} must be integer, got {}", which, value_debug_text(v)));
}

// Only the sliced expression is computed over the whole group; the bounds are read from the
// representative row. A value that coerces to no list gives a default Value before either bound is
// evaluated.
Result<Value> group_slice(const ExecutionContext& ctx, const E::ListSlice& s, const GroupRows& rows) {
  Value list_value = TESSEL_TRY(evaluate_group_expression(ctx, *s.expr, rows));
  std::optional<ValueList> list = TESSEL_TRY(coerce_to_owned_list(list_value, "A list slice"));
  if (!list) return Value();
  auto len = static_cast<std::int64_t>(list->size());
  std::int64_t start = 0, end = len;
  if (s.start) {
    Value v = TESSEL_TRY(evaluate_expression(ctx, **s.start, representative(rows)));
    start = TESSEL_TRY(slice_bound(v, "start"));
  }
  if (s.end) {
    Value v = TESSEL_TRY(evaluate_expression(ctx, **s.end, representative(rows)));
    end = TESSEL_TRY(slice_bound(v, "end"));
  }
  // Negative positions count from the end, and the result stays within 0..len. With len 5, -2
  // becomes 3, -9 becomes 0 and 9 becomes 5.
  auto clamp = [len](std::int64_t i) {
    if (i < 0) i = i < -len ? 0 : i + len;
    return std::min(i, len);
  };
  start = clamp(start);
  end = clamp(end);
  // Besides giving the empty list, this keeps the iterator range below from running backwards.
  if (end <= start) return Value(ValueList{});
  return Value(ValueList(list->begin() + start, list->begin() + end));
}

// A scalar call whose arguments hold aggregates: the arguments are computed
// first and the function sees only their values, bound as __agg_arg_<i>.
Result<Value> group_scalar_call(const ExecutionContext& ctx, const E::FunctionCall& call, const GroupRows& rows) {
  BindingRow args_row;
  // The name, DISTINCT flag and function id carry over; only the arguments are replaced. For
  // round(avg(x), 2) the rebuilt call reads __agg_arg_0, the average, and __agg_arg_1, the 2.
  E::FunctionCall rebuilt{call.name, {}, call.distinct, call.function_id};
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    const Expression& arg = call.args[i];
    Value v = has_aggregate_call(arg) ? TESSEL_TRY(evaluate_group_expression(ctx, arg, rows))
                                      : TESSEL_TRY(evaluate_expression(ctx, arg, representative(rows)));
    std::string name = fmt::format("__agg_arg_{}", i);
    // The row is given the name before the next line moves the string into the variable.
    row_set_value(args_row, name, std::move(v));
    rebuilt.args.emplace_back(E::Variable{std::move(name)});
  }
  return evaluate_expression(ctx, Expression(std::move(rebuilt)), args_row);
}

// Rewrites one expression so that ordinary evaluation can finish it: each part holding an
// aggregate is computed over the group and swapped for a variable that reads the result. In {name:
// n.name, total: count(x)} only the second entry changes, to __nested_agg_0.
struct NestedRewrite {
  const ExecutionContext& ctx;
  const GroupRows& rows;
  // Starts as a copy of the representative row, so parts left as written still find the group's
  // own variables beside the hidden ones.
  BindingRow hidden;
  // Gives each replaced part its own name; reusing one would let a later value overwrite an
  // earlier one in the hidden row.
  std::size_t counter = 0;

  // The part itself when it holds no aggregate; else its value over the
  // group, bound in the hidden row, and a variable reading it.
  Result<Expression> column(const Expression& part) {
    // Returning the part unchanged lets it be evaluated later against the hidden row, together
    // with the rest of the expression.
    if (!has_aggregate_call(part)) return part;
    // Recurses through the main dispatcher, so a part may itself be arithmetic, a scalar call or
    // another nested form around an aggregate.
    Value v = TESSEL_TRY(evaluate_group_expression(ctx, part, rows));
    std::string name = fmt::format("__nested_agg_{}", counter++);
    row_set_value(hidden, name, std::move(v));
    return Expression(E::Variable{std::move(name)});
  }
  // This overload serves operands held through a Child, the next one those stored directly in a
  // list, map or clause.
  Result<void> replace(Child<Expression>& part) {
    *part = TESSEL_TRY(column(*part));
    return {};
  }
  Result<void> replace(Expression& part) {
    part = TESSEL_TRY(column(part));
    return {};
  }

  Result<void> rewrite_predicate(Predicate& p) {
    using P = Predicate;
    // Both sides are treated alike, so count(x) > 3 becomes __nested_agg_0 > 3 and the comparison
    // itself is left to ordinary evaluation.
    if (auto* c = p.as<P::Comparison>()) {
      TESSEL_TRY(replace(c->left));
      return replace(c->right);
    }
    if (auto* in = p.as<P::In>()) {
      TESSEL_TRY(replace(in->expr));
      // Items are replaced in place and in order; the first failure ends the rewrite and is
      // returned.
      for (Expression& item : in->list) TESSEL_TRY(replace(item));
      return {};
    }
    if (auto* in = p.as<P::InExpression>()) {
      TESSEL_TRY(replace(in->expr));
      return replace(in->list_expr);
    }
    if (auto* s = p.as<P::StartsWith>()) {
      TESSEL_TRY(replace(s->expr));
      return replace(s->pattern);
    }
    if (auto* s = p.as<P::EndsWith>()) {
      TESSEL_TRY(replace(s->expr));
      return replace(s->pattern);
    }
    if (auto* s = p.as<P::Contains>()) {
      TESSEL_TRY(replace(s->expr));
      return replace(s->pattern);
    }
    return {};
  }

  // Returns false for the kinds evaluated unchanged.
  Result<bool> rewrite(Expression& e) {
    switch (e.kind()) {
      case ExprKind::Negate: TESSEL_TRY(replace(e.as<E::Negate>()->operand)); return true;
      case ExprKind::ListLiteral:
        for (Expression& item : e.as<E::ListLiteral>()->items) TESSEL_TRY(replace(item));
        return true;
      case ExprKind::MapLiteral:
        for (auto& [key, value] : e.as<E::MapLiteral>()->entries) TESSEL_TRY(replace(value));
        return true;
      case ExprKind::Case: {
        auto* c = e.as<E::Case>();
        for (auto& [cond, result] : c->when_clauses) TESSEL_TRY(replace(result));
        if (c->else_expr) TESSEL_TRY(replace(**c->else_expr));
        return true;
      }
      // For [x IN collect(n) | x.name] the collected list is computed once and bound, and the
      // comprehension then iterates over that variable.
      case ExprKind::ListComprehension: TESSEL_TRY(replace(e.as<E::ListComprehension>()->list_expr)); return true;
      case ExprKind::MapProjection:
        for (MapProjectionItem& item : e.as<E::MapProjection>()->items)
          if (auto* alias = std::get_if<MapProjectionItem::Alias>(&item.data)) TESSEL_TRY(replace(alias->expr));
        return true;
      case ExprKind::PredicateExpr: TESSEL_TRY(rewrite_predicate(*e.as<E::PredicateExpr>()->predicate)); return true;
      case ExprKind::ExprPropertyAccess: TESSEL_TRY(replace(e.as<E::ExprPropertyAccess>()->expr)); return true;
      default: return false;
    }
  }
};

Result<Value> evaluate_nested_aggregates(const ExecutionContext& ctx, const Expression& e, const GroupRows& rows) {
  NestedRewrite rewrite{ctx, rows, representative(rows)};
  // The rewrite puts variables into the tree that only this group's hidden row can answer, so the
  // caller's expression stays untouched for use with other groups.
  Expression copy = e;
  bool rebuilt = TESSEL_TRY(rewrite.rewrite(copy));
  // Nothing was bound for this kind, so the original is evaluated on the first row, and an empty
  // group gives a default Value.
  if (!rebuilt) {
    if (rows.empty()) return Value();
    return evaluate_expression(ctx, e, *rows[0]);
  }
  // The copy must be evaluated against the hidden row, the only row that binds its __nested_agg_
  // variables.
  return evaluate_expression(ctx, copy, rewrite.hidden);
}

// Either operand may lack an aggregate: in sum(x) + n.base the left side runs over every row and
// the right side is read from the first. The left is computed first, so its failure is the one
// returned when both would fail.
template <class Op>
Result<Value> group_binary(const ExecutionContext& ctx, const Child<Expression>& l, const Child<Expression>& r,
                           const GroupRows& rows, Op op) {
  Value left = TESSEL_TRY(evaluate_group_expression(ctx, *l, rows));
  Value right = TESSEL_TRY(evaluate_group_expression(ctx, *r, rows));
  return value_result(op(left, right));
}

}  // namespace

// Entry point and recursion step for the helpers above. Each level peels off one operator or call
// until it meets an aggregate call or a part without aggregates.
Result<Value> evaluate_group_expression(const ExecutionContext& ctx, const Expression& e, const GroupRows& rows) {
  // Ends the recursion for aggregate-free parts, so every case below can assume an aggregate
  // somewhere inside `e`.
  if (!has_aggregate_call(e)) return evaluate_plain_over_group(ctx, e, rows);
  switch (e.kind()) {
    case ExprKind::FunctionCall: {
      const auto& call = *e.as<E::FunctionCall>();
      // Tested before the scalar path because an aggregate needs its arguments unevaluated, to
      // compute them for each row, while a scalar call receives finished values.
      if (is_aggregate_function_name(call.name)) return evaluate_aggregate_call(ctx, call, rows);
      return group_scalar_call(ctx, call, rows);
    }
    case ExprKind::Add: {
      const auto& b = *e.as<E::Add>();
      return group_binary(ctx, b.left, b.right, rows, value_add);
    }
    case ExprKind::Subtract: {
      const auto& b = *e.as<E::Subtract>();
      return group_binary(ctx, b.left, b.right, rows, value_subtract);
    }
    case ExprKind::Multiply: {
      const auto& b = *e.as<E::Multiply>();
      return group_binary(ctx, b.left, b.right, rows, value_multiply);
    }
    case ExprKind::Divide: {
      const auto& b = *e.as<E::Divide>();
      return group_binary(ctx, b.left, b.right, rows, value_divide);
    }
    case ExprKind::Modulo: {
      const auto& b = *e.as<E::Modulo>();
      return group_binary(ctx, b.left, b.right, rows, value_modulo);
    }
    case ExprKind::Concat: {
      const auto& b = *e.as<E::Concat>();
      // The lambda's declared return type puts the result of value_concat into the MessageOr form
      // that group_binary passes to value_result.
      return group_binary(ctx, b.left, b.right, rows,
                          [](const Value& l, const Value& r) -> MessageOr<Value> { return value_concat(l, r); });
    }
    case ExprKind::IndexAccess: {
      const auto& ia = *e.as<E::IndexAccess>();
      Value container = TESSEL_TRY(evaluate_group_expression(ctx, *ia.expr, rows));
      // The index comes from the representative row even when the container is an aggregate, as in
      // collect(x)[0].
      Value index = TESSEL_TRY(evaluate_expression(ctx, *ia.index, representative(rows)));
      return evaluate_index_access(container, index);
    }
    case ExprKind::ListSlice: return group_slice(ctx, *e.as<E::ListSlice>(), rows);
    // Literals, CASE, comprehensions, projections, predicates and the remaining kinds go through
    // the rewrite, which reports whether it handled the kind.
    default: return evaluate_nested_aggregates(ctx, e, rows);
  }
}

}  // namespace tessel::cypher::exec
