#include "graph/languages/cypher/executor/pipeline/match_seam.h"

#include "graph/languages/cypher/executor/match/match_clause.h"

namespace tessel::cypher::exec {

Result<RowSet> run_match_clause(const ExecutionContext& ctx, const MatchClause& clause, RowSet rows,
                                const Predicate* fused_where) {
  MatchRowSet incoming{std::move(rows.rows), std::move(rows.columns)};
  MatchRowSet out = TESSEL_TRY(execute_match(ctx, clause, std::move(incoming), fused_where));
  return RowSet{std::move(out.rows), std::move(out.columns), std::nullopt};
}

Result<RowSet> run_optional_match_clause(const ExecutionContext&, const MatchClause&, RowSet) {
  return GraphError::execution("OPTIONAL MATCH is not supported yet");
}

}  // namespace tessel::cypher::exec
