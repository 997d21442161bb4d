/*
 * Turns the pipeline's row sets into calls on the pattern executor, and its matches back into row
 * sets, visited rows or a count. The plain MATCH entries choose a route from the clause's shape;
 * those returning a flag use false to hand the clause back to the caller. OPTIONAL MATCH uses the
 * same executor one incoming row at a time and adds a null-bound row where nothing matched. Its
 * counting variant drives a matcher directly and builds a row only when the clause has a WHERE to
 * judge.
 */
#include "graph/languages/cypher/executor/pipeline/match_seam.h"

#include <iterator>
#include <utility>

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/match_clause.h"
#include "graph/languages/cypher/executor/match/match_steps.h"
#include "graph/languages/cypher/executor/match/path_binding.h"
#include "graph/languages/cypher/executor/match/where_clause.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"
#include "graph/languages/cypher/executor/pipeline/dispatcher.h"

namespace tessel::cypher::exec {

Result<RowSet> run_match_clause(const ExecutionContext& ctx, const MatchClause& clause, RowSet rows,
                                const Predicate* fused_where, const Predicate* join_where) {
  // The incoming column names survive although no row does, so the clauses after this one still
  // receive them.
  if (repeats_relationship_variable(clause)) return RowSet{{}, std::move(rows.columns), std::nullopt};
  MatchRowSet incoming{std::move(rows.rows), std::move(rows.columns)};
  MatchRowSet out = TESSEL_TRY(execute_match(ctx, clause, std::move(incoming), fused_where, join_where));
  return RowSet{std::move(out.rows), std::move(out.columns), std::nullopt};
}

Result<void> stream_match_clause(const ExecutionContext& ctx, const MatchClause& clause, const Predicate* fused_where,
                                 const std::function<Result<void>(const BindingRow&)>& visit, const bool* stop,
                                 const Predicate* join_where) {
  if (repeats_relationship_variable(clause)) return {};
  // Anything but exactly one pattern takes the join route, as does a single pattern with a named
  // path. The single-pattern route takes no join_where, so that argument has no effect there.
  if (clause.patterns.size() != 1 || !clause.path_assignments.empty())
    return stream_opening_join(ctx, clause, fused_where, visit, stop, join_where);
  return stream_opening_match(ctx, clause, fused_where, visit, stop);
}

Result<bool> stream_match_over_rows(const ExecutionContext& ctx, const MatchClause& clause,
                                    const std::vector<BindingRow>& rows,
                                    const std::function<Result<void>(const BindingRow&)>& visit) {
  // False means "not handled", not "no rows": the caller then runs the clause another way, and
  // run_match_clause gives the empty result for such a clause.
  if (repeats_relationship_variable(clause)) return false;
  return stream_known_start_match(ctx, clause, rows, visit);
}

Result<bool> stream_match_join_over_rows(const ExecutionContext& ctx, const MatchClause& clause,
                                         std::vector<BindingRow>& rows, RowJoinState& state,
                                         const std::function<Result<void>(const BindingRow&)>& visit) {
  // The shape is tested before anything touches the rows, because a caller that gets false still
  // needs them for its other route.
  if (!streams_join_over_rows(clause)) return false;
  if (repeats_relationship_variable(clause)) {
    // True with the rows cleared reports a finished clause that produced nothing, and keeps the
    // promise that handled rows are consumed.
    rows.clear();
    return true;
  }
  return stream_join_over_rows(ctx, clause, rows, state, visit);
}

Result<std::optional<std::vector<std::uint32_t>>> opening_match_node_scan(const ExecutionContext& ctx,
                                                                          const MatchClause& clause,
                                                                          const Predicate* fused_where) {
  // No test for a repeated relationship variable is needed: only a single node pattern gets an
  // answer, and it has no relationship.
  return opening_match_nodes(ctx, clause, fused_where);
}

bool filters_joined_opening(const MatchClause& m) {
  // One pattern without a named path fails the first test, matching the split in
  // stream_match_clause, which sends that shape down the unjoined route.
  return (m.patterns.size() > 1 || !m.path_assignments.empty()) && !m.patterns.empty() &&
         (m.path_assignments.empty() || !m.path_assignments.front().is_shortest_path) && !m.limit_hint &&
         !m.limit_param && !m.distinct_node_hint && !m.where_clause;
}

Result<RowSet> run_joined_opening_where(const ExecutionContext& ctx, const MatchClause& m, const Clause& where,
                                        const std::vector<std::string>& columns) {
  constexpr std::size_t kChunkRows = 256;
  RowSet kept{{}, columns, std::nullopt};
  std::vector<BindingRow> held;
  // Runs the WHERE over the held rows and appends the survivors. The exchange leaves `held` empty
  // for the next chunk: 600 joined rows are flushed at 256, at 512, and as a last chunk of 88.
  auto flush = [&]() -> Result<void> {
    RowSet out = TESSEL_TRY(execute_clause(ctx, where, RowSet{std::exchange(held, {}), columns, std::nullopt}));
    kept.columns = std::move(out.columns);
    if (kept.rows.empty()) {
      kept.rows = std::move(out.rows);
    } else {
      kept.rows.insert(kept.rows.end(), std::make_move_iterator(out.rows.begin()),
                       std::make_move_iterator(out.rows.end()));
    }
    return {};
  };
  // `where` must hold a WHERE clause, since its predicate is read here. Passing it as join_where
  // only lets the join drop rows early; every row that arrives is still judged in flush.
  TESSEL_TRY(stream_match_clause(
      ctx, m, nullptr,
      [&](const BindingRow& row) -> Result<void> {
        held.push_back(row);
        if (held.size() >= kChunkRows) TESSEL_TRY(flush());
        return {};
      },
      nullptr, &where.as<C::Where>()->clause.predicate));
  // With no joined rows at all the WHERE never runs, and the result keeps the columns passed in.
  if (!held.empty()) TESSEL_TRY(flush());
  return kept;
}

namespace {

// Only the pointer is tested, so a variable stored as null counts as bound.
bool binds_node(const BindingRow& row, const std::string& name) {
  return row_node(row, name) || row_value(row, name) != nullptr;
}

bool binds_relationship(const BindingRow& row, const std::string& name) {
  return row_edge(row, name) != nullptr || row_value(row, name) != nullptr;
}

bool binds_path(const BindingRow& row, const std::string& name) {
  return row_has_path(row, name) || row_value(row, name) != nullptr;
}

// The row with every variable the clause would bind, and the row does not,
// bound to null.
BindingRow with_nulls(BindingRow row, const MatchClause& clause) {
  for (const Pattern& pattern : clause.patterns)
    for (const PatternElement& element : pattern.elements) {
      if (const NodePattern* n = element.node()) {
        if (n->variable && !binds_node(row, *n->variable)) row_set_value(row, *n->variable, Value::null());
      } else if (const EdgePattern* e = element.edge()) {
        if (e->variable && !binds_relationship(row, *e->variable)) row_set_value(row, *e->variable, Value::null());
      }
    }
  for (const PathAssignment& path : clause.path_assignments)
    if (!binds_path(row, path.variable)) row_set_value(row, path.variable, Value::null());
  return row;
}

// A node variable of the pattern that the row holds as null (an earlier
// OPTIONAL MATCH found nothing): the pattern cannot match from it.
bool anchored_on_null(const BindingRow& row, const MatchClause& clause) {
  // Relationship variables are tested as well as nodes. After an OPTIONAL MATCH that left b null,
  // a later one starting from (b) stops here.
  for (const Pattern& pattern : clause.patterns)
    for (const PatternElement& element : pattern.elements) {
      std::optional<std::string> name;
      if (const NodePattern* n = element.node()) {
        name = n->variable;
        if (name && row_node(row, *name)) continue;
      } else if (const EdgePattern* e = element.edge()) {
        name = e->variable;
        if (name && row_edge(row, *name)) continue;
      }
      if (!name) continue;
      const Value* v = row_value(row, *name);
      // A missing value means the variable is still free to match; only a stored null rules the
      // pattern out.
      if (v != nullptr && v->is_null()) return true;
    }
  return false;
}

Result<RowSet> matched_rows(const ExecutionContext& ctx, const MatchClause& clause, std::vector<BindingRow> rows,
                            const std::vector<std::string>& columns) {
  if (repeats_relationship_variable(clause)) return RowSet{{}, columns, std::nullopt};
  MatchRowSet out = TESSEL_TRY(execute_match(ctx, clause, MatchRowSet{std::move(rows), columns}, nullptr));
  RowSet found{std::move(out.rows), std::move(out.columns), std::nullopt};
  // The WHERE runs before the caller looks at the number of rows, so a row whose matches all fail
  // it is treated as unmatched and gets nulls.
  if (clause.where_clause)
    found = TESSEL_TRY(apply_where_to_rows(ctx, clause.where_clause->predicate, std::move(found)));
  return found;
}

}  // namespace

// Every extension of each row that matches the patterns and the clause's own
// WHERE; a row with none comes once, the clause's new variables null.
Result<RowSet> run_optional_match_clause(const ExecutionContext& ctx, const MatchClause& clause, RowSet rows) {
  // Without incoming rows the clause is matched from scratch, and still yields at least one row.
  if (rows.rows.empty()) {
    RowSet found = TESSEL_TRY(matched_rows(ctx, clause, {}, rows.columns));
    if (found.rows.empty()) found.rows.push_back(with_nulls(BindingRow{}, clause));
    return found;
  }
  RowSet out;
  out.columns = rows.columns;
  out.rows.reserve(rows.rows.size());
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    if (i > 0) TESSEL_TRY(check_deadline_sampled(ctx, i));
    BindingRow& row = rows.rows[i];
    RowSet found;
    // The row is copied into the match because the original is needed below if nothing is found.
    if (!anchored_on_null(row, clause)) found = TESSEL_TRY(matched_rows(ctx, clause, {row}, rows.columns));
    // An unmatched row still adds one, its null-bound form, so the budget is charged for it before
    // anything is appended.
    const std::uint64_t adding = found.rows.empty() ? 1 : found.rows.size();
    if (ctx.budget) TESSEL_TRY(check_row_budget(*ctx.budget, out.rows.size(), adding, "OPTIONAL MATCH"));
    if (found.rows.empty()) {
      out.rows.push_back(with_nulls(std::move(row), clause));
      continue;
    }
    for (BindingRow& r : found.rows) out.rows.push_back(std::move(r));
  }
  return out;
}

Result<std::optional<std::uint64_t>> count_optional_matches(const ExecutionContext& ctx, const MatchClause& clause,
                                                            const BindingRow& row, std::uint64_t ceiling) {
  // None sends the caller to the full OPTIONAL MATCH, whereas zero is a real count. Zero does not
  // include the null-bound row that run_optional_match_clause would produce.
  if (clause.patterns.size() != 1) return std::nullopt;
  for (const PathAssignment& path : clause.path_assignments)
    if (path.is_shortest_path) return std::nullopt;
  if (repeats_relationship_variable(clause) || anchored_on_null(row, clause)) return std::uint64_t{0};
  const DirGraph* graph = dir_graph_of(ctx);
  TESSEL_CHECK(graph != nullptr, "OPTIONAL MATCH needs a graph-backed reader");
  const Pattern* pattern = &clause.patterns[0];
  // Declared outside the branch because `pattern` may point into it until the matcher has run.
  std::optional<Pattern> resolved;
  if (pattern_has_row_dependent_tests(*pattern)) {
    resolved = TESSEL_TRY(resolve_pattern_for_row(ctx, row, *pattern));
    pattern = &*resolved;
  }
  std::shared_ptr<const PreboundNodes> prebound;
  // Merges the clause's own anchors with the nodes this row already binds, so the matcher starts
  // from those; without a list `prebound` stays null.
  if (auto list = merge_node_anchors(clause.node_anchors, import_row_bindings(*pattern, row)))
    prebound = std::make_shared<const PreboundNodes>(std::move(*list));
  PatternMatcher m = new_pattern_matcher(ctx, *graph, std::nullopt, std::move(prebound));
  m.keep_fixed_path = false;
  const bool budgeted = ctx.budget && ctx.budget->max_work_units;
  // The ceiling applies either way; the label is given only when the query sets no max_work_units.
  m.budget = MatchBudget{budgeted ? std::string() : std::string("OPTIONAL MATCH count expansion"), ceiling};
  std::vector<PatternMatch> matches = TESSEL_TRY(run_pattern_matcher(m, *pattern));
  std::uint64_t agreeing = 0;
  const Predicate* where = clause.where_clause ? &clause.where_clause->predicate : nullptr;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    PatternMatch& match = matches[i];
    // Anchors narrow nodes only, so each match is still compared with everything the row binds.
    if (!binding_consistent(row, match)) continue;
    if (where != nullptr) {
      // The clause's own WHERE decides each match on the row it would make.
      TESSEL_TRY(check_deadline_sampled(ctx, i + 1));
      // Each match gets a fresh copy, so bindings from one never reach the WHERE of the next.
      BindingRow extended = copy_for_extension(row, match);
      bind_match_to_row(ctx, extended, std::move(match), 0);
      // An unknown result, such as a comparison with null, does not count. Of five matches, one at
      // odds with the row and one judged unknown leave three.
      if (TESSEL_TRY(evaluate_predicate(ctx, *where, extended)) != Tri::True) continue;
    }
    ++agreeing;
  }
  return agreeing;
}

}  // namespace tessel::cypher::exec
