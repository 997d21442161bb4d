// The sort keys of a list of rows, computed a batch of rows at a time.
#include <algorithm>

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/batch_evaluate.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"

namespace tessel::cypher::exec {

Result<bool> key_values_in_batches(const ExecutionContext& ctx, std::span<const Expression> keys,
                                   std::span<const BindingRow> rows, std::vector<Value>& out) {
  const bool checks = batch_checks_on();
  if (rows.empty() || keys.empty() || (rows.size() < batched_from_rows() && !checks)) return false;
  // Keys that only name what the rows bind (the columns a projection left
  // for the sort) are read faster row by row.
  if (std::all_of(keys.begin(), keys.end(), [](const Expression& k) {
        return k.kind() == ExprKind::Variable || k.kind() == ExprKind::Literal || k.kind() == ExprKind::Parameter;
      }))
    return false;
  BatchEvaluator eval(ctx, keys, rows.front());
  if (!eval.batched()) return false;
  const std::size_t width = keys.size();
  out.assign(rows.size() * width, Value());
  std::vector<std::vector<Value>> items(width);
  RowBatch batch;
  for (std::size_t from = 0; from < rows.size(); from += kRowBatchSize) {
    if (from > 0) TESSEL_TRY(check_deadline(ctx));
    const std::size_t count = std::min(kRowBatchSize, rows.size() - from);
    batch.fill(eval.schema(), rows.data() + from, count);
    bool answered = true;
    for (std::size_t j = 0; j < width && answered; ++j) answered = eval.evaluate(batch, j, items[j]);
    if (!answered) {
      // Row by row, which raises the first failing row's error.
      for (std::size_t i = from; i < from + count; ++i)
        for (std::size_t j = 0; j < width; ++j)
          out[i * width + j] = TESSEL_TRY(evaluate_expression(ctx, keys[j], rows[i]));
      continue;
    }
    if (checks)
      for (std::size_t j = 0; j < width; ++j) check_batch_values(ctx, keys[j], batch, batch.selection, items[j]);
    for (std::size_t i = 0; i < count; ++i)
      for (std::size_t j = 0; j < width; ++j) out[(from + i) * width + j] = std::move(items[j][i]);
  }
  return true;
}

}  // namespace tessel::cypher::exec
