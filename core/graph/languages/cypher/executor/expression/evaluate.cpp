// The dispatch of evaluate_expression over the kinds of Expression. Index
// access, slices, comprehensions, quantifiers and reduce are in
// iteration.cpp; property reads in property_access.cpp; function calls go to
// the scalar function dispatcher.
#include "graph/languages/cypher/executor/expression/evaluate.h"

#include <fmt/format.h>

#include <limits>

#include "datatypes/prop_map.h"
#include "datatypes/stack_growth.h"
#include "datatypes/value_arith.h"
#include "datatypes/value_binary.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/bindings.h"
#include "graph/languages/cypher/executor/expression/format.h"
#include "graph/languages/cypher/executor/expression/iteration.h"
#include "graph/languages/cypher/executor/expression/operators.h"
#include "graph/languages/cypher/executor/scalar_functions/dispatch.h"

namespace tessel::cypher::exec {
namespace {

using E = Expression;

// Each list or map built around values nests them one level deeper. Past the
// depth the binary form reads back, a value could not be stored, and walks
// over it could outgrow a small thread's stack, so building it fails.
Result<Value> within_nesting_limit(Result<Value> built) {
  // A failed result is passed on untouched; just a built value has its depth measured.
  if (built.ok() && nested_deeper_than_decodable(*built))
    return GraphError::execution(
        fmt::format("A list or map nested deeper than {} levels cannot be built", kMaxDecodeDepth));
  return built;
}

// Searches values, then nodes, then relationships, then paths, so a value hides a binding of the
// same name. A name found in none of them gives null, not an error.
Result<Value> evaluate_variable(const ExecutionContext& ctx, const std::string& name, const BindingRow& row) {
  if (const Value* v = row_value(row, name)) return *v;
  if (auto node = row_node(row, name)) return Value(node_binding_value(ctx, *node));
  if (const RelationshipBinding* rel = row_edge(row, name)) return Value(relationship_binding_value(ctx, *rel));
  if (const PathBinding* path = row_path(row, name)) {
    // A variable-length path stands for the list of its relationships, so the node count check
    // below does not apply to it.
    if (path->var_length) return relationship_list_value(ctx, *path);
    // Nodes that cannot be read are missing from this value: a path of 2 hops must come back with
    // 3 nodes, and 2 nodes mean that one is gone. Without a graph no node can be read, so the
    // check is skipped.
    PathValue value = path_value_from_binding(ctx, *path);
    // A node deleted under the path leaves a slot nothing can be read from;
    // a path without it would not be a path.
    if (ctx.graph && value.nodes.size() != path->hops.size() + 1)
      return GraphError::execution(fmt::format("Path variable `{}` passes through a node that no longer exists", name));
    return Value(std::move(value));
  }
  return Value();
}

// Evaluates both operands, left first, before op sees them. A null on the left does not stop the
// right side from being evaluated, and an error on the left is returned before the right side
// runs.
template <class Op>
Result<Value> binary(const ExecutionContext& ctx, const Child<Expression>& left, const Child<Expression>& right,
                     const BindingRow& row, Op op) {
  Value l = TESSEL_TRY(evaluate_expression(ctx, *left, row));
  Value r = TESSEL_TRY(evaluate_expression(ctx, *right, row));
  return value_result(op(l, r));
}

// `+` and `||` copy both operands: a text or a list they build brings the
// next clock read closer in proportion to its size. (The loops around them
// charge what they build against the work budget.)
Result<Value> building(const ExecutionContext& ctx, Result<Value> built) {
  // Numbers and other results pass without a charge. An error from advance_clock is returned in
  // place of the built value.
  if (built.ok() && (built->as_string() != nullptr || built->as_list() != nullptr))
    TESSEL_TRY(advance_clock(ctx, built_units(*built)));
  return built;
}

// With an operand, each WHEN expression is compared with the operand's value, which is evaluated
// once; without one, each WHEN is a predicate. Arms are tried in order and the first match
// returns, so the conditions and results of later arms are not evaluated and cannot fail the
// expression.
Result<Value> evaluate_case(const ExecutionContext& ctx, const E::Case& c, const BindingRow& row) {
  if (c.operand) {
    Value operand = TESSEL_TRY(evaluate_expression(ctx, **c.operand, row));
    for (const auto& [cond, result] : c.when_clauses) {
      const auto* arm = std::get_if<CaseCondition::ExpressionArm>(&cond.data);
      // An arm of the other form cannot match here and is passed over.
      if (!arm) continue;
      Value candidate = TESSEL_TRY(evaluate_expression(ctx, *arm->expression, row));
      if (value_matches_condition(operand, candidate)) return evaluate_expression(ctx, result, row);
    }
  } else {
    for (const auto& [cond, result] : c.when_clauses) {
      const auto* arm = std::get_if<CaseCondition::PredicateArm>(&cond.data);
      if (!arm) continue;
      Tri outcome = TESSEL_TRY(evaluate_predicate(ctx, *arm->predicate, row));
      // An Unknown outcome moves on to the next arm just as False does.
      if (outcome == Tri::True) return evaluate_expression(ctx, result, row);
    }
  }
  if (c.else_expr) return evaluate_expression(ctx, **c.else_expr, row);
  // No arm matched and there is no ELSE, so the result is null.
  return Value();
}

// Builds a map from a variable bound as a node. A variable that is no node binding, a context
// without a graph and a vacant slot each give null.
Result<Value> evaluate_map_projection(const ExecutionContext& ctx, const E::MapProjection& m, const BindingRow& row) {
  auto node = row_node(row, m.variable);
  if (!node || !ctx.graph) return Value();
  std::optional<NodeValue> value = ctx.graph->node_value(*node);
  if (!value) return Value();
  PropEntries entries;
  entries.reserve(m.items.size());
  for (const auto& item : m.items) {
    if (const auto* p = std::get_if<MapProjectionItem::Property>(&item.data)) {
      // A named property is asked of the graph by name, while the all-properties item below copies
      // the entries of the node value read above.
      entries.emplace_back(p->name, ctx.graph->node_property(*node, p->name));
    } else if (std::holds_alternative<MapProjectionItem::AllProperties>(item.data)) {
      // A key may be added twice, as by {.name, .*} on a node with a name; what happens to the
      // repeat is left to prop_map_from_entries.
      for (const auto& entry : value->properties->entries) entries.push_back(entry);
    } else {
      const auto& a = std::get<MapProjectionItem::Alias>(item.data);
      Value v = TESSEL_TRY(evaluate_expression(ctx, *a.expr, row));
      entries.emplace_back(a.key, std::move(v));
    }
  }
  return Value(prop_map_from_entries(std::move(entries)));
}

// Setting bit 0x20 turns an ASCII capital into its small letter ('S' 0x53 becomes 's' 0x73), so
// SIZE and Size match too. The length test comes first and keeps the four index reads in range.
bool is_size_call(std::string_view name) {
  return name.size() == 4 && (name[0] | 0x20) == 's' && (name[1] | 0x20) == 'i' && (name[2] | 0x20) == 'z' &&
         (name[3] | 0x20) == 'e';
}

Result<Value> evaluate_function_call(const ExecutionContext& ctx, const Expression& e, const BindingRow& row) {
  const auto& call = *e.as<E::FunctionCall>();
  // If the row has no stored result under that key, the call goes on to the code below.
  if (has_aggregate_call(e)) {
    // The aggregation stage stored the result under the call's identity key.
    if (const Value* v = row_value(row, canonical_expression_key(e))) return *v;
  }
  // size() of a pattern comprehension: its matches counted where a route
  // can count them without the list.
  if (ctx.pattern_routes.comprehension_size && !call.distinct && call.args.size() == 1 &&
      call.args[0].kind() == ExprKind::PatternComprehension && is_size_call(call.name))
    if (const std::optional<std::int64_t> n = TESSEL_TRY(ctx.pattern_routes.comprehension_size(ctx, call.args[0], row)))
      return Value(*n);
  // Also reached when the counting route returned no number, so size() is then evaluated like
  // other scalar calls.
  return eval_scalar_call(ctx, call, row);
}

}  // namespace

// Negates an integer or a float; null and other kinds give null.
Result<Value> evaluate_negate(const Value& v) {
  if (const std::int64_t* i = v.as_int()) {
    // The smallest 64-bit integer, -9223372036854775808, has no positive counterpart, and negating
    // it would be undefined behaviour in C++, so it is reported as an error.
    if (*i == std::numeric_limits<std::int64_t>::min())
      return GraphError::execution(
          fmt::format("Integer overflow in negation: -({}) is outside the 64-bit integer range", *i));
    return Value(-*i);
  }
  if (const double* d = v.as_float()) return Value(-*d);
  return Value();
}

// The operators for operands that are already evaluated. It uses the same value functions as
// evaluate_expression and charges + and || in the same way, so the two must be changed together.
Result<Value> apply_arithmetic(const ExecutionContext& ctx, ExprKind op, const Value& left, const Value& right) {
  switch (op) {
    case ExprKind::Add: return building(ctx, value_result(value_add(left, right)));
    case ExprKind::Subtract: return value_result(value_subtract(left, right));
    case ExprKind::Multiply: return value_result(value_multiply(left, right));
    case ExprKind::Divide: return value_result(value_divide(left, right));
    case ExprKind::Modulo: return value_result(value_modulo(left, right));
    // The plain value from value_concat is wrapped so that value_result can take it like the
    // results of the other operators.
    case ExprKind::Concat: return building(ctx, value_result(MessageOr<Value>(value_concat(left, right))));
    default: break;
  }
  // Reached when the caller passes a kind that is not one of the six above, which is a mistake in
  // the program and not in the query.
  return GraphError::internal(fmt::format("expression kind {} is no arithmetic operator", static_cast<int>(op)),
                              TESSEL_HERE);
}

// Evaluates one node of the expression tree against one row and calls itself for the operands, so
// the stack check below runs again at each nested expression. The first error from an operand ends
// the evaluation and is returned.
Result<Value> evaluate_expression(const ExecutionContext& ctx, const Expression& e, const BindingRow& row) {
  // A deep expression goes on on a fresh stack segment when this stack runs short.
  if (stack_below(kStackRedZone)) return on_new_stack(kStackSegment, [&] { return evaluate_expression(ctx, e, row); });
  // There is no default case; a kind without a case of its own leaves the switch and ends in the
  // internal error at the bottom.
  switch (e.kind()) {
    case ExprKind::PropertyAccess: {
      // This form names a variable, so the property reader gets the row and does its own lookup
      // among the bindings.
      const auto& p = *e.as<E::PropertyAccess>();
      return evaluate_property_access(ctx, p.variable, p.property, row);
    }
    case ExprKind::Variable: return evaluate_variable(ctx, e.as<E::Variable>()->name, row);
    case ExprKind::Literal: return e.as<E::Literal>()->value;
    case ExprKind::FunctionCall: return evaluate_function_call(ctx, e, row);
    case ExprKind::Add: {
      const auto& b = *e.as<E::Add>();
      // An operand's error comes through building unchanged, because just a successful text or
      // list is charged.
      return building(ctx, binary(ctx, b.left, b.right, row, value_add));
    }
    case ExprKind::Subtract: {
      const auto& b = *e.as<E::Subtract>();
      return binary(ctx, b.left, b.right, row, value_subtract);
    }
    case ExprKind::Multiply: {
      const auto& b = *e.as<E::Multiply>();
      return binary(ctx, b.left, b.right, row, value_multiply);
    }
    case ExprKind::Divide: {
      const auto& b = *e.as<E::Divide>();
      return binary(ctx, b.left, b.right, row, value_divide);
    }
    case ExprKind::Modulo: {
      const auto& b = *e.as<E::Modulo>();
      return binary(ctx, b.left, b.right, row, value_modulo);
    }
    case ExprKind::Concat: {
      const auto& b = *e.as<E::Concat>();
      // The lambda gives value_concat the result type that binary hands to value_result.
      return building(ctx, binary(ctx, b.left, b.right, row, [](const Value& l, const Value& r) -> MessageOr<Value> {
                        return value_concat(l, r);
                      }));
    }
    case ExprKind::Negate: {
      Value v = TESSEL_TRY(evaluate_expression(ctx, *e.as<E::Negate>()->operand, row));
      // The operand is evaluated first, so a literal is negated at run time and the overflow check
      // applies to it as well.
      return evaluate_negate(v);
    }
    // A constant that is not null and does not depend on the row.
    case ExprKind::Star: return Value(std::int64_t{1});
    case ExprKind::ListLiteral: {
      const auto& items = e.as<E::ListLiteral>()->items;
      ValueList out;
      out.reserve(items.size());
      for (const auto& item : items) {
        // Items are evaluated in order, and the first failure drops the list built so far.
        Value v = TESSEL_TRY(evaluate_expression(ctx, item, row));
        out.push_back(std::move(v));
      }
      // Inner lists and maps went through the same check when they were finished, so the depth is
      // caught at the first level that goes too far.
      return within_nesting_limit(Value(std::move(out)));
    }
    case ExprKind::Case: return evaluate_case(ctx, *e.as<E::Case>(), row);
    case ExprKind::Parameter: {
      const std::string& name = e.as<E::Parameter>()->name;
      auto it = ctx.parameters.find(name);
      // A missing parameter is an error, whereas an unbound variable gives null.
      if (it == ctx.parameters.end()) return GraphError::execution(fmt::format("Missing parameter: ${}", name));
      return it->second;
    }
    case ExprKind::ListComprehension:
      // An error from the comprehension itself passes through the nesting check unchanged.
      return within_nesting_limit(evaluate_list_comprehension(ctx, *e.as<E::ListComprehension>(), row));
    case ExprKind::IndexAccess: return evaluate_index_expression(ctx, *e.as<E::IndexAccess>(), row);
    case ExprKind::ListSlice: return evaluate_list_slice(ctx, *e.as<E::ListSlice>(), row);
    case ExprKind::MapProjection:
      return within_nesting_limit(evaluate_map_projection(ctx, *e.as<E::MapProjection>(), row));
    case ExprKind::IsNull: {
      Value v = TESSEL_TRY(evaluate_expression(ctx, *e.as<E::IsNull>()->operand, row));
      // The answer is a boolean even for a null operand; an operand that fails still returns its
      // error.
      return Value(v.is_null());
    }
    case ExprKind::IsNotNull: {
      Value v = TESSEL_TRY(evaluate_expression(ctx, *e.as<E::IsNotNull>()->operand, row));
      return Value(!v.is_null());
    }
    case ExprKind::MapLiteral: {
      const auto& entries = e.as<E::MapLiteral>()->entries;
      PropEntries out;
      out.reserve(entries.size());
      for (const auto& [key, expr] : entries) {
        Value v = TESSEL_TRY(evaluate_expression(ctx, expr, row));
        out.emplace_back(key, std::move(v));
      }
      // The entries are handed over in written order, and the finished map is measured like a list
      // literal.
      return within_nesting_limit(Value(prop_map_from_entries(std::move(out))));
    }
    case ExprKind::QuantifiedList: return evaluate_quantified_list(ctx, *e.as<E::QuantifiedList>(), row);
    case ExprKind::Reduce: return evaluate_reduce(ctx, *e.as<E::Reduce>(), row);
    case ExprKind::PredicateExpr: {
      Tri t = TESSEL_TRY(evaluate_predicate(ctx, *e.as<E::PredicateExpr>()->predicate, row));
      // Three-valued logic maps onto values here: Unknown becomes null, True and False become
      // booleans.
      if (t == Tri::Unknown) return Value();
      return Value(t == Tri::True);
    }
    case ExprKind::ExprPropertyAccess: {
      const auto& p = *e.as<E::ExprPropertyAccess>();
      // The base is an expression and not a name, so it is evaluated to a value first and the
      // row's bindings are not searched for the property.
      Value v = TESSEL_TRY(evaluate_expression(ctx, *p.expr, row));
      return property_of_value(ctx, v, p.property);
    }
    // Evaluation here sees a single row, and a window function needs its neighbours too, so
    // getting this far is an error.
    case ExprKind::WindowFunction: return GraphError::execution("Window function must appear in RETURN/WITH clause");
    case ExprKind::CountSubquery: {
      // The route is a callback the context may lack. Without it the query fails; a count of 0
      // would look like a real answer.
      if (!ctx.pattern_routes.count)
        return GraphError::execution("COUNT subqueries need a graph pattern matcher in this context");
      std::int64_t n = TESSEL_TRY(ctx.pattern_routes.count(ctx, e, row));
      return Value(n);
    }
    case ExprKind::PatternComprehension:
      // Needs its own callback, checked apart from the one for counts. The list it returns goes
      // through the nesting check like one built here.
      if (!ctx.pattern_routes.comprehension)
        return GraphError::execution("Pattern comprehensions need a graph pattern matcher in this context");
      return within_nesting_limit(ctx.pattern_routes.comprehension(ctx, e, row));
  }
  return GraphError::internal(fmt::format("expression kind {} has no evaluator", static_cast<int>(e.kind())),
                              TESSEL_HERE);
}

}  // namespace tessel::cypher::exec
