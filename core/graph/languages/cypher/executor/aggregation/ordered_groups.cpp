// The groups of a streamed projection cut to the best k of an ORDER BY that
// a literal LIMIT follows: a bounded heap over the output rows instead of a
// stable sort of every group.
#include <algorithm>

#include "graph/languages/cypher/executor/aggregation/best_rows.h"
#include "graph/languages/cypher/executor/aggregation/sort_keys.h"
#include "graph/languages/cypher/executor/aggregation/streaming_aggregate.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/batch_evaluate.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/parallel/parallel_routines.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

// From this many rows on, chunks keep their own heaps on the query worker
// pool and the heaps merge afterwards.
constexpr std::size_t kBestRowsParallel = 16384;
// At the threshold of 16384 rows this gives two chunks, so the parallel route splits the work at
// least in two.
constexpr std::size_t kBestRowsChunk = 8192;

// A row's position serves both as its rank among equal keys and as the handle the caller uses to
// find it again. `first_position` shifts a chunk's local index to the index in the whole row set:
// row 5 of the chunk starting at 8192 is offered as 8197.
Result<KeptRows> best_in(const ExecutionContext& ctx, const std::vector<Expression>& keys,
                         const std::vector<SortKeySpec>& specs, std::uint64_t k, std::span<const BindingRow> rows,
                         std::uint64_t first_position) {
  TopKHeap heap(specs, k);
  std::vector<Value> all;
  // When the batch read serves the keys, `all` holds them row after row, `width` values each: with
  // two keys, row 3 owns values 6 and 7. Otherwise the loop below evaluates row by row.
  if (TESSEL_TRY(key_values_in_batches(ctx, keys, rows, all))) {
    const std::size_t width = keys.size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::uint64_t position = first_position + i;
      topk_offer(heap, std::span<const Value>(all).subspan(i * width, width), position, position);
    }
    return topk_into_sorted(std::move(heap));
  }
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

Result<KeptRows> best_rows_by_keys(const ExecutionContext& ctx, const std::vector<Expression>& keys,
                                   const std::vector<SortKeySpec>& specs, std::uint64_t k,
                                   std::span<const BindingRow> rows) {
  // Too few rows, a context that does not allow parallel key reads, or k = 0 use one heap over
  // everything, with positions starting at 0.
  if (k == 0 || !ctx.parallel || !ctx.parallel_key_reads || rows.size() < kBestRowsParallel)
    return best_in(ctx, keys, specs, k, rows, 0);
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
  // The last chunk may be short: 20000 rows give 0-8192, 8192-16384 and 16384-20000.
  for (std::size_t from = 0; from < rows.size(); from += kBestRowsChunk)
    chunks.emplace_back(from, std::min(rows.size(), from + kBestRowsChunk));
  QueryDeadline deadline{ctx.deadline, ctx.cancel_flag.get()};
  ParallelFailure failure(deadline);
  std::vector<KeptRows> parts = TESSEL_TRY(
      parallel_try_map(chunks, failure, [&](const std::pair<std::size_t, std::size_t>& c) -> Result<KeptRows> {
        return best_in(ctx, keys, specs, k, rows.subspan(c.first, c.second - c.first), c.first);
      }));
  // A row among the best k overall is also among the best k of its own chunk, so merging only the
  // survivors loses nothing. Their positions are already global, so equal keys rank as they would
  // in a single heap.
  TopKHeap heap(specs, k);
  for (KeptRows& part : parts)
    for (auto& [values, position] : part) topk_offer(heap, values, position, position);
  return topk_into_sorted(std::move(heap));
}

// `rows` changes only after the last step that can fail, so an error leaves the caller's groups as
// they were.
Result<void> keep_ordered_groups(const ExecutionContext& ctx, const StreamingAggregatePlan& plan,
                                 const OrderByClause& order, std::vector<BindingRow>& rows) {
  fast_routes::taken(fast_routes::Route::StreamedGroupTopK);
  TESSEL_TRY(check_deadline(ctx));
  const std::uint64_t k = plan.order_limit;
  std::vector<Expression> keys;
  keys.reserve(order.items.size());
  // Constant parts of a key are folded once here instead of being evaluated again for every row.
  for (const OrderItem& item : order.items) keys.push_back(fold_constant_expression(ctx, *item.expression));
  const std::vector<SortKeySpec> specs = sort_key_specs(order.items);

  KeptRows kept = TESSEL_TRY(best_rows_by_keys(ctx, keys, specs, k, rows));

  std::vector<BindingRow> out;
  out.reserve(kept.size());
  // Kept positions index the untouched `rows`, and each occurs once, so no row is moved from
  // twice. Positions 7, 2 put row 7 first and row 2 second, which is why a separate vector is
  // filled.
  for (auto& [values, position] : kept) out.push_back(std::move(rows[position]));
  rows = std::move(out);
  return {};
}

}  // namespace tessel::cypher::exec
