// WHERE conditions over one row in three-valued logic. The operands are
// expressions (evaluate_expression); EXISTS is handed to the pattern matcher
// through the context. Every failure of an operand or of an EXISTS route is
// the condition's failure: it is never read as false or unknown.
#include <fmt/format.h>

#include <algorithm>

#include "datatypes/stack_growth.h"
#include "graph/languages/cypher/executor/expression/bindings.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"

namespace tessel::cypher::exec {
namespace {

using P = Predicate;

enum class TextTest { StartsWith, EndsWith, Contains };

Result<Tri> text_test(const ExecutionContext& ctx, const Child<Expression>& expr, const Child<Expression>& pattern,
                      const BindingRow& row, TextTest test) {
  Value v = TESSEL_TRY(evaluate_expression(ctx, *expr, row));
  Value p = TESSEL_TRY(evaluate_expression(ctx, *pattern, row));
  if (!v.as_string() || !p.as_string()) return Tri::Unknown;
  std::string_view s = *v.as_string(), n = *p.as_string();
  switch (test) {
    case TextTest::StartsWith: return tri_of(s.starts_with(n));
    case TextTest::EndsWith: return tri_of(s.ends_with(n));
    case TextTest::Contains: return tri_of(s.find(n) != std::string_view::npos);
  }
  return Tri::Unknown;
}

bool has_label(const std::vector<std::string>& labels, const std::string& label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

Result<Tri> label_check(const ExecutionContext& ctx, const P::LabelCheck& c, const BindingRow& row) {
  std::string label = c.label;
  if (c.label_param) {
    auto it = ctx.parameters.find(*c.label_param);
    if (it == ctx.parameters.end()) return GraphError::execution(fmt::format("Missing parameter: ${}", *c.label_param));
    if (it->second.is_null()) return Tri::Unknown;
    if (!it->second.as_string())
      return GraphError::execution(fmt::format("Label parameter ${} must be a string, got {}", *c.label_param,
                                               builtin_value_type_name(it->second)));
    label = *it->second.as_string();
  }
  auto node_has = [&](std::uint32_t node) {
    if (!ctx.graph) return false;
    auto labels = ctx.graph->node_labels(node);
    return labels && has_label(*labels, label);
  };
  // A node answers by its type and secondary labels, a relationship by its
  // type; a node slot left vacant is no longer anything, and an unbound name
  // or a null is unknown.
  if (auto node = row_node(row, c.variable)) return tri_of(node_has(*node));
  if (const RelationshipBinding* b = row_edge(row, c.variable)) {
    if (!ctx.graph || !identity_matches_registry(ctx.identity_registry.get(), b->edge, b->identity)) return Tri::False;
    const std::optional<std::string> type = ctx.graph->relationship_type_name(b->edge);
    return tri_of(type && *type == label);
  }
  if (const Value* v = row_value(row, c.variable)) {
    if (v->is_null()) return Tri::Unknown;
    if (const NodeValue* n = v->as_node()) return tri_of(has_label(n->labels, label));
    if (v->is<ValueTag::NodeRef>()) return tri_of(node_has(std::get<NodeRef>(v->data()).index));
    if (const RelValue* rel = v->as_rel()) return tri_of(!rel->rel_type.empty() && rel->rel_type == label);
    return Tri::False;
  }
  if (row_has_path(row, c.variable)) return Tri::False;
  return Tri::Unknown;
}

}  // namespace

Result<Tri> evaluate_predicate(const ExecutionContext& ctx, const Predicate& pred, const BindingRow& row) {
  // A deep expression goes on on a fresh stack segment when this stack runs short.
  if (stack_below(kStackRedZone))
    return on_new_stack(kStackSegment, [&] { return evaluate_predicate(ctx, pred, row); });
  switch (pred.kind()) {
    case PredKind::Comparison: {
      const auto& c = *pred.as<P::Comparison>();
      // A bare operand of AND, OR, XOR or NOT is held as `operand <> false`:
      // any value but false and null counts as true, as in a bare WHERE.
      Value l = TESSEL_TRY(evaluate_expression(ctx, *c.left, row));
      Value r = TESSEL_TRY(evaluate_expression(ctx, *c.right, row));
      return evaluate_comparison(l, c.op, r);
    }
    case PredKind::And: {
      const auto& x = *pred.as<P::And>();
      Tri l = TESSEL_TRY(evaluate_predicate(ctx, *x.left, row));
      if (l == Tri::False) return l;
      Tri r = TESSEL_TRY(evaluate_predicate(ctx, *x.right, row));
      return tri_and(l, r);
    }
    case PredKind::Or: {
      const auto& x = *pred.as<P::Or>();
      Tri l = TESSEL_TRY(evaluate_predicate(ctx, *x.left, row));
      if (l == Tri::True) return l;
      Tri r = TESSEL_TRY(evaluate_predicate(ctx, *x.right, row));
      return tri_or(l, r);
    }
    case PredKind::Xor: {
      const auto& x = *pred.as<P::Xor>();
      Tri l = TESSEL_TRY(evaluate_predicate(ctx, *x.left, row));
      Tri r = TESSEL_TRY(evaluate_predicate(ctx, *x.right, row));
      return tri_xor(l, r);
    }
    case PredKind::Not: {
      Tri t = TESSEL_TRY(evaluate_predicate(ctx, *pred.as<P::Not>()->operand, row));
      return tri_not(t);
    }
    case PredKind::IsNull: {
      Value v = TESSEL_TRY(evaluate_expression(ctx, *pred.as<P::IsNull>()->expr, row));
      return tri_of(v.is_null());
    }
    case PredKind::IsNotNull: {
      Value v = TESSEL_TRY(evaluate_expression(ctx, *pred.as<P::IsNotNull>()->expr, row));
      return tri_of(!v.is_null());
    }
    case PredKind::In: {
      // The items are evaluated in order only until one is equal: the first
      // match decides, and what comes after it is never reached.
      const auto& x = *pred.as<P::In>();
      Value v = TESSEL_TRY(evaluate_expression(ctx, *x.expr, row));
      if (x.list.empty()) return Tri::False;
      if (v.is_null()) return Tri::Unknown;
      Tri out = Tri::False;
      for (const auto& item : x.list) {
        Tri t = value_equals_tristate(v, TESSEL_TRY(evaluate_expression(ctx, item, row)));
        if (t == Tri::True) return t;
        if (t == Tri::Unknown) out = Tri::Unknown;
      }
      return out;
    }
    case PredKind::InLiteralSet: {
      const auto& x = *pred.as<P::InLiteralSet>();
      Value v = TESSEL_TRY(evaluate_expression(ctx, *x.expr, row));
      return list_membership(v, x.values.values, x.values.has_null);
    }
    case PredKind::StartsWith: {
      const auto& x = *pred.as<P::StartsWith>();
      return text_test(ctx, x.expr, x.pattern, row, TextTest::StartsWith);
    }
    case PredKind::EndsWith: {
      const auto& x = *pred.as<P::EndsWith>();
      return text_test(ctx, x.expr, x.pattern, row, TextTest::EndsWith);
    }
    case PredKind::Contains: {
      const auto& x = *pred.as<P::Contains>();
      return text_test(ctx, x.expr, x.pattern, row, TextTest::Contains);
    }
    case PredKind::Exists: {
      if (!ctx.pattern_routes.exists)
        return GraphError::execution("EXISTS subqueries need a graph pattern matcher in this context");
      bool found = TESSEL_TRY(ctx.pattern_routes.exists(ctx, pred, row));
      return tri_of(found);
    }
    case PredKind::InExpression: {
      const auto& x = *pred.as<P::InExpression>();
      Value v = TESSEL_TRY(evaluate_expression(ctx, *x.expr, row));
      Value list = TESSEL_TRY(evaluate_expression(ctx, *x.list_expr, row));
      std::optional<ValueList> items = TESSEL_TRY(coerce_to_owned_list(list, "IN"));
      if (!items) return Tri::Unknown;
      return list_membership(v, *items, false);
    }
    case PredKind::LabelCheck: return label_check(ctx, *pred.as<P::LabelCheck>(), row);
  }
  return GraphError::internal(fmt::format("predicate kind {} has no evaluator", static_cast<int>(pred.kind())),
                              TESSEL_HERE);
}

Tri list_membership(const Value& v, const ValueList& list, bool list_has_null) {
  if (v.is_null()) return list.empty() && !list_has_null ? Tri::False : Tri::Unknown;
  Tri out = list_has_null ? Tri::Unknown : Tri::False;
  for (const Value& item : list) {
    Tri t = value_equals_tristate(v, item);
    if (t == Tri::True) return t;
    if (t == Tri::Unknown) out = Tri::Unknown;
  }
  return out;
}

}  // namespace tessel::cypher::exec
