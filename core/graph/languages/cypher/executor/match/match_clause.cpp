/*
 * Joins the patterns of a MATCH to the rows it is given and returns the bound rows. With no
 * incoming rows the first pattern is matched on its own and each later pattern extends the result
 * so far; otherwise the incoming rows go through the patterns one row at a time. Narrower routes
 * (index, column scan, hash join, known starts, value join) are tried before the general matcher,
 * and a route that declines must leave its rows usable for the next. The caps worked out at the
 * top serve both modes, and named paths are bound last unless the pushed WHERE needed them
 * earlier.
 */
#include "graph/languages/cypher/executor/match/match_clause.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "graph/dir_graph/labels.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/fused_node_scan.h"
#include "graph/languages/cypher/executor/match/hash_join.h"
#include "graph/languages/cypher/executor/match/index_routes.h"
#include "graph/languages/cypher/executor/match/match_steps.h"
#include "graph/languages/cypher/executor/match/node_scan.h"
#include "graph/languages/cypher/executor/match/path_binding.h"
#include "graph/languages/cypher/executor/match/shortest_path.h"
#include "graph/languages/cypher/executor/match/where_clause.h"
#include "graph/matching/pattern_matching/matcher.h"
#include "graph/storage/backend/graph_backend.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

// An absent bound means unbounded, so it yields to the other: none and 5 give 5, 3 and 5 give 3,
// and two absent bounds stay absent.
std::optional<std::uint64_t> lowered(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

// Compares names across all patterns of the clause as well as within one. Relationships without a
// variable are passed over, so any number of them is allowed. The list holds pointers into the
// clause, which stays unchanged during the call.
bool repeats_relationship_variable(const MatchClause& clause) {
  std::vector<const std::string*> seen;
  for (const Pattern& pattern : clause.patterns)
    for (const PatternElement& element : pattern.elements)
      if (const EdgePattern* e = element.edge(); e && e->variable) {
        for (const std::string* s : seen)
          if (*s == *e->variable) return true;
        seen.push_back(&*e->variable);
      }
  return false;
}

// Empty incoming.rows selects the opening mode, so a caller whose earlier clause yielded no rows
// must not call this: the patterns would be matched from scratch. The column names are handed back
// as they came; names for newly bound variables are not added here.
Result<MatchRowSet> execute_match(const ExecutionContext& ctx, const MatchClause& clause, MatchRowSet incoming,
                                  const Predicate* pushed_where, const Predicate* join_where) {
  const DirGraph* graph = dir_graph_of(ctx);
  TESSEL_CHECK(graph != nullptr, "MATCH needs a graph-backed reader");
  const DirGraph& g = *graph;

  // Only the first path assignment is looked at, and its index 0 is passed on. The runner gets the
  // pushed WHERE, because nothing after this return tests it.
  if (!clause.path_assignments.empty() && clause.path_assignments.front().is_shortest_path) {
    std::vector<BindingRow> rows =
        TESSEL_TRY(execute_shortest_path(ctx, g, clause, 0, std::move(incoming.rows), pushed_where));
    return MatchRowSet{std::move(rows), std::move(incoming.columns)};
  }

  if (!clause.node_anchors.empty()) fast_routes::taken(fast_routes::Route::ElementIdAnchor);
  std::optional<std::uint64_t> limit = clause.limit_hint;
  if (!limit && clause.limit_param) {
    // The LIMIT after the clause checks its count; only a positive integer
    // caps the match.
    const ParamMap& params = ctx.parameters.map();
    if (auto it = params.find(*clause.limit_param); it != params.end())
      if (const std::int64_t* n = it->second.as_int(); n != nullptr && *n >= 1) limit = static_cast<std::uint64_t>(*n);
  }
  if (limit) fast_routes::taken(fast_routes::Route::MatchLimit);
  const std::optional<std::uint64_t> budget = ctx.budget->max_work_units;
  // The cap sits one above the budget so that an overrun shows up as an extra match instead of a
  // result cut short: a budget of 100 gives 101. A LIMIT of 10 lowers that to 10, but only without
  // a pushed WHERE, since the first 10 matches might all fail the test while later ones pass.
  std::optional<std::uint64_t> cap;
  // The largest 64-bit value counts as no budget; adding 1 to it would wrap to a cap of 0.
  if (budget && *budget != ~std::uint64_t{0}) {
    cap = *budget + 1;
    if (limit && pushed_where == nullptr) cap = std::min(*cap, *limit);
  } else if (limit && pushed_where == nullptr) {
    cap = limit;
  }
  const std::optional<std::uint64_t> budget_cap = match_budget_cap(ctx);
  const bool multi_rel = joins_several_relationship_patterns(clause);

  std::vector<BindingRow> out;
  // Set when the pushed WHERE reads a named path. The path then has to be bound during the
  // expansion, before the test, and the binding pass at the end is skipped.
  bool paths_bound = false;
  if (incoming.rows.empty()) {
    if (clause.patterns.empty()) return MatchRowSet{{}, std::move(incoming.columns)};
    if (pushed_where != nullptr && clause.patterns.size() == 1)
      for (const auto& pa : clause.path_assignments)
        if (!pa.is_shortest_path && predicate_mentions_variable(*pushed_where, pa.variable)) paths_bound = true;
    std::optional<std::string> dedup;
    if (clause.distinct_node_hint &&
        !(pushed_where != nullptr && predicate_mentions_variable(*pushed_where, clause.distinct_node_hint->var)))
      dedup = clause.distinct_node_hint->var;
    if (dedup) fast_routes::taken(fast_routes::Route::DistinctNodes);
    // Rows from this route are returned as they are, so a pushed WHERE, which nothing here would
    // test any more, rules it out.
    if (pushed_where == nullptr) {
      std::optional<std::vector<BindingRow>> direct = TESSEL_TRY(indexed_node_rows(ctx, g, clause, cap, limit));
      if (direct) return MatchRowSet{std::move(*direct), std::move(incoming.columns)};
    }
    // One node pattern: the scan's nodes become rows, tested from the
    // columns, without a match per node. Its rows bind each node once, so
    // a DISTINCT's hint to drop repeats of a node has nothing to drop.
    if (clause.patterns.size() == 1 && clause.patterns[0].elements.size() == 1 && clause.path_assignments.empty() &&
        !limit && clause.node_anchors.empty() && !clause.where_clause && !valid_slice_of(ctx) && !ctx.valid_mask &&
        (pushed_where == nullptr ||
         persisted_where_candidates(g, ctx.parameters.map(), clause.patterns[0], *pushed_where) == nullptr))
      if (const NodePattern* node = clause.patterns[0].elements[0].node()) {
        // The WHERE goes along because the scanned rows are returned without another test. None
        // falls through to the matcher below.
        std::optional<std::vector<BindingRow>> scanned = TESSEL_TRY(scan_node_pattern_rows(ctx, *node, pushed_where));
        if (scanned) {
          fast_routes::taken(fast_routes::Route::ScanRows);
          return MatchRowSet{std::move(*scanned), std::move(incoming.columns)};
        }
      }
    std::optional<std::vector<BindingRow>> first =
        TESSEL_TRY(run_match_expansion(ctx, g, clause, clause.patterns[0], cap, limit, pushed_where, dedup));
    // A dedup run keeps one match per node, which goes wrong if the WHERE rejects the one kept.
    // For distinct a over a-->b, a match with b1 may fail where the dropped match with b2 would
    // pass. The pattern is then matched again from the start without dedup.
    if (!first) {
      first =
          TESSEL_TRY(run_match_expansion(ctx, g, clause, clause.patterns[0], cap, limit, pushed_where, std::nullopt));
      TESSEL_CHECK(first.has_value(), "no matcher dedup leaves nothing to invalidate");
    }
    std::vector<PartialRow> rows;
    rows.reserve(first->size());
    for (auto& row : *first) {
      // Later patterns must not reuse a relationship that the first one bound, so its edges are
      // collected here. When the patterns with relationships are not several, no such clash can
      // arise and the list stays empty.
      std::vector<EdgeIdx> used = multi_rel ? row_used_edges(row) : std::vector<EdgeIdx>{};
      rows.push_back(PartialRow{std::move(row), std::move(used)});
    }
    std::optional<ValueJoinTable> value_join = plan_value_join(ctx, clause, join_where);
    for (std::uint64_t k = 1; k < clause.patterns.size() && !rows.empty(); ++k) {
      std::vector<PartialRow> extended;
      std::uint64_t step = 0;
      std::uint64_t counted = 0;  // the rows the matcher would have made at the value join's level
      for (auto& partial : rows) {
        TESSEL_TRY(check_deadline_sampled(ctx, step++));
        if (limit && extended.size() >= *limit) break;
        if (value_join && k == value_join->pattern) {
          // The value join adds only the rows that can pass the equality, while counted grows by
          // all the matches. If 100 rows are counted and 8 are kept, a fallback to the matcher is
          // told of 92 more rows than it can see; should it add 5, counted becomes 105 and 13 are
          // kept. The subtraction relies on counted never falling below the kept rows.
          const std::size_t before = extended.size();
          // The partial row is not moved in, because a false answer hands the same row to the
          // matcher.
          if (TESSEL_TRY(extend_by_value_join(ctx, g, clause, *value_join, partial, counted, extended, step))) {
            counted += value_join->matches;
            continue;
          }
          TESSEL_TRY(extend_by_matcher(ctx, g, clause, clause.patterns[k], k, std::move(partial), budget_cap, multi_rel,
                                       std::nullopt, nullptr, extended, step, nullptr, nullptr, counted - before));
          counted += extended.size() - before;
          continue;
        }
        // What the LIMIT still allows, or the budget's cap if lower: with a LIMIT of 10 and 7 rows
        // made, 3 more. The subtraction cannot wrap, as the loop has already ended once the LIMIT
        // is reached.
        std::optional<std::uint64_t> max_matches =
            lowered(limit ? std::optional<std::uint64_t>(*limit - extended.size()) : std::nullopt, budget_cap);
        TESSEL_TRY(extend_by_matcher(ctx, g, clause, clause.patterns[k], k, std::move(partial), max_matches, multi_rel,
                                     std::nullopt, nullptr, extended, step));
        if (limit && extended.size() > *limit) extended.resize(*limit);
      }
      rows = std::move(extended);
    }
    out.reserve(rows.size());
    for (auto& p : rows) out.push_back(std::move(p.row));
  } else {
    // Per-row mode.
    std::vector<std::optional<HashJoinPlan>> plans(clause.patterns.size());
    // The join's table is built over every node: a read through a valid-time
    // mask matches row by row.
    if (!valid_slice_of(ctx) && !ctx.valid_mask)
      for (std::size_t k = 0; k < clause.patterns.size(); ++k)
        plans[k] = build_hash_join_plan(g, clause.patterns[k], incoming.rows.size());
    if (std::any_of(plans.begin(), plans.end(), [](const auto& p) { return p.has_value(); }))
      fast_routes::taken(fast_routes::Route::HashJoin);
    // One set of seen nodes spans all incoming rows: if two rows both reach node 7, the second
    // gets no row for it. That suits only a consumer that needs the distinct nodes and not the
    // rows, hence aggregate_only. A WHERE is excluded because a node would count as seen even when
    // its match is then rejected.
    const bool shortcut = clause.patterns.size() == 1 && pushed_where == nullptr && !limit &&
                          clause.distinct_node_hint && clause.distinct_node_hint->aggregate_only &&
                          has_relationship(clause.patterns[0]);
    SeenNodes shared_seen;
    std::optional<std::string> hint_var;
    if (shortcut) {
      hint_var = clause.distinct_node_hint->var;
      fast_routes::taken(fast_routes::Route::DistinctNodes);
    }
    // With one pattern a match is already a whole row, so the LIMIT may cap it. With several, a
    // match may find no partner in a later pattern, so only the budget caps it.
    const std::optional<std::uint64_t> join_cap = clause.patterns.size() == 1 ? cap : budget_cap;
    // Holds one entry per incoming row under the same index, so the incoming rows must keep their
    // order and number until the loop below has read them.
    std::optional<IdStarts> id_starts;
    if (!plans[0]) id_starts = TESSEL_TRY(plan_id_starts(ctx, g, clause, incoming.rows));
    if (id_starts) fast_routes::taken(fast_routes::Route::KnownStarts);
    // A WHERE that pins a node by its element id binds it in the row before
    // the match: that takes the road below.
    if (id_starts && !limit && !shortcut &&
        (pushed_where == nullptr || !row_element_id_anchor(clause, *pushed_where))) {
      // The rows are passed without being moved, since a result of none sends the same rows
      // through the loop below.
      std::optional<std::vector<BindingRow>> batched =
          TESSEL_TRY(match_known_starts(ctx, g, clause, *id_starts, incoming.rows, join_cap, pushed_where));
      if (batched) return MatchRowSet{std::move(*batched), std::move(incoming.columns)};
    }
    // This only narrows the nodes the matcher looks at; the WHERE is still evaluated on each
    // finished row. Null means no narrowing.
    std::shared_ptr<const NamedCandidates> named;
    if (pushed_where != nullptr && clause.patterns.size() == 1)
      named = persisted_where_candidates(g, ctx.parameters.map(), clause.patterns[0], *pushed_where);
    std::optional<RowElementIdAnchor> row_anchor;
    if (pushed_where != nullptr && clause.patterns.size() == 1 && !valid_slice_of(ctx) && !ctx.valid_mask)
      row_anchor = row_element_id_anchor(clause, *pushed_where);
    if (row_anchor) fast_routes::taken(fast_routes::Route::ElementIdAnchor);
    std::optional<ValueJoinTable> value_join;
    // The value join stands in for the matcher and takes none of these restrictions, so it is
    // planned only when no other route is in force.
    if (!shortcut && !id_starts && !named && !row_anchor) value_join = plan_value_join(ctx, clause, join_where);
    // The loop asks the value join first, so without this reset the hash join planned for the same
    // pattern would never be probed.
    if (value_join && plans[value_join->pattern]) value_join.reset();
    std::uint64_t left_out = 0;  // the rows the value join left out that the matcher would have made
    std::uint64_t row_step = 0;
    for (std::size_t r = 0; r < incoming.rows.size(); ++r) {
      BindingRow& input = incoming.rows[r];
      TESSEL_TRY(check_deadline_sampled(ctx, row_step++));
      if (limit && out.size() >= *limit) break;
      // Binds the node only if the row does not hold the variable yet, as a node or as a value; an
      // existing binding is left for the WHERE to judge. A missing source value, or one that gives
      // no node index, also leaves the row unchanged, and the WHERE decides. This must come before
      // the row is moved into partials.
      if (row_anchor && !row_node(input, row_anchor->variable) && row_value(input, row_anchor->variable) == nullptr)
        if (const Value* x = row_value(input, row_anchor->source))
          if (std::optional<NodeIdx> node = element_id_node_index(*x)) {
            // No node has the id: the WHERE fails on every match.
            if (storage::backend_node_record(g.backend, *node) == nullptr) continue;
            row_set_node(input, row_anchor->variable, *node);
          }
      std::optional<KnownStart> start;
      if (id_starts) {
        // NoStart means that this row can match nothing, so it is dropped at once. Start fixes the
        // node the matcher begins from, and any other kind goes to the matcher without a start.
        const IdStarts::Row& known = id_starts->rows[r];
        if (known.kind == IdStarts::Kind::NoStart) continue;
        if (known.kind == IdStarts::Kind::Start)
          start = KnownStart{&id_starts->pattern, &id_starts->variable, known.node};
      }
      std::vector<PartialRow> partials;
      // The list of used relationships starts empty: uniqueness holds within one MATCH, so a
      // relationship bound by an earlier clause may be matched again.
      partials.push_back(PartialRow{std::move(input), {}});
      for (std::size_t k = 0; k < clause.patterns.size() && !partials.empty(); ++k) {
        std::vector<PartialRow> extensions;
        std::uint64_t step = 0;
        std::uint64_t counted = 0;  // the rows the matcher would have made at the value join's level
        for (auto& partial : partials) {
          if (value_join && k == value_join->pattern) {
            const std::size_t before = extensions.size();
            if (TESSEL_TRY(extend_by_value_join(ctx, g, clause, *value_join, partial, counted, extensions, step))) {
              counted += value_join->matches;
              // With 10 matches of which 2 are kept, 8 are added here. The total runs on over all
              // incoming rows and is added to the row checks below, so a budget is exceeded at the
              // same count as without the value join.
              left_out += value_join->matches - (extensions.size() - before);
              continue;
            }
            TESSEL_TRY(extend_by_matcher(ctx, g, clause, clause.patterns[k], k, std::move(partial), join_cap, multi_rel,
                                         hint_var, nullptr, extensions, step, nullptr, named, counted - before));
            counted += extensions.size() - before;
            continue;
          }
          if (plans[k]) {
            ProbeOutcome probe = probe_hash_join_plan(ctx, *plans[k], partial.row);
            // Any outcome other than a node list sends the row to the matcher. An empty list ends
            // it, since no extension is made.
            if (const auto* nodes = std::get_if<std::span<const NodeIdx>>(&probe)) {
              for (NodeIdx node : *nodes) {
                TESSEL_TRY(check_deadline_sampled(ctx, step++));
                TESSEL_TRY(
                    check_row_budget(*ctx.budget, extensions.size(), 1, row_label(clause, "MATCH indexed join")));
                // Each node found needs a row of its own, so the partial row is copied and not
                // moved. The used relationships are copied with it and stay as they were, because
                // the probe binds a node and no relationship.
                PartialRow copy = partial;
                row_set_node(copy.row, plans[k]->variable, node);
                extensions.push_back(std::move(copy));
              }
              continue;
            }
          }
          TESSEL_TRY(extend_by_matcher(ctx, g, clause, clause.patterns[k], k, std::move(partial), join_cap, multi_rel,
                                       hint_var, shortcut ? &shared_seen : nullptr, extensions, step,
                                       start ? &*start : nullptr, named));
        }
        partials = std::move(extensions);
      }
      std::uint64_t finish_step = 0;
      bool stop = false;
      // The rows the value join left out would have come out here too.
      if (left_out > 0)
        TESSEL_TRY(
            check_joined_rows(*ctx.budget, out.size() + left_out + partials.size(), row_label(clause, "MATCH join")));
      for (auto& partial : partials) {
        TESSEL_TRY(check_deadline_sampled(ctx, finish_step++));
        if (pushed_where != nullptr) {
          // The WHERE runs once all patterns are bound, as it may read variables from any of them.
          // A null result drops the row just as false does.
          const Tri kept = TESSEL_TRY(evaluate_predicate(ctx, *pushed_where, partial.row));
          if (kept != Tri::True) continue;
        }
        TESSEL_TRY(check_row_budget(*ctx.budget, out.size() + left_out, 1, row_label(clause, "MATCH join")));
        out.push_back(std::move(partial.row));
        // Tested after the WHERE, so that only kept rows count towards the LIMIT.
        if (limit && out.size() >= *limit) {
          stop = true;
          break;
        }
      }
      if (stop) break;
    }
  }

  if (!paths_bound) {
    std::uint64_t step = 0;
    for (const auto& pa : clause.path_assignments) {
      // Shortest paths are not assembled here, and an assignment whose index names no pattern of
      // the clause is passed over.
      if (pa.is_shortest_path || pa.pattern_index >= clause.patterns.size()) continue;
      for (auto& row : out) {
        TESSEL_TRY(check_deadline_sampled(ctx, step++));
        // The path is put together from what the row already binds for the pattern's elements. If
        // that gives no path, the variable stays unset and the row is kept.
        if (auto path =
                assemble_path_binding(ctx, g, clause.patterns[pa.pattern_index].elements, pa.pattern_index, row))
          row_set_path(row, pa.variable, std::move(*path));
      }
    }
  }
  // Checks the whole result at once, with nothing counted before it. Rows from the opening mode
  // have not been charged one by one in this function; the routes that returned earlier do not
  // pass here.
  TESSEL_TRY(check_row_budget(*ctx.budget, 0, out.size(), row_label(clause, "MATCH")));
  return MatchRowSet{std::move(out), std::move(incoming.columns)};
}

}  // namespace tessel::cypher::exec
