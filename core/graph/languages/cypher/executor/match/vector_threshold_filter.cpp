/*
 * Recognises a WHERE condition that compares a vector_score call with a number literal, and judges
 * rows against it without running the general expression evaluator for each one. The compile step
 * reads the query vector, its norm, the options and the threshold once into a filter; any shape or
 * argument it cannot settle yields no filter instead of an error. The verdict step then finds the
 * row's node or relationship, picks the embedding store by that entity's type, and scores the
 * stored vector. Whatever it cannot settle for a row comes back as Undecided.
 */
#include "graph/languages/cypher/executor/match/vector_threshold_filter.h"

#include <cmath>

#include "graph/embeddings/vector_scoring.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/scalar_functions/function_target.h"
#include "graph/languages/cypher/planner/optimizer.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::cypher::exec {
namespace {

using P = Predicate;
using E = Expression;

// A number literal read exactly as a double.
std::optional<double> threshold_of(const Expression& e) {
  const auto* lit = e.as<E::Literal>();
  if (lit == nullptr) return std::nullopt;
  if (const double* d = lit->value.as_float()) return *d;
  // Beyond 2^53 in magnitude neighbouring integers share a double: 2^53 + 1 would round to 2^53
  // and shift the threshold, so such literals are declined.
  if (const std::int64_t* i = lit->value.as_int(); i && *i <= (std::int64_t{1} << 53) && *i >= -(std::int64_t{1} << 53))
    return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<VectorThresholdFilter> compile_comparison(const ExecutionContext& ctx, const P::Comparison& c) {
  bool call_on_left = true;
  bool greater = false;
  switch (c.op) {
    case ComparisonOp::GreaterThan:
    case ComparisonOp::GreaterThanEq: greater = true; break;
    case ComparisonOp::LessThan:
    case ComparisonOp::LessThanEq: greater = false; break;
    default: return std::nullopt;
  }
  const auto* call = c.left->as<E::FunctionCall>();
  if (call == nullptr) {
    call = c.right->as<E::FunctionCall>();
    call_on_left = false;
    // With the call on the right the comparison is mirrored: `0.8 < vector_score(...)` sets
    // greater to false above, and the flip makes it true, meaning score > 0.8. Inclusiveness needs
    // no flip, since swapping sides keeps equality.
    greater = !greater;
  }
  if (call == nullptr || call->name != "vector_score" || call->distinct || call->args.size() < 3 ||
      call->args.size() > 5)
    return std::nullopt;
  auto threshold = threshold_of(call_on_left ? *c.right : *c.left);
  if (!threshold || std::isnan(*threshold)) return std::nullopt;
  const auto* variable = call->args[0].as<E::Variable>();
  const auto* store = call->args[1].as<E::Literal>();
  if (variable == nullptr || store == nullptr || store->value.as_string() == nullptr) return std::nullopt;
  // The query and options are evaluated once below against an empty row, so none of them may
  // depend on a row's bindings.
  for (std::size_t i = 2; i < call->args.size(); ++i)
    if (!is_plan_time_constant(call->args[i])) return std::nullopt;
  VectorThresholdFilter f;
  auto query = vector_score_query(ctx, call->args[2], BindingRow{});
  if (!query.ok()) return std::nullopt;
  f.query = std::move(*query);
  // The metric is only settled per row, once the store is known, so the norm is computed ahead
  // under Cosine and reused for each row.
  f.query_norm = embeddings::make_vector_query(f.query, embeddings::SimilarityMetric::Cosine).norm;
  std::vector<Value> trailing;
  for (std::size_t i = 3; i < call->args.size(); ++i) {
    auto v = evaluate_expression(ctx, call->args[i], BindingRow{});
    if (!v.ok()) return std::nullopt;
    trailing.push_back(std::move(*v));
  }
  auto options = check_vector_score_options(trailing);
  if (!options.ok()) return std::nullopt;
  f.options = *options;
  f.variable = variable->name;
  f.store = *store->value.as_string();
  f.threshold = *threshold;
  f.greater = greater;
  f.inclusive = c.op == ComparisonOp::GreaterThanEq || c.op == ComparisonOp::LessThanEq;
  return f;
}

}  // namespace

// Looks one AND deep: in `(score > 0.8 AND x) AND y` the left side is itself an AND, so no filter
// comes from it. The residual points into `pred`, which must outlive the filter.
std::optional<VectorThresholdFilter> compile_vector_score_threshold(const ExecutionContext& ctx,
                                                                    const Predicate& pred) {
  if (const auto* a = pred.as<P::And>()) {
    if (const auto* c = a->left->as<P::Comparison>())
      if (auto f = compile_comparison(ctx, *c)) {
        f->residual = &*a->right;
        return f;
      }
    if (const auto* c = a->right->as<P::Comparison>())
      if (auto f = compile_comparison(ctx, *c)) {
        f->residual = &*a->left;
        return f;
      }
    return std::nullopt;
  }
  if (const auto* c = pred.as<P::Comparison>()) return compile_comparison(ctx, *c);
  return std::nullopt;
}

RowVerdict vector_score_threshold_verdict(const ExecutionContext& ctx, const VectorThresholdFilter& filter,
                                          const BindingRow& row) {
  // A failing conjunct leaves the other side unread here; the general
  // evaluator decides whether it is read, so only a passing row is ours.
  const RowVerdict fail = filter.residual == nullptr ? RowVerdict::Fail : RowVerdict::Undecided;
  const DirGraph* g = dir_graph_of(ctx);
  if (g == nullptr) return RowVerdict::Undecided;
  const embeddings::EmbeddingStore* found = nullptr;
  std::uint64_t entity = 0;
  if (const RelationshipBinding* r = row_edge(row, filter.variable)) {
    auto type = live_relationship_type(ctx, *r);
    if (!type) return RowVerdict::Undecided;
    auto it = g->relationship_embeddings->find({*type, filter.store});
    if (it == g->relationship_embeddings->end()) return RowVerdict::Undecided;
    found = &it->second;
    entity = r->edge;
  } else {
    auto node = row_node(row, filter.variable);
    if (!node) return RowVerdict::Undecided;
    auto key = storage::backend_node_type(g->backend, *node);
    if (!key) return RowVerdict::Undecided;
    // The store map is keyed by type name and store name, so the node's interned type key is
    // turned back into text first.
    auto type = resolve_key(*g->interner, *key);
    if (!type.ok()) return RowVerdict::Undecided;
    auto it = g->node_embeddings->find({std::string(*type), filter.store});
    if (it == g->node_embeddings->end()) return RowVerdict::Undecided;
    found = &it->second;
    entity = *node;
  }
  const embeddings::EmbeddingStore& store = *found;
  if (store.dimension != filter.query.size()) return RowVerdict::Undecided;
  auto metric = vector_score_metric(filter.options, store);
  if (!metric.ok()) return RowVerdict::Undecided;
  const std::optional<std::uint64_t> slot = store.entity_to_slot.slot_of(entity);
  // An entity without a vector in the store cannot pass, as comparing null with the threshold is
  // not true.
  if (!slot) return fail;  // a null score
  const embeddings::VectorQuery q{filter.query, filter.query_norm, *metric};
  const double y = static_cast<double>(embeddings::score_row(store, *slot, q));
  const bool passes =
      (filter.greater ? y > filter.threshold : y < filter.threshold) || (filter.inclusive && y == filter.threshold);
  // Pass speaks for the score alone; the residual is not evaluated here.
  return passes ? RowVerdict::Pass : fail;
}

}  // namespace tessel::cypher::exec
