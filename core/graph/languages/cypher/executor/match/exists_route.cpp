#include "graph/languages/cypher/executor/match/exists_route.h"

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/match_clause.h"

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <limits>

#include "graph/languages/cypher/executor/aggregation/relationship_counts.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/path_binding.h"
#include "graph/languages/cypher/executor/match/row.h"
#include "graph/languages/cypher/planner/tree_walks.h"
#include "graph/matching/pattern_matching/matcher.h"
#include "graph/matching/valid_time_mask.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {

Result<bool> exists_by_matcher(const ExecutionContext& ctx, const Predicate& exists, const BindingRow& row) {
  const auto* e = std::get_if<Predicate::Exists>(&exists.data);
  TESSEL_CHECK(e != nullptr, "not an EXISTS condition");
  MatchClause clause;
  clause.patterns = e->patterns;
  clause.limit_hint = 1;
  clause.origin = MatchOrigin::Exists;
  const Predicate* where = e->where_clause ? &**e->where_clause : nullptr;
  auto out = execute_match(ctx, clause, MatchRowSet{{row}, {}}, where);
  if (!out.ok()) return std::move(out).error();
  return !out->rows.empty();
}

Result<std::int64_t> count_by_matcher(const ExecutionContext& ctx, const Expression& count, const BindingRow& row) {
  const auto* e = count.as<Expression::CountSubquery>();
  TESSEL_CHECK(e != nullptr, "not a COUNT subquery");
  // Patterns of one group form one MATCH (no relationship twice within a
  // combination); the groups extend the rows one after another.
  MatchRowSet rows{{row}, {}};
  for (std::size_t i = 0; i < e->patterns.size();) {
    std::uint64_t group = i < e->pattern_groups.size() ? e->pattern_groups[i] : 0;
    MatchClause clause;
    clause.origin = MatchOrigin::Subquery;
    while (i < e->patterns.size() && (i < e->pattern_groups.size() ? e->pattern_groups[i] : 0) == group)
      clause.patterns.push_back(e->patterns[i++]);
    bool last = i == e->patterns.size();
    const Predicate* where = last && e->where_clause ? &**e->where_clause : nullptr;
    auto out = execute_match(ctx, clause, std::move(rows), where);
    if (!out.ok()) return std::move(out).error();
    rows = std::move(*out);
    if (rows.rows.empty()) return std::int64_t{0};
  }
  TESSEL_TRY(check_count_subquery_rows(*ctx.budget, rows.rows.size()));
  return static_cast<std::int64_t>(rows.rows.size());
}

Result<Value> comprehend_by_matcher(const ExecutionContext& ctx, const Expression& comprehension,
                                    const BindingRow& row) {
  const auto* e = comprehension.as<Expression::PatternComprehension>();
  TESSEL_CHECK(e != nullptr, "not a pattern comprehension");
  MatchClause clause;
  clause.origin = MatchOrigin::Subquery;
  clause.patterns.push_back(*e->pattern);
  if (e->path_variable) clause.path_assignments.push_back(PathAssignment{*e->path_variable, 0, false, false});
  const Predicate* where = e->where_clause ? &**e->where_clause : nullptr;
  auto matched = execute_match(ctx, clause, MatchRowSet{{row}, {}}, where);
  if (!matched.ok()) return std::move(matched).error();
  ValueList out;
  std::uint64_t i = 0;
  for (const BindingRow& extended : matched->rows) {
    TESSEL_TRY(check_deadline_sampled(ctx, ++i));  // not at each row's first: its caller reads the clock
    TESSEL_TRY(charge_collection_items(*ctx.budget, ctx.budget->collected_items, 1, "pattern comprehension"));
    out.push_back(TESSEL_TRY(evaluate_expression(ctx, *e->map_expr, extended)));
  }
  return Value(std::move(out));
}

namespace {

// Rows a single-hop count is answered for by expansion before the counts of
// every node are taken in one pass over the relationships.
constexpr std::uint64_t kDirectHopCountRows = 64;

struct HopCountEntry {
  std::atomic<std::uint64_t> direct{0};
  RelationshipCountSlot slot;
};

// The counts of one statement, one entry per COUNT expression.
struct HopCountCache {
  Mutex mutex;
  absl::flat_hash_map<const Expression*, std::shared_ptr<HopCountEntry>> entries ABSL_GUARDED_BY(mutex);
  // Whether the statement's routes have counted themselves yet: once per
  // statement, not per row.
  std::atomic<bool> exists_taken{false}, count_taken{false}, pass_taken{false};
  // Rows whose counts were read from the adjacency.
  std::atomic<std::uint64_t> adjacency_rows{0};
};

void taken_once(std::atomic<bool>& flag, fast_routes::Route route) {
  if (!flag.load(std::memory_order_relaxed) && !flag.exchange(true, std::memory_order_relaxed))
    fast_routes::taken(route);
}

struct HopCountShape {
  RelationshipCountSpec spec;
  std::uint32_t anchor = 0;
  // The subquery's WHERE, judged on each relationship with its variables
  // bound: the relationship's and the far end's.
  const Predicate* where = nullptr;
  const std::optional<std::string>* edge_var = nullptr;
  const BindingRow* row = nullptr;  // the row the subquery reads
};

// Once a statement has read the adjacency of as many rows as an eighth of
// the graph's nodes, the heap graph counts every node's degrees (one pass
// over the relationships, kept for later statements as the graph changes).
void degrees_for_many_rows(HopCountCache& cache, const ExecutionContext& ctx, const DirGraph& g,
                           const HopCountShape& shape) {
  if (shape.where != nullptr || ctx.valid_mask || shape.spec.direction == Direction::Both) return;
  const storage::GraphBackend& inner = g.backend.innermost();
  if (inner.forked() != nullptr || inner.disk() != nullptr) return;
  const storage::HeapGraph& heap = inner.heap().graph;
  if (heap.degrees_ready()) return;
  if ((cache.adjacency_rows.fetch_add(1, std::memory_order_relaxed) + 1) * 8 >= heap.node_count())
    heap.ensure_degrees();
}

bool row_binds(const BindingRow& row, const std::string& name) {
  return row_node(row, name) || row_value(row, name) || row_edge(row, name) || row_has_path(row, name);
}

// COUNT { (n)-[:T]->(:L) } or EXISTS { (n)-[:T]->(:L) } with n a node of
// the row: one typed hop, no property test, no WHERE, nothing else of the
// row read.
std::optional<HopCountShape> single_hop_shape_of(const Pattern& pattern, const BindingRow& row) {
  if (pattern.elements.size() != 3) return std::nullopt;
  const auto& els = pattern.elements;
  const NodePattern* a = els[0].node();
  const EdgePattern* r = els[1].edge();
  const NodePattern* b = els[2].node();
  if (!a || !r || !b || !a->variable) return std::nullopt;
  if (a->node_type || !a->extra_labels.empty() || a->alt_labels || a->properties || !a->label_params.empty())
    return std::nullopt;
  if (!r->connection_type || r->connection_types || !r->type_params.empty() || r->var_length || r->edge_filter ||
      (r->properties && !r->properties->empty()))
    return std::nullopt;
  if ((b->properties && !b->properties->empty()) || !b->label_params.empty()) return std::nullopt;
  if (b->variable && (*b->variable == *a->variable || row_binds(row, *b->variable))) return std::nullopt;
  if (r->variable && row_binds(row, *r->variable)) return std::nullopt;
  if (row_value(row, *a->variable)) return std::nullopt;
  std::optional<std::uint32_t> node = row_node(row, *a->variable);
  if (!node) return std::nullopt;
  return HopCountShape{RelationshipCountSpec{*r->connection_type, r->direction, b}, *node, nullptr, &r->variable};
}

std::optional<HopCountShape> single_hop_shape(const std::vector<Pattern>& patterns, bool has_where,
                                              const BindingRow& row) {
  if (patterns.size() != 1 || has_where) return std::nullopt;
  return single_hop_shape_of(patterns[0], row);
}

// The shape of a subquery whose WHERE is judged on each of its
// relationships: one that cannot fail, so that stopping at the first one it
// holds for gives what the matcher gives.
std::optional<HopCountShape> single_hop_shape_with_where(const Pattern& pattern,
                                                         const std::optional<Box<Predicate>>& where,
                                                         const BindingRow& row) {
  if (!where) return single_hop_shape_of(pattern, row);
  if (!predicate_cannot_fail(**where)) return std::nullopt;
  std::optional<HopCountShape> shape = single_hop_shape_of(pattern, row);
  if (shape) {
    shape->where = &**where;
    shape->row = &row;
  }
  return shape;
}

// The anchor's relationships of the shape's type that reach a node with the
// far end's labels, read from its adjacency; with `first_only` the walk ends
// at the first one. A self-loop counts once in every direction, as the
// matcher binds it.
Result<std::uint64_t> hop_degree(const ExecutionContext& ctx, const DirGraph& g, const HopCountShape& shape,
                                 bool first_only) {
  const NodePattern* far = shape.spec.other_end;
  matching::NodeElement other;
  if (far != nullptr) {
    other.node_type = far->node_type;
    other.extra_labels = far->extra_labels;
    other.alt_labels = far->alt_labels;
  }
  bool any_end = !other.node_type && other.extra_labels.empty() && !other.alt_labels;
  // The type's recorded end types, when they name the far end's one label
  // alone, already answer the label test (as the planner trusts them).
  if (!any_end && other.extra_labels.empty() && !other.alt_labels && shape.spec.direction != Direction::Both)
    if (auto it = g.connection_type_metadata->find(shape.spec.type); it != g.connection_type_metadata->end()) {
      const auto& ends =
          shape.spec.direction == Direction::Outgoing ? it->second.target_types : it->second.source_types;
      any_end = ends.size() == 1 && *ends.begin() == *other.node_type;
    }
  const InternedKey type = name_key(shape.spec.type);
  const temporal::ValidTimeMask* mask = ctx.valid_mask.get();
  // Degrees the heap graph already keeps answer a count without a test of
  // each relationship.
  if (const storage::GraphBackend& inner = g.backend.innermost();
      any_end && mask == nullptr && shape.where == nullptr && shape.spec.direction != Direction::Both &&
      inner.forked() == nullptr && inner.disk() == nullptr)
    if (const std::optional<std::uint32_t> kept =
            inner.heap().graph.kept_degree(shape.anchor, shape.spec.direction == Direction::Outgoing, type)) {
      if (ctx.cancel_flag && ctx.cancel_flag->load(std::memory_order_relaxed)) return GraphError::cancelled();
      fast_routes::taken(fast_routes::Route::KeptDegrees);
      return first_only ? std::min<std::uint64_t>(*kept, 1) : std::uint64_t{*kept};
    }
  std::uint64_t n = 0;
  std::uint64_t step = 0;
  // With a WHERE, the row each relationship makes, rebound in place.
  BindingRow extended;
  const std::string* far_var =
      shape.spec.other_end && shape.spec.other_end->variable ? &*shape.spec.other_end->variable : nullptr;
  const std::string* edge_var = shape.edge_var && *shape.edge_var ? &**shape.edge_var : nullptr;
  if (shape.where != nullptr) extended = *shape.row;
  auto walk = [&](storage::Direction direction, bool skip_self_loops) -> Result<bool> {
    storage::EdgesIter edges = storage::backend_edges_directed_typed(g.backend, shape.anchor, direction, true, type);
    while (std::optional<storage::EdgeRef> e = edges.next()) {
      // The clock is read from the walk's second relationship on: the scan
      // that asks for one node's degree reads it at its own pace.
      TESSEL_TRY(check_deadline_sampled(ctx, ++step));
      if (e->record == nullptr || e->record->connection_type != type) continue;
      if (skip_self_loops && e->source == e->target) continue;
      if (mask != nullptr && !mask->edge_visible(e->index, e->source, e->target)) continue;
      const std::uint32_t reached = direction == storage::Direction::Outgoing ? e->target : e->source;
      if (!any_end && !matching::node_passes_type_test(g, reached, other)) continue;
      if (shape.where != nullptr) {
        if (far_var != nullptr) row_set_node(extended, *far_var, reached);
        if (edge_var != nullptr)
          row_set_edge(extended, *edge_var,
                       RelationshipBinding{identity_lookup(ctx, e->index), {e->source, e->target}, e->index});
        if (TESSEL_TRY(evaluate_predicate(ctx, *shape.where, extended)) != Tri::True) continue;
      }
      ++n;
      if (first_only) return true;
    }
    return false;
  };
  if (ctx.cancel_flag && ctx.cancel_flag->load(std::memory_order_relaxed)) return GraphError::cancelled();
  const Direction d = shape.spec.direction;
  if (d != Direction::Incoming && TESSEL_TRY(walk(storage::Direction::Outgoing, false))) return n;
  if (d != Direction::Outgoing) TESSEL_TRY(walk(storage::Direction::Incoming, d == Direction::Both));
  return n;
}

// Read from the adjacency, one node's test can never meet the work budget:
// a budget of at least twice the live relationships (more than any node's
// relationships in both directions) cannot refuse what the matcher
// expands for it, so the answer is the matcher's.
bool budget_allows_adjacency(const ExecutionContext& ctx, const DirGraph& g) {
  const std::optional<std::uint64_t>& budget = ctx.budget->max_work_units;
  if (!budget) return true;
  std::uint64_t bound = 0;
  if (__builtin_mul_overflow(storage::backend_edge_count(g.backend), std::uint64_t{2}, &bound)) return false;
  return *budget >= bound;
}

Result<bool> exists_by_adjacency(HopCountCache& cache, const ExecutionContext& ctx, const Predicate& exists,
                                 const BindingRow& row) {
  const auto* e = std::get_if<Predicate::Exists>(&exists.data);
  const DirGraph* g = dir_graph_of(ctx);
  // Under a smaller work budget the matcher runs, so its refusals stay.
  if (e == nullptr || g == nullptr || !budget_allows_adjacency(ctx, *g)) return exists_by_matcher(ctx, exists, row);
  std::optional<HopCountShape> shape;
  if (e->patterns.size() == 1) shape = single_hop_shape_with_where(e->patterns[0], e->where_clause, row);
  if (!shape) return exists_by_matcher(ctx, exists, row);
  taken_once(cache.exists_taken, fast_routes::Route::ExistsAdjacency);
  degrees_for_many_rows(cache, ctx, *g, *shape);
  return TESSEL_TRY(hop_degree(ctx, *g, *shape, true)) > 0;
}

Result<std::int64_t> count_with_cache(HopCountCache& cache, const ExecutionContext& ctx, const Expression& count,
                                      const BindingRow& row) {
  const auto* e = count.as<Expression::CountSubquery>();
  std::optional<HopCountShape> shape;
  if (e != nullptr && e->patterns.size() == 1)
    shape = single_hop_shape_with_where(e->patterns[0], e->where_clause, row);
  const DirGraph* g = dir_graph_of(ctx);
  if (shape && g != nullptr && budget_allows_adjacency(ctx, *g)) {
    taken_once(cache.count_taken, fast_routes::Route::CountAdjacency);
    degrees_for_many_rows(cache, ctx, *g, *shape);
    const std::uint64_t n = TESSEL_TRY(hop_degree(ctx, *g, *shape, false));
    TESSEL_TRY(check_count_subquery_rows(*ctx.budget, n));
    return static_cast<std::int64_t>(n);
  }
  // The pass is charged every relationship up front: under a smaller budget
  // the rows keep being expanded one by one, so the budget never changes
  // an answer.
  if (!shape || g == nullptr ||
      (ctx.budget->max_work_units && *ctx.budget->max_work_units < storage::backend_edge_count(g->backend)))
    return count_by_matcher(ctx, count, row);
  std::shared_ptr<HopCountEntry> entry;
  {
    MutexLock lock(cache.mutex);
    std::shared_ptr<HopCountEntry>& slot = cache.entries[&count];
    if (!slot) slot = std::make_shared<HopCountEntry>();
    entry = slot;
  }
  if (entry->direct.fetch_add(1, std::memory_order_relaxed) < kDirectHopCountRows)
    return count_by_matcher(ctx, count, row);
  taken_once(cache.pass_taken, fast_routes::Route::RelationshipCountsPass);
  std::shared_ptr<const RelationshipCounts> counts =
      TESSEL_TRY(grouped_relationship_counts(entry->slot, ctx, shape->spec));
  const std::uint32_t n = relationship_count_of(*counts, shape->anchor);
  TESSEL_TRY(check_count_subquery_rows(*ctx.budget, n));
  return static_cast<std::int64_t>(n);
}

}  // namespace

namespace {

// A scan's prepared count of one hop of `shape`.
ScanHopCount prepared_hop(const ExecutionContext& ctx, const DirGraph* g, const HopCountShape* shape) {
  ScanHopCount out;
  out.type_name = shape->spec.type;
  out.type = name_key(shape->spec.type);
  out.direction = shape->spec.direction;
  out.other_end = shape->spec.other_end;
  const NodePattern* far = out.other_end;
  out.any_end = far == nullptr || (!far->node_type && far->extra_labels.empty() && !far->alt_labels);
  // As hop_degree: the type's recorded end types may answer the label test.
  if (!out.any_end && far->extra_labels.empty() && !far->alt_labels && out.direction != Direction::Both)
    if (auto it = g->connection_type_metadata->find(out.type_name); it != g->connection_type_metadata->end()) {
      const auto& ends = out.direction == Direction::Outgoing ? it->second.target_types : it->second.source_types;
      out.any_end = ends.size() == 1 && *ends.begin() == *far->node_type;
    }
  // One node's count is at most the relationships: it meets neither a work
  // budget the adjacency route allows nor a ceiling above them.
  out.may_stop =
      ctx.budget->max_work_units.has_value() || storage::backend_edge_count(g->backend) <= kSafetyCeilingRows;
  return out;
}

}  // namespace

std::optional<ScanHopCount> prepare_scan_hop_count(const ExecutionContext& ctx, const Expression& count,
                                                   const BindingRow& row) {
  const auto* e = count.as<Expression::CountSubquery>();
  if (e == nullptr || !ctx.pattern_routes.adjacency) return std::nullopt;
  const std::optional<HopCountShape> shape = single_hop_shape(e->patterns, e->where_clause.has_value(), row);
  const DirGraph* g = dir_graph_of(ctx);
  if (!shape || g == nullptr || !budget_allows_adjacency(ctx, *g)) return std::nullopt;
  fast_routes::taken(fast_routes::Route::ScanHopCount);
  return prepared_hop(ctx, g, &*shape);
}

std::optional<ScanHopCount> prepare_scan_hop_exists(const ExecutionContext& ctx, const Predicate& exists,
                                                    const BindingRow& row) {
  const auto* e = std::get_if<Predicate::Exists>(&exists.data);
  if (e == nullptr || !ctx.pattern_routes.adjacency) return std::nullopt;
  const std::optional<HopCountShape> shape = single_hop_shape(e->patterns, e->where_clause.has_value(), row);
  const DirGraph* g = dir_graph_of(ctx);
  if (!shape || g == nullptr || !budget_allows_adjacency(ctx, *g)) return std::nullopt;
  fast_routes::taken(fast_routes::Route::ExistsAdjacency);
  ScanHopCount out = prepared_hop(ctx, g, &*shape);
  out.may_stop = true;  // the matcher stops at the first match too
  return out;
}

Result<std::uint64_t> scan_hop_count(const ExecutionContext& ctx, ScanHopCount& prepared, std::uint32_t node,
                                     std::uint64_t stop_at) {
  const DirGraph* g = dir_graph_of(ctx);
  TESSEL_CHECK(g != nullptr, "a prepared COUNT { } needs a graph-backed reader");
  const temporal::ValidTimeMask* mask = ctx.valid_mask.get();
  const std::uint64_t bound = prepared.may_stop ? stop_at : std::numeric_limits<std::uint64_t>::max();
  const storage::GraphBackend& inner = g->backend.innermost();
  const storage::HeapGraph* heap = inner.forked() == nullptr && inner.disk() == nullptr ? &inner.heap().graph : nullptr;
  // Without a per-relationship test the heap graph's kept degrees answer.
  // A scan whose walks have read an eighth as many relationships as the
  // graph holds, or the lists of an eighth of its nodes, has them counted:
  // one pass over the relationships, kept for later statements as the
  // graph changes.
  if (heap != nullptr && mask == nullptr && prepared.any_end && prepared.direction != Direction::Both) {
    if (!heap->degrees_ready() &&
        (prepared.steps * 8 >= heap->edge_count() || ++prepared.walked * 8 >= heap->node_count()))
      heap->ensure_degrees();
    if (const std::optional<std::uint32_t> kept =
            heap->kept_degree(node, prepared.direction == Direction::Outgoing, prepared.type)) {
      if (!prepared.kept_taken) {
        prepared.kept_taken = true;
        fast_routes::taken(fast_routes::Route::KeptDegrees);
      }
      const std::uint64_t n = *kept;
      if (n >= bound) return n;
      TESSEL_TRY(check_count_subquery_rows(*ctx.budget, n));
      return n;
    }
  }
  matching::NodeElement other;
  if (!prepared.any_end) {
    other.node_type = prepared.other_end->node_type;
    other.extra_labels = prepared.other_end->extra_labels;
    other.alt_labels = prepared.other_end->alt_labels;
  }
  std::uint64_t n = 0;
  // Walks one direction's list; true once the count reached the bound.
  auto walk = [&](storage::Direction direction, bool skip_self_loops) -> Result<bool> {
    const bool out_edges = direction == storage::Direction::Outgoing;
    auto counts = [&](storage::EdgeIndex e, std::uint32_t source, std::uint32_t target,
                      const storage::EdgeRecord* record) {
      if (record == nullptr || record->connection_type != prepared.type) return false;
      if (skip_self_loops && source == target) return false;
      if (mask != nullptr && !mask->edge_visible(e, source, target)) return false;
      return prepared.any_end || matching::node_passes_type_test(*g, out_edges ? target : source, other);
    };
    if (heap != nullptr) {
      for (storage::EdgeIndex e = out_edges ? heap->first_out(node) : heap->first_in(node); e != storage::kNoIndex;
           e = out_edges ? heap->next_out(e) : heap->next_in(e)) {
        TESSEL_TRY(check_deadline_sampled(ctx, prepared.steps++));
        const auto ends = heap->endpoints(e);
        if (!ends || !counts(e, ends->first, ends->second, heap->edge(e))) continue;
        if (++n >= bound) return true;
      }
      return false;
    }
    storage::EdgesIter edges = storage::backend_edges_directed_typed(g->backend, node, direction, true, prepared.type);
    while (std::optional<storage::EdgeRef> e = edges.next()) {
      TESSEL_TRY(check_deadline_sampled(ctx, prepared.steps++));
      if (!counts(e->index, e->source, e->target, e->record)) continue;
      if (++n >= bound) return true;
    }
    return false;
  };
  const Direction d = prepared.direction;
  if (d != Direction::Incoming && TESSEL_TRY(walk(storage::Direction::Outgoing, false))) return n;
  if (d != Direction::Outgoing) TESSEL_TRY(walk(storage::Direction::Incoming, d == Direction::Both));
  TESSEL_TRY(check_count_subquery_rows(*ctx.budget, n));
  return n;
}

// size() of [(n)-[:T]->(m) WHERE ... | x] of one typed hop, a WHERE and an
// x that cannot fail: the matches counted from the node's adjacency, the
// collected items charged as the list would charge them.
Result<std::optional<std::int64_t>> comprehension_size_by_adjacency(const ExecutionContext& ctx,
                                                                    const Expression& comprehension,
                                                                    const BindingRow& row) {
  using None = std::optional<std::int64_t>;
  const auto* e = comprehension.as<Expression::PatternComprehension>();
  const DirGraph* g = dir_graph_of(ctx);
  if (e == nullptr || e->path_variable || g == nullptr || !expression_cannot_fail(*e->map_expr) ||
      !budget_allows_adjacency(ctx, *g))
    return None();
  const std::optional<HopCountShape> shape = single_hop_shape_with_where(*e->pattern, e->where_clause, row);
  if (!shape) return None();
  const std::uint64_t n = TESSEL_TRY(hop_degree(ctx, *g, *shape, false));
  TESSEL_TRY(charge_collection_items(*ctx.budget, ctx.budget->collected_items, n, "pattern comprehension"));
  return None(static_cast<std::int64_t>(n));
}

void install_exists_route(ExecutionContext& ctx, bool adjacency) {
  if (!adjacency) {
    ctx.pattern_routes.exists = exists_by_matcher;
    ctx.pattern_routes.count = count_by_matcher;
    ctx.pattern_routes.comprehension = comprehend_by_matcher;
    return;
  }
  auto cache = std::make_shared<HopCountCache>();
  ctx.pattern_routes.adjacency = true;
  ctx.pattern_routes.exists = [cache](const ExecutionContext& c, const Predicate& exists, const BindingRow& row) {
    return exists_by_adjacency(*cache, c, exists, row);
  };
  ctx.pattern_routes.count = [cache](const ExecutionContext& c, const Expression& count, const BindingRow& row) {
    return count_with_cache(*cache, c, count, row);
  };
  ctx.pattern_routes.comprehension = comprehend_by_matcher;
  ctx.pattern_routes.comprehension_size = comprehension_size_by_adjacency;
}

}  // namespace tessel::cypher::exec
