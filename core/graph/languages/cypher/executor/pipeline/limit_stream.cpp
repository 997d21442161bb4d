#include "graph/languages/cypher/executor/pipeline/limit_stream.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/constant_folding.h"
#include "graph/languages/cypher/executor/match/vector_threshold_filter.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"
#include "graph/languages/cypher/executor/pipeline/dispatcher.h"
#include "graph/languages/cypher/executor/pipeline/match_seam.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

using C = Clause;

// The rows handed from one clause of the tail to the next at once.
constexpr std::size_t kChunkRows = 256;

bool projects_each_row(const std::vector<ReturnItem>& items) {
  for (const ReturnItem& item : items)
    if (item.expression.kind() == ExprKind::Star || item.expression.kind() == ExprKind::WindowFunction ||
        has_aggregate_call(item.expression))
      return false;
  return true;
}

// A MATCH whose rows for one incoming row do not depend on the others: no
// shortest path, no cap or dedup hint moved into it.
bool matches_each_row(const MatchClause& m) {
  return !m.patterns.empty() && !m.limit_hint && !m.limit_param && !m.distinct_node_hint && !m.where_clause &&
         (m.path_assignments.empty() || !m.path_assignments.front().is_shortest_path);
}

// Whether the WHERE after a MATCH that extends rows runs inside it, as the
// clause pipeline decides it.
bool takes_where(const ExecutionContext& ctx, const MatchClause& m, const Predicate& where) {
  if (m.patterns.size() != 1 || m.distinct_node_hint || !m.path_assignments.empty() || m.where_clause) return false;
  // A lone vector-score threshold runs as its own stage.
  const Predicate folded = fold_constant_predicate(ctx, where);
  auto threshold = compile_vector_score_threshold(ctx, folded);
  return !(threshold && threshold->residual == nullptr);
}

// A SKIP or LIMIT count the clause accepts; none when it would refuse it
// (the clauses then run as written, and the clause reports it).
std::optional<std::uint64_t> accepted_count(const ExecutionContext& ctx, const Expression& count) {
  Result<Value> v = evaluate_expression(ctx, count, BindingRow{});
  if (!v.ok()) return std::nullopt;
  const std::int64_t* n = v->as_int();
  if (n == nullptr || *n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

using SeenKeys = absl::flat_hash_set<std::vector<Value>, ValueListHash, ValueListEq>;

struct Stage {
  const Clause* clause = nullptr;
  bool distinct = false;  // a WITH or RETURN DISTINCT: `seen` holds the keys it kept
  SeenKeys seen;
  std::optional<Predicate> where;  // the WHERE after a MATCH, taken into it
  RowJoinState join;               // a MATCH of several patterns, joined a row at a time
  std::uint64_t rows = 0;          // the rows it gave so far
  std::uint64_t streamed = 0;      // ... of them, by its per-row stream
  std::vector<std::string> columns;
};

}  // namespace

Result<std::optional<LimitTail>> plan_limit_tail(const ExecutionContext& ctx, const std::vector<Clause>& clauses,
                                                 std::size_t match, bool fused_where) {
  using Out = std::optional<LimitTail>;
  if (!ctx.streaming || ctx.budget->max_work_units) return Out();
  const auto* first = clauses[match].as<C::Match>();
  if (first == nullptr || !matches_each_row(first->clause)) return Out();
  LimitTail tail;
  tail.match = match;
  std::size_t j = match + (fused_where ? 2 : 1);
  for (; j < clauses.size(); ++j) {
    const Clause& c = clauses[j];
    if (const auto* m = c.as<C::Match>()) {
      if (!matches_each_row(m->clause)) return Out();
    } else if (const auto* o = c.as<C::OptionalMatch>()) {
      if (o->clause.path_assignments.size() > 0 && o->clause.path_assignments.front().is_shortest_path) return Out();
    } else if (const auto* w = c.as<C::With>()) {
      // A WITH DISTINCT keeps the first row of each key, across the chunks.
      if ((w->clause.distinct && w->clause.where_clause) || w->clause.group_limit_hint ||
          !projects_each_row(w->clause.items))
        return Out();
    } else if (const auto* r = c.as<C::Return>()) {
      if (r->clause.having || r->clause.group_limit_hint || !projects_each_row(r->clause.items)) return Out();
      tail.stages.push_back(j++);
      // A closing RETURN DISTINCT holds its distinct rows alone.
      if (r->clause.distinct && j == clauses.size()) {
        tail.cut = j - 1;
        return Out(std::move(tail));
      }
      break;  // only SKIP and LIMIT may follow
    } else if (!c.as<C::Where>() && !c.as<C::Filter>() && !c.as<C::Unwind>()) {
      break;
    }
    tail.stages.push_back(j);
  }
  if (j < clauses.size())
    if (const auto* s = clauses[j].as<C::Skip>()) {
      std::optional<std::uint64_t> n = accepted_count(ctx, s->clause.count);
      if (!n) return Out();
      tail.skip = *n;
      ++j;
    }
  if (j >= clauses.size()) return Out();
  const auto* l = clauses[j].as<C::Limit>();
  if (l == nullptr) return Out();
  std::optional<std::uint64_t> n = accepted_count(ctx, l->clause.count);
  if (!n) return Out();
  tail.limit = *n;
  tail.cut = j;
  return Out(std::move(tail));
}

Result<RowSet> run_limit_tail(const ExecutionContext& ctx, const std::vector<Clause>& clauses, const LimitTail& tail,
                              const Predicate* fused_where, RowSet incoming) {
  fast_routes::taken(fast_routes::Route::LimitStream);
  // Stage 0 is the MATCH; the WHERE after a later MATCH is taken into it
  // when the clause pipeline would take it.
  std::vector<Stage> stages;
  stages.emplace_back().clause = &clauses[tail.match];
  if (fused_where != nullptr) stages[0].where = *fused_where;
  for (std::size_t k = 0; k < tail.stages.size(); ++k) {
    const Clause& c = clauses[tail.stages[k]];
    if (const auto* where = c.as<C::Where>();
        where && stages.back().clause->as<C::Match>() && stages.size() > 1 && !stages.back().where &&
        takes_where(ctx, stages.back().clause->as<C::Match>()->clause, where->clause.predicate)) {
      stages.back().where = fold_constant_predicate(ctx, where->clause.predicate);
      continue;
    }
    Stage& stage = stages.emplace_back();
    stage.clause = &c;
    if (const auto* w = c.as<C::With>()) stage.distinct = w->clause.distinct;
    if (const auto* r = c.as<C::Return>()) stage.distinct = r->clause.distinct;
  }
  stages[0].columns = incoming.columns;

  RowSet out;
  bool reached = false;  // some rows reached the cut: `out` has their columns
  std::uint64_t skipped = 0;
  bool stop = tail.limit && *tail.limit == 0;
  auto over_budget = [&](std::uint64_t rows, const Clause& clause) -> Result<void> {
    if (!check_row_budget(*ctx.budget, 0, rows, "").ok())
      TESSEL_TRY(check_row_budget(*ctx.budget, 0, rows, clause_label(clause)));
    return {};
  };
  std::function<Result<void>(std::size_t, RowSet)> push;
  // The rows stage k gave, to the next stage a chunk at a time.
  auto hand_on = [&](std::size_t k, RowSet rows) -> Result<void> {
    Stage& stage = stages[k];
    if (stage.distinct) {
      // The chunk kept the first row of each of its keys; of those, the
      // ones whose key an earlier chunk kept go.
      std::size_t kept = 0;
      for (std::size_t r = 0; r < rows.rows.size(); ++r)
        if (stage.seen.insert(distinct_key(rows.rows[r], rows.columns)).second) {
          if (kept != r) rows.rows[kept] = std::move(rows.rows[r]);
          ++kept;
        }
      rows.rows.resize(kept);
    }
    stage.rows += rows.rows.size();
    TESSEL_TRY(over_budget(stage.rows, *stage.clause));
    if (k + 1 < stages.size()) stages[k + 1].columns = rows.columns;
    if (rows.rows.size() <= kChunkRows) return push(k + 1, std::move(rows));
    for (std::size_t from = 0; from < rows.rows.size() && !stop; from += kChunkRows) {
      const std::size_t to = std::min(rows.rows.size(), from + kChunkRows);
      RowSet chunk{std::vector<BindingRow>(std::make_move_iterator(rows.rows.begin() + from),
                                           std::make_move_iterator(rows.rows.begin() + to)),
                   rows.columns, rows.deferred_items};
      TESSEL_TRY(push(k + 1, std::move(chunk)));
    }
    return {};
  };
  push = [&](std::size_t k, RowSet rows) -> Result<void> {
    if (stop) return {};
    if (k == stages.size()) {
      if (!reached) {
        out.columns = rows.columns;
        out.deferred_items = rows.deferred_items;
        reached = true;
      }
      for (BindingRow& row : rows.rows) {
        if (skipped < tail.skip) {
          ++skipped;
          continue;
        }
        out.rows.push_back(std::move(row));
        if (tail.limit && out.rows.size() >= *tail.limit) {
          stop = true;
          break;
        }
      }
      return {};
    }
    // A clause that finds rows in the graph finds none for no rows.
    if (rows.rows.empty()) return {};
    TESSEL_TRY(check_deadline(ctx));
    Stage& stage = stages[k];
    const Predicate* where = stage.where ? &*stage.where : nullptr;
    if (const auto* m = stage.clause->as<C::Match>()) {
      const MatchClause& mc = m->clause;
      auto batch_on = [&](std::vector<BindingRow>& batch) -> Result<bool> {
        TESSEL_TRY(hand_on(k, RowSet{std::move(batch), stage.columns, std::nullopt}));
        return !stop;
      };
      if (TESSEL_TRY(stream_match_per_row(ctx, mc, rows.rows, where, stage.streamed, batch_on))) return {};
      if (streams_join_over_rows(mc)) {
        std::vector<BindingRow> held;
        TESSEL_TRY(
            stream_match_join_over_rows(ctx, mc, rows.rows, stage.join, [&](const BindingRow& row) -> Result<void> {
              if (stop) return {};
              held.push_back(row);
              if (held.size() < kChunkRows) return {};
              return hand_on(k, RowSet{std::exchange(held, {}), stage.columns, std::nullopt});
            }));
        if (!held.empty()) TESSEL_TRY(hand_on(k, RowSet{std::move(held), stage.columns, std::nullopt}));
        return {};
      }
      return hand_on(k, TESSEL_TRY(run_match_clause(ctx, mc, std::move(rows), where)));
    }
    if (const auto* o = stage.clause->as<C::OptionalMatch>())
      return hand_on(k, TESSEL_TRY(run_optional_match_clause(ctx, o->clause, std::move(rows))));
    if (const auto* r = stage.clause->as<C::Return>())
      return hand_on(k, TESSEL_TRY(project_return(ctx, r->clause, std::move(rows), {})));
    return hand_on(k, TESSEL_TRY(execute_clause(ctx, *stage.clause, std::move(rows))));
  };

  // The opening MATCH's rows as it finds them; a MATCH extending rows takes
  // them a chunk at a time.
  const MatchClause& first = stages[0].clause->as<C::Match>()->clause;
  if (!stop && incoming.rows.empty()) {
    std::vector<BindingRow> held;
    auto keep = [&](const BindingRow& row) -> Result<void> {
      if (stop) return {};
      held.push_back(row);
      if (held.size() < kChunkRows) return {};
      return hand_on(0, RowSet{std::exchange(held, {}), stages[0].columns, std::nullopt});
    };
    TESSEL_TRY(stream_match_clause(ctx, first, fused_where, keep, &stop));
    if (!held.empty() && !stop) TESSEL_TRY(hand_on(0, RowSet{std::move(held), stages[0].columns, std::nullopt}));
  } else {
    for (std::size_t from = 0; from < incoming.rows.size() && !stop; from += kChunkRows) {
      const std::size_t to = std::min(incoming.rows.size(), from + kChunkRows);
      TESSEL_TRY(push(0, RowSet{std::vector<BindingRow>(std::make_move_iterator(incoming.rows.begin() + from),
                                                        std::make_move_iterator(incoming.rows.begin() + to)),
                                incoming.columns, std::nullopt}));
    }
  }
  if (reached) return out;
  // No row reached the cut: the columns are those the clauses give over no
  // rows, where a clause that finds rows in the graph is not run.
  RowSet empty{{}, incoming.columns, std::nullopt};
  for (std::size_t k = 1; k < stages.size(); ++k) {
    const Clause& c = *stages[k].clause;
    if (c.as<C::Match>() || c.as<C::OptionalMatch>()) continue;
    if (const auto* r = c.as<C::Return>())
      empty = TESSEL_TRY(project_return(ctx, r->clause, std::move(empty), {}));
    else
      empty = TESSEL_TRY(execute_clause(ctx, c, std::move(empty)));
  }
  return empty;
}

}  // namespace tessel::cypher::exec
