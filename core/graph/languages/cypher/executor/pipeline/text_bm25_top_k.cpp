// The text_bm25 top-k: answered from the BM25 text index when the rows are
// the index's documents, else by ranking the rows one by one.
#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "graph/dir_graph/labels.h"
#include "graph/embeddings/embedding_store.h"
#include "graph/embeddings/hnsw.h"
#include "graph/embeddings/hnsw_route.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/embeddings/text_index/masked_top_k.h"
#include "graph/embeddings/text_index/text_index.h"
#include "graph/embeddings/text_indexes.h"
#include "graph/embeddings/top_k.h"
#include "graph/embeddings/vector_scoring.h"
#include "graph/features/temporal/peer_histograms.h"
#include "graph/languages/cypher/executor/aggregation/sort_keys.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/fused_node_scan.h"
#include "graph/languages/cypher/executor/match/path_binding.h"
#include "graph/languages/cypher/executor/match/row.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"
#include "graph/languages/cypher/executor/pipeline/retrieval_top_k_parts.h"
#include "graph/languages/cypher/executor/scalar_functions/function_target.h"
#include "graph/languages/cypher/executor/scalar_functions/retrieval_arguments.h"
#include "graph/languages/cypher/executor/scalar_functions/retrieval_caches.h"
#include "graph/languages/cypher/parser/display_text.h"
#include "graph/languages/cypher/planner/optimizer.h"
#include "graph/matching/valid_time_mask.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/interned_key.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace retrieval_parts {

// The BM25 top-k from the text index when the rows are exactly the index's
// documents, one row each, in ascending node order: the index's best k
// (score descending, then node), then the other rows in order with 0.0.
// The MATCH of exactly one node with one label and nothing else.
const NodePattern* single_label_node(const MatchClause& match) {
  if (match.patterns.size() != 1 || !match.path_assignments.empty() || match.where_clause || match.limit_hint ||
      match.distinct_node_hint || !match.node_anchors.empty() || match.patterns[0].elements.size() != 1)
    return nullptr;
  const NodePattern* node = match.patterns[0].elements[0].node();
  if (!node || !node->variable || !node->node_type || !node->extra_labels.empty() || node->alt_labels ||
      (node->properties && !node->properties->empty()) || !node->label_params.empty())
    return nullptr;
  return node;
}

// The text top-k of an opening MATCH of every node of one type, over a
// fresh index, when the type's nodes ascend by slot: the nodes without a
// document (null, first in a descending order) lead, then the index's own
// top k, ties in slot order as in node order, found without a pass over the
// documented nodes. None when any of that does not hold (the caller then
// ranks the candidates one by one).
Result<std::optional<RowSet>> bm25_whole_type_top_k(const ExecutionContext& ctx, const DirGraph& g,
                                                    const Clause::FusedTextBm25TopK& op, const Expression& call,
                                                    const NodePattern& node) {
  using Out = std::optional<RowSet>;
  const auto* f = call.as<E::FunctionCall>();
  if (!f || f->name != "text_bm25" || f->distinct || f->args.size() != 3) return Out();
  if (!constant_argument(f->args[1]) || !constant_argument(f->args[2])) return Out();
  const std::string& type = *node.node_type;
  if (secondary_label_members(g, name_key(type)) != nullptr) return Out();
  const indexes::TypeBucket* bucket = g.type_index.bucket(type);
  if (bucket == nullptr || !bucket->ascending) return Out();
  const std::optional<indexes::NodeSlice> slice = g.type_index.nodes_of_type(type);
  if (!slice || slice->size() < op.limit || slice->empty()) return Out();
  BindingRow row;
  row_set_node(row, *node.variable, (*slice)[0]);
  const Value column = TESSEL_TRY(evaluate_expression(ctx, f->args[1], row));
  const Value text = TESSEL_TRY(evaluate_expression(ctx, f->args[2], row));
  if (!column.as_string() || !text.as_string()) return Out();
  std::optional<PreparedNodeBm25> prepared =
      TESSEL_TRY(prepare_node_bm25(ctx, g, type, *column.as_string(), *text.as_string()));
  if (!prepared) return Out();
  std::vector<std::uint32_t> chosen;
  std::vector<Hit> hits;
  {
    const embeddings::NodeTextIndex& entry = *prepared->index;
    ReaderLock lock(entry.mutex);
    // Fresh: its documents are the type's nodes that hold a text, so the
    // nodes beyond the documents are those without one.
    if (!embeddings::text_index_in_step(g, entry, embeddings::TextIndexEntity::Node)) return Out();
    const text_index::TextIndex& index = entry.index();
    if (index.document_count() > slice->size()) return Out();
    const std::size_t without = slice->size() - index.document_count();
    if (without > 0 && op.sort_keys[0].nulls != NullsOrder::First) return Out();
    TESSEL_TRY(check_work_units(*ctx.budget, slice->size(), "MATCH"));
    // A node without a document scores null, which comes before every
    // score here: the first of them in node order lead.
    const std::size_t leading = std::min<std::size_t>(without, op.limit);
    for (std::size_t i = 0; i < slice->size() && chosen.size() < leading; ++i) {
      TESSEL_TRY(check_deadline_sampled(ctx, i));
      const std::uint32_t n = (*slice)[i];
      if (index.docs.contains(n)) continue;
      hits.push_back(Hit{chosen.size(), Value()});
      chosen.push_back(n);
    }
    if (chosen.size() < leading) return Out();
    for (const auto& [score, slot] : text_index::top_k(index, *prepared->query, op.limit - chosen.size())) {
      hits.push_back(Hit{chosen.size(), Value(score)});
      chosen.push_back(slot);
    }
  }
  // A document without a query term scores 0.0: the first others in node
  // order fill the rows left.
  if (chosen.size() < op.limit) {
    std::vector<std::uint32_t> ranked = chosen;
    std::sort(ranked.begin(), ranked.end());
    for (std::uint32_t n : *slice) {
      if (chosen.size() >= op.limit) break;
      if (std::binary_search(ranked.begin(), ranked.end(), n)) continue;
      hits.push_back(Hit{chosen.size(), Value(0.0)});
      chosen.push_back(n);
    }
  }
  return Out(TESSEL_TRY(
      project_hits(ctx, op.return_clause.items, op.score_item_index, hits, [&](std::uint64_t p) -> const BindingRow& {
        row.nodes.clear();
        row_set_node(row, *node.variable, chosen[p]);
        return row;
      })));
}

}  // namespace retrieval_parts

Result<RowSet> run_fused_text_bm25_top_k(const ExecutionContext& ctx, const Clause::FusedTextBm25TopK& op,
                                         RowSet input) {
  using namespace retrieval_parts;
  if (op.limit > 0 && !input.rows.empty()) {
    const bool descending = !op.sort_keys.empty() && !op.sort_keys[0].ascending;
    if (descending) {
      const Expression call = fold_constant_expression(ctx, op.score_call);
      const std::vector<BindingRow>& rows = input.rows;
      std::optional<RowSet> served = TESSEL_TRY(bm25_index_top_k(
          ctx, op, call, rows.size(), [&](const std::string& var, std::size_t p) { return row_node(rows[p], var); },
          [&](std::uint64_t p) -> const BindingRow& { return rows[p]; }));
      if (served) return std::move(*served);
    }
  }
  return project_top_k(ctx, op.return_clause.items, op.sort_keys, op.limit, std::move(input));
}

}  // namespace tessel::cypher::exec
