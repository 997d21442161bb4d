// The short roads of a read: a lone RETURN of literals, the property read
// of one node the id index answers, and the count of one hop from such a
// node, answered without the clause pipeline under the checks it makes;
// and the short read a warm statement tries first (execute_read_short).
#include "graph/languages/cypher/executor/pipeline/query_entry_parts.h"
#include "graph/languages/cypher/executor/pipeline/short_road_parts.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "graph/dir_graph/labels.h"
#include "graph/languages/cypher/executor/aggregation/chain_walks.h"
#include "graph/languages/cypher/executor/binding_row.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/graph_reader.h"
#include "graph/languages/cypher/executor/match/pattern_matcher.h"
#include "graph/languages/cypher/executor/pipeline/query_result.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/executor/pipeline/statement_notices.h"
#include "graph/languages/cypher/parser/display_text.h"
#include "graph/parallel/parallel_failure.h"
#include "graph/storage/interner/interned_key.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

using C = Clause;

ColumnNames column_names_of(const CypherQuery& plan, const std::vector<ReturnItem>& items) {
  ColumnNames out;
  out.names.reserve(items.size());
  for (const ReturnItem& item : items) out.names.push_back(item_column_name(item));
  for (std::size_t i = 0; i < out.names.size() && out.distinct; ++i)
    for (std::size_t j = i + 1; j < out.names.size() && out.distinct; ++j) out.distinct = out.names[i] != out.names[j];
  for (const auto& [column, display] : plan.column_display) {
    if (std::find(out.names.begin(), out.names.end(), display) != out.names.end()) continue;
    for (std::string& c : out.names)
      if (c == column) c = display;
  }
  return out;
}

}  // namespace

const ColumnNames& warm_column_names(const SharedPlan& plan, const std::vector<ReturnItem>& items) {
  struct Kept {
    SharedPlan plan;
    const std::vector<ReturnItem>* items = nullptr;
    ColumnNames columns;
  };
  thread_local KeptRing<Kept, 8> kept;
  if (const Kept* k = kept.find([&](const Kept& e) { return e.plan == plan && e.items == &items; })) return k->columns;
  Kept& slot = kept.oldest();
  slot.columns = column_names_of(*plan, items);
  slot.plan = plan;
  slot.items = &items;
  return slot.columns;
}

namespace {

// Whether the id index answers a MATCH of (v:T {k: i}) for its shape and the
// graph: k is T's id (or the field its ids came from) and no node carries T
// as a secondary label. Depends on the pattern and the graph state only.
bool id_probe_answers(const DirGraph& g, const NodePattern& node) {
  if (!node.node_type || node.alt_labels || !node.extra_labels.empty() || !node.label_params.empty() ||
      !node.properties || node.properties->size() != 1)
    return false;
  const std::string& type = *node.node_type;
  return secondary_label_members(g, name_key(type)) == nullptr &&
         resolve_field_alias(g, type, node.properties->begin()->first) == "id";
}

// The node that pattern names for the call's value i, an integer (written or
// a supplied parameter) where integers and floats agree exactly: the node the
// id index holds for i when it is a live node of T whose id equals i, else no
// node. This is what the scan's id route finds and its map test keeps,
// probed without building a candidate list. None for a value of any other
// kind, which the scan answers.
// REQUIRES: id_probe_answers(g, node); `type` names T.
std::optional<std::optional<NodeIdx>> probe_id_value(const DirGraph& g, const ParamMap& params, const NodePattern& node,
                                                     const IdProbeKey& type) {
  return probe_id(g, asked_id(params, node), type);
}

// The node a MATCH of (v:T {k: i}) names when the id index answers it (the
// node, or no node); none for a pattern or value of any other shape, which
// the scan answers.
std::optional<std::optional<NodeIdx>> probe_node_by_id(const DirGraph& g, const ParamMap& params,
                                                       const NodePattern& node) {
  if (!id_probe_answers(g, node)) return std::nullopt;
  return probe_id_value(g, params, node, IdProbeKey(*node.node_type));
}

const WarmNodeRead& warm_node_read(const DirGraph& g, const SharedPlan& plan, const NodePropertyRead& read) {
  thread_local KeptRing<WarmNodeRead, 4> kept;
  if (const WarmNodeRead* k = kept.find([&](const WarmNodeRead& e) {
        return e.ret == read.ret && e.graph == &g && e.instance == g.instance && e.version == g.version &&
               e.plan == plan;
      }))
    return *k;
  WarmNodeRead& slot = kept.oldest();
  const NodePattern& node = *read.match->patterns[0].elements[0].node();
  slot.id_route = id_probe_answers(g, node);
  slot.type = slot.id_route ? IdProbeKey(*node.node_type) : IdProbeKey();
  slot.items.clear();
  if (slot.id_route) {
    const DirGraphReader reader(g);
    for (const ReturnItem& item : read.ret->items) {
      const std::string& property = item.expression.as<Expression::PropertyAccess>()->property;
      const bool plain =
          property != "id" && property != "title" && !reader.key_takes_alias_rules(slot.type.key.value, property);
      slot.items.push_back({name_key(property), plain});
    }
  }
  slot.plan = plan;
  slot.ret = read.ret;
  slot.graph = &g;
  slot.instance = g.instance;
  slot.version = g.version;
  return slot;
}

}  // namespace

ShortRun short_run_of(const ExecutionContext& ctx) {
  return {*ctx.graph, ctx.parameters.map(), ctx.deadline, ctx.cancel_flag.get(), *ctx.budget};
}

// The property read of a MATCH whose node the id index answers (`found`,
// or no node): at most one row, under the checks the scan makes of its nodes
// and finished as finish_rows_to_result finishes the pipeline's rows.
// `warm`: how the items read on the found node's type, or null (each item
// then reads by the general rules).
Result<QueryResult> read_found_node(const ShortRun& run, const SharedPlan& plan, const NodePropertyRead& read,
                                    std::optional<NodeIdx> found, const WarmNodeRead* warm) {
  fast_routes::taken(fast_routes::Route::PointLookup);
  TESSEL_TRY(check_found_node(run, found));
  QueryResult result;
  result.columns = warm_column_names(plan, read.ret->items).names;
  if (found) {
    const auto& items = read.ret->items;
    const DirGraphReader* keyed =
        warm != nullptr && warm->items.size() == items.size() && typeid(run.reader) == typeid(DirGraphReader)
            ? &static_cast<const DirGraphReader&>(run.reader)
            : nullptr;
    // One plain cell: read where it is stored once the caller reads it.
    if (run.cell != nullptr && keyed != nullptr && items.size() == 1 && warm->items[0].plain) {
      run.cell->emplace(
          DeferredCell{*found, warm->items[0].key, items[0].expression.as<Expression::PropertyAccess>()->property});
      return result;
    }
    std::vector<Value>& values = result.rows.emplace_back();
    values.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string& property = items[i].expression.as<Expression::PropertyAccess>()->property;
      values.push_back(keyed != nullptr && warm->items[i].plain
                           ? keyed->plain_node_property(*found, property, warm->items[i].key)
                           : run.reader.node_property(*found, property));
      clear_identity_stamps(values.back());
    }
  }
  return result;
}

namespace {

// The id probe of a node property read (the node found, or no node) on the
// graph `g`; none, with nothing run, when the probe does not answer the
// pattern (or the read names anchored nodes, which the general road handles).
// `warm`: what the plan's reads of this graph state learnt before, or null.
std::optional<std::optional<NodeIdx>> probe_read_node(const DirGraph& g, const ParamMap& params,
                                                      const NodePropertyRead& read,
                                                      const WarmNodeRead* warm = nullptr) {
  const MatchClause& match = *read.match;
  if (!match.node_anchors.empty() || read.ret->items.size() > kEagerResultCells) return std::nullopt;
  const NodePattern& node = *match.patterns[0].elements[0].node();
  if (warm == nullptr) return probe_node_by_id(g, params, node);
  if (!warm->id_route) return std::nullopt;
  return probe_id_value(g, params, node, warm->type);
}

}  // namespace

// The same under a context: none also when the call asks for a row limit or
// a valid-time view.
std::optional<std::optional<NodeIdx>> node_by_id(const ExecutionContext& ctx, const NodePropertyRead& read) {
  if (ctx.valid_mask || ctx.row_limit) return std::nullopt;
  const DirGraph* graph = dir_graph_of(ctx);
  if (graph == nullptr) return std::nullopt;
  return probe_read_node(*graph, ctx.parameters.map(), read);
}

namespace {

// An anchored edge count (`MATCH (p:T {id: $id})-[:R]->(q:U) RETURN
// count(q)`) planned as one fused match aggregate of a single hop: the start
// is the node the id index answers, and the count its ways over the hop. The
// hop's relationship and far end carry no property test, so what a hop
// admits depends on the plan and the graph state alone. None for any other
// plan.
const Clause::FusedMatchReturnAggregate* anchored_count_of(const CypherQuery& plan) {
  if (plan.explain || plan.profile || plan.guard || plan.context || plan.clauses.size() != 1) return nullptr;
  const auto* fused = plan.clauses[0].as<C::FusedMatchReturnAggregate>();
  if (fused == nullptr || fused->top_k || fused->candidate_emit || fused->distinct_count) return nullptr;
  const MatchClause& m = fused->match_clause;
  if (m.patterns.size() != 1 || !m.path_assignments.empty() || !m.node_anchors.empty() || m.where_clause ||
      m.limit_hint || m.distinct_node_hint)
    return nullptr;
  const Pattern& pattern = m.patterns[0];
  if (pattern.elements.size() != 3 || !is_chain_pattern(pattern) || pattern_has_row_dependent_tests(pattern))
    return nullptr;
  const EdgePattern& edge = *pattern.elements[1].edge();
  const NodePattern& end = *pattern.elements[2].node();
  if (edge.var_length || edge.edge_filter || (edge.properties && !edge.properties->empty()) ||
      !edge.type_params.empty() || (end.properties && !end.properties->empty()) || !end.label_params.empty())
    return nullptr;
  const ReturnClause& r = fused->return_clause;
  if (r.items.size() != 1 || r.distinct || r.having) return nullptr;
  const auto* count = r.items[0].expression.as<Expression::FunctionCall>();
  if (count == nullptr || count->name != "count" || count->args.size() != 1 || count->distinct) return nullptr;
  return fused;
}

}  // namespace

// Resolves `slot` for the plan on this graph state; false when the hop
// cannot be resolved.
bool fill_anchored_count(WarmAnchoredCount& slot, const DirGraph& g, const SharedPlan& plan,
                         const Clause::FusedMatchReturnAggregate& fused) {
  slot.hop.reset();
  slot.plan.reset();
  slot.fused = nullptr;
  const NodePattern& start = *fused.match_clause.patterns[0].elements[0].node();
  slot.id_route = id_probe_answers(g, start);
  if (slot.id_route) {
    slot.start = IdProbeKey(*start.node_type);
    slot.hop_pattern = fused.match_clause.patterns[0];
    slot.hop_pattern.elements[0].node()->properties.reset();
    Result<MatcherElements> elements = matcher_elements(slot.no_params, slot.hop_pattern);
    if (!elements.ok()) return false;
    slot.elements = std::move(*elements);
    slot.opts.graph = &g;
    slot.opts.timeout_message = kQueryTimedOutHint;
    slot.opts.index_only_bindings = true;
    slot.hop.emplace(slot.opts, slot.elements.edges[1], slot.elements.targets[2]);
  }
  slot.plan = plan;
  slot.fused = &fused;
  slot.graph = &g;
  slot.instance = g.instance;
  slot.version = g.version;
  return true;
}

namespace {

// The warm entry of the count for this graph state; null when the hop
// cannot be resolved (the general road then reports why).
WarmAnchoredCount* warm_anchored_count(const DirGraph& g, const SharedPlan& plan,
                                       const Clause::FusedMatchReturnAggregate& fused) {
  thread_local KeptRing<WarmAnchoredCount, 4> kept;
  const storage::HeapGraph* heap = heap_lists_of(g);
  if (WarmAnchoredCount* k = kept.find_mut([&](const WarmAnchoredCount& e) {
        return e.fused == &fused && e.graph == &g && e.instance == g.instance && e.version == g.version &&
               e.plan == plan && (!e.hop || e.hop->heap() == heap);
      }))
    return k;
  WarmAnchoredCount& slot = kept.oldest();
  return fill_anchored_count(slot, g, plan, fused) ? &slot : nullptr;
}

Result<QueryResult> count_anchored_edges(const ShortRun& run, const SharedPlan& plan, WarmAnchoredCount& warm,
                                         std::optional<NodeIdx> start) {
  fast_routes::taken(fast_routes::Route::AnchoredCountRoad);
  const std::uint64_t matches = TESSEL_TRY(anchored_edge_count(run, *plan, warm, start, warm.scratch));
  QueryResult result;
  result.columns = warm_column_names(plan, warm.fused->return_clause.items).names;
  result.rows.emplace_back().emplace_back(static_cast<std::int64_t>(matches));
  return result;
}

// A statement of one RETURN of literals (`RETURN 1`), answered without the
// clause pipeline: the one row the RETURN makes, under the checks the
// pipeline makes around the clause (the deadline before it, the row budget
// after it) and finished as the pipeline's rows are. None, with nothing run,
// for any other plan.
const Clause::Return* literal_return_of(const CypherQuery& plan) {
  if (plan.explain || plan.profile || plan.guard || plan.context || plan.clauses.size() != 1) return nullptr;
  const auto* ret = plan.clauses[0].as<C::Return>();
  if (ret == nullptr || ret->clause.distinct || ret->clause.having || ret->clause.items.empty()) return nullptr;
  for (const ReturnItem& item : ret->clause.items)
    if (item.expression.kind() != ExprKind::Literal) return nullptr;
  return ret;
}

}  // namespace

const Clause::Return* literal_return(const ExecutionContext& ctx, const CypherQuery& plan) {
  if (ctx.valid_mask || ctx.valid_instant) return nullptr;
  return literal_return_of(plan);
}

namespace {

// The deadline and row budget checks of the lone RETURN.
Result<void> check_literal_return(const ShortRun& run, const CypherQuery& plan) {
  TESSEL_TRY(check_short_deadline(run));
  // The clause's label is made only for the refusal.
  if (!check_row_budget(run.budget, 0, 1, "").ok())
    TESSEL_TRY(check_row_budget(run.budget, 0, 1, clause_label(plan.clauses[0])));
  return {};
}

// The row as the pipeline's projection and materialisation make it, for
// distinct column names and no row limit.
QueryResult literal_row(const ColumnNames& columns, const Clause::Return* ret) {
  QueryResult result;
  result.columns = columns.names;
  std::vector<Value>& values = result.rows.emplace_back();
  values.reserve(ret->clause.items.size());
  for (const ReturnItem& item : ret->clause.items) {
    values.push_back(item.expression.as<Expression::Literal>()->value);
    clear_identity_stamps(values.back());
  }
  return result;
}

}  // namespace

Result<QueryResult> return_literals(const ExecutionContext& ctx, const SharedPlan& shared, const Clause::Return* ret) {
  const CypherQuery& plan = *shared;
  fast_routes::taken(fast_routes::Route::LiteralReturn);
  TESSEL_TRY(check_literal_return(short_run_of(ctx), plan));
  const ColumnNames& columns = warm_column_names(shared, ret->clause.items);
  if (!ctx.row_limit && columns.distinct) {
    QueryResult result = literal_row(columns, ret);
    attach_query_diagnostics(ctx, result.diagnostics);
    return result;
  }
  RowSet rows;
  rows.columns.reserve(ret->clause.items.size());
  BindingRow& row = rows.rows.emplace_back();
  for (const ReturnItem& item : ret->clause.items) {
    rows.columns.push_back(item_column_name(item));
    row_set_value(row, rows.columns.back(), item.expression.as<Expression::Literal>()->value);
  }
  Result<QueryResult> finished = finish_rows_to_result(ctx, plan, std::move(rows), ctx.row_limit, {});
  if (finished.ok())
    for (auto& values : finished->rows)
      for (Value& v : values) clear_identity_stamps(v);
  return finished;
}

// The short road of the plan for the call, or none (nothing run but the
// id probe).
std::optional<ShortRoad> short_road_of(const GraphReader& reader, const SharedPlan& shared, const ParamMap& params,
                                       const QueryOptions& options) {
  const CypherQuery& plan = *shared;
  if (plan.context || options.row_limit) return std::nullopt;
  if (const Clause::Return* ret = literal_return_of(plan)) {
    const ColumnNames& columns = warm_column_names(shared, ret->clause.items);
    if (!columns.distinct) return std::nullopt;
    return ShortRoad{ret, &columns, {}, {}};
  }
  const DirGraph* graph = dir_graph_behind(reader);
  // A graph made without an identity (instance 0) is never kept.
  if (const auto* fused = graph != nullptr && graph->instance != 0 ? anchored_count_of(plan) : nullptr) {
    WarmAnchoredCount* count = warm_anchored_count(*graph, shared, *fused);
    if (count == nullptr || !count->id_route) return std::nullopt;
    const auto probed =
        probe_id_value(*graph, params, *fused->match_clause.patterns[0].elements[0].node(), count->start);
    if (!probed) return std::nullopt;
    ShortRoad road{nullptr, nullptr, {}, *probed, nullptr};
    road.count = count;
    return road;
  }
  const auto shape = graph != nullptr ? plain_match_return(plan) : std::nullopt;
  if (!shape) return std::nullopt;
  const std::string* variable = single_node_variable(*shape->first, *shape->second);
  if (variable == nullptr) return std::nullopt;
  const NodePropertyRead read{shape->first, shape->second, variable};
  // A graph made without an identity (instance 0) is never kept.
  const WarmNodeRead* warm = graph->instance != 0 ? &warm_node_read(*graph, shared, read) : nullptr;
  const auto probed = probe_read_node(*graph, params, read, warm);
  if (!probed) return std::nullopt;
  return ShortRoad{nullptr, nullptr, read, *probed, warm};
}

Result<QueryResult> run_short_road(const ShortRun& run, const SharedPlan& shared, const ShortRoad& road) {
  if (road.count != nullptr) return count_anchored_edges(run, shared, *road.count, road.found);
  if (road.literal == nullptr) return read_found_node(run, shared, road.read, road.found, road.warm);
  fast_routes::taken(fast_routes::Route::LiteralReturn);
  TESSEL_TRY(check_literal_return(run, *shared));
  return literal_row(*road.columns, road.literal);
}

// Finishes a short road's run as read_statement finishes a run under a
// context whose plan has no statement context (and no value codecs).
void finish_short_run(Result<QueryResult>& run, const CachedPlan& plan, Clock::time_point start,
                      const QueryOptions& options) {
  if (!run.ok()) {
    run = finish_run_failure(std::move(run).error(), options, start);
    return;
  }
  QueryResult& result = *run;
  finish_diagnostics(result, plan.warnings, start, options);
  result.mutation = false;
  result.output_format = plan.plan->output_format;
  result.explain = false;
}

namespace {

// The short road's attempt, filled in place; `attempt.result` stays empty
// when the road does not answer.
void short_read(const QueryGraph& graph, std::string_view text, const QueryOptions& options, bool defer_cell,
                bool make_lookup, ShortReadAttempt& attempt) {
  {
    const Clock::time_point start = options.start ? *options.start : Clock::now();
    attempt.warm = cached_plan(graph.planner, text, options.params, options.streaming, false);
    if (!attempt.warm) return;
    const SharedPlan& plan = attempt.warm->plan;
    const auto road = short_road_of(graph.reader, plan, options.params, options);
    if (!road) return;
    WorkBudget budget;
    budget.max_work_units = options.max_work_units;
    // Built in place: the run's result converts into the holder.
    const ShortRun run{graph.reader, options.params, options.deadline,
                       nullptr,      budget,         defer_cell ? &attempt.cell : nullptr};
    struct InPlace {
      const ShortRun& run;
      const SharedPlan& plan;
      const ShortRoad& road;
      operator Result<QueryResult>() const { return run_short_road(run, plan, road); }  // NOLINT: converts
    };
    attempt.result.emplace(InPlace{run, plan, *road});
    finish_short_run(*attempt.result, *attempt.warm, start, options);
    if (make_lookup && attempt.cell && attempt.result->ok())
      attempt.lookup = make_warm_lookup(graph, *attempt.warm, *road, options, attempt.cell->node);
    else if (make_lookup && road->count != nullptr && road->found && attempt.result->ok())
      attempt.lookup = make_warm_count_lookup(graph, *attempt.warm, *road, options, *road->found);
  }
}

}  // namespace

ShortReadAttempt execute_read_short(const QueryGraph& graph, std::string_view text, const QueryOptions& options,
                                    bool defer_cell, bool make_lookup) {
  ShortReadAttempt attempt;
  if (bypasses_plan_cache(options)) return attempt;
  try {
    // What the probes meet travels with the statement: with the answer, or
    // on to the road the statement is handed to.
    StatementNotices notices;
    short_read(graph, text, options, defer_cell, make_lookup, attempt);
    if (attempt.result)
      *attempt.result = notices.finish(std::move(*attempt.result));
    else
      attempt.notices = notices.take();
  } catch (const std::bad_alloc&) {
    attempt.result.emplace(statement_out_of_memory());
  }
  return attempt;
}

}  // namespace tessel::cypher::exec
