// RETURN ... ORDER BY ... LIMIT k as one step: only the sort keys of every
// row are evaluated, the best k rows are kept in a bounded heap, and the
// RETURN items are projected for those rows alone.
#include "graph/languages/cypher/executor/aggregation/best_rows.h"
#include "graph/languages/cypher/executor/aggregation/sort_keys.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"

namespace tessel::cypher::exec {

Result<RowSet> project_top_k(const ExecutionContext& ctx, const std::vector<ReturnItem>& items,
                             const std::vector<FusedSortKey>& sort_keys, std::uint64_t k, RowSet input) {
  RowSet out;
  for (const ReturnItem& item : items) out.columns.push_back(item_column_name(item));
  if (k == 0 || input.rows.empty()) return out;

  std::vector<Expression> keys;
  std::vector<SortKeySpec> specs;
  keys.reserve(sort_keys.size());
  for (const FusedSortKey& key : sort_keys) {
    keys.push_back(fold_constant_expression(ctx, key.expression));
    specs.push_back(SortKeySpec{key.ascending, key.nulls == NullsOrder::Last});
  }
  TESSEL_TRY(check_deadline(ctx));

  const std::vector<BindingRow>& rows = input.rows;
  KeptRows kept = TESSEL_TRY(best_rows_by_keys(ctx, keys, specs, k, rows));

  // An item that is also a sort key takes the key's value: it is not
  // evaluated a second time.
  std::vector<std::optional<std::size_t>> served(items.size());
  for (std::size_t s = 0; s < sort_keys.size(); ++s)
    if (const auto& r = sort_keys[s].return_item; r && *r < items.size() && !served[*r]) served[*r] = s;
  std::vector<Expression> folded;
  folded.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    folded.push_back(served[i] ? Expression() : fold_constant_expression(ctx, items[i].expression));

  out.rows.reserve(kept.size());
  for (auto& [values, position] : kept) {
    const BindingRow& source = rows[position];
    BindingRow row;
    row.nodes = source.nodes;
    row.relationships = source.relationships;
    row.paths = source.paths;
    for (std::size_t i = 0; i < items.size(); ++i) {
      Value v = served[i] ? values[*served[i]] : TESSEL_TRY(evaluate_expression(ctx, folded[i], source));
      row_set_value(row, out.columns[i], std::move(v));
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace tessel::cypher::exec
