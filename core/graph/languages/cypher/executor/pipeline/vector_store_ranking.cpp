// The vector_score call of a retrieval top-k resolved against its rows, and
// the top-k of candidates held in one embedding store: the null candidates
// first, then the best scored, through the store's index when it may serve,
// else exactly.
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
#include "graph/embeddings/vector_slot_filter.h"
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

constexpr std::uint64_t kNoItem = ~std::uint64_t{0};
constexpr std::uint64_t kNoSlot = ~std::uint64_t{0};

// ---- the vector_score call --------------------------------------------------

}  // namespace

RetrievalDiagnostic start_diagnostic() { return RetrievalDiagnostic{"auto", "exact", "unsupported_shape", {}}; }

bool constant_argument(const Expression& e) { return is_plan_time_constant(e); }

// The policy the call's trailing arguments ask for: "per_row" when one of
// them is read per row, else "exact" or "auto"; their refusal is the error.
Result<std::string> vector_score_policy(const ExecutionContext& ctx, const std::vector<Expression>& args) {
  std::vector<Value> trailing;
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (!constant_argument(args[i])) return std::string("per_row");
    trailing.push_back(TESSEL_TRY(evaluate_expression(ctx, args[i], BindingRow{})));
  }
  const VectorScoreOptions options = TESSEL_TRY(check_vector_score_options(trailing));
  return std::string(options.exact ? "exact" : "auto");
}

// The call resolved against the probe row: none when it is not a
// vector_score call over a variable whose other arguments are the same for
// every row. The refusals of the arguments are the function's own.
Result<std::optional<ResolvedCall>> resolve_vector_score_call(const ExecutionContext& ctx, const Expression& call,
                                                              const BindingRow& probe) {
  const auto* f = call.as<E::FunctionCall>();
  if (!f || f->name != "vector_score" || f->distinct || f->args.size() < 3 || f->args.size() > 5)
    return std::optional<ResolvedCall>();
  const auto* v = f->args[0].as<E::Variable>();
  if (!v) return std::optional<ResolvedCall>();
  for (std::size_t i = 1; i < f->args.size(); ++i)
    if (!constant_argument(f->args[i])) return std::optional<ResolvedCall>();
  ResolvedCall out;
  out.variable = v->name;
  const Value property = TESSEL_TRY(evaluate_expression(ctx, f->args[1], probe));
  const std::string* text = property.as_string();
  if (!text) return std::optional<ResolvedCall>();
  out.property = *text;
  // The query vector is prepared once per query, in the query's slots.
  std::vector<Value> arguments;
  for (std::size_t i = 2; i < f->args.size(); ++i)
    arguments.push_back(TESSEL_TRY(evaluate_expression(ctx, f->args[i], BindingRow{})));
  QueryVectorSlots& slots = retrieval_caches(ctx).query_vectors;
  if (const PreparedQueryVector* kept = slots.find(out.property, arguments)) {
    out.query = kept->components;
    out.options = kept->options;
    return std::optional<ResolvedCall>(std::move(out));
  }
  out.query = TESSEL_TRY(vector_score_query(ctx, f->args[2], probe));
  const std::vector<Value> trailing(arguments.begin() + 1, arguments.end());
  out.options = TESSEL_TRY(check_vector_score_options(trailing));
  slots.put(PreparedQueryVector{out.property, std::move(arguments), out.query, out.options});
  return std::optional<ResolvedCall>(std::move(out));
}

// ---- ranking candidates against one store -------------------------------------

namespace {

// The candidates of one store, in candidate order: the store slot of each
// (kNoSlot: no vector), and for each slot the one candidate holding it.
struct StoreCandidates {
  std::vector<std::uint64_t> slot_of;
  std::vector<std::uint64_t> position_of_slot;  // kNoItem: no candidate holds the slot
  std::uint64_t embedded = 0;
  std::uint64_t nulls = 0;
  bool repeated = false;  // some slot is held by two candidates
  bool covers_store() const { return !repeated && embedded == position_of_slot.size(); }
};

StoreCandidates place_candidates(const EmbeddingStore& store, const std::vector<std::uint64_t>& entities) {
  StoreCandidates c;
  c.slot_of.resize(entities.size(), kNoSlot);
  c.position_of_slot.assign(store.slot_to_entity.size(), kNoItem);
  std::uint64_t next = 0;  // the slot an in-order candidate holds
  for (std::size_t p = 0; p < entities.size(); ++p) {
    std::uint64_t slot = kNoSlot;
    if (next < store.slot_to_entity.size() && store.slot_to_entity[next] == entities[p]) {
      slot = next++;
    } else if (const std::optional<std::uint64_t> found = store.entity_to_slot.slot_of(entities[p])) {
      slot = *found;
    }
    c.slot_of[p] = slot;
    if (slot == kNoSlot) {
      ++c.nulls;
      continue;
    }
    if (c.position_of_slot[slot] != kNoItem) {
      c.repeated = true;
      continue;
    }
    c.position_of_slot[slot] = p;
    ++c.embedded;
  }
  return c;
}

// The first `limit` null candidates in order (none when nulls are dropped).
std::vector<Hit> null_hits(const StoreCandidates& c, std::uint64_t limit) {
  std::vector<Hit> out;
  for (std::size_t p = 0; p < c.slot_of.size() && out.size() < limit; ++p)
    if (c.slot_of[p] == kNoSlot) out.push_back(Hit{p, Value()});
  return out;
}

}  // namespace

bool scored_before(const Scored& a, const Scored& b) {
  return a.score != b.score ? a.score > b.score : a.position < b.position;
}

namespace {

// The best `k` scored candidates, best first; none when a score is NaN
// (its place in the row order is the general sort's to give).
Result<std::optional<std::vector<Scored>>> exact_scored(const ExecutionContext& ctx, const EmbeddingStore& store,
                                                        const StoreCandidates& c, const embeddings::VectorQuery& query,
                                                        std::uint64_t k) {
  std::vector<Scored> heap;
  if (k == 0) return std::optional<std::vector<Scored>>(std::move(heap));
  heap.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(k, 1024)));
  std::uint64_t step = 0;
  for (std::size_t p = 0; p < c.slot_of.size(); ++p) {
    if (c.slot_of[p] == kNoSlot) continue;
    TESSEL_TRY(check_deadline_sampled(ctx, step++));
    const double s = static_cast<double>(embeddings::score_row(store, c.slot_of[p], query));
    if (std::isnan(s)) return std::optional<std::vector<Scored>>();
    const Scored entry{s, p};
    if (heap.size() < k) {
      heap.push_back(entry);
      std::push_heap(heap.begin(), heap.end(), scored_before);
    } else if (scored_before(entry, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), scored_before);
      heap.back() = entry;
      std::push_heap(heap.begin(), heap.end(), scored_before);
    }
  }
  std::sort(heap.begin(), heap.end(), scored_before);
  return std::optional<std::vector<Scored>>(std::move(heap));
}

// The index's answer for `k` candidates: none when it cannot give k of
// them or a score is NaN. Rows the index does not hold as they are now are
// scored exactly beside it.
std::optional<std::vector<Scored>> index_scored(const EmbeddingStore& store, const StoreCandidates& c,
                                                const embeddings::VectorQuery& query, std::uint64_t k) {
  const embeddings::HnswIndex& index = *store.index;
  const std::uint64_t rows = store.slot_to_entity.size();
  const std::uint64_t wanted = std::min(rows, 4 * k);
  const std::size_t ef = static_cast<std::size_t>(std::max<std::uint64_t>(wanted, index.params.ef_search));
  std::vector<Scored> found;
  bool nan = false;
  auto take = [&](std::uint64_t slot) {
    const std::uint64_t p = c.position_of_slot[slot];
    if (p == kNoItem) return;
    const double s = static_cast<double>(embeddings::score_row(store, slot, query));
    nan |= std::isnan(s);
    found.push_back(Scored{s, p});
  };
  std::vector<std::pair<float, std::uint32_t>> near = embeddings::hnsw_search(index, store, query, ef);
  if (near.size() > wanted) near.resize(static_cast<std::size_t>(wanted));
  const storage::TrackerSnapshot tracked = storage::snapshot_tracker(store.tracker);
  for (const auto& [distance, slot] : near)
    if (slot < rows && !embeddings::is_dirty(tracked, slot)) take(slot);
  for (std::uint32_t slot : tracked.dirty)
    if (slot < rows) take(slot);
  for (std::uint64_t slot = std::min<std::uint64_t>(tracked.mark, rows); slot < rows; ++slot) take(slot);
  if (nan) return std::nullopt;
  std::sort(found.begin(), found.end(), scored_before);
  if (found.size() > k) found.resize(static_cast<std::size_t>(k));
  if (found.size() < std::min<std::uint64_t>(k, c.embedded)) return std::nullopt;
  return found;
}

// The top-k of candidates held in one store: the null candidates first (in
// order), then the best scored ones, through the index when the store's
// index may serve, else exactly. None when the general sort must answer.
Result<std::optional<std::vector<Scored>>> masked_scored(const ExecutionContext& ctx, const EmbeddingStore& store,
                                                         const StoreCandidates& c, const embeddings::VectorQuery& query,
                                                         std::uint64_t k, RetrievalDiagnostic& d);

}  // namespace

Result<std::optional<StoreAnswer>> rank_store_candidates(const ExecutionContext& ctx, const EmbeddingStore& store,
                                                         const std::string& type, bool relationship,
                                                         const std::vector<std::uint64_t>& entities,
                                                         const ResolvedCall& call, std::uint64_t k, bool non_null_only,
                                                         bool masked) {
  const std::string store_text =
      relationship ? fmt::format("relationship:{}.{}", type, call.property) : fmt::format("{}.{}", type, call.property);
  StoreAnswer answer;
  answer.diagnostic = start_diagnostic();
  RetrievalDiagnostic& d = answer.diagnostic;
  d.requested_policy = call.options.exact ? "exact" : "auto";
  // The function's refusals, which the general route would give on the
  // first row, in the function's order.
  if (relationship) TESSEL_TRY(check_vector_score_dimension(call.query.size(), store));
  const SimilarityMetric metric = TESSEL_TRY(vector_score_metric(call.options, store));
  if (!relationship) TESSEL_TRY(check_vector_score_dimension(call.query.size(), store));
  const StoreCandidates c = place_candidates(store, entities);
  const std::uint64_t nulls = non_null_only ? 0 : std::min<std::uint64_t>(k, c.nulls);
  answer.hits = null_hits(c, nulls);
  const std::uint64_t rest = k - nulls;
  const embeddings::VectorQuery query = embeddings::make_vector_query(call.query, metric);

  if (masked) {
    // The candidates are the nodes a valid-time read admits: the index is
    // asked for admitted rows only, or every admitted row is scored.
    d.store = store_text;
    d.fallback_reason = "exact_mask";
    std::optional<std::vector<Scored>> best;
    if (rest > 0 && !call.options.exact && !c.repeated && rest < kLargestIndexedK && store.index &&
        embeddings::outstanding_rows(store) <= store.tracker.auto_refresh_limit &&
        metric != SimilarityMetric::Poincare && metric == store.index->metric &&
        embeddings::masked_search_worthwhile(c.embedded, store.slot_to_entity.size()))
      best = TESSEL_TRY(masked_scored(ctx, store, c, query, rest, d));
    else
      best = TESSEL_TRY(exact_scored(ctx, store, c, query, rest));
    if (!best) return std::optional<StoreAnswer>();
    for (const Scored& s : *best) answer.hits.push_back(Hit{s.position, Value(s.score)});
    return std::optional<StoreAnswer>(std::move(answer));
  }
  std::optional<std::string> reason;
  if (call.options.exact) {
    reason = "forced_exact";
  } else if (rest == 0) {
    reason = "row_coverage";
  } else if (!store.index) {
    reason = "no_index";
  } else if (const std::uint64_t lag = embeddings::outstanding_rows(store); lag > store.tracker.auto_refresh_limit) {
    const std::string column = embeddings::strip_store_suffix(call.property).value_or(call.property);
    if (relationship)
      push_query_warning(ctx,
                         fmt::format("relationship vector index '{}.{}' is behind its store by {} vectors, over its "
                                     "auto_refresh_limit of {} — this query was served by exact scan. Refresh "
                                     "with CALL db.relationship_embeddings.refresh_index.",
                                     type, column, lag, store.tracker.auto_refresh_limit));
    else
      push_query_warning(ctx, fmt::format("vector index '{}.{}' is behind its store by {} vectors, over its "
                                          "auto_refresh_limit of {} — this query was served by exact scan. Refresh "
                                          "with CALL db.node_embeddings.refresh_index({{type: '{}', text_column: "
                                          "'{}'}}) to restore the index path.",
                                          type, call.property, lag, store.tracker.auto_refresh_limit, type, column));
    reason = "stale_index";
  } else if (metric == SimilarityMetric::Poincare || metric != store.index->metric) {
    reason = "metric_mismatch";
  } else if (rest >= kLargestIndexedK) {
    reason = "unsupported_shape";
  } else if (c.repeated) {
    reason = "row_coverage";
  }
  d.store = call.options.exact ? std::nullopt : std::optional<std::string>(store_text);
  std::optional<std::vector<Scored>> best;
  if (!reason) {
    best = index_scored(store, c, query, rest);
    if (best) {
      fast_routes::taken(fast_routes::Route::VectorIndex);
      d.actual_mode = "hnsw";
      d.fallback_reason.reset();
    } else {
      reason = "filtered_underfill";
    }
  }
  if (reason) {
    d.fallback_reason = reason;
    best = TESSEL_TRY(exact_scored(ctx, store, c, query, rest));
    if (!best) return std::optional<StoreAnswer>();
  }
  for (const Scored& s : *best) answer.hits.push_back(Hit{s.position, Value(s.score)});
  return std::optional<StoreAnswer>(std::move(answer));
}

namespace {

// The admitted rows the index finds nearest, re-scored exactly ("hnsw_mask"),
// or, when it stops early, every admitted row scored (the reason says why).
// None when a score is NaN.
Result<std::optional<std::vector<Scored>>> masked_scored(const ExecutionContext& ctx, const EmbeddingStore& store,
                                                         const StoreCandidates& c, const embeddings::VectorQuery& query,
                                                         std::uint64_t k, RetrievalDiagnostic& d) {
  const embeddings::VectorSlotFilter filter{&store.slot_to_entity, [&](std::uint64_t entity) {
                                              const std::optional<std::uint64_t> slot =
                                                  store.entity_to_slot.slot_of(entity);
                                              return slot && c.position_of_slot[*slot] != kNoItem;
                                            }};
  const embeddings::MaskedSearch found =
      TESSEL_TRY(embeddings::masked_hnsw_search(store, query, k, c.embedded, filter));
  switch (found.stop) {
    case embeddings::MaskedSearch::Stop::VisitLimit:
      d.fallback_reason = "exact_mask_visit_limit";
      return exact_scored(ctx, store, c, query, k);
    case embeddings::MaskedSearch::Stop::Unreached:
      d.fallback_reason = "exact_mask_unreached";
      return exact_scored(ctx, store, c, query, k);
    case embeddings::MaskedSearch::Stop::None: break;
  }
  std::vector<Scored> scored;
  scored.reserve(found.rows.size());
  for (std::uint64_t row : found.rows) {
    const std::uint64_t p = c.position_of_slot[row];
    if (p == kNoItem)
      return GraphError::internal("the masked index search answered a row the mask refuses", TESSEL_HERE);
    const double s = static_cast<double>(embeddings::score_row(store, row, query));
    if (std::isnan(s)) return std::optional<std::vector<Scored>>();
    scored.push_back(Scored{s, p});
  }
  std::sort(scored.begin(), scored.end(), scored_before);
  if (scored.size() > k) scored.resize(static_cast<std::size_t>(k));
  d.actual_mode = "hnsw_mask";
  d.fallback_reason.reset();
  return std::optional<std::vector<Scored>>(std::move(scored));
}

}  // namespace
}  // namespace retrieval_parts

}  // namespace tessel::cypher::exec
