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
#include "graph/features/temporal/valid_time_mask.h"
#include "graph/languages/cypher/executor/aggregation/sort_keys.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/fused_node_scan.h"
#include "graph/languages/cypher/executor/match/path_binding.h"
#include "graph/languages/cypher/executor/match/row.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"
#include "graph/languages/cypher/executor/scalar_functions/function_target.h"
#include "graph/languages/cypher/executor/scalar_functions/retrieval_arguments.h"
#include "graph/languages/cypher/executor/scalar_functions/retrieval_caches.h"
#include "graph/languages/cypher/parser/display_text.h"
#include "graph/languages/cypher/planner/optimizer.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/interned_key.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

using E = Expression;
using embeddings::EmbeddingStore;
using embeddings::SimilarityMetric;

constexpr std::uint64_t kNoItem = ~std::uint64_t{0};
constexpr std::uint64_t kNoSlot = ~std::uint64_t{0};
// From this k on, 4k does not fit: such a top-k takes every candidate anyway.
constexpr std::uint64_t kLargestIndexedK = std::uint64_t{1} << 62;

// ---- hits and their rows ----------------------------------------------------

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

RowSet empty_result(const std::vector<ReturnItem>& items) {
  RowSet out;
  for (const ReturnItem& item : items) out.columns.push_back(item_column_name(item));
  return out;
}

// ---- the vector_score call --------------------------------------------------

struct ResolvedCall {
  std::string variable;
  std::string property;
  std::vector<float> query;
  VectorScoreOptions options;
};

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
    } else if (auto it = store.entity_to_slot.find(entities[p]); it != store.entity_to_slot.end()) {
      slot = it->second;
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

struct Scored {
  double score = 0;
  std::uint64_t position = 0;
};
bool scored_before(const Scored& a, const Scored& b) {
  return a.score != b.score ? a.score > b.score : a.position < b.position;
}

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
  const absl::flat_hash_set<std::uint64_t> dirty = embeddings::dirty_rows(store);
  for (const auto& [distance, slot] : near)
    if (slot < rows && !dirty.contains(slot)) take(slot);
  for (std::uint64_t slot : dirty)
    if (slot < rows) take(slot);
  for (std::uint64_t slot = std::min(embeddings::index_mark(store), rows); slot < rows; ++slot) take(slot);
  if (nan) return std::nullopt;
  std::sort(found.begin(), found.end(), scored_before);
  if (found.size() > k) found.resize(static_cast<std::size_t>(k));
  if (found.size() < std::min<std::uint64_t>(k, c.embedded)) return std::nullopt;
  return found;
}

struct StoreAnswer {
  std::vector<Hit> hits;
  RetrievalDiagnostic diagnostic;
};

// The top-k of candidates held in one store: the null candidates first (in
// order), then the best scored ones, through the index when the store's
// index may serve, else exactly. None when the general sort must answer.
Result<std::optional<std::vector<Scored>>> masked_scored(const ExecutionContext& ctx, const EmbeddingStore& store,
                                                         const StoreCandidates& c, const embeddings::VectorQuery& query,
                                                         std::uint64_t k, RetrievalDiagnostic& d);

Result<std::optional<StoreAnswer>> rank_store_candidates(const ExecutionContext& ctx, const EmbeddingStore& store,
                                                         const std::string& type, bool relationship,
                                                         const std::vector<std::uint64_t>& entities,
                                                         const ResolvedCall& call, std::uint64_t k, bool non_null_only,
                                                         bool masked = false) {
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

// The admitted rows the index finds nearest, re-scored exactly ("hnsw_mask"),
// or, when it stops early, every admitted row scored (the reason says why).
// None when a score is NaN.
Result<std::optional<std::vector<Scored>>> masked_scored(const ExecutionContext& ctx, const EmbeddingStore& store,
                                                         const StoreCandidates& c, const embeddings::VectorQuery& query,
                                                         std::uint64_t k, RetrievalDiagnostic& d) {
  const temporal::VectorSlotFilter filter{&store.slot_to_entity, [&](std::uint64_t entity) {
                                            auto it = store.entity_to_slot.find(entity);
                                            return it != store.entity_to_slot.end() &&
                                                   c.position_of_slot[it->second] != kNoItem;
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

// ---- exact scoring of the incoming rows -----------------------------------------

Result<RowSet> exact_row_top_k(const ExecutionContext& ctx, const Clause::FusedVectorScoreTopK& op,
                               const Expression& call, const std::vector<BindingRow>& rows) {
  TopKHeap heap({SortKeySpec{false, false}}, op.limit);
  Value score[1];
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) TESSEL_TRY(check_deadline_sampled(ctx, i));
    score[0] = TESSEL_TRY(evaluate_expression(ctx, call, rows[i]));
    if (op.non_null_only && score[0].is_null()) continue;
    topk_offer(heap, score, i, i);
  }
  std::vector<Hit> hits;
  for (auto& [keys, position] : topk_into_sorted(std::move(heap))) hits.push_back(Hit{position, std::move(keys[0])});
  return project_hits(ctx, op.return_clause.items, op.score_item_index, hits,
                      [&](std::uint64_t p) -> const BindingRow& { return rows[p]; });
}

std::optional<std::string> node_type_of(const DirGraph& g, std::uint32_t node) {
  auto key = storage::backend_node_type(g.backend, node);
  if (!key) return std::nullopt;
  auto name = resolve_key(*g.interner, *key);
  if (!name.ok()) return std::nullopt;
  return std::string(*name);
}

template <class Stores>
const EmbeddingStore* find_store(const Stores& m, const std::string& type, const std::string& property) {
  auto it = m.find({type, property});
  return it == m.end() ? nullptr : &it->second;
}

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
    if (!key || (type_key && *key != *type_key)) return std::nullopt;
    type_key = key;
    out.push_back(*n);
  }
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
    auto [at, added] = group_of.try_emplace(*type, batch.groups.size());
    if (added) {
      const EmbeddingStore* store = find_store(*g.relationship_embeddings, *type, column);
      if (store == nullptr) return Out();
      batch.groups.push_back(RelationshipStoreGroup{std::move(*type), store, 0});
    }
    RelationshipStoreGroup& group = batch.groups[at->second];
    auto slot = group.store->entity_to_slot.find(r->edge);
    if (slot == group.store->entity_to_slot.end()) {
      if (!missing_allowed) return Out();
      continue;
    }
    auto [first, fresh] =
        batch.first_row.try_emplace(r->edge, RelationshipStoreBatch::First{i, at->second, slot->second});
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
  std::vector<std::size_t> renumbered(order.size());
  std::vector<RelationshipStoreGroup> sorted;
  sorted.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    renumbered[order[i]] = i;
    sorted.push_back(std::move(batch.groups[order[i]]));
  }
  batch.groups = std::move(sorted);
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
  for (const auto& [edge, first] : batch->first_row) {
    TESSEL_TRY(check_deadline_sampled(ctx, step++));
    const double s =
        static_cast<double>(embeddings::score_row(*batch->groups[first.group].store, first.slot, queries[first.group]));
    if (std::isnan(s)) return Out();
    scored.push_back(Scored{s, first.row});
    if (auto further = batch->further_rows.find(edge); further != batch->further_rows.end())
      for (std::uint64_t row : further->second) scored.push_back(Scored{s, row});
  }
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(op.limit, scored.size()));
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k), scored.end(), scored_before);
  scored.resize(k);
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

Result<RowSet> run_fused_vector_score_top_k(const ExecutionContext& ctx, const Clause::FusedVectorScoreTopK& op,
                                            RowSet input) {
  const std::vector<ReturnItem>& items = op.return_clause.items;
  if (op.limit == 0 || input.rows.empty()) return empty_result(items);
  const Expression call = fold_constant_expression(ctx, op.score_call);
  const std::vector<BindingRow>& rows = input.rows;
  RetrievalDiagnostic d = start_diagnostic();
  const auto* f = call.as<E::FunctionCall>();
  if (f && f->args.size() >= 3 && f->args.size() <= 5)
    d.requested_policy = TESSEL_TRY(vector_score_policy(ctx, f->args));

  const DirGraph* g = dir_graph_of(ctx);
  const auto* v = f && !f->args.empty() ? f->args[0].as<E::Variable>() : nullptr;
  if (g != nullptr && v != nullptr && op.descending) {
    const bool relationship = row_edge(rows[0], v->name) != nullptr;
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
        if (served) {
          push_query_diagnostic(ctx, d);
          return std::move(*served);
        }
      }
      if (resolved->options.exact) {
        d.fallback_reason = "forced_exact";
      } else if (store == nullptr) {
        d.fallback_reason = "row_coverage";
      } else {
        const std::string store_text = relationship
                                           ? fmt::format("relationship:{}.{}", entities->first, resolved->property)
                                           : fmt::format("{}.{}", entities->first, resolved->property);
        std::optional<StoreAnswer> answer = TESSEL_TRY(rank_store_candidates(
            ctx, *store, entities->first, relationship, entities->second, *resolved, op.limit, op.non_null_only));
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
  push_query_diagnostic(ctx, d);
  return exact_row_top_k(ctx, op, call, rows);
}

// ---- text_bm25 --------------------------------------------------------------------

namespace {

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
    const text_index::TextIndex& index = entry->index;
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

// The text top-k of an opening MATCH of every node of one type, when each
// of them holds a document of a fresh index and the type's nodes ascend by
// slot: the index's own top k is then the answer, ties in slot order as in
// node order, found without a pass over the nodes. None when any of that
// does not hold (the caller then ranks the candidates one by one).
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
    // Fresh: its documents are the type's nodes that hold a text, so as
    // many documents as nodes means every node has one.
    if (!embeddings::text_index_in_step(g, entry, embeddings::TextIndexEntity::Node)) return Out();
    if (entry.index.document_count() != slice->size()) return Out();
    TESSEL_TRY(check_work_units(*ctx.budget, slice->size(), "MATCH"));
    for (const auto& [score, slot] : text_index::top_k(entry.index, *prepared->query, op.limit)) {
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

}  // namespace

Result<RowSet> run_fused_text_bm25_top_k(const ExecutionContext& ctx, const Clause::FusedTextBm25TopK& op,
                                         RowSet input) {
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

Result<void> note_vector_orderings(const ExecutionContext& ctx, const std::vector<FusedSortKey>& keys) {
  for (const FusedSortKey& key : keys) {
    const auto* f = key.expression.as<E::FunctionCall>();
    if (!f || f->name != "vector_score" || f->args.size() < 3 || f->args.size() > 5) continue;
    RetrievalDiagnostic d{"auto", "exact", "ordering_requires_exact", std::nullopt};
    d.requested_policy = TESSEL_TRY(vector_score_policy(ctx, f->args));
    push_query_diagnostic(ctx, std::move(d));
  }
  return {};
}

namespace {

// ---- relationship patterns ------------------------------------------------------

// The MATCH of one directed relationship between two nodes and nothing
// else: a relationship variable, one hop, no property maps, no WHERE of its
// own; each end unlabelled or of one node type; two distinct end variables.
struct RelationshipShape {
  const NodePattern* left = nullptr;
  const EdgePattern* edge = nullptr;
  const NodePattern* right = nullptr;
};

std::optional<RelationshipShape> single_relationship_pattern(const MatchClause& match) {
  if (match.patterns.size() != 1 || !match.path_assignments.empty() || match.where_clause || match.limit_hint ||
      match.distinct_node_hint || !match.node_anchors.empty() || match.patterns[0].elements.size() != 3)
    return std::nullopt;
  const auto& elements = match.patterns[0].elements;
  RelationshipShape shape{elements[0].node(), elements[1].edge(), elements[2].node()};
  if (!shape.left || !shape.edge || !shape.right) return std::nullopt;
  const EdgePattern& e = *shape.edge;
  if (!e.variable || e.direction == Direction::Both || e.var_length || (e.properties && !e.properties->empty()) ||
      e.edge_filter || !e.type_params.empty())
    return std::nullopt;
  for (const NodePattern* n : {shape.left, shape.right})
    if (!n->extra_labels.empty() || n->alt_labels || (n->properties && !n->properties->empty()) ||
        !n->label_params.empty() || (n->variable && *n->variable == *e.variable))
      return std::nullopt;
  if (shape.left->variable && shape.right->variable && *shape.left->variable == *shape.right->variable)
    return std::nullopt;
  return shape;
}

struct RelationshipHit {
  double score = 0;
  std::uint64_t store = 0;  // which selected store
  std::uint32_t edge = 0;
};

// The best `want` relationships of one store, best first (score, then slot),
// through its index when `indexed`; none when a score is NaN.
Result<std::optional<std::vector<RelationshipHit>>> store_best(const ExecutionContext& ctx, const EmbeddingStore& store,
                                                               std::uint64_t which,
                                                               const embeddings::VectorQuery& query, std::uint64_t want,
                                                               bool indexed) {
  using Out = std::optional<std::vector<RelationshipHit>>;
  const std::uint64_t rows = store.slot_to_entity.size();
  embeddings::TopK<double, std::uint64_t> best(static_cast<std::size_t>(std::min(want, rows)));
  bool nan = false;
  auto take = [&](std::uint64_t slot) {
    const double s = static_cast<double>(embeddings::score_row(store, slot, query));
    nan |= std::isnan(s);
    best.push(s, slot);
  };
  if (indexed) {
    const std::uint64_t wanted = std::min(rows, 4 * want);
    const std::size_t ef = static_cast<std::size_t>(std::max<std::uint64_t>(wanted, store.index->params.ef_search));
    std::vector<std::pair<float, std::uint32_t>> near = embeddings::hnsw_search(*store.index, store, query, ef);
    if (near.size() > wanted) near.resize(static_cast<std::size_t>(wanted));
    for (const auto& [distance, slot] : near)
      if (slot < rows) take(slot);
  } else {
    for (std::uint64_t slot = 0; slot < rows; ++slot) {
      TESSEL_TRY(check_deadline_sampled(ctx, slot));
      take(slot);
    }
  }
  if (nan) return Out();
  std::vector<RelationshipHit> out;
  for (const auto& r : std::move(best).take_sorted())
    out.push_back(RelationshipHit{r.score, which, static_cast<std::uint32_t>(store.slot_to_entity[r.id])});
  return Out(std::move(out));
}

// A vector top-k over the relationships of one pattern, answered from the
// relationship stores of the types in play. None (the pipeline matches and
// scores the rows) whenever the answer could differ from the rows': a type
// without a store, a relationship of the type without a vector (unless the
// MATCH keeps non-null scores only), an end node of another label, an index
// behind its store, a NaN score, or equal scores among the best k + 1, whose
// order is the match's to give.
Result<std::optional<RowSet>> serve_relationship_top_k(const ExecutionContext& ctx, const DirGraph& g,
                                                       const RelationshipShape& shape,
                                                       const Clause::FusedVectorScoreTopK& op) {
  using Out = std::optional<RowSet>;
  const EdgePattern& e = *shape.edge;
  const std::shared_ptr<const ConnectionTypeCounts> counts = TESSEL_TRY(connection_type_counts(g));
  std::vector<std::string> types;
  if (e.connection_types) {
    types = *e.connection_types;
  } else if (e.connection_type) {
    types.push_back(*e.connection_type);
  } else {
    for (const auto& [name, count] : *counts)
      if (count > 0) types.push_back(name);
  }
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  if (types.empty()) return Out();
  const Expression call = fold_constant_expression(ctx, op.score_call);
  const auto* f = call.as<E::FunctionCall>();
  const auto* v = f && !f->args.empty() ? f->args[0].as<E::Variable>() : nullptr;
  if (!v || v->name != *e.variable) return Out();
  std::optional<ResolvedCall> resolved = TESSEL_TRY(resolve_vector_score_call(ctx, call, BindingRow{}));
  if (!resolved) return Out();
  for (float x : resolved->query)
    if (!std::isfinite(x)) return Out();

  const NodePattern* source = e.direction == Direction::Outgoing ? shape.left : shape.right;
  const NodePattern* target = e.direction == Direction::Outgoing ? shape.right : shape.left;
  const std::optional<InternedKey> source_type =
      source->node_type ? std::optional<InternedKey>(name_key(*source->node_type)) : std::nullopt;
  const std::optional<InternedKey> target_type =
      target->node_type ? std::optional<InternedKey>(name_key(*target->node_type)) : std::nullopt;
  for (const std::optional<InternedKey>& t : {source_type, target_type})
    if (t && secondary_label_members(g, *t) != nullptr) return Out();
  // The end labels hold for every relationship of a type whose recorded
  // source (target) types are that one label alone; otherwise each stored
  // relationship's ends are tested.
  auto ends_confirmed = [&](const std::string& type) {
    auto meta = g.connection_type_metadata->find(type);
    auto only = [](const absl::flat_hash_set<std::string>& ends, const std::string& label) {
      return ends.size() == 1 && *ends.begin() == label;
    };
    if (meta == g.connection_type_metadata->end()) return !source_type && !target_type;
    return (!source_type || only(meta->second.source_types, *source->node_type)) &&
           (!target_type || only(meta->second.target_types, *target->node_type));
  };

  struct Selected {
    const EmbeddingStore* store;
    SimilarityMetric metric;
    bool indexed;
  };
  std::vector<Selected> selected;
  std::vector<InternedKey> keys;  // the type of each selected store
  std::uint64_t vectors = 0;
  bool all_indexed = true;
  std::vector<std::string> store_texts;
  for (const std::string& type : types) {
    const EmbeddingStore* store = find_store(*g.relationship_embeddings, type, resolved->property);
    if (store == nullptr || store->dimension != resolved->query.size()) return Out();
    auto metric = vector_score_metric(resolved->options, *store);
    if (!metric.ok()) return Out();
    if (!resolved->options.exact && store->index && embeddings::outstanding_rows(*store) > 0) return Out();
    const std::uint64_t rows = store->slot_to_entity.size();
    auto live = counts->find(type);
    const std::uint64_t type_count = live == counts->end() ? 0 : live->second;
    if (!op.non_null_only && type_count != rows) return Out();
    // Every stored relationship is a live one of the type whose ends the
    // pattern admits: tested one by one unless the type's recorded end
    // types confirm the labels (the hits are then tested as they are read).
    const InternedKey key = name_key(type);
    if (!ends_confirmed(type))
      for (std::uint64_t slot = 0; slot < rows; ++slot) {
        TESSEL_TRY(check_deadline_sampled(ctx, slot));
        const auto edge = static_cast<storage::EdgeIndex>(store->slot_to_entity[slot]);
        const auto* record = storage::backend_edge_record(g.backend, edge);
        auto ends = storage::edge_endpoints_by_index(g.backend, edge);
        if (record == nullptr || !ends || record->connection_type != key) return Out();
        if (source_type && storage::backend_node_type(g.backend, ends->first) != source_type) return Out();
        if (target_type && storage::backend_node_type(g.backend, ends->second) != target_type) return Out();
      }
    keys.push_back(key);
    const bool indexed = !resolved->options.exact && store->index && *metric != SimilarityMetric::Poincare &&
                         *metric == store->index->metric && op.limit < kLargestIndexedK;
    all_indexed &= store->index != nullptr;
    selected.push_back(Selected{store, *metric, indexed});
    vectors += rows;
    store_texts.push_back(fmt::format("relationship:{}.{}", type, resolved->property));
  }
  TESSEL_TRY(check_work_units(*ctx.budget, vectors, "MATCH"));
  TESSEL_TRY(check_deadline(ctx));

  // One statement reports one route: unless every store may answer through
  // its index, every store is scored exactly.
  const bool hnsw = std::all_of(selected.begin(), selected.end(), [](const Selected& s) { return s.indexed; });
  const std::uint64_t want = op.limit == std::numeric_limits<std::uint64_t>::max() ? op.limit : op.limit + 1;
  std::vector<RelationshipHit> merged;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const embeddings::VectorQuery query = embeddings::make_vector_query(resolved->query, selected[i].metric);
    auto best = TESSEL_TRY(store_best(ctx, *selected[i].store, i, query, want, hnsw));
    if (!best) return Out();
    merged.insert(merged.end(), best->begin(), best->end());
  }
  std::sort(merged.begin(), merged.end(), [](const RelationshipHit& a, const RelationshipHit& b) {
    return a.score != b.score ? a.score > b.score : a.store != b.store ? a.store < b.store : a.edge < b.edge;
  });
  if (merged.size() > want) merged.resize(static_cast<std::size_t>(want));
  for (std::size_t i = 1; i < merged.size(); ++i)
    if (merged[i].score == merged[i - 1].score) return Out();
  if (merged.size() > op.limit) merged.resize(static_cast<std::size_t>(op.limit));

  RetrievalDiagnostic d = start_diagnostic();
  d.store = fmt::format("{}", fmt::join(store_texts, ","));
  d.fallback_reason.reset();
  if (hnsw) {
    d.actual_mode = "hnsw";
  } else if (resolved->options.exact) {
    d.requested_policy = "exact";
    d.fallback_reason = "forced_exact";
    d.store.reset();
  } else {
    d.fallback_reason = all_indexed ? "metric_mismatch" : "no_index";
  }

  std::vector<BindingRow> rows;
  rows.reserve(merged.size());
  std::vector<Hit> hits;
  for (const RelationshipHit& h : merged) {
    const auto* record = storage::backend_edge_record(g.backend, h.edge);
    auto ends = storage::edge_endpoints_by_index(g.backend, h.edge);
    if (record == nullptr || !ends || record->connection_type != keys[h.store]) return Out();
    if (source_type && storage::backend_node_type(g.backend, ends->first) != source_type) return Out();
    if (target_type && storage::backend_node_type(g.backend, ends->second) != target_type) return Out();
    BindingRow row;
    const std::uint32_t left = e.direction == Direction::Outgoing ? ends->first : ends->second;
    const std::uint32_t right = e.direction == Direction::Outgoing ? ends->second : ends->first;
    if (shape.left->variable) row_set_node(row, *shape.left->variable, left);
    row_set_edge(row, *e.variable,
                 RelationshipBinding{identity_lookup(ctx, h.edge), ends->first, ends->second, h.edge});
    if (shape.right->variable) row_set_node(row, *shape.right->variable, right);
    hits.push_back(Hit{rows.size(), Value(h.score)});
    rows.push_back(std::move(row));
  }
  push_query_diagnostic(ctx, d);
  return Out(TESSEL_TRY(project_hits(ctx, op.return_clause.items, op.score_item_index, hits,
                                     [&](std::uint64_t p) -> const BindingRow& { return rows[p]; })));
}

}  // namespace

Result<std::optional<std::vector<std::uint32_t>>> typed_endpoint_candidates(const ExecutionContext& ctx,
                                                                            std::string_view type,
                                                                            const temporal::ValidTimeMask* mask) {
  using Out = std::optional<std::vector<std::uint32_t>>;
  const DirGraph* g = dir_graph_of(ctx);
  if (g == nullptr || secondary_label_members(*g, name_key(type)) != nullptr) return Out();
  const std::optional<indexes::NodeSlice> bucket = g->type_index.nodes_of_type(type);
  if (!bucket) return Out();
  std::vector<std::uint32_t> out;
  out.reserve(mask == nullptr ? bucket->size() : 0);
  std::uint64_t step = 0;
  for (const auto& part : bucket->parts())
    for (std::uint32_t n : part) {
      TESSEL_TRY(check_deadline_sampled(ctx, step++));
      if (mask == nullptr || mask->node_visible(n)) out.push_back(n);
    }
  TESSEL_TRY(check_work_units(*ctx.budget, out.size(), "MATCH"));
  return Out(std::move(out));
}

Result<std::optional<RowSet>> serve_fused_retrieval(const ExecutionContext& ctx, const MatchClause& match,
                                                    const Clause& top_k) {
  using Out = std::optional<RowSet>;
  const DirGraph* g = dir_graph_of(ctx);
  if (g == nullptr || valid_slice_of(ctx)) return Out();
  // Under a valid-time mask the candidates are the nodes it admits.
  const temporal::ValidTimeMask* mask = ctx.valid_mask.get();
  const NodePattern* node = single_label_node(match);
  if (node == nullptr) {
    const auto* op = top_k.as<Clause::FusedVectorScoreTopK>();
    if (mask != nullptr || !op || !op->descending || op->limit == 0) return Out();
    auto shape = single_relationship_pattern(match);
    if (!shape) return Out();
    return serve_relationship_top_k(ctx, *g, *shape, *op);
  }
  if (const auto* text = top_k.as<Clause::FusedTextBm25TopK>()) {
    if (text->limit == 0 || text->sort_keys.empty() || text->sort_keys[0].ascending) return Out();
    const Expression call = fold_constant_expression(ctx, text->score_call);
    const auto* f = call.as<E::FunctionCall>();
    const auto* v = f && !f->args.empty() ? f->args[0].as<E::Variable>() : nullptr;
    if (!v || v->name != *node->variable) return Out();
    if (mask == nullptr) {
      std::optional<RowSet> whole = TESSEL_TRY(bm25_whole_type_top_k(ctx, *g, *text, call, *node));
      if (whole) return whole;
    }
    std::optional<std::vector<NodeIdx>> candidates = TESSEL_TRY(typed_endpoint_candidates(ctx, *node->node_type, mask));
    if (!candidates) return Out();
    const std::vector<NodeIdx>& nodes = *candidates;
    BindingRow row;
    return bm25_index_top_k(
        ctx, *text, call, nodes.size(),
        [&](const std::string&, std::size_t p) { return std::optional<std::uint32_t>(nodes[p]); },
        [&](std::uint64_t p) -> const BindingRow& {
          row.nodes.clear();
          row_set_node(row, *node->variable, nodes[p]);
          return row;
        });
  }
  const auto* op = top_k.as<Clause::FusedVectorScoreTopK>();
  if (!op || !op->descending || op->limit == 0) return Out();
  const Expression call = fold_constant_expression(ctx, op->score_call);
  const auto* f = call.as<E::FunctionCall>();
  const auto* v = f && !f->args.empty() ? f->args[0].as<E::Variable>() : nullptr;
  if (!v || v->name != *node->variable) return Out();
  const std::string& type = *node->node_type;
  std::optional<std::vector<NodeIdx>> candidates = TESSEL_TRY(typed_endpoint_candidates(ctx, type, mask));
  if (!candidates || candidates->empty()) return Out();
  const std::vector<NodeIdx>& nodes = *candidates;
  BindingRow probe;
  row_set_node(probe, *node->variable, nodes[0]);
  std::optional<ResolvedCall> resolved = TESSEL_TRY(resolve_vector_score_call(ctx, call, probe));
  if (!resolved) return Out();
  const EmbeddingStore* store = find_store(*g->node_embeddings, type, resolved->property);
  if (store == nullptr || store->slot_to_entity.empty()) return Out();
  const InternedKey key = name_key(type);
  std::vector<std::uint64_t> entities;
  entities.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    TESSEL_TRY(check_deadline_sampled(ctx, i));
    auto k = storage::backend_node_type(g->backend, nodes[i]);
    // A secondary label (nodes of several types), or an admitted list out of
    // node order, takes the rows.
    if (!k || *k != key || (i > 0 && nodes[i] <= nodes[i - 1])) return Out();
    entities.push_back(nodes[i]);
  }
  // A mask that hides none of the type's nodes (an undeclared type) ranks
  // as a read without one.
  const bool masked = mask != nullptr && nodes.size() < count_nodes_with_label(*g, type);
  std::optional<StoreAnswer> answer = TESSEL_TRY(
      rank_store_candidates(ctx, *store, type, false, entities, *resolved, op->limit, op->non_null_only, masked));
  if (!answer) return Out();
  push_query_diagnostic(ctx, answer->diagnostic);
  BindingRow row;
  return Out(TESSEL_TRY(project_hits(ctx, op->return_clause.items, op->score_item_index, answer->hits,
                                     [&](std::uint64_t p) -> const BindingRow& {
                                       row.nodes.clear();
                                       row_set_node(row, *node->variable, nodes[p]);
                                       return row;
                                     })));
}

}  // namespace tessel::cypher::exec
