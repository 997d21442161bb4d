#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <utility>

#include "graph/cdc/cdc_log.h"
#include "graph/dir_graph/disk_mutation_lease.h"
#include "graph/dir_graph/statement_snapshot.h"
#include "graph/features/temporal/statement_slice.h"
#include "graph/features/temporal/write_checks.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/load_csv_driver.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "graph/languages/cypher/executor/pipeline/statement_notices.h"
#include "graph/languages/cypher/executor/writes/csv_reader.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "graph/languages/cypher/planner/query_warnings.h"
#include "graph/mutation/read_only_gate.h"
#include "graph/mutation/relationship_rules.h"
#include "graph/mutation/statement_gate.h"
#include "graph/parallel/parallel_failure.h"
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
Result<RowSet> run_load_csv(DirGraph& g, const CypherQuery& plan, const WriteRunContext& wctx,
                            const CsvImportAccess& access, MutationStats& stats, std::vector<ProfileRow>* profile) {
  const LoadCsvClause& clause = std::get<Clause::LoadCsv>(plan.clauses.front().data).clause;
  CsvBatchReader reader;
  {
    DirGraphReader graph_reader(g);
    ExecutionContext ctx;
    fill_write_context(ctx, graph_reader, wctx);
    ctx.load_csv_access = access;
    reader = TESSEL_TRY(open_load_csv(ctx, clause, BindingRow{}));
  }
  const std::vector<Clause> rest(plan.clauses.begin() + 1, plan.clauses.end());
  const std::optional<std::string> reason = load_csv_batch_blocker(rest);
  const std::uint64_t batch_size = reason ? kCsvWholeFileRows + 1 : kCsvBatchRows;

  RowSet out;
  bool first = true;
  while (true) {
    std::vector<BindingRow> batch = TESSEL_TRY(read_csv_records(reader, batch_size));
    if (batch.empty()) break;
    const bool last = batch.size() < batch_size;
    if (reason && batch.size() > kCsvWholeFileRows)
      return GraphError::execution(load_csv_too_long(*reason, reader.path));
    RowSet input{std::move(batch), {clause.variable}, std::nullopt};
    std::vector<ProfileRow> batch_profile;
    RowSet result =
        TESSEL_TRY(run_write_clauses(g, rest, std::move(input), wctx, stats, true, profile ? &batch_profile : nullptr));
    if (profile) merge_profile_rows(*profile, std::move(batch_profile));
    TESSEL_TRY(check_row_budget(*wctx.budget, out.rows.size(), result.rows.size(), "LOAD CSV accumulated result"));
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

// Runs the writing statement on the mutable graph.
Result<QueryResult> run_write_statement(DirGraph& g, const CypherQuery& plan, const WriteRunContext& wctx,
                                        const QueryOptions& options, const CsvImportAccess& access) {
  if (plan.context && plan.context->refusal) return GraphError::execution(*plan.context->refusal);
  MutationStats stats;
  RowSet rows;
  std::vector<ProfileRow> profile;
  std::vector<ProfileRow>* sink = plan.profile ? &profile : nullptr;
  if (!plan.clauses.empty() && std::holds_alternative<Clause::LoadCsv>(plan.clauses.front().data))
    rows = TESSEL_TRY(run_load_csv(g, plan, wctx, access, stats, sink));
  else
    rows = TESSEL_TRY(run_write_clauses(g, plan.clauses, RowSet{}, wctx, stats, false, sink));

  QueryResult result;
  if (!returns_statistics_only(plan.clauses, rows)) {
    DirGraphReader reader(g);
    ExecutionContext ctx;
    fill_write_context(ctx, reader, wctx);
    result = TESSEL_TRY(finish_rows_to_result(ctx, plan, std::move(rows), options.row_limit, std::move(profile)));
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
    TESSEL_TRY(check_deadline(ctx));
  }
  result.stats = stats;
  return result;
}

}  // namespace

std::uint64_t next_identity_generation() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// The statement's provenance, set on the graph for its writes only.
class ProvenanceScope {
 public:
  ProvenanceScope(DirGraph& g, const QueryOptions& options)
      : g_(g),
        git_sha_(std::exchange(g.git_sha, options.git_sha)),
        modified_by_(std::exchange(g.modified_by, options.modified_by)) {}
  ~ProvenanceScope() {
    g_.git_sha = std::move(git_sha_);
    g_.modified_by = std::move(modified_by_);
  }
  ProvenanceScope(const ProvenanceScope&) = delete;
  ProvenanceScope& operator=(const ProvenanceScope&) = delete;

 private:
  DirGraph& g_;
  std::optional<std::string> git_sha_;
  std::optional<std::string> modified_by_;
};

// Everything a writing statement does between its snapshot and its commit,
// the finished result included.
Result<QueryResult> run_statement_body(DirGraph& g, const PreparedQuery& prepared, const WriteRunContext& wctx,
                                       const QueryOptions& options, Clock::time_point start) {
  const CypherQuery& plan = *prepared.plan;
  Result<QueryResult> run = [&] {
    ProvenanceScope provenance(g, options);
    return run_write_statement(g, plan, wctx, options, options.load_csv_access);
  }();
  if (!run.ok()) return run;
  QueryResult result = std::move(run).value();
  finish_query_result(result, prepared, start, options);
  // A write reads every version: its context, default or written, is echoed.
  if (auto echo = temporal::statement_echo(plan, &g, std::nullopt)) diagnostics_of(result).temporal = std::move(*echo);
  result.mutation = true;
  result.output_format = plan.output_format;
  return result;
}

// Puts the graph back as it was before the statement. Undoing a large
// statement allocates too; should that fail, the graph is left part-way and
// the failure is an internal fault.
Result<void> roll_back_statement(StatementSnapshot snapshot, DirGraph& g, std::vector<EdgePropertyUndo>& edge_undo) {
  try {
    restore_edge_properties(g, edge_undo);
    return rollback_statement_snapshot(std::move(snapshot), g);
  } catch (const std::bad_alloc&) {
    return GraphError::internal("rolling a statement back ran out of memory; the graph may keep part of it",
                                TESSEL_HERE);
  }
}

Result<QueryResult> write_statement(DirGraph& g, std::string_view text, const QueryOptions& options,
                                    const StatementPublisher& publish) {
  const Clock::time_point start = Clock::now();
  PreparedQuery prepared;
  {
    DirGraphQuery view(g);
    {
      // A statement handed on to the read entry has its warnings printed
      // there; printing them here too would show each one twice.
      const ScopedWarningPrinting quiet(false);
      prepared = TESSEL_TRY(prepare_statement(view.query(), text, options, false));
    }
    const auto& clauses = prepared.plan->clauses;
    bool writes = std::any_of(clauses.begin(), clauses.end(), [](const Clause& c) { return clause_writes(c); });
    if (prepared.plan->explain || !writes) return execute_read(view.query(), text, options);
    if (prepared.warnings) print_query_warnings(*prepared.warnings);
  }
  TESSEL_TRY(mutation::check_graph_writable(g));

  // Every name the statement writes is interned before anything is written.
  std::vector<std::string> names;
  collect_write_names(prepared.plan->clauses, names);
  for (const std::string& name : names) TESSEL_TRY(intern(g.interner, name_key(name), name));
  // A disk-mode graph's first write takes its directory's writer lock and
  // working directory; a refusal leaves the graph as it was.
  TESSEL_TRY(disk::take_disk_mutation_lease(g));

  WriteRunContext wctx;
  // The run owns the parameters from here (a list parameter can hold a
  // million rows); the prepared query needs them no more.
  wctx.params = std::move(prepared.params);
  wctx.deadline = options.deadline;
  wctx.cancel_flag = options.cancel_flag;
  wctx.budget->max_work_units = options.max_work_units;
  wctx.text_embedder = options.text_embedder;
  if (options.write_scope) wctx.write_scope.emplace(options.write_scope->begin(), options.write_scope->end());
  {
    MutexLock lock(wctx.identity->mutex);
    wctx.identity->generation = next_identity_generation();
  }

  mutation::start_touched_relationships(g);
  StatementSnapshot snapshot = begin_statement_snapshot(g);
  // A failure anywhere in the body, a failed allocation too, leaves the
  // snapshot to roll back; any other exception (a fault) takes the statement
  // back before it goes on.
  Result<QueryResult> outcome = [&]() -> Result<QueryResult> {
    try {
      return run_statement_body(g, prepared, wctx, options, start);
    } catch (const std::bad_alloc&) {
      return statement_out_of_memory();
    } catch (...) {
      (void)roll_back_statement(std::move(snapshot), g, *wctx.edge_undo);
      throw;
    }
  }();
  // Every write was judged under the validity declarations before the
  // statement went on; the elements left with an empty interval are
  // reported once.
  if (outcome.ok()) {
    Result<void> intervals = judge_bound_writes(g, wctx);
    if (!intervals.ok())
      outcome = std::move(intervals).error();
    else if (std::optional<temporal::Diagnostic> empty = temporal::empty_interval_message(*wctx.intervals))
      wctx.warnings->push_back(std::move(empty->message));
  }
  // What the statement wrote is judged against the ontology as a whole; an
  // error-level finding takes the statement back.
  if (outcome.ok()) {
    Result<std::vector<std::string>> judged = mutation::judge_statement_writes(g);
    // The presence rules (a required relationship, a minimum, an inverse ...)
    // are judged once the statement has written all it writes.
    if (judged.ok()) {
      Result<std::vector<std::string>> presence = mutation::judge_touched_relationships(g);
      if (presence.ok())
        judged->insert(judged->end(), presence->begin(), presence->end());
      else
        judged = std::move(presence).error();
    }
    if (judged.ok())
      outcome = attach_collected_warnings(attach_collected_warnings(std::move(outcome), *wctx.warnings), *judged);
    else
      outcome = std::move(judged).error();
  } else {
    mutation::drop_statement_gate_queues(g);
  }
  // A statement that met a damaged block of the graph's mapped files
  // (block_check.h) is taken back: what it wrote may rest on what it read.
  if (outcome.ok())
    if (auto intact = storage::storage_damage(g.backend); !intact.ok()) outcome = std::move(intact).error();
  if (!outcome.ok()) {
    TESSEL_TRY(roll_back_statement(std::move(snapshot), g, *wctx.edge_undo));
    return finish_run_failure(std::move(outcome).error(), options, start);
  }
  // The change feed reads what the statement changed before the log drains
  // it; the relationships' earlier properties only for before-images.
  cdc::EdgePropertiesBefore edges_before;
  if (g.cdc_log && g.cdc_log->enrichment() == cdc::Enrichment::Full)
    for (const EdgePropertyUndo& undo : *wctx.edge_undo) edges_before.emplace_back(undo.edge, undo.properties);
  std::optional<cdc::PendingChanges> captured = cdc::capture_cdc_events(g, edges_before);
  // What cannot be made durable does not stand either.
  if (publish) {
    Result<void> published = [&]() -> Result<void> {
      try {
        return publish(g);
      } catch (const std::bad_alloc&) {
        return statement_out_of_memory();
      }
    }();
    if (!published.ok()) {
      TESSEL_TRY(roll_back_statement(std::move(snapshot), g, *wctx.edge_undo));
      return std::move(published).error();
    }
  }
  // Nothing below allocates: once committed, the statement stands.
  commit_statement_snapshot(std::move(snapshot), g);
  if (captured) {
    // A feed that cannot take the events loses them, never the commit.
    try {
      cdc::publish_cdc_events(g, *captured);
    } catch (const std::bad_alloc&) {
    }
  }
  g.bump_version();
  outcome->graph_stamp = {g.instance, g.version};
  return outcome;
}

}  // namespace

Result<QueryResult> execute_mut(DirGraph& g, std::string_view text, const QueryOptions& options) {
  return execute_mut(g, text, options, StatementPublisher());
}

Result<QueryResult> execute_mut(DirGraph& g, std::string_view text, const QueryOptions& options,
                                const StatementPublisher& publish) {
  // Before the statement's snapshot and after its commit the graph is whole:
  // a failed allocation there needs no undoing.
  try {
    // The records the statement reads from a disk graph's maps live until it ends.
    const storage::ArenaGuard guard = storage::begin_arena_guard(g.backend);
    // Once a damaged block was found, every statement is refused at its start.
    TESSEL_TRY(storage::storage_damage(g.backend));
    StatementNotices notices;
    return notices.finish(write_statement(g, text, options, publish));
  } catch (const std::bad_alloc&) {
    return statement_out_of_memory();
  }
}

}  // namespace tessel::cypher::exec
