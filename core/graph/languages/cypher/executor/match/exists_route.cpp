#include "graph/languages/cypher/executor/match/exists_route.h"

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/match_clause.h"

namespace tessel::cypher::exec {

Result<bool> exists_by_matcher(const ExecutionContext& ctx, const Predicate& exists, const BindingRow& row) {
  const auto* e = std::get_if<Predicate::Exists>(&exists.data);
  TESSEL_CHECK(e != nullptr, "not an EXISTS condition");
  MatchClause clause;
  clause.patterns = e->patterns;
  clause.limit_hint = 1;
  const Predicate* where = e->where_clause ? &**e->where_clause : nullptr;
  auto out = execute_match(ctx, clause, MatchRowSet{{row}, {}}, where);
  if (!out.ok()) return std::move(out).error();
  return !out->rows.empty();
}

Result<std::int64_t> count_by_matcher(const ExecutionContext& ctx, const Expression& count, const BindingRow& row) {
  const auto* e = count.as<Expression::CountSubquery>();
  TESSEL_CHECK(e != nullptr, "not a COUNT subquery");
  // Patterns of one group form one MATCH (no relationship twice within a
  // combination); the groups extend the rows one after another.
  MatchRowSet rows{{row}, {}};
  for (std::size_t i = 0; i < e->patterns.size();) {
    std::uint64_t group = i < e->pattern_groups.size() ? e->pattern_groups[i] : 0;
    MatchClause clause;
    while (i < e->patterns.size() && (i < e->pattern_groups.size() ? e->pattern_groups[i] : 0) == group)
      clause.patterns.push_back(e->patterns[i++]);
    bool last = i == e->patterns.size();
    const Predicate* where = last && e->where_clause ? &**e->where_clause : nullptr;
    auto out = execute_match(ctx, clause, std::move(rows), where);
    if (!out.ok()) return std::move(out).error();
    rows = std::move(*out);
    if (rows.rows.empty()) return std::int64_t{0};
  }
  TESSEL_TRY(check_count_subquery_rows(*ctx.budget, rows.rows.size()));
  return static_cast<std::int64_t>(rows.rows.size());
}

Result<Value> comprehend_by_matcher(const ExecutionContext& ctx, const Expression& comprehension,
                                    const BindingRow& row) {
  const auto* e = comprehension.as<Expression::PatternComprehension>();
  TESSEL_CHECK(e != nullptr, "not a pattern comprehension");
  MatchClause clause;
  clause.patterns.push_back(*e->pattern);
  if (e->path_variable) clause.path_assignments.push_back(PathAssignment{*e->path_variable, 0, false, false});
  const Predicate* where = e->where_clause ? &**e->where_clause : nullptr;
  auto matched = execute_match(ctx, clause, MatchRowSet{{row}, {}}, where);
  if (!matched.ok()) return std::move(matched).error();
  ValueList out;
  std::uint64_t i = 0;
  for (const BindingRow& extended : matched->rows) {
    TESSEL_TRY(check_deadline_sampled(ctx, i++));
    TESSEL_TRY(charge_collection_items(*ctx.budget, ctx.budget->collected_items, 1, "pattern comprehension"));
    out.push_back(TESSEL_TRY(evaluate_expression(ctx, *e->map_expr, extended)));
  }
  return Value(std::move(out));
}

void install_exists_route(ExecutionContext& ctx) {
  ctx.pattern_routes.exists = exists_by_matcher;
  ctx.pattern_routes.count = count_by_matcher;
  ctx.pattern_routes.comprehension = comprehend_by_matcher;
}

}  // namespace tessel::cypher::exec
