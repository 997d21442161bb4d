#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"

#include <algorithm>

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/match/graph_reader.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "graph/dir_graph/statement_snapshot.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::cypher::exec {
namespace {

// Statistics only: no RETURN, and the last clause writes or the rows carry
// no column names.
bool returns_statistics_only(const std::vector<Clause>& clauses, const RowSet& rows) {
  bool has_return = std::any_of(clauses.begin(), clauses.end(),
                                [](const Clause& c) { return std::holds_alternative<Clause::Return>(c.data); });
  if (has_return) return false;
  return clauses.empty() || is_write_clause_kind(clauses.back()) || rows.columns.empty();
}

// Runs the writing statement on the mutable graph; a failure is a message.
MessageOr<QueryResult> run_write_statement(DirGraph& g, const CypherQuery& plan, const WriteRunContext& wctx,
                                           const QueryOptions& options) {
  if (plan.context && plan.context->refusal) return fail_text(*plan.context->refusal);
  MutationStats stats;
  RowSet rows = TESSEL_TRY_MSG(run_write_clauses(g, plan.clauses, RowSet{}, wctx, stats));

  QueryResult result;
  if (!returns_statistics_only(plan.clauses, rows)) {
    DirGraphReader reader(g);
    ExecutionContext ctx;
    fill_write_context(ctx, reader, wctx);
    ctx.row_limit = options.row_limit;
    result = TESSEL_TRY_MSG(materialize_result(ctx, std::move(rows)));
    for (auto& row : result.rows)
      for (Value& v : row) clear_identity_stamps(v);
  }
  // A write that completes past its deadline, or after a cancellation, does
  // not stand.
  {
    DirGraphReader reader(g);
    ExecutionContext ctx;
    fill_write_context(ctx, reader, wctx);
    TESSEL_TRY_MSG(check_deadline(ctx));
  }
  result.stats = stats;
  return result;
}

}  // namespace

std::uint64_t next_identity_generation() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

Result<QueryResult> execute_mut(DirGraph& g, std::string_view text, const QueryOptions& options) {
  const Clock::time_point start = Clock::now();
  PreparedQuery prepared;
  {
    DirGraphQuery view(g);
    prepared = TESSEL_TRY(prepare_statement(view.query(), text, options, false));
    const auto& clauses = prepared.plan->clauses;
    bool writes = std::any_of(clauses.begin(), clauses.end(), [](const Clause& c) { return clause_writes(c); });
    if (prepared.plan->explain || !writes) return execute_read(view.query(), text, options);
  }
  const CypherQuery& plan = *prepared.plan;

  // Every name the statement writes is interned before anything is written.
  std::vector<std::string> names;
  collect_write_names(plan.clauses, names);
  for (const std::string& name : names) TESSEL_TRY(intern(g.interner, name_key(name), name));

  WriteRunContext wctx;
  wctx.params = prepared.params;
  wctx.deadline = options.deadline;
  wctx.cancel_flag = options.cancel_flag;
  wctx.budget->max_work_units = options.max_work_units;
  {
    std::lock_guard lock(wctx.identity->mutex);
    wctx.identity->generation = next_identity_generation();
  }

  StatementSnapshot snapshot = begin_statement_snapshot(g);
  MessageOr<QueryResult> run = run_write_statement(g, plan, wctx, options);
  if (!run.ok()) {
    GraphError error = classify_execution_failure(options, start, std::move(run).message());
    restore_edge_properties(g, *wctx.edge_undo);
    TESSEL_TRY(rollback_statement_snapshot(std::move(snapshot), g));
    return error;
  }
  commit_statement_snapshot(std::move(snapshot), g);
  g.bump_version();
  QueryResult result = finish_query_result(std::move(run).value(), prepared, start, options);
  result.mutation = true;
  result.output_format = plan.output_format;
  result.graph_stamp = {g.instance, g.version};
  return result;
}

}  // namespace tessel::cypher::exec
