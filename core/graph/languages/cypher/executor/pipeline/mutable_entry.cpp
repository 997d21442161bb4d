#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"

#include <fmt/format.h>

#include <algorithm>

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/match/graph_reader.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/writes/csv_reader.h"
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

constexpr std::uint64_t kCsvBatchRows = 1000;
constexpr std::uint64_t kCsvWholeFileRows = 1'000'000;

// A statement that begins with LOAD CSV: the clauses after it run once per
// batch of rows (one batch of the whole file when a clause needs all rows).
MessageOr<RowSet> run_load_csv(DirGraph& g, const CypherQuery& plan, const WriteRunContext& wctx,
                               const CsvImportAccess& access, MutationStats& stats) {
  const LoadCsvClause& clause = std::get<Clause::LoadCsv>(plan.clauses.front().data).clause;
  Value source;
  {
    DirGraphReader reader(g);
    ExecutionContext ctx;
    fill_write_context(ctx, reader, wctx);
    source = TESSEL_TRY_MSG(evaluate_expression(ctx, clause.source, BindingRow{}));
  }
  if (source.is_null()) return fail_text("LOAD CSV FROM evaluated to null — check the parameter you passed");
  const std::string* text = source.as_string();
  if (text == nullptr)
    return fail_text(std::string("LOAD CSV FROM expects a string path or file:// URL, got ") +
                     std::string(builtin_value_type_name(source)));
  std::string path = TESSEL_TRY_MSG(open_load_csv_source(*text, access));
  CsvBatchReader reader = TESSEL_TRY_MSG(read_csv_with_headers(clause, path));
  const std::vector<Clause> rest(plan.clauses.begin() + 1, plan.clauses.end());
  const std::optional<std::string> reason = load_csv_batch_blocker(rest);
  const std::uint64_t batch_size = reason ? kCsvWholeFileRows + 1 : kCsvBatchRows;

  RowSet out;
  while (true) {
    std::vector<BindingRow> batch = TESSEL_TRY_MSG(read_csv_records(reader, batch_size));
    if (batch.empty()) break;
    const bool last = batch.size() < batch_size;
    if (reason && batch.size() > kCsvWholeFileRows)
      return fail_text(fmt::format(
          "LOAD CSV cannot stream this query because {}, so every row must be held in memory at once — and {} has "
          "more than {} rows. Restructure the query so the clauses after LOAD CSV act on one row at a time (CREATE "
          "/ MERGE / SET / DELETE ingest streams at any file size), or aggregate the file outside the query.",
          *reason, reader.path, kCsvWholeFileRows));
    RowSet input{std::move(batch), {clause.variable}, std::nullopt};
    RowSet result = TESSEL_TRY_MSG(run_write_clauses(g, rest, std::move(input), wctx, stats, true));
    TESSEL_TRY_MSG(check_row_budget(*wctx.budget, out.rows.size(), result.rows.size(), "LOAD CSV accumulated result"));
    out.columns = std::move(result.columns);
    out.deferred_items = std::move(result.deferred_items);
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
  if (!plan.clauses.empty() && std::holds_alternative<Clause::LoadCsv>(plan.clauses.front().data))
    rows = TESSEL_TRY_MSG(run_load_csv(g, plan, wctx, access, stats));
  else
    rows = TESSEL_TRY_MSG(run_write_clauses(g, plan.clauses, RowSet{}, wctx, stats));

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

Result<QueryResult> execute_mut(DirGraph& g, std::string_view text, const QueryOptions& options,
                                const CsvImportAccess& csv_access) {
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
  MessageOr<QueryResult> run = run_write_statement(g, plan, wctx, options, csv_access);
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
