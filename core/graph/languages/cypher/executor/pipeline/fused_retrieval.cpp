// An opening MATCH of one labelled node or one relationship followed by a
// retrieval top-k, answered from the store or the text index without a row
// per candidate; and the candidates of a node type under a valid-time mask.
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

// The MATCH of one directed relationship between two nodes and nothing
// else: a relationship variable, one hop, no property maps, no WHERE of its
// own; each end unlabelled or of one node type; two distinct end variables.
struct RelationshipShape {
  // Left and right follow the written pattern, not the direction of the relationship. The pointers
  // borrow from the MATCH clause, which must outlive this shape.
  const NodePattern* left = nullptr;
  const EdgePattern* edge = nullptr;
  const NodePattern* right = nullptr;
};

// None is not an error: it means that the pattern asks for something the relationship stores
// cannot answer alone.
std::optional<RelationshipShape> single_relationship_pattern(const MatchClause& match) {
  if (match.patterns.size() != 1 || !match.path_assignments.empty() || match.where_clause || match.limit_hint ||
      match.distinct_node_hint || !match.node_anchors.empty() || match.patterns[0].elements.size() != 3)
    return std::nullopt;
  const auto& elements = match.patterns[0].elements;
  RelationshipShape shape{elements[0].node(), elements[1].edge(), elements[2].node()};
  if (!shape.left || !shape.edge || !shape.right) return std::nullopt;
  const EdgePattern& e = *shape.edge;
  // The variable is required because the score call is later checked against it. An undirected
  // pattern could match one relationship from either end, and a variable-length one is not a
  // single relationship.
  if (!e.variable || e.direction == Direction::Both || e.var_length || (e.properties && !e.properties->empty()) ||
      e.edge_filter || !e.type_params.empty())
    return std::nullopt;
  for (const NodePattern* n : {shape.left, shape.right})
    if (!n->extra_labels.empty() || n->alt_labels || (n->properties && !n->properties->empty()) ||
        !n->label_params.empty() || (n->variable && *n->variable == *e.variable))
      return std::nullopt;
  // A pattern such as (a)-[r]->(a) asks for loops alone, a condition that the ranking of a store
  // does not test.
  if (shape.left->variable && shape.right->variable && *shape.left->variable == *shape.right->variable)
    return std::nullopt;
  return shape;
}

// Carries a candidate between the ranking of single stores and the merge. The edge field holds the
// graph's edge index, already translated from the store's slot.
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
  // Capping at the row count keeps the heap small even when the caller asks for the largest
  // possible number.
  embeddings::TopK<double, std::uint64_t> best(static_cast<std::size_t>(std::min(want, rows)));
  bool nan = false;
  auto take = [&](std::uint64_t slot) {
    const double s = static_cast<double>(embeddings::score_row(store, slot, query));
    // A NaN is remembered rather than acted on at once; it cannot be ordered, so the whole result
    // is given up after the loop.
    nan |= std::isnan(s);
    best.push(s, slot);
  };
  if (indexed) {
    // The index is approximate, so it is asked for four times the wanted number and the exact
    // scores pick among them. With want 11 that is 44 candidates, or 30 if the store has 30 rows.
    // Callers bound the limit before choosing the index, which keeps the product from overflowing.
    const std::uint64_t wanted = std::min(rows, 4 * want);
    const std::size_t ef = static_cast<std::size_t>(std::max<std::uint64_t>(wanted, store.index->params.ef_search));
    std::vector<std::pair<float, std::uint32_t>> near = embeddings::hnsw_search(*store.index, store, query, ef);
    if (near.size() > wanted) near.resize(static_cast<std::size_t>(wanted));
    // The index's distance is dropped and the row scored again, so scores from both branches are
    // on the same scale. The bound keeps out slots beyond the store's rows.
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
  // Slots break ties within the store up to this point; afterwards hits are known by edge index.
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
    // A pattern without a type stands for all types that have relationships, so each of them will
    // need a store.
    for (const auto& [name, count] : *counts)
      if (count > 0) types.push_back(name);
  }
  // Sorting lets unique remove repeats and gives the stores a fixed order. Without it [:A|A] would
  // rank one store twice, and each hit would tie with its own copy.
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  if (types.empty()) return Out();
  // Folding first lets constant arguments be resolved below against an empty row, as no
  // relationship has been matched yet.
  const Expression call = fold_constant_expression(ctx, op.score_call);
  const auto* f = call.as<E::FunctionCall>();
  const auto* v = f && !f->args.empty() ? f->args[0].as<E::Variable>() : nullptr;
  // The call must score the relationship itself; a call on an end node is left to the pipeline.
  if (!v || v->name != *e.variable) return Out();
  std::optional<ResolvedCall> resolved = TESSEL_TRY(resolve_vector_score_call(ctx, call, BindingRow{}));
  if (!resolved) return Out();
  for (float x : resolved->query)
    if (!std::isfinite(x)) return Out();

  // The store and the graph know source and target, while the pattern knows left and right: in
  // (a)<-[r]-(b) the source is b.
  const NodePattern* source = e.direction == Direction::Outgoing ? shape.left : shape.right;
  const NodePattern* target = e.direction == Direction::Outgoing ? shape.right : shape.left;
  const std::optional<InternedKey> source_type =
      source->node_type ? std::optional<InternedKey>(name_key(*source->node_type)) : std::nullopt;
  const std::optional<InternedKey> target_type =
      target->node_type ? std::optional<InternedKey>(name_key(*target->node_type)) : std::nullopt;
  // If some nodes carry the label as a secondary one, comparing primary types would miss them.
  for (const std::optional<InternedKey>& t : {source_type, target_type})
    if (t && secondary_label_members(g, *t) != nullptr) return Out();
  // The end labels hold for every relationship of a type whose recorded
  // source (target) types are that one label alone; otherwise each stored
  // relationship's ends are tested.
  auto ends_confirmed = [&](const std::string& type) {
    // A type without metadata confirms nothing, so it passes only when neither end has a label.
    auto meta = g.connection_type_metadata->find(type);
    auto only = [](const absl::flat_hash_set<std::string>& ends, const std::string& label) {
      // The size test matters: if two source types are recorded, finding the label among them does
      // not prove it for every relationship.
      return ends.size() == 1 && *ends.begin() == label;
    };
    if (meta == g.connection_type_metadata->end()) return !source_type && !target_type;
    return (!source_type || only(meta->second.source_types, *source->node_type)) &&
           (!target_type || only(meta->second.target_types, *target->node_type));
  };

  // What is settled for one store before any scoring. The position in this list is the number that
  // a RelationshipHit carries, and keys runs parallel to it.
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
    // An unusable metric is not raised here; the row pipeline gets the statement and answers or
    // fails in its own way.
    auto metric = vector_score_metric(resolved->options, *store);
    if (!metric.ok()) return Out();
    if (!resolved->options.exact && store->index && embeddings::outstanding_rows(*store) > 0) return Out();
    const std::uint64_t rows = store->slot_to_entity.size();
    auto live = counts->find(type);
    const std::uint64_t type_count = live == counts->end() ? 0 : live->second;
    // With 100 relationships and 98 vectors, two would score null and still belong in the
    // ordering. The counts may differ only when null scores are dropped anyway.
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
        // A slot can name a relationship that is gone, or an edge index that now has another type.
        // Either one makes the store unfit to stand for the pattern.
        if (record == nullptr || !ends || record->connection_type != key) return Out();
        if (source_type && storage::backend_node_type(g.backend, ends->first) != source_type) return Out();
        if (target_type && storage::backend_node_type(g.backend, ends->second) != target_type) return Out();
      }
    keys.push_back(key);
    // The index serves only if exact search was not asked for, its metric is the one requested,
    // and the limit stays under the bound that store_best relies on.
    const bool indexed = !resolved->options.exact && store->index && *metric != SimilarityMetric::Poincare &&
                         *metric == store->index->metric && op.limit < kLargestIndexedK;
    // Records whether an index exists at all, usable or not; this later chooses the fallback
    // reason.
    all_indexed &= store->index != nullptr;
    selected.push_back(Selected{store, *metric, indexed});
    vectors += rows;
    store_texts.push_back(fmt::format("relationship:{}.{}", type, resolved->property));
  }
  // The budget is charged for the vectors of all the stores before scoring starts, even when an
  // index will visit fewer.
  TESSEL_TRY(check_work_units(*ctx.budget, vectors, "MATCH"));
  TESSEL_TRY(check_deadline(ctx));

  // One statement reports one route: unless every store may answer through
  // its index, every store is scored exactly.
  const bool hnsw = std::all_of(selected.begin(), selected.end(), [](const Selected& s) { return s.indexed; });
  // One more than the limit is fetched so that a tie across the cut can be seen. The largest value
  // is kept as it is, since adding one would wrap to zero.
  const std::uint64_t want = op.limit == std::numeric_limits<std::uint64_t>::max() ? op.limit : op.limit + 1;
  std::vector<RelationshipHit> merged;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const embeddings::VectorQuery query = embeddings::make_vector_query(resolved->query, selected[i].metric);
    // Each store supplies its own best want hits, which is enough: a hit outside them cannot be
    // among the best want of the merged list.
    auto best = TESSEL_TRY(store_best(ctx, *selected[i].store, i, query, want, hnsw));
    if (!best) return Out();
    merged.insert(merged.end(), best->begin(), best->end());
  }
  // No NaN gets this far, so the comparison is a valid strict order. Store and edge break ties
  // only to keep the sort deterministic.
  std::sort(merged.begin(), merged.end(), [](const RelationshipHit& a, const RelationshipHit& b) {
    return a.score != b.score ? a.score > b.score : a.store != b.store ? a.store < b.store : a.edge < b.edge;
  });
  if (merged.size() > want) merged.resize(static_cast<std::size_t>(want));
  // Equal scores are neighbours after the sort. With limit 3 and scores 0.9, 0.8, 0.7, 0.7 the
  // fourth hit reveals that the third place is not decided, so the rows must settle it.
  for (std::size_t i = 1; i < merged.size(); ++i)
    if (merged[i].score == merged[i - 1].score) return Out();
  if (merged.size() > op.limit) merged.resize(static_cast<std::size_t>(op.limit));

  RetrievalDiagnostic d = start_diagnostic();
  d.store = fmt::format("{}", fmt::join(store_texts, ","));
  // Cleared first, so that an answer through the index reports no reason for falling back.
  d.fallback_reason.reset();
  if (hnsw) {
    d.actual_mode = "hnsw";
  } else if (resolved->options.exact) {
    d.requested_policy = "exact";
    d.fallback_reason = "forced_exact";
    d.store.reset();
  } else {
    // A single store without an index is enough for "no_index"; the other reason needs an index on
    // all of them.
    d.fallback_reason = all_indexed ? "metric_mismatch" : "no_index";
  }

  std::vector<BindingRow> rows;
  rows.reserve(merged.size());
  std::vector<Hit> hits;
  for (const RelationshipHit& h : merged) {
    const auto* record = storage::backend_edge_record(g.backend, h.edge);
    auto ends = storage::edge_endpoints_by_index(g.backend, h.edge);
    // Types confirmed by metadata skipped the test per relationship, so their hits are tested now.
    // A failing hit abandons the answer rather than being dropped, because dropping it could leave
    // fewer rows than the limit allows.
    if (record == nullptr || !ends || record->connection_type != keys[h.store]) return Out();
    if (source_type && storage::backend_node_type(g.backend, ends->first) != source_type) return Out();
    if (target_type && storage::backend_node_type(g.backend, ends->second) != target_type) return Out();
    BindingRow row;
    // Turns source and target back into the pattern's left and right, so that each variable is
    // bound to the node it names.
    const std::uint32_t left = e.direction == Direction::Outgoing ? ends->first : ends->second;
    const std::uint32_t right = e.direction == Direction::Outgoing ? ends->second : ends->first;
    if (shape.left->variable) row_set_node(row, *shape.left->variable, left);
    row_set_edge(row, *e.variable,
                 RelationshipBinding{identity_lookup(ctx, h.edge), ends->first, ends->second, h.edge});
    if (shape.right->variable) row_set_node(row, *shape.right->variable, right);
    // The hit stores the position its row is about to take, so it must be added before the row is
    // pushed.
    hits.push_back(Hit{rows.size(), Value(h.score)});
    rows.push_back(std::move(row));
  }
  // Reported only after the last point that can fall back; otherwise a statement finished by the
  // row pipeline would carry a diagnostic for work it did not use.
  push_query_diagnostic(ctx, d);
  return Out(TESSEL_TRY(project_hits(ctx, op.return_clause.items, op.score_item_index, hits,
                                     [&](std::uint64_t p) -> const BindingRow& { return rows[p]; })));
}

}  // namespace
}  // namespace retrieval_parts

// Without a mask all nodes of the type are candidates. None means that the type index cannot speak
// for the label, while an empty list is a real answer: no node is admitted.
Result<std::optional<std::vector<std::uint32_t>>> typed_endpoint_candidates(const ExecutionContext& ctx,
                                                                            std::string_view type,
                                                                            const temporal::ValidTimeMask* mask) {
  using namespace retrieval_parts;
  using Out = std::optional<std::vector<std::uint32_t>>;
  const DirGraph* g = dir_graph_of(ctx);
  // The type index lists nodes by primary type, so a label that is also used as a secondary one
  // would come out incomplete.
  if (g == nullptr || secondary_label_members(*g, name_key(type)) != nullptr) return Out();
  const std::optional<indexes::NodeSlice> bucket = g->type_index.nodes_of_type(type);
  if (!bucket) return Out();
  std::vector<std::uint32_t> out;
  // Under a mask the number admitted is not known beforehand, so no space is set aside for nodes
  // that may be hidden.
  out.reserve(mask == nullptr ? bucket->size() : 0);
  std::uint64_t step = 0;
  for (const auto& part : bucket->parts())
    for (std::uint32_t n : part) {
      // The step runs on across the parts of the bucket, so many short parts do not restart the
      // sampling of the deadline.
      TESSEL_TRY(check_deadline_sampled(ctx, step++));
      if (mask == nullptr || mask->node_visible(n)) out.push_back(n);
    }
  // The budget is charged for admitted nodes, not for those the mask hid.
  TESSEL_TRY(check_work_units(*ctx.budget, out.size(), "MATCH"));
  return Out(std::move(out));
}

// Tries the routes from the most specific shape on: one relationship, then text ranking of a node,
// then vector ranking of a node. None leaves the statement to the ordinary match and scoring, so
// each check that returns it is a condition for equal answers and not a failure.
Result<std::optional<RowSet>> serve_fused_retrieval(const ExecutionContext& ctx, const MatchClause& match,
                                                    const Clause& top_k) {
  using namespace retrieval_parts;
  using Out = std::optional<RowSet>;
  const DirGraph* g = dir_graph_of(ctx);
  if (g == nullptr || valid_slice_of(ctx)) return Out();
  // Under a valid-time mask the candidates are the nodes it admits.
  const temporal::ValidTimeMask* mask = ctx.valid_mask.get();
  const NodePattern* node = single_label_node(match);
  if (node == nullptr) {
    const auto* op = top_k.as<Clause::FusedVectorScoreTopK>();
    // The relationship route has no way to apply a mask, so a masked read stops here. A limit of
    // zero and ascending order are also left to the rows.
    if (mask != nullptr || !op || !op->descending || op->limit == 0) return Out();
    auto shape = single_relationship_pattern(match);
    if (!shape) return Out();
    return serve_relationship_top_k(ctx, *g, *shape, *op);
  }
  if (const auto* text = top_k.as<Clause::FusedTextBm25TopK>()) {
    // The emptiness test must come before the first key is read. Ranking yields the best scores
    // first, so that key has to be descending.
    if (text->limit == 0 || text->sort_keys.empty() || text->sort_keys[0].ascending) return Out();
    const Expression call = fold_constant_expression(ctx, text->score_call);
    const auto* f = call.as<E::FunctionCall>();
    const auto* v = f && !f->args.empty() ? f->args[0].as<E::Variable>() : nullptr;
    // The variable is read without a test, so single_label_node must return only nodes that have
    // one; the same holds for the node type below.
    if (!v || v->name != *node->variable) return Out();
    // Ranking the whole type would include nodes a mask hides, so this shortcut needs an unmasked
    // read. If it declines, the candidate list below is still tried.
    if (mask == nullptr) {
      std::optional<RowSet> whole = TESSEL_TRY(bm25_whole_type_top_k(ctx, *g, *text, call, *node));
      if (whole) return whole;
    }
    std::optional<std::vector<NodeIdx>> candidates = TESSEL_TRY(typed_endpoint_candidates(ctx, *node->node_type, mask));
    if (!candidates) return Out();
    const std::vector<NodeIdx>& nodes = *candidates;
    // One row is reused for all positions. The reference the second callback returns is valid only
    // until its next call.
    BindingRow row;
    return bm25_index_top_k(
        ctx, *text, call, nodes.size(),
        [&](const std::string&, std::size_t p) { return std::optional<std::uint32_t>(nodes[p]); },
        [&](std::uint64_t p) -> const BindingRow& {
          // Without clearing, the binding of the previous position could remain in the row.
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
  // An empty list is refused here because resolving the call below needs a first candidate.
  if (!candidates || candidates->empty()) return Out();
  const std::vector<NodeIdx>& nodes = *candidates;
  BindingRow probe;
  // The call is resolved once, with the first candidate standing in for all of them, rather than
  // once per node.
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
    // Entities keep the order of the nodes, so a position in one list is valid in the other. The
    // projection at the end depends on this.
    entities.push_back(nodes[i]);
  }
  // A mask that hides none of the type's nodes (an undeclared type) ranks
  // as a read without one.
  const bool masked = mask != nullptr && nodes.size() < count_nodes_with_label(*g, type);
  std::optional<StoreAnswer> answer = TESSEL_TRY(
      rank_store_candidates(ctx, *store, type, false, entities, *resolved, op->limit, op->non_null_only, masked));
  if (!answer) return Out();
  // Pushed only once an answer exists, so a declined ranking leaves no diagnostic behind.
  push_query_diagnostic(ctx, answer->diagnostic);
  // The same reuse as in the text branch: the row is rebuilt for each hit, and its position is
  // looked up in the candidate list.
  BindingRow row;
  return Out(TESSEL_TRY(project_hits(ctx, op->return_clause.items, op->score_item_index, answer->hits,
                                     [&](std::uint64_t p) -> const BindingRow& {
                                       row.nodes.clear();
                                       row_set_node(row, *node->variable, nodes[p]);
                                       return row;
                                     })));
}

}  // namespace tessel::cypher::exec
