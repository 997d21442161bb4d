// WHERE filtering over a whole RowSet.
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"

namespace tessel::cypher::exec {

MessageOr<RowSet> apply_where_to_rows(const ExecutionContext& ctx, const Predicate& pred, RowSet rows) {
  // Constants are evaluated once here, not once per row.
  Predicate prepared = fold_constant_predicate(ctx, pred);
  TESSEL_TRY_MSG(check_deadline(ctx));
  std::vector<BindingRow> kept;
  kept.reserve(rows.rows.size());
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    BindingRow& row = rows.rows[i];
    if (i > 0) TESSEL_TRY_MSG(check_deadline_sampled(ctx, i));
    Tri t = TESSEL_TRY_MSG(evaluate_predicate(ctx, prepared, row));
    if (t == Tri::True) kept.push_back(std::move(row));
  }
  rows.rows = std::move(kept);
  return rows;
}

}  // namespace tessel::cypher::exec
