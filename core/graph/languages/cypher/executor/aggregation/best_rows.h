// The best k rows of a list under ORDER BY keys, shared by the fused top-k
// projection and the streamed grouping's absorbed ORDER BY ... LIMIT.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/executor/aggregation/sort_keys.h"
#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/parser/expression.h"

namespace tessel::cypher::exec {

// Each kept row's key values and its position in the input.
using KeptRows = std::vector<std::pair<std::vector<Value>, std::uint64_t>>;

// The first k rows of a stable sort of `rows` by `keys`, in that order. Every
// key of every row is read (k = 0 included), so a key that fails fails here
// as the sort's would. From 16,384 rows on, when the statement runs in
// parallel and the graph's reads may leave the query's thread, chunks keep
// their own heaps on the worker pool; the row position breaks ties, so the
// merge gives the sequential answer.
Result<KeptRows> best_rows_by_keys(const ExecutionContext& ctx, const std::vector<Expression>& keys,
                                   const std::vector<SortKeySpec>& specs, std::uint64_t k,
                                   std::span<const BindingRow> rows);

}  // namespace tessel::cypher::exec
