// The expansions of the MATCH routes: the opening match of a pattern, the
// streamed opening and per-row joins, and the extension of a row by the
// matches of one pattern.
#include "graph/languages/cypher/executor/match/match_clause.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <numeric>

#include "graph/dir_graph/labels.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/batch_evaluate.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/fused_node_scan.h"
#include "graph/languages/cypher/executor/match/hash_join.h"
#include "graph/languages/cypher/executor/match/index_routes.h"
#include "graph/languages/cypher/executor/match/match_steps.h"
#include "graph/languages/cypher/executor/match/node_scan.h"
#include "graph/languages/cypher/executor/match/parallel_streams.h"
#include "graph/languages/cypher/executor/match/path_binding.h"
#include "graph/languages/cypher/executor/match/shortest_path.h"
#include "graph/languages/cypher/executor/match/value_join.h"
#include "graph/languages/cypher/executor/match/where_clause.h"
#include "graph/matching/pattern_matching/matcher.h"
#include "graph/storage/backend/graph_backend.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

// A join run whose scan may start from nodes named before it (a persisted
// index answering the clause's WHERE).
Result<std::vector<PatternMatch>> run_match_join_from(
    const ExecutionContext& ctx, const DirGraph& g, std::optional<std::uint64_t> max_matches,
    std::shared_ptr<const PreboundNodes> prebound, const std::optional<std::string>& dedup_variable,
    const Pattern& pattern, SeenNodes* seen_nodes, bool keep_fixed_path, std::shared_ptr<const NamedCandidates> named,
    std::string_view label) {
  PatternMatcher m = new_pattern_matcher(ctx, g, max_matches, std::move(prebound));
  m.keep_fixed_path = keep_fixed_path;
  m.dedup_variable = dedup_variable;
  m.seen_nodes = seen_nodes;
  m.budget = ceiling_budget(ctx, std::string(label));
  m.named_candidates = std::move(named);
  return run_pattern_matcher(m, pattern);
}

// Binds into the row each path variable of the clause's first `levels`
// patterns, sampling the deadline once per path.
Result<void> bind_joined_paths(const ExecutionContext& ctx, const DirGraph& g, const MatchClause& clause,
                               std::size_t levels, BindingRow& row, std::uint64_t& step) {
  for (const auto& pa : clause.path_assignments) {
    if (pa.pattern_index >= levels) continue;
    TESSEL_TRY(check_deadline_sampled(ctx, step++));
    if (auto path = assemble_path_binding(ctx, g, clause.patterns[pa.pattern_index].elements, pa.pattern_index, row))
      row_set_path(row, pa.variable, std::move(*path));
  }
  return {};
}

}  // namespace

// Extends each partial row by the matches of `pattern` (matcher route).
// `earlier`: the rows the pattern's level of the join made before this call
// that `extensions` no longer holds (they went on), which the row budget
// counts as well.
Result<void> extend_by_matcher(const ExecutionContext& ctx, const DirGraph& g, const MatchClause& clause,
                               const Pattern& raw_pattern, std::uint64_t pattern_index, PartialRow&& partial,
                               std::optional<std::uint64_t> max_matches, bool multi_rel,
                               const std::optional<std::string>& hint_var, SeenNodes* shared_seen,
                               std::vector<PartialRow>& extensions, std::uint64_t& step, const KnownStart* start,
                               const std::shared_ptr<const NamedCandidates>& named, std::uint64_t earlier) {
  const Pattern* pattern = start != nullptr ? start->pattern : &raw_pattern;
  std::optional<Pattern> resolved;
  if (start == nullptr && pattern_has_row_dependent_tests(raw_pattern)) {
    resolved = TESSEL_TRY(resolve_pattern_for_row(ctx, partial.row, raw_pattern));
    pattern = &*resolved;
  }
  auto prebound = prebound_for(clause, *pattern, partial.row, start);
  std::optional<std::string> dedup;
  if (hint_var && !row_node(partial.row, *hint_var) && !row_value(partial.row, *hint_var)) dedup = hint_var;
  // Only named paths and relationship uniqueness across patterns read the
  // relationships of a match's single hops.
  const bool keep_paths = multi_rel || !clause.path_assignments.empty();
  std::vector<PatternMatch> matches =
      TESSEL_TRY(run_match_join_from(ctx, g, max_matches, prebound, dedup, *pattern, shared_seen, keep_paths, named,
                                     work_label(clause, "MATCH join")));
  // A match the matcher's dedup kept may disagree with the row: the dedup
  // may then have hidden a consistent one, so the join runs again without it.
  if (dedup && std::any_of(matches.begin(), matches.end(),
                           [&](const PatternMatch& m) { return !binding_consistent(partial.row, m); }))
    matches = TESSEL_TRY(run_match_join_from(ctx, g, max_matches, prebound, std::nullopt, *pattern, shared_seen,
                                             keep_paths, named, work_label(clause, "MATCH join")));
  TESSEL_TRY(check_work_units(*ctx.budget, matches.size(), work_label(clause, "MATCH join")));
  // The partial row is copied into every extension but the last one
  // consistent with it, which takes it over.
  std::size_t last = matches.size();
  while (last > 0 && !binding_consistent(partial.row, matches[last - 1])) --last;
  // One call per partial row appends to the same list: growing it to the
  // exact size each time would move every row already in it on every call.
  if (extensions.capacity() < extensions.size() + last)
    extensions.reserve(std::max(extensions.size() + last, 2 * extensions.capacity()));
  for (std::size_t i = 0; i < last; ++i) {
    PatternMatch& m = matches[i];
    TESSEL_TRY(check_deadline_sampled(ctx, step++));
    if (!binding_consistent(partial.row, m)) continue;
    std::vector<EdgeIdx> used;
    if (multi_rel) {
      std::vector<EdgeIdx> edges = match_edge_indices(m);
      if (reuses_edge(partial.used, edges)) continue;
      used = partial.used;
      used.insert(used.end(), edges.begin(), edges.end());
    }
    if (hint_var && shared_seen)
      if (auto n = match_node(m, *hint_var)) shared_seen->insert(*n);
    BindingRow row = i + 1 == last ? std::move(partial.row) : copy_for_extension(partial.row, m);
    bind_match_to_row(ctx, row, std::move(m), pattern_index);
    TESSEL_TRY(check_row_budget(*ctx.budget, earlier + extensions.size(), 1, row_label(clause, "MATCH join")));
    extensions.push_back(PartialRow{std::move(row), std::move(used)});
  }
  return {};
}

std::optional<PreboundNodes> import_row_bindings(const Pattern& pattern, const BindingRow& row) {
  PreboundNodes list(row.nodes.begin(), row.nodes.end());
  const auto& els = pattern.elements;
  for (const auto& el : els)
    if (const NodePattern* n = el.node(); n && n->variable && !row_node(row, *n->variable))
      if (const Value* v = row_value(row, *n->variable))
        if (auto node = node_of_value(*v)) add_prebound(list, *n->variable, *node);
  for (std::size_t i = 1; i + 1 < els.size(); i += 2) {
    const EdgePattern* e = els[i].edge();
    if (e == nullptr || !e->variable || e->direction == Direction::Both || e->var_length) continue;
    std::optional<std::pair<NodeIdx, NodeIdx>> ends;
    if (const RelationshipBinding* r = row_edge(row, *e->variable)) {
      ends = std::pair{r->endpoints.source, r->endpoints.target};
    } else if (const Value* v = row_value(row, *e->variable); v && v->as_rel()) {
      ends = std::pair{v->as_rel()->start_id, v->as_rel()->end_id};
    }
    if (!ends) continue;
    auto [left, right] = e->direction == Direction::Outgoing ? *ends : std::pair{ends->second, ends->first};
    if (const NodePattern* l = els[i - 1].node(); l && l->variable) add_prebound(list, *l->variable, left);
    if (const NodePattern* r = els[i + 1].node(); r && r->variable) add_prebound(list, *r->variable, right);
  }
  return list;
}

std::optional<PreboundNodes> merge_node_anchors(const std::vector<std::pair<std::string, std::uint32_t>>& anchors,
                                                std::optional<PreboundNodes> prebound) {
  if (anchors.empty()) return prebound;
  PreboundNodes list = prebound ? std::move(*prebound) : PreboundNodes{};
  for (const auto& [name, node] : anchors) add_prebound(list, name, node);
  return list;
}

Result<std::vector<PatternMatch>> run_match_join(const ExecutionContext& ctx, const DirGraph& g,
                                                 std::optional<std::uint64_t> max_matches,
                                                 std::shared_ptr<const PreboundNodes> prebound,
                                                 const std::optional<std::string>& dedup_variable,
                                                 const Pattern& pattern, SeenNodes* seen_nodes, bool keep_fixed_path) {
  return run_match_join_from(ctx, g, max_matches, std::move(prebound), dedup_variable, pattern, seen_nodes,
                             keep_fixed_path, nullptr, "MATCH join");
}

Result<std::optional<std::vector<BindingRow>>> run_match_expansion(
    const ExecutionContext& ctx, const DirGraph& g, const MatchClause& clause, const Pattern& raw_pattern,
    std::optional<std::uint64_t> max_matches, std::optional<std::uint64_t> limit, const Predicate* pushed_where,
    const std::optional<std::string>& dedup_variable) {
  const Pattern* pattern = &raw_pattern;
  std::optional<Pattern> resolved;
  if (pattern_has_row_dependent_tests(raw_pattern)) {
    resolved = TESSEL_TRY(resolve_pattern_for_row(ctx, BindingRow{}, raw_pattern));
    pattern = &*resolved;
  }
  std::shared_ptr<const PreboundNodes> prebound;
  if (!clause.node_anchors.empty())
    prebound = std::make_shared<const PreboundNodes>(clause.node_anchors.begin(), clause.node_anchors.end());
  PatternMatcher m = new_pattern_matcher(ctx, g, max_matches, prebound);
  m.budget = ceiling_budget(ctx, std::string(work_label(clause, "MATCH expansion")));
  if (pushed_where != nullptr)
    m.named_candidates = persisted_where_candidates(g, *m.parameters, *pattern, *pushed_where);
  m.keep_fixed_path = joins_several_relationship_patterns(clause) || !clause.path_assignments.empty();

  MatchBinderState state;
  state.limit = limit;
  state.clause = &clause;
  state.pushed_where = pushed_where;
  SeenNodes seen;
  if (clause.distinct_node_hint) {
    seen.reserve(10'000);
    state.seen_nodes = &seen;
  }

  // With a WHERE pushed in, the limit never caps the matcher: a cap it has
  // is the work budget's (one match past it), which the batches below share.
  const std::optional<std::uint64_t> budget_cap = m.max_matches;
  const bool streaming = pushed_where != nullptr && !dedup_variable && limit && !pattern->elements.empty() &&
                         pattern->elements.front().is_node();
  if (streaming) {
    // Expand the start candidates in growing batches, so that a limit met
    // early leaves most of them unexpanded.
    const std::vector<NodeIdx> starts =
        TESSEL_TRY(start_candidates(m, *pattern->elements.front().node(), pattern->elements.size(),
                                    has_relationship(*pattern), false, kNoScanLimit));
    std::size_t next = 0, batch = 1;
    std::uint64_t estimate = 1;
    std::uint64_t found = 0;  // matches of every batch so far
    while (next < starts.size()) {
      const std::size_t take = std::min(batch, starts.size() - next);
      std::vector<PatternMatch> matches;
      if (budget_cap) m.max_matches = *budget_cap - found;
      const std::uint64_t work =
          TESSEL_TRY(expand_from_starts(m, *pattern, std::span<const NodeIdx>(starts.data() + next, take), matches));
      next += take;
      found += matches.size();
      // Under a budget the matches of all batches count, as one expansion
      // of every start would count them.
      TESSEL_TRY(
          check_work_units(*ctx.budget, budget_cap ? found : matches.size(), work_label(clause, "MATCH expansion")));
      const BindOutcome outcome = TESSEL_TRY(bind_matches_to_rows(state, ctx, g, std::move(matches)));
      if (outcome == BindOutcome::LimitReached) break;
      const std::uint64_t per = (work + take - 1) / take;
      estimate = std::max<std::uint64_t>({per, estimate / 2, 1});
      batch = estimate > 65'536 ? 1 : std::min<std::uint64_t>({65'536 / estimate, 4 * batch, 131'072});
    }
    if (state.output.size() > *limit) state.output.resize(*limit);
    return std::optional<std::vector<BindingRow>>(std::move(state.output));
  }

  m.dedup_variable = dedup_variable;
  std::vector<PatternMatch> matches = TESSEL_TRY(run_pattern_matcher(m, *pattern));
  TESSEL_TRY(check_work_units(*ctx.budget, matches.size(), work_label(clause, "MATCH expansion")));
  state.output.reserve(limit ? std::min<std::uint64_t>(*limit, matches.size()) : matches.size());
  state.matcher_deduplicated = dedup_variable.has_value();
  const BindOutcome outcome = TESSEL_TRY(bind_matches_to_rows(state, ctx, g, std::move(matches)));
  if (outcome == BindOutcome::DedupInvalidated) return std::optional<std::vector<BindingRow>>();
  if (pushed_where == nullptr && limit && state.output.size() > *limit) state.output.resize(*limit);
  return std::optional<std::vector<BindingRow>>(std::move(state.output));
}

namespace {

// The rows of one batch of matches that a WHERE holds for, in order, tested
// on the typed columns a batch at a time where the condition reads them
// (`eval` made from the first row), else row by row, which raises the
// failure of the first failing row. The kept rows meet the row ceiling as
// the binder meets it. `kept_at`, when given, receives the position each
// kept row had.
Result<void> keep_rows_where(const ExecutionContext& ctx, const Predicate& where, std::optional<BatchEvaluator>& eval,
                             std::vector<BindingRow>& rows, std::vector<std::uint32_t>* kept_at = nullptr) {
  if (rows.empty()) return {};
  const bool checks = batch_checks_on();
  if (!eval && (rows.size() >= batched_from_rows() || checks)) eval.emplace(ctx, where, rows.front());
  std::size_t kept = 0;
  RowBatch batch;
  std::vector<std::uint32_t> all;
  for (std::size_t from = 0; from < rows.size(); from += kRowBatchSize) {
    const std::size_t count = std::min(kRowBatchSize, rows.size() - from);
    if (eval && eval->batched() && (count >= batched_from_rows() || checks)) {
      batch.fill(eval->schema(), rows.data() + from, count);
      if (eval->filter(batch)) {
        if (checks) {
          all.resize(count);
          std::iota(all.begin(), all.end(), 0u);
          check_batch_filter(ctx, where, batch, all, eval->outcomes());
        }
        fast_routes::taken(fast_routes::Route::BatchedMatchWhere);
        for (std::uint32_t row : batch.selection) {
          if (kept != from + row) rows[kept] = std::move(rows[from + row]);
          if (kept_at != nullptr) kept_at->push_back(static_cast<std::uint32_t>(from + row));
          ++kept;
        }
        continue;
      }
    }
    for (std::size_t i = from; i < from + count; ++i) {
      if (TESSEL_TRY(evaluate_predicate(ctx, where, rows[i])) != Tri::True) continue;
      if (kept != i) rows[kept] = std::move(rows[i]);
      if (kept_at != nullptr) kept_at->push_back(static_cast<std::uint32_t>(i));
      ++kept;
    }
  }
  rows.resize(kept);
  for (std::size_t i = 0; i < kept; ++i) TESSEL_TRY(check_row_budget(*ctx.budget, i, 1, "MATCH"));
  return {};
}

}  // namespace

PatternMatcher streamed_opening_matcher(const ExecutionContext& ctx, const DirGraph& graph, const MatchClause& clause,
                                        const Pattern& pattern, const Predicate* pushed_where) {
  std::shared_ptr<const PreboundNodes> prebound;
  if (!clause.node_anchors.empty())
    prebound = std::make_shared<const PreboundNodes>(clause.node_anchors.begin(), clause.node_anchors.end());
  PatternMatcher m = new_pattern_matcher(ctx, graph, std::nullopt, prebound);
  m.keep_fixed_path = false;
  if (pushed_where != nullptr)
    m.named_candidates = persisted_where_candidates(graph, *m.parameters, pattern, *pushed_where);
  return m;
}

Result<void> stream_opening_match(const ExecutionContext& ctx, const MatchClause& clause, const Predicate* pushed_where,
                                  const std::function<Result<void>(const BindingRow&)>& visit, const bool* stop) {
  const DirGraph* graph = dir_graph_of(ctx);
  TESSEL_CHECK(graph != nullptr, "MATCH needs a graph-backed reader");
  TESSEL_CHECK(clause.patterns.size() == 1 && clause.path_assignments.empty(),
               "a streamed MATCH has one pattern and no named path");
  const Pattern* pattern = &clause.patterns[0];
  std::optional<Pattern> resolved;
  if (pattern_has_row_dependent_tests(*pattern)) {
    resolved = TESSEL_TRY(resolve_pattern_for_row(ctx, BindingRow{}, *pattern));
    pattern = &*resolved;
  }
  if (pattern->elements.empty()) return {};
  const NodePattern* first = pattern->elements.front().node();
  if (first == nullptr) return GraphError::execution(std::string(matching::kPatternStartMessage));
  PatternMatcher m = streamed_opening_matcher(ctx, *graph, clause, *pattern, pushed_where);
  // The rows of a batch are bound first and the WHERE then tests them
  // together.
  MatchBinderState state;
  state.clause = &clause;
  std::optional<BatchEvaluator> where_batch;
  const std::vector<NodeIdx> starts = TESSEL_TRY(
      start_candidates(m, *first, pattern->elements.size(), has_relationship(*pattern), false, kNoScanLimit));
  // With max_work_units set, the matches stop one past the budget, as they
  // do when the rows are built, so the refusal reads the same.
  const std::optional<std::uint64_t> cap = match_budget_cap(ctx);
  // The matches reach the visitor in batches as the matcher finds them: a
  // start with a million matches holds one batch of them at a time.
  constexpr std::size_t kMatchesPerBatch = 1024;
  if (cap) m.max_matches = *cap;
  std::uint64_t produced = 0;
  const std::function<Result<void>(std::vector<PatternMatch>&)> rows_of_batch =
      [&](std::vector<PatternMatch>& matches) -> Result<void> {
    produced += matches.size();
    TESSEL_TRY(check_work_units(*ctx.budget, produced, work_label(clause, "MATCH expansion")));
    TESSEL_TRY(bind_matches_to_rows(state, ctx, *graph, std::move(matches)));
    if (pushed_where != nullptr) TESSEL_TRY(keep_rows_where(ctx, *pushed_where, where_batch, state.output));
    for (const BindingRow& row : state.output) {
      TESSEL_TRY(visit(row));
      if (stop != nullptr && *stop) break;
    }
    state.output.clear();
    if (stop != nullptr && *stop) m.stopped = true;
    return {};
  };
  // A stream the visitor may stop early (a LIMIT) stays on this thread: the
  // pool would expand a wave past the stop for nothing.
  if (stop != nullptr || !expands_on_pool(m, *pattern))
    return expand_in_batches(m, *pattern, starts, kMatchesPerBatch, rows_of_batch);
  // A budget under a few batches is met by the binder's and the WHERE's
  // checks of the rows of one batch, whose bounds a piece on a worker does
  // not know: the rows are then made here.
  const std::optional<std::uint64_t> units = ctx.budget->max_work_units;
  if (units && *units < 2 * kMatchesPerBatch)
    return expand_in_batches_on_pool(m, *pattern, starts, kMatchesPerBatch, rows_of_batch);
  // Otherwise each piece binds its matches and tests the WHERE on its
  // worker, a batch at a time with a binder and an evaluator of its own,
  // and this thread meets the work units a batch at a time, in order.
  const std::function<Result<void>(std::vector<PatternMatch>&, PieceRows&)> make =
      [&](std::vector<PatternMatch>& matches, PieceRows& out) -> Result<void> {
    MatchBinderState piece;
    piece.clause = &clause;
    std::optional<BatchEvaluator> eval;
    std::vector<std::uint32_t> at;
    for (std::size_t from = 0; from < matches.size(); from += kMatchesPerBatch) {
      const std::size_t count = std::min(kMatchesPerBatch, matches.size() - from);
      std::vector<PatternMatch> slice(std::make_move_iterator(matches.begin() + from),
                                      std::make_move_iterator(matches.begin() + from + count));
      TESSEL_TRY(bind_matches_to_rows(piece, ctx, *graph, std::move(slice)));
      // One row a match, or the positions would not hold: the rows are then
      // made on the calling thread.
      if (piece.output.size() != count) return GraphError::execution("a match bound to no row");
      at.clear();
      if (pushed_where != nullptr) {
        TESSEL_TRY(keep_rows_where(ctx, *pushed_where, eval, piece.output, &at));
      } else {
        for (std::size_t i = 0; i < count; ++i) at.push_back(static_cast<std::uint32_t>(i));
      }
      for (std::size_t k = 0; k < piece.output.size(); ++k) {
        out.rows.push_back(std::move(piece.output[k]));
        out.at.push_back(static_cast<std::uint32_t>(from + at[k]));
      }
      piece.output.clear();
    }
    return {};
  };
  std::vector<BindingRow> late;
  const std::function<Result<void>(BatchParts&)> take = [&](BatchParts& parts) -> Result<void> {
    produced += parts.count;
    TESSEL_TRY(check_work_units(*ctx.budget, produced, work_label(clause, "MATCH expansion")));
    // The matches found here are bound and tested as the serial run binds
    // and tests them; the workers' rows passed their tests.
    if (!parts.before.empty()) {
      TESSEL_TRY(bind_matches_to_rows(state, ctx, *graph, std::move(parts.before)));
      if (pushed_where != nullptr) TESSEL_TRY(keep_rows_where(ctx, *pushed_where, where_batch, state.output));
    }
    if (!parts.after.empty()) {
      std::swap(late, state.output);
      TESSEL_TRY(bind_matches_to_rows(state, ctx, *graph, std::move(parts.after)));
      if (pushed_where != nullptr) TESSEL_TRY(keep_rows_where(ctx, *pushed_where, where_batch, state.output));
      std::swap(late, state.output);
    }
    for (const BindingRow& row : state.output) TESSEL_TRY(visit(row));
    for (const BindingRow& row : parts.rows) TESSEL_TRY(visit(row));
    for (const BindingRow& row : late) TESSEL_TRY(visit(row));
    state.output.clear();
    late.clear();
    return {};
  };
  return expand_in_batches_to_rows_on_pool(m, *pattern, starts, kMatchesPerBatch, make, take);
}

Result<void> stream_opening_join(const ExecutionContext& ctx, const MatchClause& clause, const Predicate* pushed_where,
                                 const std::function<Result<void>(const BindingRow&)>& visit, const bool* stop,
                                 const Predicate* join_where) {
  const DirGraph* graph = dir_graph_of(ctx);
  TESSEL_CHECK(graph != nullptr, "MATCH needs a graph-backed reader");
  const DirGraph& g = *graph;
  TESSEL_CHECK(!clause.patterns.empty() && !clause.limit_hint && !clause.limit_param &&
                   (clause.path_assignments.empty() || !clause.path_assignments.front().is_shortest_path),
               "a streamed join has no limit and no shortest path");
  if (!clause.node_anchors.empty()) fast_routes::taken(fast_routes::Route::ElementIdAnchor);
  const std::optional<std::uint64_t> budget_cap = match_budget_cap(ctx);
  const bool multi_rel = joins_several_relationship_patterns(clause);
  bool paths_bound = false;
  if (pushed_where != nullptr && clause.patterns.size() == 1)
    for (const auto& pa : clause.path_assignments)
      if (predicate_mentions_variable(*pushed_where, pa.variable)) paths_bound = true;
  std::optional<std::string> dedup;
  if (clause.distinct_node_hint &&
      !(pushed_where != nullptr && predicate_mentions_variable(*pushed_where, clause.distinct_node_hint->var)))
    dedup = clause.distinct_node_hint->var;
  if (dedup) fast_routes::taken(fast_routes::Route::DistinctNodes);
  std::optional<std::vector<BindingRow>> first = TESSEL_TRY(
      run_match_expansion(ctx, g, clause, clause.patterns[0], budget_cap, std::nullopt, pushed_where, dedup));
  if (!first) {
    first = TESSEL_TRY(
        run_match_expansion(ctx, g, clause, clause.patterns[0], budget_cap, std::nullopt, pushed_where, std::nullopt));
    TESSEL_CHECK(first.has_value(), "no matcher dedup leaves nothing to invalidate");
  }
  // Each level of the join extends one row of the level before it at a
  // time, and hands its rows on at once: the rows come out in the order the
  // levels built whole would give them, under the same counts.
  const std::size_t levels = clause.patterns.size();
  std::optional<ValueJoinTable> value_join = plan_value_join(ctx, clause, join_where);
  std::vector<std::uint64_t> made(levels, 0);  // the rows each level made so far
  std::vector<std::uint64_t> steps(levels, 0);
  std::uint64_t produced = 0;
  std::uint64_t path_step = 0;
  std::function<Result<void>(std::size_t, PartialRow &&)> extend = [&](std::size_t k,
                                                                       PartialRow&& partial) -> Result<void> {
    if (stop != nullptr && *stop) return {};
    if (k == levels) {
      if (!paths_bound) TESSEL_TRY(bind_joined_paths(ctx, g, clause, levels, partial.row, path_step));
      ++produced;
      return visit(partial.row);
    }
    TESSEL_TRY(check_deadline_sampled(ctx, steps[k - 1]++));
    std::vector<PartialRow> extensions;
    if (value_join && k == value_join->pattern) {
      // The last level: its rows go on as they are bound, none copied.
      const bool joined = TESSEL_TRY(visit_by_value_join(
          ctx, g, clause, *value_join, partial, made[k], steps[k],
          [&](const BindingRow& row) -> Result<void> {
            ++produced;
            return visit(row);
          },
          stop));
      if (joined) {
        made[k] += value_join->matches;
        return {};
      }
    }
    TESSEL_TRY(extend_by_matcher(ctx, g, clause, clause.patterns[k], k, std::move(partial), budget_cap, multi_rel,
                                 std::nullopt, nullptr, extensions, steps[k], nullptr, nullptr, made[k]));
    made[k] += extensions.size();
    for (PartialRow& next : extensions) TESSEL_TRY(extend(k + 1, std::move(next)));
    return {};
  };
  made[0] = first->size();
  for (BindingRow& row : *first) {
    if (stop != nullptr && *stop) break;
    std::vector<EdgeIdx> used = multi_rel ? row_used_edges(row) : std::vector<EdgeIdx>{};
    TESSEL_TRY(extend(1, PartialRow{std::move(row), std::move(used)}));
  }
  TESSEL_TRY(check_row_budget(*ctx.budget, 0, produced, row_label(clause, "MATCH")));
  return {};
}

bool streams_join_over_rows(const MatchClause& clause) {
  return (clause.patterns.size() > 1 || (clause.patterns.size() == 1 && !clause.path_assignments.empty())) &&
         !clause.limit_hint && !clause.limit_param && !clause.distinct_node_hint && !clause.where_clause &&
         (clause.path_assignments.empty() || !clause.path_assignments.front().is_shortest_path);
}

Result<bool> stream_join_over_rows(const ExecutionContext& ctx, const MatchClause& clause,
                                   std::vector<BindingRow>& rows, RowJoinState& state,
                                   const std::function<Result<void>(const BindingRow&)>& visit) {
  if (!streams_join_over_rows(clause)) return false;
  const DirGraph* graph = dir_graph_of(ctx);
  TESSEL_CHECK(graph != nullptr, "MATCH needs a graph-backed reader");
  const DirGraph& g = *graph;
  if (rows.empty()) return true;
  if (!clause.node_anchors.empty()) fast_routes::taken(fast_routes::Route::ElementIdAnchor);
  const std::size_t levels = clause.patterns.size();
  if (levels == 1) fast_routes::taken(fast_routes::Route::RowPathAggregate);
  if (!state.planned) {
    // The join's tables, as execute_match builds them for the rows it is
    // given: here for the first batch, then kept.
    state.planned = true;
    state.plans.assign(levels, std::nullopt);
    if (!valid_slice_of(ctx) && !ctx.valid_mask)
      for (std::size_t k = 0; k < levels; ++k)
        state.plans[k] = build_hash_join_plan(g, clause.patterns[k], rows.size());
    state.value_join = plan_value_join(ctx, clause, state.where);
    if (state.value_join && state.plans[state.value_join->pattern]) state.value_join.reset();
  }
  if (std::any_of(state.plans.begin(), state.plans.end(), [](const auto& p) { return p.has_value(); }))
    fast_routes::taken(fast_routes::Route::HashJoin);
  const std::optional<std::uint64_t> budget_cap = match_budget_cap(ctx);
  const bool multi_rel = joins_several_relationship_patterns(clause);
  // Each level extends one row of the level before it at a time; a level
  // counts the rows it made for the incoming row so far, as the level built
  // whole for that row would, and the joined rows run on across rows.
  std::vector<std::uint64_t> made(levels, 0);
  std::vector<std::uint64_t> steps(levels, 0);
  std::uint64_t finish_step = 0, path_step = 0;
  std::function<Result<void>(std::size_t, PartialRow &&)> extend = [&](std::size_t k,
                                                                       PartialRow&& partial) -> Result<void> {
    if (k == levels) {
      TESSEL_TRY(check_deadline_sampled(ctx, finish_step++));
      TESSEL_TRY(check_row_budget(*ctx.budget, state.produced, 1, row_label(clause, "MATCH join")));
      TESSEL_TRY(bind_joined_paths(ctx, g, clause, levels, partial.row, path_step));
      ++state.produced;
      return visit(partial.row);
    }
    std::vector<PartialRow> extensions;
    bool probed = false;
    if (state.plans[k]) {
      ProbeOutcome probe = probe_hash_join_plan(ctx, *state.plans[k], partial.row);
      if (const auto* nodes = std::get_if<std::span<const NodeIdx>>(&probe)) {
        probed = true;
        for (NodeIdx node : *nodes) {
          TESSEL_TRY(check_deadline_sampled(ctx, steps[k]++));
          TESSEL_TRY(
              check_row_budget(*ctx.budget, made[k] + extensions.size(), 1, row_label(clause, "MATCH indexed join")));
          PartialRow copy = partial;
          row_set_node(copy.row, state.plans[k]->variable, node);
          extensions.push_back(std::move(copy));
        }
      }
    }
    if (!probed && state.value_join && k == state.value_join->pattern) {
      // The last level: the rows the matcher would make go on at once, so
      // the count of the statement's joined rows is the one that binds.
      const std::uint64_t earlier = std::max(made[k], state.produced);
      if (TESSEL_TRY(
              visit_by_value_join(ctx, g, clause, *state.value_join, partial, earlier, steps[k], visit, nullptr))) {
        made[k] += state.value_join->matches;
        state.produced += state.value_join->matches;
        return {};
      }
    }
    if (!probed)
      TESSEL_TRY(extend_by_matcher(ctx, g, clause, clause.patterns[k], k, std::move(partial), budget_cap, multi_rel,
                                   std::nullopt, nullptr, extensions, steps[k], nullptr, nullptr, made[k]));
    made[k] += extensions.size();
    for (PartialRow& next : extensions) TESSEL_TRY(extend(k + 1, std::move(next)));
    return {};
  };
  std::uint64_t row_step = 0;
  for (BindingRow& input : rows) {
    TESSEL_TRY(check_deadline_sampled(ctx, row_step++));
    std::fill(made.begin(), made.end(), 0);
    TESSEL_TRY(extend(0, PartialRow{std::move(input), {}}));
  }
  TESSEL_TRY(check_row_budget(*ctx.budget, 0, state.produced, row_label(clause, "MATCH")));
  return true;
}

Result<std::optional<std::vector<NodeIdx>>> opening_match_nodes(const ExecutionContext& ctx, const MatchClause& clause,
                                                                const Predicate* pushed_where) {
  using Nodes = std::optional<std::vector<NodeIdx>>;
  if (clause.patterns.size() != 1 || !clause.path_assignments.empty() || clause.limit_hint ||
      clause.distinct_node_hint || clause.where_clause || clause.patterns[0].elements.size() != 1)
    return Nodes();
  const NodePattern* first = clause.patterns[0].elements[0].node();
  if (first == nullptr || !first->variable) return Nodes();
  const DirGraph* graph = dir_graph_of(ctx);
  TESSEL_CHECK(graph != nullptr, "MATCH needs a graph-backed reader");
  const Pattern* pattern = &clause.patterns[0];
  std::optional<Pattern> resolved;
  if (pattern_has_row_dependent_tests(*pattern)) {
    resolved = TESSEL_TRY(resolve_pattern_for_row(ctx, BindingRow{}, *pattern));
    pattern = &*resolved;
    first = pattern->elements[0].node();
  }
  // The matcher's own route: the scan's candidates are the matches, one
  // past the budget at most, so the refusal reads as it does there.
  const std::optional<std::uint64_t> budget = ctx.budget->max_work_units;
  const std::optional<std::uint64_t> cap = match_budget_cap(ctx);
  std::shared_ptr<const PreboundNodes> prebound;
  if (!clause.node_anchors.empty())
    prebound = std::make_shared<const PreboundNodes>(clause.node_anchors.begin(), clause.node_anchors.end());
  PatternMatcher m = new_pattern_matcher(ctx, *graph, cap, prebound);
  if (pushed_where != nullptr)
    m.named_candidates = persisted_where_candidates(*graph, *m.parameters, *pattern, *pushed_where);
  const std::uint64_t scan_limit = cap ? *cap : kNoScanLimit;
  std::vector<NodeIdx> nodes = TESSEL_TRY(start_candidates(m, *first, 1, false, cap.has_value(), scan_limit));
  if (!budget && nodes.size() > kSafetyCeilingRows) return Nodes();
  TESSEL_TRY(check_work_units(*ctx.budget, nodes.size(), work_label(clause, "MATCH expansion")));
  if (pushed_where != nullptr) {
    BindingRow row;
    row.nodes.emplace_back(*first->variable, 0);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      TESSEL_TRY(check_deadline_sampled(ctx, i));
      row.nodes[0].second = nodes[i];
      if (TESSEL_TRY(evaluate_predicate(ctx, *pushed_where, row)) == Tri::True) nodes[kept++] = nodes[i];
    }
    nodes.resize(kept);
  }
  TESSEL_TRY(check_row_budget(*ctx.budget, 0, nodes.size(), row_label(clause, "MATCH")));
  return Nodes(std::move(nodes));
}
}  // namespace tessel::cypher::exec
