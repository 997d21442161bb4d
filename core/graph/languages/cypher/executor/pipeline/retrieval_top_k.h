// The retrieval top-k operators: a RETURN ordered by vector_score
// (descending) or text_bm25 and cut to k rows, answered from the embedding
// store, its HNSW index or the BM25 text index where that gives the rows the
// unfused plan gives, and otherwise by scoring every row exactly.
//
// Routes and their diagnostics (requested_policy, actual_mode,
// fallback_reason, store):
//   - exact: every candidate scored; fallback_reason names why no index served
//     ("forced_exact", "no_index", "stale_index", "metric_mismatch",
//     "row_coverage", "row_dependent_selectors", "unsupported_shape",
//     "filtered_underfill");
//   - hnsw: the store's index asked for 4k candidates (at most the store's
//     vectors), each re-scored exactly, so that approximate distances never
//     order the answer; candidates without a vector score null and come
//     first, in candidate order, as a descending order puts nulls.
// Equal scores keep the candidates' order, as the unfused ORDER BY does.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::temporal {
struct ValidTimeMask;
}

namespace tessel::cypher::exec {

// The candidates a retrieval request ranks for one node type: the type's
// nodes that `mask` shows (every one without a mask), in the order of the
// type's bucket. None when the graph holds no such type, or when it also
// carries the name as a secondary label (the bucket then is not every node
// the label matches, and the request takes the general route). The nodes
// admitted count against max_work_units under the label "MATCH", as the rows
// of matching them do: nodes the mask hides cost nothing. The deadline and
// the cancel flag are read before the first node and every 4096th; a failure
// drops the partial list.
Result<std::optional<std::vector<std::uint32_t>>> typed_endpoint_candidates(const ExecutionContext& ctx,
                                                                            std::string_view type,
                                                                            const temporal::ValidTimeMask* mask);

// The operators over their incoming rows.
Result<RowSet> run_fused_vector_score_top_k(const ExecutionContext& ctx, const Clause::FusedVectorScoreTopK& op,
                                            RowSet input);
Result<RowSet> run_fused_text_bm25_top_k(const ExecutionContext& ctx, const Clause::FusedTextBm25TopK& op,
                                         RowSet input);
// The "ordering_requires_exact" entries of a general top-k ordered by a
// vector_score call.
Result<void> note_vector_orderings(const ExecutionContext& ctx, const std::vector<FusedSortKey>& keys);

// An opening MATCH of one labelled node followed by a vector or BM25 top-k,
// answered from the label's store or text index without building a row per
// node; none when the shape, the store or the index does not allow it (the
// pipeline then runs both clauses).
Result<std::optional<RowSet>> serve_fused_retrieval(const ExecutionContext& ctx, const MatchClause& match,
                                                    const Clause& top_k);

}  // namespace tessel::cypher::exec
