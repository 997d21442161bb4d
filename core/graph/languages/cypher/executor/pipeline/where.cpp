// WHERE filtering over a whole RowSet.
#include <algorithm>
#include <numeric>

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/batch_evaluate.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/languages/cypher/executor/match/vector_threshold_filter.h"
#include "graph/languages/cypher/executor/match/where_clause.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

// Keeps, in order, the rows the fast-path test passes and whose residual (if
// any) holds; a row the test cannot decide is judged by the whole condition.
template <class Test>
Result<RowSet> filter_with_fast_path(const ExecutionContext& ctx, const Predicate& prepared, const Predicate* residual,
                                     RowSet rows, Test test) {
  TESSEL_TRY(check_deadline(ctx));
  std::vector<BindingRow>& all = rows.rows;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i > 0) TESSEL_TRY(check_deadline_sampled(ctx, i));
    BindingRow& row = all[i];
    bool keep = false;
    switch (test(row)) {
      case RowVerdict::Fail: break;
      case RowVerdict::Pass:
        keep = residual == nullptr || TESSEL_TRY(evaluate_predicate(ctx, *residual, row)) == Tri::True;
        break;
      case RowVerdict::Undecided: keep = TESSEL_TRY(evaluate_predicate(ctx, prepared, row)) == Tri::True; break;
    }
    if (!keep) continue;
    if (kept != i) all[kept] = std::move(row);
    ++kept;
  }
  all.erase(all.begin() + static_cast<std::ptrdiff_t>(kept), all.end());
  return rows;
}

// The rows the condition holds for, in order, tested a batch at a time on
// columns; none when no part of the condition runs on columns. A batch the
// columns do not answer is tested row by row, which raises the failure of
// its first failing row.
Result<std::optional<std::vector<BindingRow>>> filter_in_batches(const ExecutionContext& ctx, const Predicate& prepared,
                                                                 std::vector<BindingRow>& rows) {
  using Out = std::optional<std::vector<BindingRow>>;
  const bool checks = batch_checks_on();
  if (rows.empty() || (rows.size() < batched_from_rows() && !checks)) return Out();
  BatchEvaluator eval(ctx, prepared, rows.front());
  if (!eval.batched()) return Out();
  std::vector<BindingRow> kept;
  kept.reserve(rows.size());
  RowBatch batch;
  std::vector<std::uint32_t> all;
  for (std::size_t from = 0; from < rows.size(); from += kRowBatchSize) {
    TESSEL_TRY(check_deadline(ctx));
    const std::size_t count = std::min(kRowBatchSize, rows.size() - from);
    batch.fill(eval.schema(), rows.data() + from, count);
    if (eval.filter(batch)) {
      if (checks) {
        all.resize(count);
        std::iota(all.begin(), all.end(), 0u);
        check_batch_filter(ctx, prepared, batch, all, eval.outcomes());
      }
      for (std::uint32_t row : batch.selection) kept.push_back(std::move(rows[from + row]));
      continue;
    }
    for (std::size_t i = from; i < from + count; ++i) {
      Tri t = TESSEL_TRY(evaluate_predicate(ctx, prepared, rows[i]));
      if (t == Tri::True) kept.push_back(std::move(rows[i]));
    }
  }
  return Out(std::move(kept));
}

}  // namespace

Result<RowSet> apply_where_to_rows(const ExecutionContext& ctx, const Predicate& pred, RowSet rows) {
  // Constants are evaluated once here, not once per row.
  Predicate prepared = fold_constant_predicate(ctx, pred);
  // The folded condition shows parameters and constant lists as literals,
  // so the index pre-filters see them too; every conjunct is still tested.
  narrow_rows_by_property_indexes(ctx, prepared, rows.rows);
  if (auto contains = extract_spatial_contains_filter(prepared)) {
    fast_routes::taken(fast_routes::Route::SpatialRowFilter);
    return filter_with_fast_path(ctx, prepared, contains->residual, std::move(rows), [&](const BindingRow& row) {
      return spatial_contains_row_verdict(ctx, *contains, row);
    });
  }
  if (auto distance = extract_distance_filter(prepared)) {
    fast_routes::taken(fast_routes::Route::SpatialRowFilter);
    return filter_with_fast_path(ctx, prepared, distance->residual, std::move(rows),
                                 [&](const BindingRow& row) { return distance_row_verdict(ctx, *distance, row); });
  }
  if (auto threshold = compile_vector_score_threshold(ctx, prepared)) {
    fast_routes::taken(fast_routes::Route::VectorThresholdFilter);
    return filter_with_fast_path(ctx, prepared, threshold->residual, std::move(rows), [&](const BindingRow& row) {
      return vector_score_threshold_verdict(ctx, *threshold, row);
    });
  }
  std::optional<std::vector<BindingRow>> batched = TESSEL_TRY(filter_in_batches(ctx, prepared, rows.rows));
  if (batched) {
    rows.rows = std::move(*batched);
    return rows;
  }
  TESSEL_TRY(check_deadline(ctx));
  std::vector<BindingRow> kept;
  kept.reserve(rows.rows.size());
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    BindingRow& row = rows.rows[i];
    if (i > 0) TESSEL_TRY(check_deadline_sampled(ctx, i));
    Tri t = TESSEL_TRY(evaluate_predicate(ctx, prepared, row));
    if (t == Tri::True) kept.push_back(std::move(row));
  }
  rows.rows = std::move(kept);
  return rows;
}

}  // namespace tessel::cypher::exec
