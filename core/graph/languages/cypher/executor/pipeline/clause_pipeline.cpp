#include "graph/languages/cypher/executor/pipeline/clause_pipeline.h"

#include <fmt/format.h>

#include <absl/container/flat_hash_set.h>

#include <chrono>

#include "datatypes/text_util.h"
#include "graph/languages/cypher/executor/aggregation/aggregate.h"
#include "graph/languages/cypher/executor/aggregation/match_aggregates.h"
#include "graph/languages/cypher/executor/aggregation/slot_groups.h"
#include "graph/languages/cypher/executor/aggregation/streaming_aggregate.h"
#include "graph/languages/cypher/executor/aggregation/value_end_pairs.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/format.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/languages/cypher/executor/match/vector_threshold_filter.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"
#include "graph/languages/cypher/executor/pipeline/dispatcher.h"
#include "graph/languages/cypher/executor/pipeline/expansion_top_k.h"
#include "graph/languages/cypher/executor/pipeline/limit_stream.h"
#include "graph/languages/cypher/executor/pipeline/load_csv_driver.h"
#include "graph/languages/cypher/executor/pipeline/match_seam.h"
#include "graph/languages/cypher/executor/pipeline/product_count.h"
#include "graph/languages/cypher/executor/pipeline/retrieval_top_k.h"
#include "graph/languages/cypher/executor/procedures/procedure_call.h"
#include "graph/languages/cypher/planner/variable_collectors.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

using C = Clause;
using E = Expression;

bool starts_from_one_row(const Clause& c) {
  return c.as<C::Filter>() || c.as<C::Where>() || c.as<C::Return>() || c.as<C::With>() || c.as<C::Unwind>() ||
         c.as<C::Call>() || c.as<C::CallSubquery>();
}

// Clauses that find rows in the graph for each incoming row, and so find none
// when no row comes in.
// Whether no two items of a RETURN share a column name.
bool distinct_item_names(const ReturnClause& r) {
  absl::flat_hash_set<std::string> names;
  for (const ReturnItem& item : r.items)
    if (!names.insert(item_column_name(item)).second) return false;
  return true;
}

bool is_match_kind(const Clause& c) { return c.as<C::Match>() || c.as<C::OptionalMatch>() || c.as<C::SpatialJoin>(); }

// A closing RETURN of count(*) alone: the rows before it are only counted.
bool counts_rows_only(const std::vector<Clause>& clauses, std::size_t at) {
  if (at + 1 != clauses.size()) return false;
  const auto* r = clauses[at].as<C::Return>();
  if (r == nullptr || r->clause.distinct || r->clause.having || r->clause.items.size() != 1) return false;
  const auto* f = r->clause.items[0].expression.as<E::FunctionCall>();
  return f != nullptr && iequals_ascii(f->name, "count") && !f->distinct && f->args.size() == 1 &&
         f->args[0].kind() == ExprKind::Star;
}

std::uint64_t elapsed_us(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// An ORDER BY item that repeats a RETURN item (by the identity of the
// expression, not its text) sorts by that item's column.
OrderByClause order_by_over_columns(const OrderByClause& order, const ReturnClause& ret) {
  OrderByClause out = order;
  for (OrderItem& item : out.items) {
    std::string key = canonical_expression_key(*item.expression);
    for (const ReturnItem& r : ret.items) {
      if (r.expression.kind() == ExprKind::Star || canonical_expression_key(r.expression) != key) continue;
      *item.expression = Expression(E::Variable{item_column_name(r)});
      break;
    }
  }
  return out;
}

// RETURN with a star item over no rows: the items are the names in scope, so
// an empty result still has the right columns.
ReturnClause rewrite_star_from_scope(const ReturnClause& ret, const std::vector<std::string>& names) {
  ReturnClause out = ret;
  out.items.clear();
  for (const std::string& name : names) {
    const ReturnItem* reuse = nullptr;
    for (const ReturnItem& item : ret.items) {
      if (item.expression.kind() == ExprKind::Star && !item.alias) continue;
      if (item_column_name(item) == name) {
        reuse = &item;
        break;
      }
    }
    out.items.push_back(reuse ? *reuse : ReturnItem{Expression(E::Variable{name}), name, std::nullopt});
  }
  return out;
}

// Whether the fused OPTIONAL MATCH count at `at` may keep a key that is a
// node variable as the node binding: fused from a WITH, its rows feed a
// later clause; fused from a RETURN (then only ORDER BY, SKIP, LIMIT or a
// UNION follow), they are the result, whose columns must hold values. A
// later `*` lists values before nodes, so it keeps the values too, as does a
// subquery.
bool fused_count_keeps_nodes(const std::vector<Clause>& clauses, std::size_t at) {
  std::size_t next = at + 1;
  while (next < clauses.size() &&
         (clauses[next].as<C::OrderBy>() || clauses[next].as<C::Skip>() || clauses[next].as<C::Limit>()))
    ++next;
  bool keep_nodes = next < clauses.size() && !clauses[next].as<C::Union>();
  for (std::size_t later = at + 1; later < clauses.size() && keep_nodes; ++later) {
    const std::vector<ReturnItem>* items = nullptr;
    if (const auto* r = clauses[later].as<C::Return>()) items = &r->clause.items;
    if (const auto* w = clauses[later].as<C::With>()) items = &w->clause.items;
    if (clauses[later].as<C::CallSubquery>() || clauses[later].as<C::Union>()) keep_nodes = false;
    if (items != nullptr)
      for (const ReturnItem& item : *items) keep_nodes &= item.expression.kind() != ExprKind::Star;
  }
  return keep_nodes;
}

// A plan to fold the rows of an opening MATCH straight into the grouping
// projection at `at`, when the query streams and the MATCH is one pattern
// without a named path, a LIMIT or DISTINCT moved into it.
// With `counting`, also a MATCH whose rows the distinct-node hint would
// dedup: only counts read from the relationship lists serve it.
std::optional<StreamingAggregatePlan> streaming_plan(const ExecutionContext& ctx, const std::vector<Clause>& clauses,
                                                     const MatchClause& m, std::size_t at, bool counting = false,
                                                     bool distinct_keys = false) {
  if (!ctx.streaming || m.patterns.size() != 1 || !m.path_assignments.empty() || m.limit_hint ||
      (m.distinct_node_hint && !counting) || m.where_clause)
    return std::nullopt;
  // With `distinct_keys`, a DISTINCT projection of keys alone is grouped by
  // them as the matches come: the groups and their first-seen order are the
  // same whether or not the distinct-node hint dedups the MATCH first.
  std::optional<StreamingAggregatePlan> plan = plan_streaming_aggregate(clauses, at, distinct_keys);
  if (plan) plan->keep_node_keys = fused_count_keeps_nodes(clauses, at);
  return plan;
}

// None, with nothing run, when the counts do not serve the MATCH and its
// rows may not be streamed (`rows` false).
Result<std::optional<RowSet>> run_streamed_projection(const ExecutionContext& ctx, const MatchClause& m,
                                                      const Predicate* where, const StreamingAggregatePlan& plan,
                                                      const Clause& projection, bool rows, bool& counted,
                                                      const OrderByClause* top) {
  // Counts of the chain's matches or ends come from the relationship lists
  // (a projection of keys alone counts nothing).
  std::optional<AggregateOutput> ends;
  if (!plan.aggregate_items.empty()) ends = TESSEL_TRY(count_chain_ends_of_match(ctx, m, where, plan));
  counted = ends.has_value();
  if (counted) fast_routes::taken(fast_routes::Route::AdjacencyCounts);
  if (!counted && !rows) return std::optional<RowSet>();
  // Groups of one node over single hops are kept by the node's slot, their
  // matches read as slot batches.
  std::optional<AggregateOutput> slotted;
  if (!counted) slotted = TESSEL_TRY(group_match_slots(ctx, plan, m, where, top));
  StreamRowSource source = [&](const StreamRowVisitor& visit) { return stream_match_clause(ctx, m, where, visit); };
  AggregateOutput groups = counted   ? std::move(*ends)
                           : slotted ? std::move(*slotted)
                                     : TESSEL_TRY(run_streaming_aggregate(ctx, plan, source));
  RowSet out{std::move(groups.rows), std::move(groups.columns), std::nullopt};
  if (const auto* w = projection.as<C::With>())
    out = TESSEL_TRY(finish_with_projection(ctx, w->clause, std::move(out)));
  return std::optional<RowSet>(std::move(out));
}

// The same over a MATCH that extends incoming rows whose starts are found by
// id: its rows go into the projection's groups as they are made. None, with
// nothing run, when the MATCH would take another route for these rows.
Result<std::optional<RowSet>> run_streamed_projection_over_rows(const ExecutionContext& ctx, const MatchClause& m,
                                                                const std::vector<BindingRow>& rows,
                                                                const StreamingAggregatePlan& plan,
                                                                const Clause& projection, bool& counted) {
  // Counts of the chain's matches or ends come from the relationship lists.
  std::optional<AggregateOutput> ends = TESSEL_TRY(count_chain_ends_over_rows(ctx, m, rows, plan));
  counted = ends.has_value();
  if (counted) fast_routes::taken(fast_routes::Route::AdjacencyCounts);
  bool streamed = counted;
  StreamRowSource source = [&](const StreamRowVisitor& visit) -> Result<void> {
    streamed = TESSEL_TRY(stream_match_over_rows(ctx, m, rows, visit));
    return {};
  };
  AggregateOutput groups = counted ? std::move(*ends) : TESSEL_TRY(run_streaming_aggregate(ctx, plan, source));
  if (!streamed) return std::optional<RowSet>();
  RowSet out{std::move(groups.rows), std::move(groups.columns), std::nullopt};
  if (const auto* w = projection.as<C::With>())
    out = TESSEL_TRY(finish_with_projection(ctx, w->clause, std::move(out)));
  return std::optional<RowSet>(std::move(out));
}

// The rows the clauses before a grouping RETURN or WITH made, handed to its
// groups one at a time, each row let go once it is folded in.
Result<RowSet> fold_held_rows(const ExecutionContext& ctx, const StreamingAggregatePlan& plan, const Clause& projection,
                              RowSet held) {
  AggregateOutput groups = TESSEL_TRY(run_streaming_aggregate_over_rows(ctx, plan, held.rows));
  RowSet out{std::move(groups.rows), std::move(groups.columns), std::nullopt};
  if (const auto* w = projection.as<C::With>())
    out = TESSEL_TRY(finish_with_projection(ctx, w->clause, std::move(out)));
  return out;
}

// `UNWIND $list AS i MATCH (p:T {id: i})-... RETURN count(...)` from one
// empty row, the UNWIND at `at`: the list's values go straight to the chain
// counts of the MATCH and the grouping projection after it, without a row
// per value, after the checks the UNWIND makes of its list. None, with
// nothing counted, when the counts do not serve these clauses (the UNWIND
// then runs as written).
struct CountedUnwind {
  RowSet rows;
  StreamingAggregatePlan plan;
  bool summed = false;  // the closing RETURN sum() was answered too
  bool where = false;   // a WHERE after the MATCH was answered too
};

// The count the closing RETURN at `at` sums, as an index into the plan's
// aggregate items: RETURN sum(c) alone (no DISTINCT, nothing after it) over
// a count column c of the WITH before it, which filters nothing.
std::optional<std::size_t> closing_sum_of_count(const std::vector<Clause>& clauses, std::size_t at,
                                                const StreamingAggregatePlan& plan) {
  if (at + 1 != clauses.size() || !plan.is_with || plan.projection.distinct) return std::nullopt;
  const auto* with = clauses[at - 1].as<C::With>();
  const auto* r = clauses[at].as<C::Return>();
  if (with == nullptr || with->clause.where_clause || r == nullptr) return std::nullopt;
  const ReturnClause& ret = r->clause;
  if (ret.distinct || ret.having || ret.items.size() != 1) return std::nullopt;
  const auto* f = ret.items[0].expression.as<E::FunctionCall>();
  if (f == nullptr || !iequals_ascii(f->name, "sum") || f->distinct || f->args.size() != 1) return std::nullopt;
  const auto* v = f->args[0].as<E::Variable>();
  if (v == nullptr) return std::nullopt;
  for (std::size_t a = 0; a < plan.aggregate_items.size(); ++a)
    if (item_column_name(plan.projection.items[plan.aggregate_items[a]]) == v->name) return a;
  return std::nullopt;
}

// Groups of the UNWIND's value and the chain's far end (and a WHERE after
// the MATCH, and a closing RETURN of their counts), counted from the lists.
Result<std::optional<CountedUnwind>> run_value_end_pairs(const ExecutionContext& ctx,
                                                         const std::vector<Clause>& clauses, std::size_t at,
                                                         const ValueList& list) {
  using Out = std::optional<CountedUnwind>;
  const auto* unwind = clauses[at].as<C::Unwind>();
  const MatchClause& match = clauses[at + 1].as<C::Match>()->clause;
  const auto* where = clauses[at + 2].as<C::Where>();
  const std::size_t projection = where ? at + 3 : at + 2;
  if (projection >= clauses.size()) return Out();
  std::optional<StreamingAggregatePlan> plan = streaming_plan(ctx, clauses, match, projection);
  if (!plan) return Out();
  const auto* with = clauses[projection].as<C::With>();
  const ReturnClause* closing = nullptr;
  if (with != nullptr && projection + 2 == clauses.size())
    if (const auto* r = clauses[projection + 1].as<C::Return>();
        r && folds_closing_counts(r->clause, with->clause, *plan))
      closing = &r->clause;
  TESSEL_TRY(check_deadline(ctx));
  TESSEL_TRY(check_work_budget(ctx, list.size(), "work units", "UNWIND collection"));
  TESSEL_TRY(check_row_budget(*ctx.budget, 0, list.size(), "UNWIND"));
  std::optional<AggregateOutput> pairs = TESSEL_TRY(count_value_end_pairs(
      ctx, match, unwind->clause.alias, list, where ? &where->clause.predicate : nullptr, *plan, closing));
  if (!pairs) return Out();
  CountedUnwind out{RowSet{std::move(pairs->rows), std::move(pairs->columns), std::nullopt}, std::move(*plan)};
  out.where = where != nullptr;
  if (pairs->summed_groups) {
    // The groups are checked as the WITH's rows would be, then the closing
    // RETURN's one row stands.
    if (!check_row_budget(*ctx.budget, 0, *pairs->summed_groups, "").ok())
      TESSEL_TRY(check_row_budget(*ctx.budget, 0, *pairs->summed_groups, clause_label(clauses[projection])));
    out.summed = true;
    return Out(std::move(out));
  }
  if (with != nullptr) out.rows = TESSEL_TRY(finish_with_projection(ctx, with->clause, std::move(out.rows)));
  return Out(std::move(out));
}

Result<std::optional<CountedUnwind>> run_counted_unwind(const ExecutionContext& ctx, const std::vector<Clause>& clauses,
                                                        std::size_t at, const RowSet& current) {
  using Out = std::optional<CountedUnwind>;
  const auto* unwind = clauses[at].as<C::Unwind>();
  if (unwind == nullptr || at + 2 >= clauses.size() || current.rows.size() != 1) return Out();
  const BindingRow& row = current.rows[0];
  if (!row.values.empty() || !row.nodes.empty() || !row.relationships.empty() || !row.paths.empty()) return Out();
  const auto* match = clauses[at + 1].as<C::Match>();
  const auto* source = unwind->clause.expression.as<E::Parameter>();
  if (match == nullptr) return Out();
  // The pairs route also takes a list the query spells out.
  {
    std::optional<Expression> folded;
    const ValueList* values = nullptr;
    if (source != nullptr) {
      const auto param = ctx.parameters.find(source->name);
      if (param != ctx.parameters.end()) values = param->second.as_list();
    } else {
      folded = fold_constant_expression(ctx, unwind->clause.expression);
      if (const auto* literal = folded->as<E::Literal>()) values = literal->value.as_list();
    }
    if (values != nullptr)
      if (std::optional<CountedUnwind> pairs = TESSEL_TRY(run_value_end_pairs(ctx, clauses, at, *values)))
        return Out(std::move(*pairs));
  }
  if (source == nullptr || clauses[at + 2].as<C::Where>()) return Out();
  const auto param = ctx.parameters.find(source->name);
  if (param == ctx.parameters.end()) return Out();
  const ValueList* list = param->second.as_list();
  if (list == nullptr) return Out();
  std::optional<StreamingAggregatePlan> plan = streaming_plan(ctx, clauses, match->clause, at + 2);
  if (!plan) return Out();
  if (plan->keep_node_keys) plan->summed_count = closing_sum_of_count(clauses, at + 3, *plan);
  TESSEL_TRY(check_deadline(ctx));
  TESSEL_TRY(check_work_budget(ctx, list->size(), "work units", "UNWIND collection"));
  TESSEL_TRY(check_row_budget(*ctx.budget, 0, list->size(), "UNWIND"));
  std::optional<AggregateOutput> ends =
      TESSEL_TRY(count_chain_ends_over_values(ctx, match->clause, unwind->clause.alias, *list, *plan));
  if (!ends) return Out();
  if (ends->summed_groups) {
    // The groups are checked as the WITH's rows would be, then the sum is
    // the closing RETURN's one row.
    if (!check_row_budget(*ctx.budget, 0, *ends->summed_groups, "").ok())
      TESSEL_TRY(check_row_budget(*ctx.budget, 0, *ends->summed_groups, clause_label(clauses[at])));
    const std::string& counted = ends->columns[plan->aggregate_items[*plan->summed_count]];
    const std::string column = item_column_name(clauses[at + 3].as<C::Return>()->clause.items[0]);
    RowSet rows;
    rows.columns.push_back(column);
    BindingRow& row = rows.rows.emplace_back();
    row_set_value(row, column, *row_value(ends->rows[0], counted));
    return Out(CountedUnwind{std::move(rows), std::move(*plan), true});
  }
  CountedUnwind out{RowSet{std::move(ends->rows), std::move(ends->columns), std::nullopt}, std::move(*plan)};
  if (const auto* w = clauses[at + 2].as<C::With>())
    out.rows = TESSEL_TRY(finish_with_projection(ctx, w->clause, std::move(out.rows)));
  return Out(std::move(out));
}

// The nodes of the opening MATCH (of one node pattern) go straight into the
// fused OPTIONAL MATCH count at `at` (no row per node); when the query
// streams, a grouping projection right after the count folds its groups in
// without a row per group. None when the MATCH is not of that shape. The
// checks the rows would meet are made on their counts: the row budget after
// the MATCH, after the count, and after the projection (by the caller).
struct ScannedCount {
  RowSet rows;
  std::optional<std::size_t> projection;  // the projection folded in
};

Result<std::optional<ScannedCount>> run_scanned_optional_count(const ExecutionContext& ctx,
                                                               const std::vector<Clause>& clauses,
                                                               const Predicate* where, std::size_t at) {
  const MatchClause& match = clauses[0].as<C::Match>()->clause;
  const auto* fused = clauses[at].as<C::FusedOptionalMatchAggregate>();
  std::optional<std::vector<std::uint32_t>> nodes = TESSEL_TRY(opening_match_node_scan(ctx, match, where));
  if (!nodes) return std::optional<ScannedCount>();
  // The clause's label is made only for a refusal.
  auto check_rows = [&](std::uint64_t rows, const Clause& clause) -> Result<void> {
    if (!check_row_budget(*ctx.budget, 0, rows, "").ok())
      TESSEL_TRY(check_row_budget(*ctx.budget, 0, rows, clause_label(clause)));
    return {};
  };
  auto check_groups = [&](std::uint64_t groups) { return check_rows(groups, clauses[at]); };
  TESSEL_TRY(check_rows(nodes->size(), clauses[0]));
  const std::string& variable = *match.patterns[0].elements[0].node()->variable;
  const bool keep_nodes = fused_count_keeps_nodes(clauses, at);
  // The projection after the count is folded in: a WITH still finishes.
  auto folded = [&](RowSet rows) -> Result<std::optional<ScannedCount>> {
    ScannedCount out;
    out.rows = std::move(rows);
    if (const auto* w = clauses[at + 1].as<C::With>())
      out.rows = TESSEL_TRY(finish_with_projection(ctx, w->clause, std::move(out.rows)));
    out.projection = at + 1;
    return std::optional<ScannedCount>(std::move(out));
  };
  std::optional<StreamingAggregatePlan> plan;
  if (ctx.streaming && !fused->with_clause.distinct) plan = plan_streaming_aggregate(clauses, at + 1);
  if (!plan) {
    ScannedCount out;
    out.rows =
        TESSEL_TRY(run_fused_optional_match_aggregate_over_nodes(ctx, *fused, variable, *nodes, keep_nodes, nullptr));
    TESSEL_TRY(check_groups(out.rows.rows.size()));
    return std::optional<ScannedCount>(std::move(out));
  }
  if (plan->key_items.empty()) {
    std::optional<RowSet> counted =
        TESSEL_TRY(aggregate_scanned_optional_counts(ctx, *fused, variable, *nodes, plan->projection));
    if (counted) {
      TESSEL_TRY(check_groups(nodes->size()));
      return folded(std::move(*counted));
    }
  }
  std::uint64_t groups = 0;
  StreamRowSource source = [&](const StreamRowVisitor& visit) -> Result<void> {
    const GroupVisitor each = [&](const BindingRow& row) -> Result<void> {
      ++groups;
      return visit(row);
    };
    TESSEL_TRY(run_fused_optional_match_aggregate_over_nodes(ctx, *fused, variable, *nodes, keep_nodes, &each));
    return {};
  };
  AggregateOutput projected = TESSEL_TRY(run_streaming_aggregate(ctx, *plan, source));
  TESSEL_TRY(check_groups(groups));
  return folded(RowSet{std::move(projected.rows), std::move(projected.columns), std::nullopt});
}

// `MATCH ... MATCH ... RETURN count(*)`: the rows of an opening MATCH and of
// the MATCH clauses after it (each with the WHERE that follows it) reach the
// grouping projection after the last of them a chunk at a time. Each clause
// extends one chunk of the rows before it, and its rows go on to the next
// clause in chunks, so that no clause holds the rows of the whole statement.
// Every clause runs as the pipeline runs it, over fewer rows at once, and
// keeps the order of its rows, so the groups meet their rows in the same order.
// A MATCH of several patterns hands its joined rows on as they are made, so
// that it holds none of them; such a MATCH may also extend the rows of the
// clauses before it (UNWIND, WITH): the chain then starts from those rows.
// A WITH that projects (and filters) each row on its own, without
// aggregates, DISTINCT or window functions, runs between them a chunk at a
// time too.
struct MatchChainStep {
  const Clause* clause = nullptr;   // a MATCH, or a WITH that projects each row on its own
  const Clause* where = nullptr;    // the WHERE after it, run as its own clause
  std::optional<Predicate> folded;  // ... or taken inside the match
  bool joined = false;              // several patterns: the joined rows streamed
  RowJoinState join;
  std::uint64_t rows = 0;            // the rows it gave so far
  std::uint64_t rows_in = 0;         // the rows it extended (for PROFILE)
  std::uint64_t matched = 0;         // the rows it made before its own WHERE (for PROFILE)
  std::uint64_t streamed = 0;        // the rows its per-row stream handed on so far
  std::vector<std::string> columns;  // the columns of the rows it takes
};

struct MatchChain {
  const Clause* opening_where = nullptr;  // the WHERE after an opening MATCH of several patterns
  std::vector<MatchChainStep> steps;      // the MATCH clauses after the opening one (or all, from rows)
  std::size_t projection = 0;
  StreamingAggregatePlan plan;
};

// Whether the rows of an opening MATCH are joined from several patterns (or
// bind a named path) and can be streamed as they are joined.
bool streams_as_join(const MatchClause& m) {
  return (m.patterns.size() > 1 || !m.path_assignments.empty()) && !m.patterns.empty() &&
         (m.path_assignments.empty() || !m.path_assignments.front().is_shortest_path);
}

// A WITH whose rows are each made from one incoming row alone.
bool projects_each_row(const WithClause& w) {
  if (w.distinct || w.group_limit_hint) return false;
  for (const ReturnItem& item : w.items)
    if (item.expression.kind() == ExprKind::Star || item.expression.kind() == ExprKind::WindowFunction ||
        has_aggregate_call(item.expression))
      return false;
  return true;
}

// With an opening MATCH joined from several patterns, a chain of no further
// MATCH clause (the opening's rows alone) is one too, and the WHERE after
// the opening runs as its own clause, a chunk of rows at a time. Without an
// opening (`opening` null: the chain extends incoming rows from the MATCH
// at `at`), some MATCH of the chain must be joined from several patterns.
std::optional<MatchChain> plan_match_chain(const ExecutionContext& ctx, const std::vector<Clause>& clauses,
                                           const MatchClause* opening, std::size_t at) {
  if (!ctx.streaming) return std::nullopt;
  MatchChain chain;
  std::size_t j = at;
  const bool joined = opening != nullptr && streams_as_join(*opening);
  bool any_join = joined;
  bool any_row_stream = false;  // some MATCH may stream each row's matches
  if (joined && j < clauses.size() && clauses[j].as<C::Where>()) chain.opening_where = &clauses[j++];
  for (; j < clauses.size(); ++j) {
    if (const auto* w = clauses[j].as<C::With>(); w && projects_each_row(w->clause)) {
      // Not the last clause before the grouping: a WITH there is the grouping.
      if (j + 1 >= clauses.size() || plan_streaming_aggregate(clauses, j + 1) || clauses[j + 1].as<C::Match>() ||
          (clauses[j + 1].as<C::With>() && projects_each_row(clauses[j + 1].as<C::With>()->clause))) {
        chain.steps.emplace_back().clause = &clauses[j];
        continue;
      }
      break;
    }
    const auto* m = clauses[j].as<C::Match>();
    if (m == nullptr) break;
    const MatchClause& mc = m->clause;
    if (mc.limit_hint || mc.limit_param || mc.distinct_node_hint || mc.where_clause) return std::nullopt;
    MatchChainStep& step = chain.steps.emplace_back();
    step.clause = &clauses[j];
    step.joined = streams_join_over_rows(mc);
    any_join |= step.joined;
    any_row_stream |= streams_match_per_row(mc);
    if (j + 1 < clauses.size())
      if (const auto* where = clauses[j + 1].as<C::Where>()) {
        if (mc.patterns.size() == 1 && mc.path_assignments.empty())
          step.folded = fold_constant_predicate(ctx, where->clause.predicate);
        else
          step.where = &clauses[j + 1];
        ++j;
      }
  }
  const bool any_match = std::any_of(chain.steps.begin(), chain.steps.end(),
                                     [](const MatchChainStep& step) { return step.clause->as<C::Match>() != nullptr; });
  if ((!any_match && !joined) || (!any_join && !any_row_stream && opening == nullptr) || j >= clauses.size())
    return std::nullopt;
  std::optional<StreamingAggregatePlan> plan = plan_streaming_aggregate(clauses, j);
  if (!plan) return std::nullopt;
  plan->keep_node_keys = fused_count_keeps_nodes(clauses, j);
  chain.plan = std::move(*plan);
  chain.projection = j;
  return chain;
}

// `opening`: the opening MATCH, or null when the chain extends `incoming`.
// `profile`: when given, one row per clause the chain ran, with the rows it
// took and gave (the time is the caller's to fill in).
Result<RowSet> run_match_chain(const ExecutionContext& ctx, const Clause* opening, const Predicate* first_where,
                               MatchChain& chain, const Clause& projection, const std::vector<std::string>& columns,
                               std::vector<BindingRow> incoming, std::vector<ProfileRow>* profile) {
  constexpr std::size_t kChunkRows = 256;
  std::uint64_t opened = 0;   // the opening MATCH's rows so far
  std::uint64_t grouped = 0;  // the rows that reached the grouping
  auto over_budget = [&](std::uint64_t rows, const Clause& clause) -> Result<void> {
    if (!check_row_budget(*ctx.budget, 0, rows, "").ok())
      TESSEL_TRY(check_row_budget(*ctx.budget, 0, rows, clause_label(clause)));
    return {};
  };
  const StreamRowVisitor* sink = nullptr;
  const StreamRowBlockVisitor* block_sink = nullptr;  // takes the last step's rows whole
  std::function<Result<void>(std::size_t, std::vector<BindingRow>)> extend;
  if (!chain.steps.empty()) chain.steps[0].columns = columns;
  if (profile == nullptr)
    for (MatchChainStep& step : chain.steps)
      if (step.joined && step.where != nullptr) step.join.where = &step.where->as<C::Where>()->clause.predicate;
  // The rows the step at k made, through its WHERE, to the next step.
  auto hand_on_step = [&](std::size_t k, RowSet out) -> Result<void> {
    MatchChainStep& step = chain.steps[k];
    step.matched += out.rows.size();
    if (step.where != nullptr) out = TESSEL_TRY(execute_clause(ctx, *step.where, std::move(out)));
    step.rows += out.rows.size();
    TESSEL_TRY(over_budget(step.rows, *step.clause));
    if (k + 1 < chain.steps.size()) chain.steps[k + 1].columns = out.columns;
    // The last step's rows go to the grouping whole, which may fold them
    // on the pool.
    if (k + 1 == chain.steps.size()) {
      grouped += out.rows.size();
      return (*block_sink)(out.rows);
    }
    for (std::size_t from = 0; from < out.rows.size(); from += kChunkRows) {
      const std::size_t to = std::min(out.rows.size(), from + kChunkRows);
      std::vector<BindingRow> chunk(std::make_move_iterator(out.rows.begin() + from),
                                    std::make_move_iterator(out.rows.begin() + to));
      TESSEL_TRY(extend(k + 1, std::move(chunk)));
    }
    return {};
  };
  // Extends `rows` by the step at k and hands the rows on, a chunk at a time.
  extend = [&](std::size_t k, std::vector<BindingRow> rows) -> Result<void> {
    if (k == chain.steps.size()) {
      grouped += rows.size();
      for (const BindingRow& row : rows) TESSEL_TRY((*sink)(row));
      return {};
    }
    if (rows.empty()) return {};
    MatchChainStep& step = chain.steps[k];
    step.rows_in += rows.size();
    TESSEL_TRY(check_deadline(ctx));
    if (step.clause->as<C::With>())
      return hand_on_step(
          k, TESSEL_TRY(execute_clause(ctx, *step.clause, RowSet{std::move(rows), step.columns, std::nullopt})));
    const MatchClause& mc = step.clause->as<C::Match>()->clause;
    if (step.joined) {
      std::vector<BindingRow> held;
      const bool streamed =
          TESSEL_TRY(stream_match_join_over_rows(ctx, mc, rows, step.join, [&](const BindingRow& row) -> Result<void> {
            held.push_back(row);
            if (held.size() < kChunkRows) return {};
            return hand_on_step(k, RowSet{std::exchange(held, {}), step.columns, std::nullopt});
          }));
      TESSEL_CHECK(streamed, "a joined step of a chain streams its rows");
      if (!held.empty()) TESSEL_TRY(hand_on_step(k, RowSet{std::move(held), step.columns, std::nullopt}));
      return {};
    }
    // One pattern: each row's matches go on a batch at a time as found.
    const bool row_streamed = TESSEL_TRY(
        stream_match_per_row(ctx, mc, rows, step.folded ? &*step.folded : nullptr, step.streamed,
                             [&](std::vector<BindingRow>& batch) -> Result<bool> {
                               TESSEL_TRY(hand_on_step(k, RowSet{std::move(batch), step.columns, std::nullopt}));
                               return true;
                             }));
    if (row_streamed) return {};
    RowSet in{std::move(rows), step.columns, std::nullopt};
    RowSet out = TESSEL_TRY(run_match_clause(ctx, mc, std::move(in), step.folded ? &*step.folded : nullptr));
    return hand_on_step(k, std::move(out));
  };
  std::uint64_t kept = 0;  // the rows the opening's WHERE kept so far
  // The opening's rows, through its WHERE, to the first step.
  auto hand_on = [&](std::vector<BindingRow> rows) -> Result<void> {
    if (chain.opening_where == nullptr) return extend(0, std::move(rows));
    RowSet out = TESSEL_TRY(execute_clause(ctx, *chain.opening_where, RowSet{std::move(rows), columns, std::nullopt}));
    kept += out.rows.size();
    TESSEL_TRY(over_budget(kept, *chain.opening_where));
    return extend(0, std::move(out.rows));
  };
  const std::uint64_t incoming_rows = incoming.size();
  StreamBlockSource source = [&](const StreamRowVisitor& visit, const StreamRowBlockVisitor& block) -> Result<void> {
    sink = &visit;
    block_sink = &block;
    if (opening == nullptr) return extend(0, std::move(incoming));
    const MatchClause& first = opening->as<C::Match>()->clause;
    if ((first.patterns.size() != 1 || !first.path_assignments.empty()) && !streams_as_join(first)) {
      RowSet rows = TESSEL_TRY(run_match_clause(ctx, first, RowSet{{}, columns, std::nullopt}, first_where));
      opened = rows.rows.size();
      TESSEL_TRY(over_budget(rows.rows.size(), *opening));
      for (std::size_t from = 0; from < rows.rows.size(); from += kChunkRows) {
        const std::size_t to = std::min(rows.rows.size(), from + kChunkRows);
        TESSEL_TRY(hand_on(std::vector<BindingRow>(std::make_move_iterator(rows.rows.begin() + from),
                                                   std::make_move_iterator(rows.rows.begin() + to))));
      }
      return {};
    }
    std::vector<BindingRow> held;
    // Under PROFILE the MATCH shows every row its WHERE was given.
    const Predicate* join_where = chain.opening_where != nullptr && profile == nullptr
                                      ? &chain.opening_where->as<C::Where>()->clause.predicate
                                      : nullptr;
    TESSEL_TRY(stream_match_clause(
        ctx, first, first_where,
        [&](const BindingRow& row) -> Result<void> {
          ++opened;
          held.push_back(row);
          if (held.size() < kChunkRows) return {};
          TESSEL_TRY(hand_on(std::exchange(held, {})));
          return {};
        },
        nullptr, join_where));
    TESSEL_TRY(over_budget(opened, *opening));
    if (!held.empty()) TESSEL_TRY(hand_on(std::move(held)));
    return {};
  };
  AggregateOutput groups = TESSEL_TRY(run_streaming_aggregate_of_blocks(ctx, chain.plan, source));
  RowSet out{std::move(groups.rows), std::move(groups.columns), std::nullopt};
  if (const auto* w = projection.as<C::With>())
    out = TESSEL_TRY(finish_with_projection(ctx, w->clause, std::move(out)));
  if (profile != nullptr) {
    // The rows each clause took and gave, as the clauses run one after
    // another would show them.
    if (opening != nullptr) {
      const std::string label = clause_label(*opening);
      profile->push_back(ProfileRow{first_where ? fmt::format("{} + Where (fused)", label) : label, 0, opened, 0});
      if (chain.opening_where != nullptr)
        profile->push_back(ProfileRow{clause_label(*chain.opening_where), opened, kept, 0});
    }
    for (std::size_t k = 0; k < chain.steps.size(); ++k) {
      const MatchChainStep& step = chain.steps[k];
      const std::string label = clause_label(*step.clause);
      const std::uint64_t in = opening == nullptr && k == 0 ? incoming_rows : step.rows_in;
      profile->push_back(ProfileRow{step.folded ? fmt::format("{} + Where (fused)", label) : label, in,
                                    step.where ? step.matched : step.rows, 0});
      if (step.where != nullptr) profile->push_back(ProfileRow{clause_label(*step.where), step.matched, step.rows, 0});
    }
    profile->push_back(
        ProfileRow{fmt::format("{} (streaming aggregate)", clause_label(projection)), grouped, out.rows.size(), 0});
  }
  return out;
}

// A WITH with its own WHERE in a body with imports: the WHERE sees the
// imports, given back to the projected rows before it runs.
bool filters_after_imports(const Clause& clause, const SubqueryImports* imports) {
  const auto* w = clause.as<C::With>();
  return imports != nullptr && w != nullptr && w->clause.where_clause;
}

}  // namespace

Result<RowSet> run_clause_pipeline(const ExecutionContext& ctx, const CypherQuery& plan, RowSet input,
                                   std::vector<ProfileRow>* profile, SetOperationRows* set_rows, std::uint64_t ceiling,
                                   const SubqueryImports* imports) {
  const std::vector<Clause>& clauses = plan.clauses;
  if (!clauses.empty() && clauses.front().as<C::LoadCsv>())
    return run_load_csv_pipeline(ctx, plan, plan.profile ? profile : nullptr);
  std::vector<bool> skipped(clauses.size(), false);
  std::optional<OrderByClause> rewritten_order;  // for the ORDER BY right after a RETURN or WITH
  RowSet current = std::move(input);
  const bool profiling = plan.profile;

  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (skipped[i]) continue;
    const Clause& clause = clauses[i];
    TESSEL_TRY(check_deadline(ctx));

    std::uint64_t rows_in = current.rows.size();
    if (current.rows.empty()) {
      if (i > 0 && is_match_kind(clause)) {
        if (profile && profiling) profile->push_back(ProfileRow{clause_label(clause), 0, 0, 0});
        continue;
      }
      if (i == 0 && starts_from_one_row(clause)) {
        current.rows.emplace_back();
        rows_in = 1;
      }
    }

    // A WHERE right after a single-pattern MATCH filters inside the match.
    std::optional<Predicate> fused_where;
    if (const auto* m = clause.as<C::Match>(); m && m->clause.patterns.size() == 1 && i + 1 < clauses.size()) {
      const auto* where = clauses[i + 1].as<C::Where>();
      // A LIMIT moved into the MATCH counts only rows that pass this WHERE,
      // so a MATCH with a limit hint always takes its WHERE inside.
      const bool limited = m->clause.limit_hint || m->clause.limit_param;
      bool plain = !m->clause.distinct_node_hint && m->clause.path_assignments.empty() && !m->clause.where_clause;
      // A MATCH that keeps one row per node must filter before it keeps: a
      // node's first row may fail a WHERE that a later one passes.
      const bool dedups = m->clause.distinct_node_hint && m->clause.path_assignments.empty() && !m->clause.where_clause;
      std::optional<Predicate> folded;
      if (where) folded = fold_constant_predicate(ctx, where->clause.predicate);
      // A WHERE that is one comparison of a vector score with a number runs
      // faster as its own stage, over the matched rows.
      const bool own_stage = folded && plain && !m->clause.limit_hint && [&] {
        auto threshold = compile_vector_score_threshold(ctx, *folded);
        return threshold && threshold->residual == nullptr;
      }();
      // In a body that imports variables the WHERE runs as its own step
      // over the matched rows, unless the MATCH must filter as it matches.
      const bool fuses = plain && (imports == nullptr || limited);
      if (where && !own_stage && (current.rows.empty() || fuses || dedups)) {
        skipped[i + 1] = true;
        fused_where = std::move(folded);
      }
    }

    // Timed only for PROFILE.
    const auto started = profiling ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    Result<RowSet> step = GraphError::execution("");
    std::optional<std::size_t> streamed;  // the projection the MATCH's rows were folded into
    bool ends_counted = false;            // ... as counts read from the relationship lists
    // The ORDER BY after the streamed projection reads its columns; one that
    // a literal LIMIT follows keeps only that many groups here, and the
    // LIMIT still runs.
    auto order_after_streamed = [&](const StreamingAggregatePlan& plan) {
      if (*streamed + 1 < clauses.size())
        if (const auto* order = clauses[*streamed + 1].as<C::OrderBy>()) {
          ReturnClause projection;
          projection.items = plan.projection.items;
          OrderByClause over_columns = order_by_over_columns(order->clause, projection);
          if (plan.order_items && !profiling && step.ok()) {
            Result<void> kept = keep_ordered_groups(ctx, plan, over_columns, step->rows);
            if (!kept.ok()) step = std::move(kept).error();
            skipped[*streamed + 1] = true;
          } else {
            rewritten_order = std::move(over_columns);
          }
        }
    };
    // `UNWIND $ids AS i MATCH (p:T {id: i})-...` counted from the
    // relationship lists takes the list's values as its starts.
    if (clause.as<C::Unwind>() && !profiling) {
      Result<std::optional<CountedUnwind>> counted = run_counted_unwind(ctx, clauses, i, current);
      if (!counted.ok()) return std::move(counted).error();
      if (*counted) {
        fast_routes::taken(fast_routes::Route::CountedUnwind);
        skipped[i + 1] = true;
        if ((*counted)->where) skipped[i + 2] = true;
        streamed = (*counted)->where ? i + 3 : i + 2;
        skipped[*streamed] = true;
        if ((*counted)->summed) skipped[*streamed + 1] = true;
        ends_counted = true;
        step = std::move((*counted)->rows);
        order_after_streamed((*counted)->plan);
      }
    }
    // count(*) over comma patterns that share nothing, from each pattern's
    // own count.
    if (clause.as<C::Match>() && i == 0 && current.rows.empty() && !fused_where && !profiling && imports == nullptr) {
      Result<std::optional<RowSet>> product = run_product_count(ctx, clauses, i);
      if (!product.ok()) return std::move(product).error();
      if (*product) {
        streamed = i + 1;
        skipped[i + 1] = true;
        step = std::move(**product);
      }
    }
    if (const auto* m = clause.as<C::Match>(); m && !streamed && i == 0 && current.rows.empty()) {
      const std::size_t at = fused_where ? i + 2 : i + 1;
      if (auto plan = streaming_plan(ctx, clauses, m->clause, at, true, /*distinct_keys=*/true)) {
        // The top-k that keeps the groups after, over the projection's columns.
        std::optional<OrderByClause> top;
        if (plan->order_items && !profiling && at + 1 < clauses.size())
          if (const auto* order = clauses[at + 1].as<C::OrderBy>()) {
            ReturnClause projection;
            projection.items = plan->projection.items;
            top = order_by_over_columns(order->clause, projection);
          }
        // A DISTINCT of keys alone gives the same groups whether the MATCH
        // dedups its hinted node or not: its matches then stream as slots.
        const bool keys_only = plan->aggregate_items.empty();
        std::optional<MatchClause> unhinted;
        if (keys_only && m->clause.distinct_node_hint) {
          unhinted = m->clause;
          unhinted->distinct_node_hint.reset();
        }
        Result<std::optional<RowSet>> folded = run_streamed_projection(
            ctx, unhinted ? *unhinted : m->clause, fused_where ? &*fused_where : nullptr, *plan, clauses[at],
            !m->clause.distinct_node_hint || keys_only, ends_counted, top ? &*top : nullptr);
        if (!folded.ok()) return std::move(folded).error();
        if (*folded) {
          streamed = at;
          skipped[at] = true;
          step = std::move(**folded);
          order_after_streamed(*plan);
        }
      }
    }
    // A MATCH extending incoming rows by starts found by id (`UNWIND $ids AS
    // i MATCH (p:T {id: i})-...`) folds its rows into the grouping
    // projection right after it the same way.
    if (const auto* m = clause.as<C::Match>();
        m && i > 0 && !current.rows.empty() && !fused_where &&
        (i + 1 >= clauses.size() || !filters_after_imports(clauses[i + 1], imports)))
      if (auto plan = streaming_plan(ctx, clauses, m->clause, i + 1)) {
        Result<std::optional<RowSet>> folded =
            run_streamed_projection_over_rows(ctx, m->clause, current.rows, *plan, clauses[i + 1], ends_counted);
        if (!folded.ok()) return std::move(folded).error();
        if (*folded) {
          streamed = i + 1;
          skipped[*streamed] = true;
          step = std::move(**folded);
          order_after_streamed(*plan);
        }
      }
    // An opening MATCH and the MATCH clauses after it fold their rows into
    // the grouping projection after the last of them, a chunk at a time.
    // An opening MATCH of several patterns keeps its distinct-node hint.
    // Under PROFILE each clause of the chain reports its rows.
    std::vector<ProfileRow> chain_profile;
    if (const auto* m = clause.as<C::Match>();
        m && !streamed && i == 0 && current.rows.empty() && !m->clause.limit_hint && !m->clause.limit_param &&
        (!m->clause.distinct_node_hint || streams_as_join(m->clause)) && !m->clause.where_clause) {
      const std::size_t at = fused_where ? i + 2 : i + 1;
      if (std::optional<MatchChain> chain = plan_match_chain(ctx, clauses, &m->clause, at)) {
        Result<RowSet> folded =
            run_match_chain(ctx, &clause, fused_where ? &*fused_where : nullptr, *chain, clauses[chain->projection],
                            current.columns, {}, profiling ? &chain_profile : nullptr);
        if (!folded.ok()) return std::move(folded).error();
        if (!chain->steps.empty()) fast_routes::taken(fast_routes::Route::MatchChainAggregate);
        if (streams_as_join(m->clause)) fast_routes::taken(fast_routes::Route::JoinedPatternsAggregate);
        for (std::size_t k = at; k <= chain->projection; ++k) skipped[k] = true;
        streamed = chain->projection;
        step = std::move(folded).value();
        order_after_streamed(chain->plan);
      }
    }
    // A MATCH of several patterns extending incoming rows (after UNWIND or
    // WITH), and the MATCH clauses after it, fold their joined rows into the
    // grouping projection after the last of them the same way.
    if (const auto* m = clause.as<C::Match>(); m && !streamed && i > 0 && !current.rows.empty()) {
      std::optional<MatchChain> chain = plan_match_chain(ctx, clauses, nullptr, i);
      if (chain && filters_after_imports(clauses[chain->projection], imports)) chain.reset();
      if (chain) {
        Result<RowSet> folded =
            run_match_chain(ctx, nullptr, nullptr, *chain, clauses[chain->projection], current.columns,
                            std::move(current.rows), profiling ? &chain_profile : nullptr);
        if (!folded.ok()) return std::move(folded).error();
        if (chain->steps.size() > 1) fast_routes::taken(fast_routes::Route::MatchChainAggregate);
        if (std::any_of(chain->steps.begin(), chain->steps.end(), [](const MatchChainStep& s) { return s.joined; }))
          fast_routes::taken(fast_routes::Route::JoinedPatternsAggregate);
        for (std::size_t k = i + 1; k <= chain->projection; ++k) skipped[k] = true;
        streamed = chain->projection;
        step = std::move(folded).value();
        order_after_streamed(chain->plan);
      }
    }
    // A grouping RETURN or WITH over the rows the clauses before it made
    // (not a MATCH's, which the routes above fold as they are matched)
    // takes them one at a time into its groups.
    if (!streamed && ctx.streaming && !profiling && !clause.as<C::Match>() && !clause.as<C::OptionalMatch>() &&
        !filters_after_imports(clause, imports))
      if (std::optional<StreamingAggregatePlan> plan = plan_streaming_aggregate(clauses, i)) {
        Result<RowSet> folded = fold_held_rows(ctx, *plan, clause, std::move(current));
        if (!folded.ok()) return std::move(folded).error();
        fast_routes::taken(fast_routes::Route::MaterializedStream);
        streamed = i;
        step = std::move(folded).value();
        order_after_streamed(*plan);
      }
    // A LIMIT without ORDER BY after the MATCH: the rows are pulled through
    // the clauses up to it until it has its rows.
    bool limited = false;
    if (const auto* m = clause.as<C::Match>(); m && !streamed && !profiling && imports == nullptr) {
      Result<std::optional<LimitTail>> tail = plan_limit_tail(ctx, clauses, i, fused_where.has_value());
      if (!tail.ok()) return std::move(tail).error();
      if (*tail) {
        Result<RowSet> cut =
            run_limit_tail(ctx, clauses, **tail, fused_where ? &*fused_where : nullptr, std::move(current));
        if (!cut.ok()) return std::move(cut).error();
        for (std::size_t k = i + 1; k <= (*tail)->cut; ++k) skipped[k] = true;
        limited = true;
        step = std::move(cut).value();
      }
    }
    // An opening MATCH of one labelled node ranked by a vector or BM25 top-k
    // may be answered from the label's embedding store or text index.
    bool retrieved = false;
    if (const auto* m = clause.as<C::Match>();
        m && !streamed && !limited && i == 0 && current.rows.empty() && !fused_where && i + 1 < clauses.size() &&
        (clauses[i + 1].as<C::FusedVectorScoreTopK>() || clauses[i + 1].as<C::FusedTextBm25TopK>())) {
      Result<std::optional<RowSet>> served = serve_fused_retrieval(ctx, m->clause, clauses[i + 1]);
      if (!served.ok()) return std::move(served).error();
      if (*served) {
        fast_routes::taken(fast_routes::Route::StoreRetrieval);
        retrieved = true;
        skipped[i + 1] = true;
        step = std::move(**served);
      }
    }
    // An opening MATCH ranked by a top-k of slot-read keys hands on the
    // rows of the matches the top-k keeps, and only those.
    bool ranked = false;
    const std::size_t ranked_at = fused_where ? i + 2 : i + 1;
    if (const auto* m = clause.as<C::Match>();
        m && ctx.streaming && !streamed && !limited && !retrieved && !profiling && i == 0 && current.rows.empty() &&
        imports == nullptr && ranked_at < clauses.size() && clauses[ranked_at].as<C::FusedOrderByTopK>()) {
      Result<std::optional<RowSet>> kept = expansion_top_k_rows(ctx, m->clause, fused_where ? &*fused_where : nullptr,
                                                                *clauses[ranked_at].as<C::FusedOrderByTopK>());
      if (!kept.ok()) return std::move(kept).error();
      if (*kept) {
        ranked = true;
        step = std::move(**kept);
      }
    }
    bool as_set_rows = false;            // the closing set operation's rows went to `set_rows`
    std::optional<std::size_t> scanned;  // the fused count the MATCH's nodes went into
    std::optional<std::size_t> scanned_projection;
    if (const auto* m = clause.as<C::Match>();
        m && !streamed && !limited && !retrieved && !ranked && i == 0 && current.rows.empty()) {
      const std::size_t at = fused_where ? i + 2 : i + 1;
      if (at < clauses.size() && clauses[at].as<C::FusedOptionalMatchAggregate>()) {
        Result<std::optional<ScannedCount>> counted =
            run_scanned_optional_count(ctx, clauses, fused_where ? &*fused_where : nullptr, at);
        if (!counted.ok()) return std::move(counted).error();
        if (*counted) {
          fast_routes::taken(fast_routes::Route::ScannedOptionalCount);
          scanned = at;
          skipped[at] = true;
          scanned_projection = (*counted)->projection;
          if (scanned_projection) {
            skipped[*scanned_projection] = true;
            if (*scanned_projection + 1 < clauses.size())
              if (const auto* order = clauses[*scanned_projection + 1].as<C::OrderBy>()) {
                ReturnClause projection;
                if (const auto* r = clauses[*scanned_projection].as<C::Return>()) projection.items = r->clause.items;
                if (const auto* w = clauses[*scanned_projection].as<C::With>()) projection.items = w->clause.items;
                rewritten_order = order_by_over_columns(order->clause, projection);
              }
          }
          step = std::move((*counted)->rows);
        }
      }
    }
    if (streamed || retrieved || scanned || limited || ranked) {
      // Done above.
    } else if (const auto* u = clause.as<C::Union>(); u && set_rows && i + 1 == clauses.size()) {
      Result<SetOperationRows> combined = run_set_operation_rows(ctx, u->clause, std::move(current));
      if (!combined.ok()) return std::move(combined).error();
      if (combined->deferred) {
        step = std::move(*combined->deferred);
      } else if (combined->column_rows) {
        *set_rows = std::move(*combined);
        as_set_rows = true;
        step = RowSet{};
      } else {
        step = set_rows_to_row_set(std::move(*combined));
      }
    } else if (const auto* agg = clause.as<C::FusedNodeScanAggregate>(); agg && set_rows && i + 1 == clauses.size() &&
                                                                         imports == nullptr &&
                                                                         distinct_item_names(agg->return_clause)) {
      // A closing grouped scan: its groups are the result rows as they stand.
      RowSet bound;
      Result<bool> as_values = execute_closing_scan_aggregate(ctx, clause, set_rows->columns, set_rows->rows, bound);
      if (!as_values.ok()) return std::move(as_values).error();
      if (*as_values) {
        set_rows->column_rows = true;
        as_set_rows = true;
        step = RowSet{};
      } else {
        step = std::move(bound);
      }
    } else if (const auto* m = clause.as<C::Match>(); m && ctx.streaming && !profiling && imports == nullptr &&
                                                      i == 0 && current.rows.empty() && !fused_where &&
                                                      i + 1 < clauses.size() && clauses[i + 1].as<C::Where>() &&
                                                      filters_joined_opening(m->clause)) {
      fast_routes::taken(fast_routes::Route::JoinedPatternsWhere);
      skipped[i + 1] = true;
      step = run_joined_opening_where(ctx, m->clause, clauses[i + 1], current.columns);
    } else if (const auto* m = clause.as<C::Match>()) {
      // The WHERE after a MATCH of several patterns, which the join may use
      // to leave out rows it fails (not under PROFILE, which shows every
      // row the WHERE was given).
      const Predicate* join_where = nullptr;
      if (!fused_where && !profiling && i + 1 < clauses.size() && !skipped[i + 1])
        if (const auto* where = clauses[i + 1].as<C::Where>()) join_where = &where->clause.predicate;
      step = run_match_clause(ctx, m->clause, std::move(current), fused_where ? &*fused_where : nullptr, join_where);
    } else if (const auto* call = clause.as<C::Call>(); call && counts_rows_only(clauses, i + 1)) {
      // The procedure's rows are counted without being built; the row
      // budget sees as many rows as the CALL would have handed on.
      Result<std::uint64_t> counted = count_procedure_call_rows(ctx, call->clause, current);
      if (!counted.ok()) return std::move(counted).error();
      if (!check_row_budget(*ctx.budget, 0, *counted, "").ok())
        TESSEL_TRY(check_row_budget(*ctx.budget, 0, *counted, clause_label(clause)));
      skipped[i + 1] = true;
      const std::string column = item_column_name(clauses[i + 1].as<C::Return>()->clause.items[0]);
      RowSet rows;
      rows.columns.push_back(column);
      BindingRow& row = rows.rows.emplace_back();
      row_set_value(row, column, Value(static_cast<std::int64_t>(*counted)));
      step = std::move(rows);
    } else if (const auto* r = clause.as<C::Return>()) {
      const ReturnClause* ret = &r->clause;
      ReturnClause from_scope;
      bool has_star = false;
      for (const ReturnItem& item : ret->items) has_star |= item.expression.kind() == ExprKind::Star && !item.alias;
      if (has_star && current.rows.empty()) {
        from_scope = rewrite_star_from_scope(*ret, ret->star_order
                                                       ? projected_names(ret->items, *ret->star_order)
                                                       : scope_names(std::span<const Clause>(clauses.data(), i + 1)));
        ret = &from_scope;
      }
      std::vector<std::string> carried;
      if (i + 1 < clauses.size())
        if (const auto* order = clauses[i + 1].as<C::OrderBy>()) {
          absl::flat_hash_set<std::string> names;
          for (const OrderItem& item : order->clause.items) collect_expression_variables(*item.expression, names);
          carried.assign(names.begin(), names.end());
          std::sort(carried.begin(), carried.end());
          rewritten_order = order_by_over_columns(order->clause, *ret);
        }
      step = project_return(ctx, *ret, std::move(current), carried);
    } else if (const auto* fused = clause.as<C::FusedOptionalMatchAggregate>()) {
      fast_routes::taken(fast_routes::Route::FusedOptionalMatchAggregate);
      step = run_fused_optional_match_aggregate(ctx, *fused, std::move(current), fused_count_keeps_nodes(clauses, i));
    } else if (const auto* fused = clause.as<C::FusedMatchWithAggregate>()) {
      fast_routes::taken(fast_routes::Route::FusedMatchWithAggregate);
      Result<FusedRows> grouped = run_fused_match_with_aggregate(ctx, *fused, fused_count_keeps_nodes(clauses, i));
      if (!grouped.ok()) return std::move(grouped).error();
      step = RowSet{std::move(grouped->rows), std::move(grouped->columns), std::nullopt};
    } else if (clause.as<C::OrderBy>()) {
      // An ORDER BY that a SKIP and LIMIT cut keeps only the rows they
      // leave (the full sort under PROFILE and without streaming).
      const std::optional<std::uint64_t> wanted =
          ctx.streaming && !profiling ? ordered_rows_wanted(ctx, clauses, i) : std::nullopt;
      step = execute_order_by(ctx, rewritten_order ? *rewritten_order : clause.as<C::OrderBy>()->clause,
                              std::move(current), wanted);
      rewritten_order.reset();
    } else {
      if (const auto* w = clause.as<C::With>(); w && i + 1 < clauses.size())
        if (const auto* order = clauses[i + 1].as<C::OrderBy>()) {
          ReturnClause projection;
          projection.items = w->clause.items;
          rewritten_order = order_by_over_columns(order->clause, projection);
        }
      if (filters_after_imports(clause, imports)) {
        WithClause projection = clause.as<C::With>()->clause;
        const Predicate where = projection.where_clause->predicate;
        projection.where_clause.reset();
        step = project_with(ctx, projection, std::move(current));
        if (step.ok()) {
          reattach_imports(step->rows, *imports);
          step = apply_where_to_rows(ctx, where, std::move(step).value());
        }
      } else {
        step = execute_clause(ctx, clause, std::move(current));
      }
    }
    if (!step.ok()) return std::move(step).error();
    current = std::move(step).value();
    if (imports != nullptr) reattach_imports(current.rows, *imports);
    const std::uint64_t rows_out = as_set_rows ? set_rows->rows.size() : current.rows.size();

    if (profile && profiling && !chain_profile.empty()) {
      // The chain ran its clauses together: its time is the grouping's.
      chain_profile.back().elapsed_us = elapsed_us(started);
      for (ProfileRow& row : chain_profile) profile->push_back(std::move(row));
    } else if (profile && profiling) {
      const std::string label = clause_label(clause);
      std::string shown = fused_where ? fmt::format("{} + Where (fused)", label) : label;
      if (streamed)
        shown = fmt::format("{} + {} ({})", shown, clause_label(clauses[*streamed]),
                            ends_counted ? "adjacency counts" : "streaming aggregate");
      if (retrieved) shown = fmt::format("{} + {} (store retrieval)", shown, clause_label(clauses[i + 1]));
      if (scanned) shown = fmt::format("{} + {} (scanned nodes)", shown, clause_label(clauses[*scanned]));
      if (scanned_projection)
        shown = fmt::format("{} + {} (streaming aggregate)", shown, clause_label(clauses[*scanned_projection]));
      profile->push_back(ProfileRow{std::move(shown), rows_in, rows_out, elapsed_us(started)});
    }
    // The step's label is made only for the refusal: a streamed tail and a
    // store retrieval name themselves, every other step its clause.
    if (!check_row_budget(*ctx.budget, 0, rows_out, "", ceiling).ok()) {
      std::string label = clause_label(clause);
      if (streamed || limited) label = "streaming pipeline";
      if (retrieved) label = clauses[i + 1].as<C::FusedTextBm25TopK>() ? "FusedTextBm25TopK" : "vector retrieval";
      TESSEL_TRY(check_row_budget(*ctx.budget, 0, rows_out, label, ceiling));
    }
  }
  return current;
}

}  // namespace tessel::cypher::exec
