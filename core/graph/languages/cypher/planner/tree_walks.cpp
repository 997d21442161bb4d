/*
 * Answers questions about query trees and edits them in place for the planner. The two cannot-fail
 * tests work from lists of accepted node kinds, so a kind that is not named counts as one that may
 * fail. The two EXISTS walks call each other through for_each_child, because conditions hold
 * expressions and expressions can hold conditions. The remaining helpers record a row limit and
 * find the pattern clause of a MATCH.
 */
#include "graph/languages/cypher/planner/tree_walks.h"

#include <fmt/format.h>

#include "graph/languages/cypher/parser/display_text.h"
#include "graph/languages/cypher/planner/query_warnings.h"
#include "graph/languages/cypher/planner/tree_children.h"

namespace tessel::cypher {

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
      // `n.age > 3` passes. `n.age > 1 + 2` does not, because the addition falls to the default of
      // expression_cannot_fail.
      return c.op != ComparisonOp::RegexMatch && expression_cannot_fail(*c.left) && expression_cannot_fail(*c.right);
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
      // One item that may fail spoils the whole list; with an empty list the answer rests on the
      // tested expression alone.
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
    // EXISTS and IN over a computed list end here, as would a newly added kind until it gets a
    // case of its own.
    default: return false;
  }
}

// One answer for the planner, the clause pipeline and the aggregation: the
// parser's own test of what makes an item aggregating.
bool contains_aggregate(const Expression& e) { return has_aggregate_call(e); }

// EXISTS is handled before the general walk because `action` needs the whole mutable pattern list,
// while for_each_child hands out patterns one at a time. The outer list is passed on before those
// nested in its WHERE. Returning afterwards keeps that WHERE from being walked twice.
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

// Patterns of count subqueries and pattern comprehensions are skipped by the empty callback, but
// their WHERE conditions are still searched for EXISTS.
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
  // Without a total no rows were cut, so the limit is recorded and no warning is made.
  if (!report->total_before) return;
  diagnostics->total_rows = *report->total_before;
  std::string text = fmt::format(
      "Result truncated by row_limit: showing {} of {} rows. Raise row_limit, or add ORDER BY/LIMIT so the rows you "
      "keep are the ones you meant to keep.",
      report->kept, *report->total_before);
  // Printing comes before the push because the push moves the text away.
  print_query_warnings({text});
  warnings.push_back(std::move(text));
}

// The pointer leads into `c` itself, so edits through it change the query, and it is good only as
// long as that clause stays in place.
MatchClause* match_of(Clause& c) {
  if (auto* m = c.as<Clause::Match>()) return &m->clause;
  if (auto* m = c.as<Clause::OptionalMatch>()) return &m->clause;
  return nullptr;
}

}  // namespace tessel::cypher
