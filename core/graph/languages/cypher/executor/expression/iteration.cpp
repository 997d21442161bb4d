/*
 * Evaluates the kinds that pick from a list or walk over one: index, slice, comprehension,
 * quantifier and reduce. Operands go back through evaluate_expression and evaluate_predicate, so
 * nested kinds recurse, and TESSEL_TRY leaves at the first failure. Apart from indexing and the
 * path shortcut, a source is first coerced to a list of its own, and no list means a Null result.
 * The loops bind each element in a copy of the row and charge an EvaluationMeter, whose failure
 * ends them early.
 */
#include "graph/languages/cypher/executor/expression/iteration.h"

#include <fmt/format.h>

#include <algorithm>

#include "datatypes/prop_map.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/bindings.h"

namespace tessel::cypher::exec {
namespace {

// Turns an optional bound into a position within 0..length. A negative bound counts from the end,
// and whatever still lies outside is clamped: with length 3, -1 becomes 2, -5 becomes 0 and 7
// becomes 3. A missing bound gives the fallback; one that is present but no integer, Null
// included, fails.
Result<std::int64_t> slice_bound(const ExecutionContext& ctx, const OptChild<Expression>& bound, const BindingRow& row,
                                 std::int64_t length, std::int64_t fallback, std::string_view label) {
  if (!bound) return fallback;
  Value v = TESSEL_TRY(evaluate_expression(ctx, **bound, row));
  const std::int64_t* i = v.as_int();
  if (!i) return GraphError::execution(fmt::format("Slice {} must be integer, got {}", label, value_debug_text(v)));
  std::int64_t b = *i < 0 ? *i + length : *i;
  return std::clamp<std::int64_t>(b, 0, length);
}

// The copy lets the variable hide an outer binding of the same name for this element only.
BindingRow bound_row(const BindingRow& row, const std::string& variable, const Value& element) {
  BindingRow copy = row;
  row_set_value(copy, variable, element);
  return copy;
}

// Keeps an element when there is no filter or the filter is true.
Result<bool> passes(const ExecutionContext& ctx, const OptChild<Predicate>& filter, const BindingRow& row) {
  if (!filter) return true;
  Tri t = TESSEL_TRY(evaluate_predicate(ctx, **filter, row));
  return t == Tri::True;
}

// [v IN nodes(p) ...] and [r IN relationships(p) ...] over a path binding of
// the row, without building the path value. None when the source is
// anything else.
Result<std::optional<Value>> comprehend_path(const ExecutionContext& ctx, const Expression::ListComprehension& e,
                                             const BindingRow& row) {
  const auto* call = e.list_expr->as<Expression::FunctionCall>();
  if (!call || call->args.empty()) return std::optional<Value>();
  // Any other function, or an argument that is not a path variable of the row, returns none, and
  // the caller then evaluates the source in the ordinary way.
  bool nodes = call->name == "nodes";
  if (!nodes && call->name != "rels" && call->name != "relationships") return std::optional<Value>();
  const auto* var = call->args[0].as<Expression::Variable>();
  const PathBinding* found = var ? row_path(row, var->name) : nullptr;
  if (!found) return std::optional<Value>();
  PathBinding path = *found;
  ValueList out;
  EvaluationMeter meter(ctx, "a list comprehension");
  // The node at which the current hop begins; relationship_value_at is given it along with the
  // hop.
  std::uint32_t before = path.start;
  // A path of n hops has n + 1 nodes, so the loop runs one round more than there are hops. Node 0
  // is path.start and node i is hops[i - 1].node; the relationship case leaves at i = n.
  for (std::size_t i = 0; i <= path.hops.size(); ++i) {
    TESSEL_TRY(meter.charge(1));
    BindingRow copy = row;
    Value element;
    if (nodes) {
      std::uint32_t node = i == 0 ? path.start : path.hops[i - 1].node;
      // Bound by its id, so the filter and the map expression read the node through its binding. A
      // full node value is built only when the node itself is the result.
      row_set_node(copy, e.variable, node);
      if (!TESSEL_TRY(passes(ctx, e.filter, copy))) continue;
      if (!e.map_expr) {
        std::optional<NodeValue> v = ctx.graph ? ctx.graph->node_value(node) : std::nullopt;
        out.push_back(v ? Value(std::move(*v)) : Value());
        continue;
      }
    } else {
      if (i == path.hops.size()) break;
      auto rel = relationship_value_at(ctx, path, i, before);
      // Has to move on before the filter can skip this hop, or the next relationship would be
      // given the wrong starting node.
      before = path.hops[i].node;
      element = rel ? Value(std::move(*rel)) : Value();
      row_set_value(copy, e.variable, element);
      if (!TESSEL_TRY(passes(ctx, e.filter, copy))) continue;
      if (!e.map_expr) {
        out.push_back(std::move(element));
        continue;
      }
    }
    Value mapped = TESSEL_TRY(evaluate_expression(ctx, **e.map_expr, copy));
    TESSEL_TRY(meter.charge(built_units(mapped)));
    out.push_back(std::move(mapped));
  }
  return std::optional<Value>(Value(std::move(out)));
}

const char* quantifier_label(ListQuantifier q) {
  switch (q) {
    case ListQuantifier::Any: return "any()";
    case ListQuantifier::All: return "all()";
    case ListQuantifier::None: return "none()";
    case ListQuantifier::Single: return "single()";
  }
  return "any()";
}

}  // namespace

// The kind of the index decides: an integer picks a list item, a text reads a property, Null gives
// Null and anything else fails. Missing keys are Null, while a text index on a container without
// properties is a failure.
Result<Value> evaluate_index_access(const Value& container, const Value& index) {
  if (const std::int64_t* i = index.as_int()) return value_result(list_index_value(container, *i));
  if (const std::string* key = index.as_string()) {
    switch (container.tag()) {
      case ValueTag::Map: {
        const Value* v = prop_map_get(*container.as_map(), *key);
        return v ? *v : Value();
      }
      case ValueTag::Node: {
        const Value* v = prop_map_get(container.as_node()->properties, *key);
        return v ? *v : Value();
      }
      case ValueTag::Relationship: {
        const RelValue& rel = *container.as_rel();
        if (const Value* v = prop_map_get(rel.properties, *key)) return *v;
        // Reached only when no stored property is called "type", so such a property takes
        // precedence over the relationship's own type.
        if (*key == "type" && !rel.rel_type.empty()) return Value(rel.rel_type);
        return Value();
      }
      case ValueTag::Null: return Value();
      default:
        return GraphError::execution(
            fmt::format("String index requires a map, node, or relationship; got {}", value_debug_text(container)));
    }
  }
  if (index.is_null()) return Value();
  return GraphError::execution(fmt::format("List index must be an integer, got {}", value_debug_text(index)));
}

// The index is evaluated before the container, because only an integer index allows reading in
// place; a failing index is therefore reported first.
Result<Value> evaluate_index_expression(const ExecutionContext& ctx, const Expression::IndexAccess& e,
                                        const BindingRow& row) {
  Value index = TESSEL_TRY(evaluate_expression(ctx, *e.index, row));
  if (const std::int64_t* i = index.as_int()) {
    // A bound list or a parameter is indexed in place, without copying it.
    const Value* container = nullptr;
    if (const auto* var = e.expr->as<Expression::Variable>()) {
      container = row_value(row, var->name);
    } else if (const auto* param = e.expr->as<Expression::Parameter>()) {
      auto it = ctx.parameters.find(param->name);
      if (it != ctx.parameters.end()) container = &it->second;
    }
    // A name that was not found falls through to normal evaluation, which gives Null for an
    // unbound variable and a failure for a missing parameter.
    if (container) return value_result(list_index_value(*container, *i));
  }
  Value container = TESSEL_TRY(evaluate_expression(ctx, *e.expr, row));
  return evaluate_index_access(container, index);
}

Result<Value> evaluate_list_slice(const ExecutionContext& ctx, const Expression::ListSlice& e, const BindingRow& row) {
  Value v = TESSEL_TRY(evaluate_expression(ctx, *e.expr, row));
  std::optional<ValueList> list = TESSEL_TRY(coerce_to_owned_list(v, "A list slice"));
  if (!list) return Value();
  auto length = static_cast<std::int64_t>(list->size());
  // Both bounds are evaluated before they are compared, so a failing end is reported even when the
  // slice would be empty.
  std::int64_t start = TESSEL_TRY(slice_bound(ctx, e.start, row, length, 0, "start"));
  std::int64_t end = TESSEL_TRY(slice_bound(ctx, e.end, row, length, length, "end"));
  // Covers [2..1] and also keeps the iterator range below valid, which needs start <= end.
  if (start >= end) return Value(ValueList{});
  // Moving the items out is allowed because the list belongs to this call.
  return Value(ValueList(std::make_move_iterator(list->begin() + start), std::make_move_iterator(list->begin() + end)));
}

// Filters first, then maps: [x IN [1, 2, 3] WHERE x > 1 | x * 2] drops 1 and gives [4, 6]. Without
// a map expression the element itself is kept.
Result<Value> evaluate_list_comprehension(const ExecutionContext& ctx, const Expression::ListComprehension& e,
                                          const BindingRow& row) {
  std::optional<Value> direct = TESSEL_TRY(comprehend_path(ctx, e, row));
  if (direct) return std::move(*direct);
  Value source = TESSEL_TRY(evaluate_expression(ctx, *e.list_expr, row));
  std::optional<ValueList> list = TESSEL_TRY(coerce_to_owned_list(source, "A list comprehension"));
  if (!list) return Value();
  ValueList out;
  EvaluationMeter meter(ctx, "a list comprehension");
  for (const Value& element : *list) {
    // Charged before the filter runs, so elements that are dropped count as work too.
    TESSEL_TRY(meter.charge(1));
    BindingRow copy = bound_row(row, e.variable, element);
    if (!TESSEL_TRY(passes(ctx, e.filter, copy))) continue;
    if (!e.map_expr) {
      out.push_back(element);
      continue;
    }
    Value mapped = TESSEL_TRY(evaluate_expression(ctx, **e.map_expr, copy));
    TESSEL_TRY(meter.charge(built_units(mapped)));
    out.push_back(std::move(mapped));
  }
  return Value(std::move(out));
}

// Returns as soon as one element settles the answer and otherwise decides after the loop. single(x
// IN [1, 2, 1] WHERE x = 1) stops at the third element, the second match.
Result<Value> evaluate_quantified_list(const ExecutionContext& ctx, const Expression::QuantifiedList& e,
                                       const BindingRow& row) {
  Value source = TESSEL_TRY(evaluate_expression(ctx, *e.list_expr, row));
  std::optional<ValueList> list = TESSEL_TRY(coerce_to_owned_list(source, quantifier_label(e.quantifier)));
  if (!list) return Value();
  std::size_t trues = 0;
  bool saw_null = false;
  EvaluationMeter meter(ctx, quantifier_label(e.quantifier));
  for (const Value& element : *list) {
    TESSEL_TRY(meter.charge(1));
    BindingRow copy = bound_row(row, e.variable, element);
    Tri t = TESSEL_TRY(evaluate_predicate(ctx, *e.filter, copy));
    if (t == Tri::Unknown) {
      saw_null = true;
      continue;
    }
    bool yes = t == Tri::True;
    switch (e.quantifier) {
      case ListQuantifier::Any:
        if (yes) return Value(true);
        break;
      case ListQuantifier::All:
        if (!yes) return Value(false);
        ++trues;
        break;
      case ListQuantifier::None:
        if (yes) return Value(false);
        break;
      case ListQuantifier::Single:
        if (yes && ++trues == 2) return Value(false);
        break;
    }
  }
  // An unknown matters only here, since a deciding element has already returned: any() over [1,
  // null] is true for x = 1 but Null for x = 2. An empty list passes straight through to false for
  // any() and single() and true for all() and none().
  if (saw_null) return Value();
  switch (e.quantifier) {
    case ListQuantifier::Any: return Value(false);
    case ListQuantifier::All: return Value(true);
    case ListQuantifier::None: return Value(true);
    case ListQuantifier::Single: return Value(trues == 1);
  }
  return Value();
}

// The start value is evaluated before the list, so its failure is reported first. A null list
// gives Null, whereas an empty one gives the start value unchanged.
Result<Value> evaluate_reduce(const ExecutionContext& ctx, const Expression::Reduce& e, const BindingRow& row) {
  Value acc = TESSEL_TRY(evaluate_expression(ctx, *e.init, row));
  Value source = TESSEL_TRY(evaluate_expression(ctx, *e.list_expr, row));
  std::optional<ValueList> list = TESSEL_TRY(coerce_to_owned_list(source, "reduce()"));
  if (!list) return Value();
  // Each step is charged for the accumulator it built: a text or a list that
  // grows by a little per element makes the whole reduce quadratic.
  EvaluationMeter meter(ctx, "reduce()");
  for (const Value& element : *list) {
    BindingRow copy = row;
    // The accumulator is moved into the row, which spares a copy of a growing text or list; acc
    // holds no usable value until the body's result is assigned. The element is bound second and
    // so wins when both names are equal.
    row_set_value(copy, e.accumulator, std::move(acc));
    row_set_value(copy, e.variable, element);
    acc = TESSEL_TRY(evaluate_expression(ctx, *e.body, copy));
    TESSEL_TRY(meter.charge(built_units(acc)));
  }
  return acc;
}

}  // namespace tessel::cypher::exec
