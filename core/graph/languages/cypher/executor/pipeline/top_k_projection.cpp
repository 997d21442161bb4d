// RETURN ... ORDER BY ... LIMIT k as one step: only the sort keys of every
// row are evaluated, the best k rows are kept in a bounded heap, and the
// RETURN items are projected for those rows alone.
#include "graph/languages/cypher/executor/aggregation/sort_keys.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"
#include "graph/parallel/parallel_routines.h"

namespace tessel::cypher::exec {
namespace {

// Inputs from this many rows on are split into chunks that keep their own
// heaps on the query worker pool; the heaps merge into one afterwards.
constexpr std::size_t kParallelTopKRows = 16384;
constexpr std::size_t kTopKChunkRows = 8192;

using KeptRows = std::vector<std::pair<std::vector<Value>, std::uint64_t>>;

Result<KeptRows> keep_best(const ExecutionContext& ctx, const std::vector<Expression>& keys,
                           const std::vector<SortKeySpec>& specs, std::uint64_t k, std::span<const BindingRow> rows,
                           std::uint64_t first_position) {
  TopKHeap heap(specs, k);
  std::vector<Value> buffer(keys.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) TESSEL_TRY(check_deadline_sampled(ctx, i));
    for (std::size_t j = 0; j < keys.size(); ++j) buffer[j] = TESSEL_TRY(evaluate_expression(ctx, keys[j], rows[i]));
    const std::uint64_t position = first_position + i;
    topk_offer(heap, buffer, position, position);
  }
  return topk_into_sorted(std::move(heap));
}

}  // namespace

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
  KeptRows kept;
  if (ctx.parallel && ctx.parallel_key_reads && rows.size() >= kParallelTopKRows) {
    // The best k of the whole input are among the best k of each chunk, and
    // the row position breaks ties, so the merge gives the sequential answer.
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
    for (std::size_t from = 0; from < rows.size(); from += kTopKChunkRows)
      chunks.emplace_back(from, std::min(rows.size(), from + kTopKChunkRows));
    QueryDeadline deadline{ctx.deadline, ctx.cancel_flag.get()};
    ParallelFailure failure(deadline);
    std::vector<KeptRows> parts = TESSEL_TRY(
        parallel_try_map(chunks, failure, [&](const std::pair<std::size_t, std::size_t>& c) -> Result<KeptRows> {
          return keep_best(ctx, keys, specs, k, std::span<const BindingRow>(rows.data() + c.first, c.second - c.first),
                           c.first);
        }));
    TopKHeap heap(specs, k);
    for (KeptRows& part : parts)
      for (auto& [values, position] : part) topk_offer(heap, values, position, position);
    kept = topk_into_sorted(std::move(heap));
  } else {
    kept = TESSEL_TRY(keep_best(ctx, keys, specs, k, rows, 0));
  }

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
