#include "graph/languages/cypher/planner/tree_walks.h"

#include <fmt/format.h>

#include "graph/languages/cypher/parser/display_text.h"
#include "graph/languages/cypher/planner/query_warnings.h"
#include "graph/languages/cypher/planner/tree_children.h"

namespace tessel::cypher {
namespace {

bool aggregate_name(std::string_view name) { return is_aggregate_function_name(name); }

bool predicate_operands_aggregate(const Predicate& p) {
  using Q = Predicate;
  if (const auto* c = p.as<Q::Comparison>()) return contains_aggregate(*c->left) || contains_aggregate(*c->right);
  if (const auto* s = p.as<Q::StartsWith>()) return contains_aggregate(*s->expr) || contains_aggregate(*s->pattern);
  if (const auto* s = p.as<Q::EndsWith>()) return contains_aggregate(*s->expr) || contains_aggregate(*s->pattern);
  if (const auto* s = p.as<Q::Contains>()) return contains_aggregate(*s->expr) || contains_aggregate(*s->pattern);
  if (const auto* s = p.as<Q::InExpression>()) return contains_aggregate(*s->expr) || contains_aggregate(*s->list_expr);
  if (const auto* s = p.as<Q::In>()) {
    if (contains_aggregate(*s->expr)) return true;
    for (const auto& i : s->list)
      if (contains_aggregate(i)) return true;
  }
  return false;
}

}  // namespace

bool expression_cannot_fail(const Expression& e) {
  switch (e.kind()) {
    case ExprKind::Literal:
    case ExprKind::Parameter:
    case ExprKind::Variable:
    case ExprKind::PropertyAccess: return true;
    default: return false;
  }
}

bool predicate_cannot_fail(const Predicate& p) {
  using Q = Predicate;
  switch (p.kind()) {
    case PredKind::Comparison: {
      const auto& c = *p.as<Q::Comparison>();
      return c.operand_of == BooleanOperand::None && c.op != ComparisonOp::RegexMatch &&
             expression_cannot_fail(*c.left) && expression_cannot_fail(*c.right);
    }
    case PredKind::And: {
      const auto& x = *p.as<Q::And>();
      return predicate_cannot_fail(*x.left) && predicate_cannot_fail(*x.right);
    }
    case PredKind::Or: {
      const auto& x = *p.as<Q::Or>();
      return predicate_cannot_fail(*x.left) && predicate_cannot_fail(*x.right);
    }
    case PredKind::Xor: {
      const auto& x = *p.as<Q::Xor>();
      return predicate_cannot_fail(*x.left) && predicate_cannot_fail(*x.right);
    }
    case PredKind::Not: return predicate_cannot_fail(*p.as<Q::Not>()->operand);
    case PredKind::IsNull: return expression_cannot_fail(*p.as<Q::IsNull>()->expr);
    case PredKind::IsNotNull: return expression_cannot_fail(*p.as<Q::IsNotNull>()->expr);
    case PredKind::In: {
      const auto& x = *p.as<Q::In>();
      if (!expression_cannot_fail(*x.expr)) return false;
      for (const Expression& item : x.list)
        if (!expression_cannot_fail(item)) return false;
      return true;
    }
    case PredKind::InLiteralSet: return expression_cannot_fail(*p.as<Q::InLiteralSet>()->expr);
    case PredKind::StartsWith: {
      const auto& x = *p.as<Q::StartsWith>();
      return expression_cannot_fail(*x.expr) && expression_cannot_fail(*x.pattern);
    }
    case PredKind::EndsWith: {
      const auto& x = *p.as<Q::EndsWith>();
      return expression_cannot_fail(*x.expr) && expression_cannot_fail(*x.pattern);
    }
    case PredKind::Contains: {
      const auto& x = *p.as<Q::Contains>();
      return expression_cannot_fail(*x.expr) && expression_cannot_fail(*x.pattern);
    }
    case PredKind::LabelCheck: return true;
    default: return false;
  }
}

bool contains_aggregate(const Expression& e) {
  using X = Expression;
  switch (e.kind()) {
    case ExprKind::FunctionCall: {
      const auto& f = *e.as<X::FunctionCall>();
      if (aggregate_name(f.name)) return true;
      for (const auto& a : f.args)
        if (contains_aggregate(a)) return true;
      return false;
    }
    case ExprKind::Add: {
      auto& k = *e.as<X::Add>();
      return contains_aggregate(*k.left) || contains_aggregate(*k.right);
    }
    case ExprKind::Subtract: {
      auto& k = *e.as<X::Subtract>();
      return contains_aggregate(*k.left) || contains_aggregate(*k.right);
    }
    case ExprKind::Multiply: {
      auto& k = *e.as<X::Multiply>();
      return contains_aggregate(*k.left) || contains_aggregate(*k.right);
    }
    case ExprKind::Divide: {
      auto& k = *e.as<X::Divide>();
      return contains_aggregate(*k.left) || contains_aggregate(*k.right);
    }
    case ExprKind::Modulo: {
      auto& k = *e.as<X::Modulo>();
      return contains_aggregate(*k.left) || contains_aggregate(*k.right);
    }
    case ExprKind::Concat: {
      auto& k = *e.as<X::Concat>();
      return contains_aggregate(*k.left) || contains_aggregate(*k.right);
    }
    case ExprKind::IndexAccess: {
      auto& k = *e.as<X::IndexAccess>();
      return contains_aggregate(*k.expr) || contains_aggregate(*k.index);
    }
    case ExprKind::Negate: return contains_aggregate(*e.as<X::Negate>()->operand);
    case ExprKind::ExprPropertyAccess: return contains_aggregate(*e.as<X::ExprPropertyAccess>()->expr);
    case ExprKind::ListLiteral:
      for (const auto& i : e.as<X::ListLiteral>()->items)
        if (contains_aggregate(i)) return true;
      return false;
    case ExprKind::Case: {
      const auto& k = *e.as<X::Case>();
      for (const auto& [cond, result] : k.when_clauses)
        if (contains_aggregate(result)) return true;
      return k.else_expr && contains_aggregate(**k.else_expr);
    }
    case ExprKind::ListComprehension: {
      const auto& k = *e.as<X::ListComprehension>();
      return contains_aggregate(*k.list_expr) || (k.map_expr && contains_aggregate(**k.map_expr));
    }
    case ExprKind::ListSlice: {
      const auto& k = *e.as<X::ListSlice>();
      return contains_aggregate(*k.expr) || (k.start && contains_aggregate(**k.start)) ||
             (k.end && contains_aggregate(**k.end));
    }
    case ExprKind::MapProjection:
      for (const auto& item : e.as<X::MapProjection>()->items)
        if (const auto* a = std::get_if<MapProjectionItem::Alias>(&item.data); a && contains_aggregate(*a->expr))
          return true;
      return false;
    case ExprKind::MapLiteral:
      for (const auto& entry : e.as<X::MapLiteral>()->entries)
        if (contains_aggregate(entry.second)) return true;
      return false;
    case ExprKind::PredicateExpr: return predicate_operands_aggregate(*e.as<X::PredicateExpr>()->predicate);
    case ExprKind::PropertyAccess:
    case ExprKind::Variable:
    case ExprKind::Literal:
    case ExprKind::Star:
    case ExprKind::Parameter:
    case ExprKind::IsNull:
    case ExprKind::IsNotNull:
    case ExprKind::QuantifiedList:
    case ExprKind::Reduce:
    case ExprKind::WindowFunction:
    case ExprKind::CountSubquery:
    case ExprKind::PatternComprehension: return false;
  }
  return false;
}

void walk_predicate_exists_patterns(Predicate& p, const ExistsPatternsAction& action) {
  if (auto* ex = p.as<Predicate::Exists>()) {
    action(ex->patterns);
    if (ex->where_clause) walk_predicate_exists_patterns(**ex->where_clause, action);
    return;
  }
  for_each_child(
      p, [&](Expression& c) { walk_expression_exists_patterns(c, action); },
      [&](Predicate& c) { walk_predicate_exists_patterns(c, action); }, [](Pattern&) {});
}

void walk_expression_exists_patterns(Expression& e, const ExistsPatternsAction& action) {
  for_each_child(
      e, [&](Expression& c) { walk_expression_exists_patterns(c, action); },
      [&](Predicate& c) { walk_predicate_exists_patterns(c, action); }, [](Pattern&) {});
}

void note_row_limit_truncation(std::optional<RowLimitDiagnostics>& diagnostics, std::vector<std::string>& warnings,
                               const std::optional<RowLimitReport>& report) {
  if (!report) return;
  if (!diagnostics) diagnostics.emplace();
  diagnostics->row_limit = report->limit;
  if (!report->total_before) return;
  diagnostics->total_rows = *report->total_before;
  std::string text = fmt::format(
      "Result truncated by row_limit: showing {} of {} rows. Raise row_limit, or add ORDER BY/LIMIT so the rows you "
      "keep are the ones you meant to keep.",
      report->kept, *report->total_before);
  print_query_warnings({text});
  warnings.push_back(std::move(text));
}

MatchClause* match_of(Clause& c) {
  if (auto* m = c.as<Clause::Match>()) return &m->clause;
  if (auto* m = c.as<Clause::OptionalMatch>()) return &m->clause;
  return nullptr;
}

}  // namespace tessel::cypher
