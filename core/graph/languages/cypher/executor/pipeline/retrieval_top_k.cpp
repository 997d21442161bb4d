/*
 * Answers a fused step that orders bound rows by a score and keeps the first few. For a descending
 * order over a plain variable it first tries the embedding stores: rows whose entities share one
 * type go to rank_store_candidates, and relationships of several types are grouped by store and
 * scored once each. When no store route gives an answer, exact_row_top_k evaluates the score
 * expression row by row. Hits name input rows by position, so the rows must stay in place until
 * project_hits has run, and each route that answers leaves a diagnostic telling how it did so.
 */
#include "graph/languages/cypher/executor/pipeline/retrieval_top_k.h"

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
namespace {

// An answer without rows still carries the column names of the return items.
RowSet empty_result(const std::vector<ReturnItem>& items) {
  RowSet out;
  for (const ReturnItem& item : items) out.columns.push_back(item_column_name(item));
  return out;
}

// ---- exact scoring of the incoming rows -----------------------------------------

Result<RowSet> exact_row_top_k(const ExecutionContext& ctx, const Clause::FusedVectorScoreTopK& op,
                               const Expression& call, const std::vector<BindingRow>& rows) {
  TopKHeap heap({SortKeySpec{false, false}}, op.limit);
  Value score[1];
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Row 0 is scored before any deadline check, so a call that it refuses is reported as that
    // refusal and not as a time-out from this loop.
    if (i > 0) TESSEL_TRY(check_deadline_sampled(ctx, i));
    score[0] = TESSEL_TRY(evaluate_expression(ctx, call, rows[i]));
    // Rows without a score must be dropped before the heap sees them, or they could take up places
    // within the limit.
    if (op.non_null_only && score[0].is_null()) continue;
    // The row's position goes in with its score, so that the hit can later be projected from that
    // row.
    topk_offer(heap, score, i, i);
  }
  std::vector<Hit> hits;
  for (auto& [keys, position] : topk_into_sorted(std::move(heap))) hits.push_back(Hit{position, std::move(keys[0])});
  return project_hits(ctx, op.return_clause.items, op.score_item_index, hits,
                      [&](std::uint64_t p) -> const BindingRow& { return rows[p]; });
}

}  // namespace

// Gives none both when the backend has no type for the node and when the key does not resolve to a
// name.
std::optional<std::string> node_type_of(const DirGraph& g, std::uint32_t node) {
  auto key = storage::backend_node_type(g.backend, node);
  if (!key) return std::nullopt;
  auto name = resolve_key(*g.interner, *key);
  if (!name.ok()) return std::nullopt;
  return std::string(*name);
}

namespace {

// The rows' entities for a node variable: every row binds it to a live node
// of one type. None otherwise.
std::optional<std::pair<std::string, std::vector<std::uint64_t>>> row_nodes(const DirGraph& g,
                                                                            const std::vector<BindingRow>& rows,
                                                                            const std::string& variable) {
  std::vector<std::uint64_t> out;
  out.reserve(rows.size());
  std::optional<InternedKey> type_key;
  for (const BindingRow& row : rows) {
    auto n = row_node(row, variable);
    if (!n) return std::nullopt;
    auto key = storage::backend_node_type(g.backend, *n);
    // Types are compared as interned keys, and the name is resolved once after the loop. Rows of
    // types Doc, Doc, Person give up at the third.
    if (!key || (type_key && *key != *type_key)) return std::nullopt;
    type_key = key;
    // One entry per row, duplicates included: out[i] belongs to rows[i], which is why a hit's
    // position can be used to find its row.
    out.push_back(*n);
  }
  // Only an empty set of rows gets here without a type, since each row in the loop either sets one
  // or returns.
  if (!type_key) return std::nullopt;
  auto name = resolve_key(*g.interner, *type_key);
  if (!name.ok()) return std::nullopt;
  return std::make_pair(std::string(*name), std::move(out));
}

// The rows' entities for a relationship variable, all of one live type.
std::optional<std::pair<std::string, std::vector<std::uint64_t>>> row_relationships(const ExecutionContext& ctx,
                                                                                    const std::vector<BindingRow>& rows,
                                                                                    const std::string& variable) {
  std::vector<std::uint64_t> out;
  out.reserve(rows.size());
  std::optional<std::string> type;
  for (const BindingRow& row : rows) {
    const RelationshipBinding* r = row_edge(row, variable);
    if (!r) return std::nullopt;
    auto t = live_relationship_type(ctx, *r);
    // A binding that is no longer live and a second type both give none. The caller then tries the
    // grouped route, which accepts several types but stops by itself at a binding that is not
    // live.
    if (!t || (type && *t != *type)) return std::nullopt;
    if (!type) type = std::move(t);
    out.push_back(r->edge);
  }
  if (!type) return std::nullopt;
  return std::make_pair(std::move(*type), std::move(out));
}

// Incoming rows binding relationships of several types, grouped by the
// relationship store each scores against: one group per type (by type
// name), and for each relationship the first row binding it and the later
// ones. None when a row lacks the binding, its relationship is no longer
// the one bound, a type has no store for the column, or (unless rows
// without a vector may be left out) a relationship has no vector.
struct RelationshipStoreGroup {
  std::string type;
  const EmbeddingStore* store = nullptr;
  std::uint64_t relationships = 0;  // distinct ones entered
};

// If rows 0, 3 and 5 bind relationship 7, first_row[7].row is 0 and further_rows[7] is {3, 5}. A
// relationship bound by a single row has no entry in further_rows.
struct RelationshipStoreBatch {
  std::vector<RelationshipStoreGroup> groups;
  struct First {
    std::uint64_t row = 0;
    std::size_t group = 0;
    std::uint64_t slot = 0;  // in the group's store
  };
  absl::flat_hash_map<std::uint32_t, First> first_row;
  absl::flat_hash_map<std::uint32_t, std::vector<std::uint64_t>> further_rows;
};

// The two layers of the return type differ in meaning: an error, such as a time-out, ends the
// query, while an empty optional only says that this route does not fit the rows.
Result<std::optional<RelationshipStoreBatch>> group_rows_by_relationship_store(
    const ExecutionContext& ctx, const DirGraph& g, const std::string& column, const std::string& variable,
    const std::vector<BindingRow>& rows, bool missing_allowed) {
  using Out = std::optional<RelationshipStoreBatch>;
  RelationshipStoreBatch batch;
  absl::flat_hash_map<std::string, std::size_t> group_of;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    TESSEL_TRY(check_deadline_sampled(ctx, i));
    const RelationshipBinding* r = row_edge(rows[i], variable);
    if (r == nullptr) return Out();
    std::optional<std::string> type = live_relationship_type(ctx, *r);
    if (!type) return Out();
    // A new type is given the index that its group takes in the push_back below, so the two must
    // stay paired. The map keeps its own copy of the name, which leaves the original free to be
    // moved into the group.
    auto [at, added] = group_of.try_emplace(*type, batch.groups.size());
    if (added) {
      // The store is looked up once per type, when its first row turns up.
      const EmbeddingStore* store = find_store(*g.relationship_embeddings, *type, column);
      if (store == nullptr) return Out();
      batch.groups.push_back(RelationshipStoreGroup{std::move(*type), store, 0});
    }
    // Taken only after the push_back above, which may move the groups in memory.
    RelationshipStoreGroup& group = batch.groups[at->second];
    const std::optional<std::uint64_t> slot = group.store->entity_to_slot.slot_of(r->edge);
    if (!slot) {
      // The caller passes non_null_only as missing_allowed: a row may be left out only when rows
      // without a score are not wanted in the answer.
      if (!missing_allowed) return Out();
      continue;
    }
    // Rows are visited in ascending order, so the first row is the lowest position and the further
    // ones ascend. The slot is kept to save a second lookup when scoring.
    auto [first, fresh] = batch.first_row.try_emplace(r->edge, RelationshipStoreBatch::First{i, at->second, *slot});
    if (fresh) {
      ++group.relationships;
    } else {
      batch.further_rows[r->edge].push_back(i);
    }
  }
  // Groups by type name; the rows' group numbers follow.
  std::vector<std::size_t> order(batch.groups.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return batch.groups[a].type < batch.groups[b].type; });
  // Maps an old group number to its place in name order. If types B, C, A were met in that order,
  // order becomes {2, 0, 1} and renumbered {1, 2, 0}: B, once group 0, is now group 1.
  std::vector<std::size_t> renumbered(order.size());
  std::vector<RelationshipStoreGroup> sorted;
  sorted.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    renumbered[order[i]] = i;
    sorted.push_back(std::move(batch.groups[order[i]]));
  }
  batch.groups = std::move(sorted);
  // The entries still hold the numbers from before the sort; without this step a slot would be
  // read in another type's store.
  for (auto& [edge, first] : batch.first_row) first.group = renumbered[first.group];
  return Out(std::move(batch));
}

// The top-k of rows over relationships of several types, each relationship
// scored once from its type's store and every row binding it taking that
// score; equal scores keep the row order. None (the rows are scored one by
// one) when a store's dimension or metric would refuse the call (the first
// row's refusal is the general route's to give) or a score is NaN.
Result<std::optional<RowSet>> grouped_relationship_top_k(const ExecutionContext& ctx, const DirGraph& g,
                                                         const Clause::FusedVectorScoreTopK& op,
                                                         const ResolvedCall& call, const std::vector<BindingRow>& rows,
                                                         RetrievalDiagnostic& d) {
  using Out = std::optional<RowSet>;
  std::optional<RelationshipStoreBatch> batch =
      TESSEL_TRY(group_rows_by_relationship_store(ctx, g, call.property, call.variable, rows, op.non_null_only));
  if (!batch || batch->groups.empty()) return Out();
  std::vector<embeddings::VectorQuery> queries;
  std::vector<std::string> store_texts;
  // Builds queries in step with the groups, as the scoring loop indexes both with first.group. The
  // query is prepared per store, because the metric is settled against each store.
  for (const RelationshipStoreGroup& group : batch->groups) {
    if (group.store->dimension != call.query.size()) return Out();
    auto metric = vector_score_metric(call.options, *group.store);
    if (!metric.ok()) return Out();
    queries.push_back(embeddings::make_vector_query(call.query, *metric));
    store_texts.push_back(fmt::format("relationship:{}.{}", group.type, call.property));
  }
  std::vector<Scored> scored;
  scored.reserve(rows.size());
  std::uint64_t step = 0;
  // The map's iteration order is unspecified, so scores are collected in no useful order, and the
  // ranking rests wholly on the sort below.
  for (const auto& [edge, first] : batch->first_row) {
    TESSEL_TRY(check_deadline_sampled(ctx, step++));
    const double s =
        static_cast<double>(embeddings::score_row(*batch->groups[first.group].store, first.slot, queries[first.group]));
    // NaN compares false with everything, which would break the ordering that the sort requires,
    // so a single one gives up the route.
    if (std::isnan(s)) return Out();
    scored.push_back(Scored{s, first.row});
    if (auto further = batch->further_rows.find(edge); further != batch->further_rows.end())
      for (std::uint64_t row : further->second) scored.push_back(Scored{s, row});
  }
  // The limit may exceed the number of scores: a limit of 10 with 4 scores gives k = 4. If every
  // row was left out for want of a vector, k is 0 and the answer has no rows.
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(op.limit, scored.size()));
  // Only the first k places are put in order; the rest is cut off right after.
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k), scored.end(), scored_before);
  scored.resize(k);
  // The diagnostic is first touched here, past the last return of none, so the caller still has it
  // unchanged when this route gives up.
  d.actual_mode = "exact";
  if (call.options.exact) {
    d.fallback_reason = "forced_exact";
    d.store.reset();
  } else {
    d.fallback_reason = "row_coverage";
    d.store = fmt::format("{}", fmt::join(store_texts, ","));
  }
  std::vector<Hit> hits;
  hits.reserve(k);
  for (const Scored& s : scored) hits.push_back(Hit{s.position, Value(s.score)});
  return Out(TESSEL_TRY(project_hits(ctx, op.return_clause.items, op.score_item_index, hits,
                                     [&](std::uint64_t p) -> const BindingRow& { return rows[p]; })));
}

}  // namespace
}  // namespace retrieval_parts

Result<RowSet> run_fused_vector_score_top_k(const ExecutionContext& ctx, const Clause::FusedVectorScoreTopK& op,
                                            RowSet input) {
  using namespace retrieval_parts;
  const std::vector<ReturnItem>& items = op.return_clause.items;
  // Must come before the code below, which reads rows[0] to learn what the variable is bound to.
  if (op.limit == 0 || input.rows.empty()) return empty_result(items);
  // Folded once up front, and the folded call serves every route, including the one that evaluates
  // it for each row.
  const Expression call = fold_constant_expression(ctx, op.score_call);
  const std::vector<BindingRow>& rows = input.rows;
  RetrievalDiagnostic d = start_diagnostic();
  const auto* f = call.as<E::FunctionCall>();
  // The policy is read only from calls with three to five arguments; for others the diagnostic
  // keeps the value it started with.
  if (f && f->args.size() >= 3 && f->args.size() <= 5)
    d.requested_policy = TESSEL_TRY(vector_score_policy(ctx, f->args));

  const DirGraph* g = dir_graph_of(ctx);
  const auto* v = f && !f->args.empty() ? f->args[0].as<E::Variable>() : nullptr;
  // The store routes need a DirGraph, a plain variable as the first argument and descending order.
  // Anything else goes straight to scoring row by row.
  if (g != nullptr && v != nullptr && op.descending) {
    const bool relationship = row_edge(rows[0], v->name) != nullptr;
    // Resolved against row 0 and then used for all rows, so it only holds if the other arguments
    // do not vary by row. None is taken to mean that they do.
    std::optional<ResolvedCall> resolved = TESSEL_TRY(resolve_vector_score_call(ctx, call, rows[0]));
    if (!resolved) {
      d.fallback_reason = "row_dependent_selectors";
    } else {
      d.requested_policy = resolved->options.exact ? "exact" : "auto";
      auto entities = relationship ? row_relationships(ctx, rows, v->name) : row_nodes(*g, rows, v->name);
      const EmbeddingStore* store = nullptr;
      if (entities)
        store = relationship ? find_store(*g->relationship_embeddings, entities->first, resolved->property)
                             : find_store(*g->node_embeddings, entities->first, resolved->property);
      if (relationship && !entities) {
        // Relationships of several types: each scored from its own store.
        std::optional<RowSet> served = TESSEL_TRY(grouped_relationship_top_k(ctx, *g, op, *resolved, rows, d));
        // If the grouped route gives nothing, control goes on with entities empty and store null,
        // so the reason becomes forced_exact or row_coverage and the rows are scored one by one.
        if (served) {
          push_query_diagnostic(ctx, d);
          return std::move(*served);
        }
      }
      // Asking for exact scoring skips the store ranking even when a store was found.
      if (resolved->options.exact) {
        d.fallback_reason = "forced_exact";
      } else if (store == nullptr) {
        d.fallback_reason = "row_coverage";
      } else {
        // A store that is not null implies that entities is set, so it can be dereferenced from
        // here on.
        const std::string store_text = relationship
                                           ? fmt::format("relationship:{}.{}", entities->first, resolved->property)
                                           : fmt::format("{}.{}", entities->first, resolved->property);
        std::optional<StoreAnswer> answer = TESSEL_TRY(rank_store_candidates(
            ctx, *store, entities->first, relationship, entities->second, *resolved, op.limit, op.non_null_only));
        // The store's answer brings its own diagnostic, which is pushed in place of d, so the step
        // still leaves one diagnostic and not two.
        if (answer) {
          push_query_diagnostic(ctx, answer->diagnostic);
          return project_hits(ctx, items, op.score_item_index, answer->hits,
                              [&](std::uint64_t p) -> const BindingRow& { return rows[p]; });
        }
        d.store = store_text;
        d.fallback_reason = "unsupported_shape";
      }
    }
  }
  // Pushed before the rows are scored, so the reason is on record even if the scoring then fails.
  push_query_diagnostic(ctx, d);
  return exact_row_top_k(ctx, op, call, rows);
}

// Adds a diagnostic for each sort key that is itself a vector_score call with three to five
// arguments; it orders nothing. Other keys are passed over.
Result<void> note_vector_orderings(const ExecutionContext& ctx, const std::vector<FusedSortKey>& keys) {
  using namespace retrieval_parts;
  for (const FusedSortKey& key : keys) {
    const auto* f = key.expression.as<E::FunctionCall>();
    if (!f || f->name != "vector_score" || f->args.size() < 3 || f->args.size() > 5) continue;
    // The requested policy given here is only a starting value and is replaced on the next line by
    // the one read from the call. If that read fails, the function ends with its error, and
    // diagnostics of earlier keys stay pushed.
    RetrievalDiagnostic d{"auto", "exact", "ordering_requires_exact", std::nullopt};
    d.requested_policy = TESSEL_TRY(vector_score_policy(ctx, f->args));
    push_query_diagnostic(ctx, std::move(d));
  }
  return {};
}

}  // namespace tessel::cypher::exec
