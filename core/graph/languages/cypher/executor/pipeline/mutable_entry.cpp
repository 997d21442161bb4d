#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "graph/dir_graph/statement_snapshot.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/load_csv_driver.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "graph/languages/cypher/executor/writes/csv_reader.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"
#include "graph/languages/cypher/planner/query_inspection.h"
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

// A statement that begins with LOAD CSV: the clauses after it run once per
// batch of rows (one batch of the whole file when a clause needs all rows).
// The LOAD CSV clause itself adds no PROFILE row; the batches' rows are
// merged position by position.
MessageOr<RowSet> run_load_csv(DirGraph& g, const CypherQuery& plan, const WriteRunContext& wctx,
                               const CsvImportAccess& access, MutationStats& stats, std::vector<ProfileRow>* profile) {
  const LoadCsvClause& clause = std::get<Clause::LoadCsv>(plan.clauses.front().data).clause;
  CsvBatchReader reader;
  {
    DirGraphReader graph_reader(g);
    ExecutionContext ctx;
    fill_write_context(ctx, graph_reader, wctx);
    ctx.load_csv_access = access;
    reader = TESSEL_TRY_MSG(open_load_csv(ctx, clause, BindingRow{}));
  }
  const std::vector<Clause> rest(plan.clauses.begin() + 1, plan.clauses.end());
  const std::optional<std::string> reason = load_csv_batch_blocker(rest);
  const std::uint64_t batch_size = reason ? kCsvWholeFileRows + 1 : kCsvBatchRows;

  RowSet out;
  bool first = true;
  while (true) {
    std::vector<BindingRow> batch = TESSEL_TRY_MSG(read_csv_records(reader, batch_size));
    if (batch.empty()) break;
    const bool last = batch.size() < batch_size;
    if (reason && batch.size() > kCsvWholeFileRows) return fail_text(load_csv_too_long(*reason, reader.path));
    RowSet input{std::move(batch), {clause.variable}, std::nullopt};
    std::vector<ProfileRow> batch_profile;
    RowSet result = TESSEL_TRY_MSG(
        run_write_clauses(g, rest, std::move(input), wctx, stats, true, profile ? &batch_profile : nullptr));
    if (profile) merge_profile_rows(*profile, std::move(batch_profile));
    TESSEL_TRY_MSG(check_row_budget(*wctx.budget, out.rows.size(), result.rows.size(), "LOAD CSV accumulated result"));
    // The first result that names columns names them; later batches' names
    // and deferred items are dropped.
    if (out.columns.empty()) out.columns = std::move(result.columns);
    if (first) out.deferred_items = std::move(result.deferred_items);
    first = false;
    for (BindingRow& row : result.rows) out.rows.push_back(std::move(row));
    if (last) break;
  }
  return out;
}

// Runs the writing statement on the mutable graph; a failure is a message.
MessageOr<QueryResult> run_write_statement(DirGraph& g, const CypherQuery& plan, const WriteRunContext& wctx,
                                           const QueryOptions& options, const CsvImportAccess& access) {
  if (plan.context && plan.context->refusal) return fail_text(*plan.context->refusal);
  MutationStats stats;
  RowSet rows;
  std::vector<ProfileRow> profile;
  std::vector<ProfileRow>* sink = plan.profile ? &profile : nullptr;
  if (!plan.clauses.empty() && std::holds_alternative<Clause::LoadCsv>(plan.clauses.front().data))
    rows = TESSEL_TRY_MSG(run_load_csv(g, plan, wctx, access, stats, sink));
  else
    rows = TESSEL_TRY_MSG(run_write_clauses(g, plan.clauses, RowSet{}, wctx, stats, false, sink));

  QueryResult result;
  if (!returns_statistics_only(plan.clauses, rows)) {
    DirGraphReader reader(g);
    ExecutionContext ctx;
    fill_write_context(ctx, reader, wctx);
    result = TESSEL_TRY_MSG(finish_rows_to_result(ctx, plan, std::move(rows), options.row_limit, std::move(profile)));
    for (auto& row : result.rows)
      for (Value& v : row) clear_identity_stamps(v);
  } else if (plan.profile) {
    result.profile = std::move(profile);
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
  if (options.write_scope) wctx.write_scope.emplace(options.write_scope->begin(), options.write_scope->end());
  {
    MutexLock lock(wctx.identity->mutex);
    wctx.identity->generation = next_identity_generation();
  }

  StatementSnapshot snapshot = begin_statement_snapshot(g);
  // The statement's provenance, for its writes only.
  std::optional<std::string> saved_git_sha = std::exchange(g.git_sha, options.git_sha);
  std::optional<std::string> saved_modified_by = std::exchange(g.modified_by, options.modified_by);
  MessageOr<QueryResult> run = run_write_statement(g, plan, wctx, options, options.load_csv_access);
  g.git_sha = std::move(saved_git_sha);
  g.modified_by = std::move(saved_modified_by);
  if (!run.ok()) {
    std::string message = std::move(run).message();
    // A refused constraint reports its structured violation, unless the
    // statement was cancelled.
    std::optional<ConstraintFinding> violation;
    if (auto payload = mutation::take_last_violation(*wctx.violation, message))
      if (auto* finding = std::get_if<ConstraintFinding>(&*payload)) violation = std::move(*finding);
    const bool cancelled = options.cancel_flag && options.cancel_flag->load();
    GraphError error = violation && !cancelled ? finding_to_graph_error(std::move(*violation))
                                               : classify_execution_failure(options, start, std::move(message));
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
