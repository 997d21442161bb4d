/*
 * Turns the rows a plan run leaves behind into the result that callers read. A run ends in one of
 * two shapes: value rows from a closing set operation, which become the result rows directly, or
 * binding rows, which are converted column by column or kept unprojected for later reading. Both
 * shapes pass the same two stages in the same order. The row limit cuts the rows first and yields
 * a report, and the finishing step then renames columns and turns that report into diagnostics and
 * warnings. The first error from the pipeline or a conversion ends the work and is returned.
 */
#include "graph/languages/cypher/executor/pipeline/query_result.h"

#include <algorithm>

#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/pipeline/clause_pipeline.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"
#include "graph/languages/cypher/planner/tree_walks.h"
#include "graph/parallel/parallel_routines.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

// Row count from which named columns are converted through the parallel routine: 4095 rows are
// converted in a plain loop, 4096 are not.
constexpr std::size_t kParallelConversionRows = 4096;

// A column the row holds as a value is moved out; one it binds to a node, a
// relationship or a path (the YIELD of a CALL that ends the statement) reads
// as the variable would.
Result<std::vector<Value>> take_columns(const ExecutionContext& ctx, BindingRow& row,
                                        const std::vector<std::string>& columns) {
  std::vector<Value> out;
  out.reserve(columns.size());
  for (const std::string& c : columns) {
    auto it = std::find_if(row.values.begin(), row.values.end(), [&c](const auto& entry) { return entry.first == c; });
    if (it != row.values.end()) {
      // The row is consumed here. The caller owns the row set and does not read a row again once
      // it is converted.
      out.push_back(std::move(it->second));
      continue;
    }
    out.push_back(TESSEL_TRY(evaluate_expression(ctx, Expression(Expression::Variable{c}), row)));
  }
  return out;
}

}  // namespace

QueryDiagnostics& diagnostics_of(QueryResult& result) {
  if (!result.diagnostics) result.diagnostics.emplace();
  return *result.diagnostics;
}

Result<QueryResult> materialize_result(const ExecutionContext& ctx, RowSet rows) {
  QueryResult result;
  // A deferred projection evaluates nothing here: rows and RETURN items are handed over together,
  // with the stamp that ties them to the graph state they were taken from. Any row limit was
  // already applied to these rows by finish_rows_to_result.
  if (rows.deferred_items) {
    fast_routes::taken(fast_routes::Route::DeferredRows);
    result.columns = std::move(rows.columns);
    result.pending_items = std::move(*rows.deferred_items);
    result.lazy_rows = std::move(rows.rows);
    result.graph_stamp = {ctx.graph_instance, ctx.graph_version};
    return result;
  }
  if (!rows.columns.empty()) {
    // The names move into the result first because the conversions below read them from there.
    result.columns = std::move(rows.columns);
    if (rows.rows.size() < kParallelConversionRows) {
      result.rows.reserve(rows.rows.size());
      for (BindingRow& row : rows.rows) result.rows.push_back(TESSEL_TRY(take_columns(ctx, row, result.columns)));
      return result;
    }
    QueryDeadline deadline{ctx.deadline, ctx.cancel_flag.get()};
    ParallelFailure failure(deadline);
    // All slots exist before the parallel loop starts, so each call assigns its own index, the
    // vector never grows meanwhile, and the output order equals the input order.
    result.rows.resize(rows.rows.size());
    std::vector<std::size_t> positions(rows.rows.size());
    // The routine hands out elements, not indexes, so this list holds each index as its own
    // element.
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    TESSEL_TRY(parallel_try_for_each(positions, failure, [&](std::size_t& i) -> Result<void> {
      result.rows[i] = TESSEL_TRY(take_columns(ctx, rows.rows[i], result.columns));
      return {};
    }));
    return result;
  }
  if (rows.rows.empty()) return result;
  // No RETURN: the first row's names, nodes and relationships before values,
  // sorted by bytes; a node gives its id value.
  const BindingRow& first = rows.rows.front();
  for (const auto& [name, n] : first.nodes) result.columns.push_back(name);
  for (const auto& [name, r] : first.relationships) result.columns.push_back(name);
  for (const auto& [name, v] : first.values) result.columns.push_back(name);
  std::stable_sort(result.columns.begin(), result.columns.end());
  // The first row alone fixes the columns: a name bound only in a later row gets none.
  for (const BindingRow& row : rows.rows) {
    std::vector<Value> out;
    for (const std::string& c : result.columns) {
      if (const Value* v = row_value(row, c)) {
        out.push_back(*v);
      } else if (auto node = row_node(row, c); node && ctx.graph) {
        out.push_back(ctx.graph->node_id(*node));
      } else {
        // The default value keeps the row as wide as the column list when the name gives neither a
        // value nor a node whose id can be asked for.
        out.emplace_back();
      }
    }
    result.rows.push_back(std::move(out));
  }
  return result;
}

namespace {

// Keeps the first `row_limit` rows and reports what was cut.
template <class Rows>
std::optional<RowLimitReport> limit_rows(Rows& rows, std::optional<std::uint64_t> row_limit) {
  // Without a limit there is no report at all; with one there is a report even if nothing was cut.
  // For 5 rows and a limit of 2 it holds limit 2, total_before 5, kept 2. For 2 rows and a limit
  // of 10, total_before stays empty and kept is 2.
  if (!row_limit) return std::nullopt;
  RowLimitReport r;
  r.limit = *row_limit;
  std::size_t count = rows.size();
  if (count > *row_limit) {
    r.total_before = count;
    rows.resize(*row_limit);
  }
  r.kept = rows.size();
  return r;
}

// Column display names, the row limit's report, PROFILE rows, warnings and
// retrieval diagnostics on a materialized result.
void finish_result(const ExecutionContext& ctx, const CypherQuery& plan, QueryResult& result,
                   const std::optional<RowLimitReport>& report, std::vector<ProfileRow> profile) {
  for (const auto& [column, display] : plan.column_display) {
    // A display name that is already a column is skipped, so a rename does not produce a second
    // column of that name. Earlier renames in this loop count too.
    if (std::find(result.columns.begin(), result.columns.end(), display) != result.columns.end()) continue;
    for (std::string& c : result.columns)
      if (c == column) c = display;
  }
  if (report) {
    std::optional<RowLimitDiagnostics> limits;
    std::vector<std::string> warnings;
    note_row_limit_truncation(limits, warnings, report);
    // This creates the diagnostics record whenever a limit was set, so the limit is reported for
    // uncut results as well.
    QueryDiagnostics& d = diagnostics_of(result);
    if (limits) {
      d.row_limit = limits->row_limit;
      d.total_rows = limits->total_rows;
    }
    for (std::string& w : warnings)
      if (std::find(d.warnings.begin(), d.warnings.end(), w) == d.warnings.end()) d.warnings.push_back(std::move(w));
  }
  // The pipeline is given a profile list on every run; the rows reach the result only for a plan
  // that asks for them.
  if (plan.profile) result.profile = std::move(profile);
  attach_query_diagnostics(ctx, result.diagnostics);
}

}  // namespace

Result<QueryResult> run_query_to_result(const ExecutionContext& ctx, const CypherQuery& plan,
                                        std::optional<std::uint64_t> row_limit) {
  std::vector<ProfileRow> profile;
  SetOperationRows set_rows;
  RowSet rows = TESSEL_TRY(run_clause_pipeline(ctx, plan, RowSet{}, &profile, &set_rows));
  if (!set_rows.column_rows) return finish_rows_to_result(ctx, plan, std::move(rows), row_limit, std::move(profile));
  // A closing set operation's value rows are the result rows as they stand.
  Result<QueryResult> finished = QueryResult{};
  QueryResult& result = *finished;  // finished in place, never moved
  // The cut must come before the move below, which empties the source rows.
  const std::optional<RowLimitReport> report = limit_rows(set_rows.rows, row_limit);
  result.columns = std::move(set_rows.columns);
  result.rows = std::move(set_rows.rows);
  finish_result(ctx, plan, result, report, std::move(profile));
  return finished;
}

Result<QueryResult> finish_rows_to_result(const ExecutionContext& ctx, const CypherQuery& plan, RowSet rows,
                                          std::optional<std::uint64_t> row_limit, std::vector<ProfileRow> profile) {
  // Cutting before conversion spares the dropped rows any evaluation, and it also covers deferred
  // rows, which are never converted here.
  const std::optional<RowLimitReport> report = limit_rows(rows.rows, row_limit);
  Result<QueryResult> materialized = materialize_result(ctx, std::move(rows));
  if (!materialized.ok()) return materialized;
  // Renaming has to follow the conversion, because take_columns looks values up under the plan's
  // internal column names.
  finish_result(ctx, plan, *materialized, report, std::move(profile));  // finished in place, never moved
  return materialized;
}

}  // namespace tessel::cypher::exec
