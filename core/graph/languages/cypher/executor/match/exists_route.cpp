#include "graph/languages/cypher/executor/match/exists_route.h"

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

void install_exists_route(ExecutionContext& ctx) { ctx.pattern_routes.exists = exists_by_matcher; }

}  // namespace tessel::cypher::exec
