#include "graph/languages/cypher/executor/pipeline/query_entry.h"

#include "graph/languages/cypher/executor/pipeline/query_entry_parts.h"
#include "graph/languages/cypher/executor/pipeline/short_road_parts.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "graph/features/temporal/statement_slice.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/exists_route.h"
#include "graph/languages/cypher/executor/pipeline/match_seam.h"
#include "graph/languages/cypher/executor/pipeline/owned_read.h"
#include "graph/languages/cypher/executor/pipeline/query_result.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/executor/pipeline/statement_notices.h"
#include "graph/languages/cypher/parser/display_text.h"
#include "graph/languages/cypher/planner/pass_table.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "graph/languages/cypher/planner/query_warnings.h"
#include "graph/parallel/parallel_failure.h"
#include "graph/storage/backend/graph_backend.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
std::optional<Clock::time_point> deadline_after(Clock::time_point now, std::uint64_t timeout_ms) {
  if (timeout_ms == 0) return std::nullopt;
  using Ticks = Clock::duration::rep;
  constexpr auto kMaxMillis =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count());
  if (timeout_ms > kMaxMillis) return std::nullopt;
  const Clock::duration span = std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
  const Ticks room = Clock::time_point::max().time_since_epoch().count() - now.time_since_epoch().count();
  if (span.count() > room) return std::nullopt;
  return now + span;
}

GraphError finish_run_failure(GraphError error, const QueryOptions& options, Clock::time_point start) {
  if (auto* timeout = std::get_if<GraphError::CypherTimeout>(&error.detail); timeout != nullptr && options.deadline) {
    const Clock::time_point from = options.start.value_or(start);
    timeout->elapsed_ms = millis_between(from, Clock::now());
    timeout->limit_ms = millis_between(from, *options.deadline);
  }
  return error;
}

namespace {

// `movable`: the call's own parameters (those of `options`), which a warm
// plan takes over instead of copying; null when the caller keeps them.
// `warm`: the plan the cache already answered for this call, if any.
Result<PreparedQuery> prepare_statement_taking(const QueryGraph& graph, std::string_view text,
                                               const QueryOptions& options, bool suppress_default, ParamMap* movable,
                                               std::optional<CachedPlan>* warm = nullptr) {
  // A warm plan is answered before any preparation option is built.
  const bool bypass = bypasses_plan_cache(options);
  if (!bypass) {
    std::optional<CachedPlan> probed;
    std::optional<CachedPlan>& hit =
        warm != nullptr && *warm
            ? *warm
            : (probed = cached_plan(graph.planner, text, options.params, options.streaming, suppress_default));
    if (hit) {
      if (movable != nullptr)
        return PreparedQuery{{}, std::move(hit->plan), std::move(*movable), std::move(hit->warnings)};
      return PreparedQuery{{}, std::move(hit->plan), options.params, std::move(hit->warnings)};
    }
  }
  PrepareOptions prepare;
  prepare.params = options.params;
  prepare.disabled_passes = options.disabled_passes;
  if (options.disable_optimizer) {
    std::set<std::string> all;
    for (std::string& name : optimizer_pass_names()) all.insert(std::move(name));
    prepare.disabled_passes = std::move(all);
  }
  prepare.value_codecs = options.value_codecs;
  prepare.streaming = options.streaming;
  if (options.deadline) {
    Clock::time_point from = options.start.value_or(Clock::now());
    prepare.deadline = PrepareDeadline{from, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::max(*options.deadline - from, Clock::duration::zero()))};
  }
  prepare.cancel = options.cancel_flag;
  prepare.embedder = options.embedder;
  return prepare_query_cached(graph.planner, text, prepare, suppress_default);
}

}  // namespace

Result<PreparedQuery> prepare_statement(const QueryGraph& graph, std::string_view text, const QueryOptions& options,
                                        bool suppress_default) {
  return prepare_statement_taking(graph, text, options, suppress_default, nullptr);
}

ParamMap add_series_store_parameter(const ParamMap& params, const std::vector<std::string>& names) {
  if (names.empty()) return params;
  ParamMap out = params;
  ValueList list;
  for (const std::string& n : names) list.emplace_back(n);
  out["__ts_stores"] = Value(std::move(list));
  return out;
}

Result<QueryResult> run_prepared_plan(const ExecutionContext& ctx, const CypherQuery& plan) {
  if (plan.context && plan.context->refusal) return GraphError::execution(*plan.context->refusal);
  QueryResult result = TESSEL_TRY(run_query_to_result(ctx, plan, ctx.row_limit));
  for (auto& row : result.rows)
    for (Value& v : row) clear_identity_stamps(v);
  return result;
}

void finish_query_result(QueryResult& result, const PreparedQuery& prepared, Clock::time_point start,
                         const QueryOptions& options) {
  for (auto& row : result.rows)
    for (std::size_t c = 0; c < row.size() && c < prepared.column_codecs.size(); ++c) {
      if (!prepared.column_codecs[c]) continue;
      if (auto replacement = codec_encode(*prepared.column_codecs[c], row[c])) row[c] = std::move(*replacement);
    }
  finish_diagnostics(result, prepared.warnings, start, options);
}

Result<QueryResult> attach_collected_warnings(Result<QueryResult> result, const std::vector<std::string>& messages) {
  if (messages.empty() || !result.ok()) return result;
  const bool announce = announce_query_warnings();
  QueryDiagnostics& d = diagnostics_of(*result);
  for (const std::string& m : messages) {
    if (std::find(d.warnings.begin(), d.warnings.end(), m) != d.warnings.end()) continue;
    if (announce) std::fprintf(stderr, "warning: %s\n", m.c_str());
    d.warnings.push_back(m);
  }
  return result;
}

namespace {

// EXPLAIN runs nothing but echoes the valid-time context the statement would
// read under. An instant is never answered on the plain route here, so its
// route is "guarded" when the statement reaches a declaration; an instant
// that does not resolve leaves no echo (the statement itself would report it).
std::optional<ValidTimeEcho> explain_echo(const QueryGraph& graph, const CypherQuery& plan,
                                          const PreparedQuery& prepared) {
  if (!plan.context) return std::nullopt;
  ExecutionContext ctx;
  ctx.graph = &graph.reader;
  ctx.parameters = prepared.params;
  const DirGraph* source_graph = dir_graph_of(ctx);
  auto slice = temporal::statement_slice(ctx, plan);
  if (!slice.ok()) return std::nullopt;
  auto echo = temporal::statement_echo(plan, source_graph, *slice);
  if (echo && plan.context->instant && !echo->targets.empty()) echo->route = "guarded";
  return echo;
}

// The read when the plan is of that shape, else none.
std::optional<NodePropertyRead> node_property_read(const ExecutionContext& ctx, const CypherQuery& plan) {
  const auto shape = streamed_shape(ctx, plan);
  if (!shape || ctx.graph == nullptr || dir_graph_of(ctx) == nullptr) return std::nullopt;
  const std::string* variable = single_node_variable(*shape->first, *shape->second);
  if (variable == nullptr) return std::nullopt;
  return NodePropertyRead{shape->first, shape->second, variable};
}

// Runs the read; nodes that would pass the safety ceiling take the whole
// pipeline, which reports it.
Result<QueryResult> read_node_properties(const ExecutionContext& ctx, const CypherQuery& plan,
                                         const NodePropertyRead& read) {
  fast_routes::taken(fast_routes::Route::NodePropertyRead);
  const MatchClause& match = *read.match;
  const ReturnClause& ret = *read.ret;
  TESSEL_TRY(check_deadline(ctx));
  auto scanned = TESSEL_TRY(opening_match_node_scan(ctx, match, nullptr));
  if (!scanned) return run_prepared_plan(ctx, plan);
  const std::vector<NodeIdx>& nodes = *scanned;
  const std::size_t width = ret.items.size();
  const bool eager = nodes.size() <= kEagerResultCells / width;
  RowSet rows;
  rows.columns.reserve(width);
  for (const ReturnItem& item : ret.items) rows.columns.push_back(item_column_name(item));
  if (!eager) {
    rows.rows.reserve(nodes.size());
    for (NodeIdx n : nodes) rows.rows.emplace_back().nodes.emplace_back(*read.variable, n);
    rows.deferred_items = ret.items;
  }
  Result<QueryResult> finished = finish_rows_to_result(ctx, plan, std::move(rows), std::nullopt, {});
  if (!finished.ok() || !eager) return finished;
  QueryResult& result = *finished;
  result.rows.reserve(nodes.size());
  for (NodeIdx n : nodes) {
    std::vector<Value>& values = result.rows.emplace_back();
    values.reserve(width);
    for (const ReturnItem& item : ret.items) {
      values.push_back(ctx.graph->node_property(n, item.expression.as<Expression::PropertyAccess>()->property));
      clear_identity_stamps(values.back());
    }
  }
  return finished;
}

// `stream`: where the rows of a statement of the streamed shape go (and
// `streamed` is set); none runs every statement to a whole result.
// `movable`: the parameters of `options` when the caller hands them over.
// `warm`: the plan the cache already answered for the call, or null.
Result<QueryResult> read_statement(const QueryGraph& graph, std::string_view text, const QueryOptions& options,
                                   const RowStream* stream, bool* streamed, ParamMap* movable,
                                   std::optional<CachedPlan>* warm = nullptr) {
  const Clock::time_point start = options.start ? *options.start : Clock::now();
  // The records the statement reads from a disk graph's maps live until it ends.
  const DirGraph* behind = dir_graph_behind(graph.reader);
  const storage::ArenaGuard guard =
      behind != nullptr ? storage::begin_arena_guard(behind->backend) : storage::ArenaGuard();
  PreparedQuery prepared = TESSEL_TRY(prepare_statement_taking(graph, text, options, false, movable, warm));
  const CypherQuery& plan = *prepared.plan;

  bool writes = std::any_of(plan.clauses.begin(), plan.clauses.end(), [](const Clause& c) { return clause_writes(c); });
  if (plan.explain) {
    QueryResult result = render_explain(plan, graph.counts);
    PreparedQuery plain{{}, prepared.plan, prepared.params, prepared.warnings};
    finish_query_result(result, plain, start, options);
    result.mutation = writes;
    result.output_format = plan.output_format;
    result.explain = true;
    if (auto echo = explain_echo(graph, plan, prepared)) diagnostics_of(result).temporal = std::move(*echo);
    return result;
  }
  if (writes) return GraphError::argument(std::string(kReadRefusesMutation));

  // A short road runs without an execution context.
  if (stream == nullptr && prepared.column_codecs.empty())
    if (const auto road = short_road_of(graph.reader, prepared.plan, prepared.params, options)) {
      WorkBudget budget;
      budget.max_work_units = options.max_work_units;
      Result<QueryResult> run = run_short_road(
          {graph.reader, prepared.params, options.deadline, options.cancel_flag.get(), budget}, prepared.plan, *road);
      finish_short_run(run, {prepared.plan, prepared.warnings}, start, options);
      return run;
    }

  // A statement that cannot write reads relationship properties from typed
  // columns, unless the call asks for the plain route.
  std::optional<DirGraphReader> column_reader;
  ExecutionContext ctx;
  ctx.graph = &graph.reader;
  if (!options.disable_optimizer)
    if (const DirGraph* g = dir_graph_behind(graph.reader)) ctx.graph = &column_reader.emplace(*g, true);
  ctx.parameters = std::move(prepared.params);  // read from the context from here on
  ctx.deadline = options.deadline;
  ctx.cancel_flag = options.cancel_flag;
  ctx.budget->max_work_units = options.max_work_units;
  ctx.row_limit = options.row_limit;
  ctx.streaming = options.streaming;
  ctx.parallel = options.parallel;
  ctx.parallel_key_reads = graph.parallel_key_reads;
  ctx.load_csv_access = options.load_csv_access;
  // A read as of one valid-time instant runs on the graph's slice at it.
  std::optional<DirGraphReader> slice_reader;
  const DirGraph* source_graph = dir_graph_of(ctx);
  auto slice = temporal::statement_slice(ctx, plan);
  if (!slice.ok()) return finish_run_failure(std::move(slice).error(), options, start);
  if (*slice) {
    if ((*slice)->graph) ctx.graph = &slice_reader.emplace(*(*slice)->graph);
    ctx.valid_mask = (*slice)->mask;
    ctx.valid_instant = (*slice)->instant;
  }
  ctx.graph_instance = graph.planner.instance_number();
  ctx.graph_version = graph.planner.version();
  // The routes of pattern expressions, installed before any road that may
  // evaluate one: the id probe and the lone RETURN of literals evaluate none.
  auto install_routes = [&ctx, plain = options.disable_optimizer] {
    if (dir_graph_of(ctx)) install_exists_route(ctx, !plain);
  };

  // The result is built once and finished in place: the short roads of a
  // warm read are chosen before anything runs.
  Result<QueryResult> run = [&]() -> Result<QueryResult> {
    if (stream != nullptr) {
      install_routes();
      std::optional<Result<QueryResult>> streamed_run = stream_plain_return(ctx, plan, *stream);
      if (!streamed_run) return run_prepared_plan(ctx, plan);
      *streamed = true;
      return std::move(*streamed_run);
    }
    if (auto read = node_property_read(ctx, plan)) {
      // The result is made in place: no Result is moved out of a holder.
      if (const auto probed = node_by_id(ctx, *read)) {
        Result<QueryResult> found = read_found_node(short_run_of(ctx), prepared.plan, *read, *probed);
        if (found.ok()) attach_query_diagnostics(ctx, found->diagnostics);
        return found;
      }
      install_routes();
      return read_node_properties(ctx, plan, *read);
    }
    if (const Clause::Return* ret = literal_return(ctx, plan)) return return_literals(ctx, prepared.plan, ret);
    install_routes();
    return run_prepared_plan(ctx, plan);
  }();
  if (!run.ok()) return finish_run_failure(std::move(run).error(), options, start);
  QueryResult& result = *run;
  finish_query_result(result, prepared, start, options);
  if (auto echo = temporal::statement_echo(plan, source_graph, *slice)) {
    QueryDiagnostics& d = diagnostics_of(result);
    echo->slice_materialised = d.temporal && d.temporal->slice_materialised;
    d.temporal = std::move(*echo);
  }
  result.mutation = false;
  result.output_format = plan.output_format;
  result.explain = false;
  return run;
}

// A statement over a disk graph whose mapped files were found damaged
// (block_check.h) fails: at its start when the damage was found before it,
// at its end when the statement met it.
Result<void> storage_intact(const QueryGraph& graph) {
  const DirGraph* behind = dir_graph_behind(graph.reader);
  return behind != nullptr ? storage::storage_damage(behind->backend) : ok();
}
Result<QueryResult> refuse_damaged(const QueryGraph& graph, Result<QueryResult> run) {
  if (auto intact = storage_intact(graph); !intact.ok()) return std::move(intact).error();
  return run;
}

}  // namespace

Result<QueryResult> execute_read(const QueryGraph& graph, std::string_view text, const QueryOptions& options) {
  // A read holds nothing to undo: what it built is gone once the failure
  // has unwound its stack.
  try {
    TESSEL_TRY(storage_intact(graph));
    StatementNotices notices;
    return notices.finish(refuse_damaged(graph, read_statement(graph, text, options, nullptr, nullptr, nullptr)));
  } catch (const std::bad_alloc&) {
    return statement_out_of_memory();
  }
}

Result<QueryResult> execute_read_owned(const QueryGraph& graph, std::string_view text, QueryOptions&& options,
                                       std::optional<CachedPlan>* warm, std::vector<std::string> earlier_notices) {
  try {
    TESSEL_TRY(storage_intact(graph));
    StatementNotices notices(std::move(earlier_notices));
    return notices.finish(
        refuse_damaged(graph, read_statement(graph, text, options, nullptr, nullptr, &options.params, warm)));
  } catch (const std::bad_alloc&) {
    return statement_out_of_memory();
  }
}

Result<QueryResult> execute_read_streamed(const QueryGraph& graph, std::string_view text, const QueryOptions& options,
                                          const RowStream& stream, bool& streamed) {
  streamed = false;
  try {
    TESSEL_TRY(storage_intact(graph));
    // A piece of rows that read a damaged block is not handed on: the run
    // fails before it.
    RowStream checked = stream;
    if (stream.rows)
      checked.rows = [&](const std::vector<std::vector<Value>>& rows) -> Result<void> {
        TESSEL_TRY(storage_intact(graph));
        return stream.rows(rows);
      };
    if (stream.cells)
      checked.cells = [&](const CellPiece& piece) -> Result<void> {
        TESSEL_TRY(storage_intact(graph));
        return stream.cells(piece);
      };
    StatementNotices notices;
    return notices.finish(refuse_damaged(graph, read_statement(graph, text, options, &checked, &streamed, nullptr)));
  } catch (const std::bad_alloc&) {
    return statement_out_of_memory();
  }
}

}  // namespace tessel::cypher::exec
