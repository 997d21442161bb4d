// What the retrieval top-k files share: the kept candidates and their
// projection, the resolved vector_score call, the ranking of one store's
// candidates and the BM25 top-k over the index. Internal to
// executor/pipeline/ (retrieval_top_k.cpp, vector_store_ranking.cpp,
// text_bm25_top_k.cpp, fused_retrieval.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/embeddings/embedding_store.h"
#include "graph/embeddings/text_index/masked_top_k.h"
#include "graph/embeddings/text_index/text_index.h"
#include "graph/embeddings/text_indexes.h"
#include "graph/embeddings/vector_scoring.h"
#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/pipeline/retrieval_top_k.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/executor/scalar_functions/retrieval_arguments.h"
#include "graph/languages/cypher/parser/clause.h"
#include "graph/languages/cypher/parser/display_text.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/interned_key.h"
#include "platform/mutex.h"

namespace tessel::cypher::exec::retrieval_parts {

using E = Expression;
using embeddings::EmbeddingStore;
using embeddings::SimilarityMetric;

// From this k on, 4k does not fit: such a top-k takes every candidate anyway.
inline constexpr std::uint64_t kLargestIndexedK = std::uint64_t{1} << 62;

// One kept candidate: its position among the candidates and its score.
struct Hit {
  std::uint64_t position = 0;
  Value score;
};

// The RETURN items projected for the hits, in hit order; the score item
// takes the hit's score. `row_at` gives the candidate's row.
template <class RowAt>
Result<RowSet> project_hits(const ExecutionContext& ctx, const std::vector<ReturnItem>& items, std::uint64_t score_item,
                            const std::vector<Hit>& hits, RowAt row_at) {
  RowSet out;
  for (const ReturnItem& item : items) out.columns.push_back(item_column_name(item));
  std::vector<Expression> folded;
  folded.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    folded.push_back(i == score_item ? Expression() : fold_constant_expression(ctx, items[i].expression));
  out.rows.reserve(hits.size());
  for (const Hit& hit : hits) {
    const BindingRow& source = row_at(hit.position);
    BindingRow row;
    row.nodes = source.nodes;
    row.relationships = source.relationships;
    row.paths = source.paths;
    for (std::size_t i = 0; i < items.size(); ++i) {
      Value v = i == score_item ? hit.score : TESSEL_TRY(evaluate_expression(ctx, folded[i], source));
      row_set_value(row, out.columns[i], std::move(v));
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

std::optional<std::string> node_type_of(const DirGraph& g, std::uint32_t node);

template <class Stores>
const EmbeddingStore* find_store(const Stores& m, const std::string& type, const std::string& property) {
  auto it = m.find({type, property});
  return it == m.end() ? nullptr : &it->second;
}

struct ResolvedCall {
  std::string variable;
  std::string property;
  std::vector<float> query;
  VectorScoreOptions options;
};

RetrievalDiagnostic start_diagnostic();

bool constant_argument(const Expression& e);

// The policy the call's trailing arguments ask for: "per_row" when one of
// them is read per row, else "exact" or "auto"; their refusal is the error.
Result<std::string> vector_score_policy(const ExecutionContext& ctx, const std::vector<Expression>& args);

// The call resolved against the probe row: none when it is not a
// vector_score call over a variable whose other arguments are the same for
// every row. The refusals of the arguments are the function's own.
Result<std::optional<ResolvedCall>> resolve_vector_score_call(const ExecutionContext& ctx, const Expression& call,
                                                              const BindingRow& probe);

struct Scored {
  double score = 0;
  std::uint64_t position = 0;
};

bool scored_before(const Scored& a, const Scored& b);

struct StoreAnswer {
  std::vector<Hit> hits;
  RetrievalDiagnostic diagnostic;
};

Result<std::optional<StoreAnswer>> rank_store_candidates(const ExecutionContext& ctx, const EmbeddingStore& store,
                                                         const std::string& type, bool relationship,
                                                         const std::vector<std::uint64_t>& entities,
                                                         const ResolvedCall& call, std::uint64_t k, bool non_null_only,
                                                         bool masked = false);

// The BM25 top-k from the text index when the rows are exactly the index's
// documents, one row each, in ascending node order: the index's best k
// (score descending, then node), then the other rows in order with 0.0.
// The MATCH of exactly one node with one label and nothing else.
const NodePattern* single_label_node(const MatchClause& match);

// `node_at(variable, p)` gives the node candidate p binds to the variable,
// `row_at(p)` its row.
template <class NodeAt, class RowAt>
Result<std::optional<RowSet>> bm25_index_top_k(const ExecutionContext& ctx, const Clause::FusedTextBm25TopK& op,
                                               const Expression& call, std::size_t count, NodeAt node_at,
                                               RowAt row_at) {
  using Out = std::optional<RowSet>;
  const auto* f = call.as<E::FunctionCall>();
  if (count == 0 || !f || f->name != "text_bm25" || f->distinct || f->args.size() != 3) return Out();
  const auto* v = f->args[0].as<E::Variable>();
  if (!v || !constant_argument(f->args[1]) || !constant_argument(f->args[2])) return Out();
  const DirGraph* g = dir_graph_of(ctx);
  if (g == nullptr) return Out();
  auto first = node_at(v->name, 0);
  if (!first) return Out();
  auto type = node_type_of(*g, *first);
  if (!type) return Out();
  const Value column = TESSEL_TRY(evaluate_expression(ctx, f->args[1], row_at(0)));
  const Value text = TESSEL_TRY(evaluate_expression(ctx, f->args[2], row_at(0)));
  if (!column.as_string() || !text.as_string()) return Out();
  std::optional<PreparedNodeBm25> prepared =
      TESSEL_TRY(prepare_node_bm25(ctx, *g, *type, *column.as_string(), *text.as_string()));
  if (!prepared) return Out();
  const InternedKey key = name_key(*type);
  std::vector<std::uint32_t> nodes;
  nodes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    TESSEL_TRY(check_deadline_sampled(ctx, i));
    auto n = node_at(v->name, i);
    if (!n || (!nodes.empty() && *n <= nodes.back())) return Out();
    auto k = storage::backend_node_type(g->backend, *n);
    if (!k || *k != key) return Out();
    nodes.push_back(*n);
  }
  std::vector<Hit> hits;
  {
    const auto* entry = prepared->index.get();
    ReaderLock lock(entry->mutex);
    const text_index::TextIndex& index = entry->index();
    if (index.document_count() < nodes.size() || nodes.size() < op.limit) return Out();
    for (std::uint32_t n : nodes)
      if (!index.docs.contains(n)) return Out();
    // Rows that are some of the index's documents (a valid-time read's
    // visible nodes): the ranking keeps to them.
    std::vector<std::pair<double, std::uint32_t>> ranked;
    if (index.document_count() == nodes.size()) {
      ranked = text_index::top_k(index, *prepared->query, static_cast<std::size_t>(op.limit));
    } else {
      std::vector<std::uint64_t> admitted((static_cast<std::size_t>(nodes.back()) >> 6) + 1, 0);
      for (std::uint32_t n : nodes) admitted[n >> 6] |= std::uint64_t{1} << (n & 63);
      ranked = text_index::top_k_masked(
          index, *prepared->query, static_cast<std::size_t>(op.limit), [&](std::uint32_t slot) {
            return (slot >> 6) < admitted.size() && ((admitted[slot >> 6] >> (slot & 63)) & 1u) != 0;
          });
    }
    for (const auto& [score, slot] : ranked) {
      auto at = std::lower_bound(nodes.begin(), nodes.end(), slot);
      if (at == nodes.end() || *at != slot) return Out();
      hits.push_back(Hit{static_cast<std::uint64_t>(at - nodes.begin()), Value(score)});
    }
  }
  // A document without a query term scores 0.0: the rest in row order.
  std::vector<bool> taken(nodes.size(), false);
  for (const Hit& h : hits) taken[h.position] = true;
  for (std::size_t p = 0; p < nodes.size() && hits.size() < op.limit; ++p)
    if (!taken[p]) hits.push_back(Hit{p, Value(0.0)});
  return Out(TESSEL_TRY(project_hits(ctx, op.return_clause.items, op.score_item_index, hits, row_at)));
}

// The text top-k of an opening MATCH of every node of one type, over a
// fresh index, when the type's nodes ascend by slot: the nodes without a
// document (null, first in a descending order) lead, then the index's own
// top k, ties in slot order as in node order, found without a pass over the
// documented nodes. None when any of that does not hold (the caller then
// ranks the candidates one by one).
Result<std::optional<RowSet>> bm25_whole_type_top_k(const ExecutionContext& ctx, const DirGraph& g,
                                                    const Clause::FusedTextBm25TopK& op, const Expression& call,
                                                    const NodePattern& node);

}  // namespace tessel::cypher::exec::retrieval_parts
