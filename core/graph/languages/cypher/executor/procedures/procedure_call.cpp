/*
 * Dispatches catalogue procedures through a table built once and scanned by canonical name. The
 * read, count and write entry points share one opening: the name is resolved to its catalogue row,
 * the yields are checked against that row, then the route is picked, and all three must succeed
 * before a body runs. Bodies return rows under catalogue column names; the helpers in the unnamed
 * namespace then join them to the input row, apply aliases and build the column list. The first
 * failure, whether a refusal, a passed deadline, a spent budget or a body's error, ends the call
 * with no partial result.
 */
#include "graph/languages/cypher/executor/procedures/procedure_call.h"

#include <fmt/format.h>

#include <algorithm>

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/procedures/procedure_families.h"
#include "graph/languages/cypher/procedures/procedure_catalogue.h"

namespace tessel::cypher::exec {
namespace {

// A body that reads the incoming rows as a whole; its rows replace them.
using RowsBody = Result<ProcedureRows> (*)(ReadCall&, const std::vector<BindingRow>&);

// A body that answers the calls of every incoming row at once.
using BatchBody = Result<std::vector<ProcedureRows>> (*)(const ExecutionContext&, const DirGraph&, std::string_view,
                                                         NextCallParams);

// In every table entry exactly one of `read`, `write` and `over_rows` is set, and the entry points
// test these pointers for null to choose a path. `batched` is an extra beside `read`, not a
// replacement: a call with a single input row still goes through `read`.
struct Route {
  std::string_view name;
  ReadBody read = nullptr;
  WriteBody write = nullptr;
  RowsBody over_rows = nullptr;
  BatchBody batched = nullptr;
};

Route read(std::string_view name, ReadBody body) { return Route{name, body, nullptr, nullptr}; }
Route write(std::string_view name, WriteBody body) { return Route{name, nullptr, body, nullptr}; }

// Built on the first call by the lambda and constant afterwards, so the `Route` pointers handed
// out by `route_of` stay valid. The names are views: those from literals last for the whole
// program, and those taken from the catalogue need its text to stay in place as long as this
// table.
const std::vector<Route>& routes() {
  static const std::vector<Route> table = [] {
    std::vector<Route> r;
    for (std::string_view n : {"pagerank", "betweenness", "degree", "closeness"})
      r.push_back(read(n, &centrality_procedure));
    for (std::string_view n : {"louvain", "leiden", "label_propagation"}) r.push_back(read(n, &community_procedure));
    r.push_back(read("connected_components", &components_procedure));
    for (std::string_view n : {"k_core", "clustering_coefficient", "triangle_count", "eccentricity", "diameter"})
      r.push_back(read(n, &structure_procedure));
    r.push_back(read("ready_set", &ready_set_procedure));
    // Written out in full because neither helper sets `over_rows`. With `read` null, both
    // read-path entry points must test `over_rows` before they reach the per-row loop, which calls
    // `read` unconditionally.
    r.push_back(Route{"cluster", nullptr, nullptr, &cluster_procedure});
    for (std::string_view n :
         {"orphan_node", "self_loop", "cycle_2step", "missing_required_edge", "missing_inbound_edge", "duplicate_title",
          "duplicate_id", "null_property", "outline", "inverse_violation", "transitivity_violation",
          "cardinality_violation", "type_domain_violation", "type_range_violation", "ontology_audit",
          "node_property_violation", "edge_property_violation", "parallel_edges"})
      r.push_back(read(n, &rule_procedure));
    for (std::string_view n : {"table.upsert", "table.delete"}) r.push_back(write(n, &table_row_procedure));
    // The retrieval names come from the catalogue instead of being spelled here. A name for which
    // both lookups return null gets no entry, and a call to it then ends in `refuse_unroutable`.
    for (const ProcedureInfo& info : procedure_catalogue()) {
      const std::string_view n = info.name;
      if (n.starts_with("db.node_embeddings.") || n.starts_with("db.embeddings.") ||
          n.starts_with("db.relationship_embeddings.") || n.starts_with("db.node_text_index.") ||
          n.starts_with("db.text_index.") || n.starts_with("db.relationship_text_index.")) {
        if (ReadBody body = retrieval_read_body(n)) {
          r.push_back(read(n, body));
          // `r.back()` is the entry pushed just above, so nothing may be pushed between the two
          // statements.
          if (n == "db.relationship_embeddings.query" || n == "db.embeddings.query")
            r.back().batched = &relationship_store_queries;
        } else if (WriteBody body = retrieval_write_body(n))
          r.push_back(write(n, body));
      }
    }
    r.push_back(write("db.ontology.declare", &ontology_declare));
    r.push_back(read("db.ontology.show", &ontology_show));
    r.push_back(write("db.ontology.clear", &ontology_clear));
    r.push_back(write("db.temporal.declare", &temporal_declare));
    r.push_back(write("db.temporal.undeclare", &temporal_undeclare));
    r.push_back(read("db.temporal.declarations", &temporal_declarations));
    r.push_back(read("kg_knn", &rule_procedure));
    for (std::string_view n : {"affected_tests", "rev_diff", "dead_code", "refresh_stats"})
      r.push_back(read(n, &analysis_procedure));
    r.push_back(read("list_procedures", &list_procedures_body));
    for (std::string_view n : {"db.labels", "db.relationshipTypes", "db.propertyKeys"})
      r.push_back(read(n, &schema_names_procedure));
    r.push_back(read("db.indexes", &index_listing_procedure));
    r.push_back(read("db.constraints", &constraint_listing_procedure));
    for (std::string_view n : {"db.schema.nodeTypeProperties", "db.schema.relTypeProperties",
                               "apoc.meta.nodeTypeProperties", "apoc.meta.relTypeProperties"})
      r.push_back(read(n, &schema_property_procedure));
    for (std::string_view n : {"db.schema", "db.schema.visualization", "db.graph_stats"})
      r.push_back(read(n, &schema_overview_procedure));
    for (std::string_view n : {"db.property_stats", "db.property_uniqueness"})
      r.push_back(read(n, &property_statistics_procedure));
    r.push_back(write("db.cdc.enable", &cdc_enable));
    r.push_back(write("db.cdc.disable", &cdc_disable));
    for (std::string_view n : {"db.cdc.status", "db.cdc.current", "db.cdc.earliest", "db.cdc.query"})
      r.push_back(read(n, &cdc_read_procedure));
    return r;
  }();
  return table;
}

// Exact, case-sensitive match in table order, so the earlier of two equal names would win. Callers
// pass `info->name`, not the name as the query wrote it.
const Route* route_of(std::string_view canonical) {
  for (const Route& r : routes())
    if (r.name == canonical) return &r;
  return nullptr;
}

// Finds the catalogue row for the name as written. For an unknown name the yield lookup is run
// only to borrow its error message; the plain text is the fallback should that lookup succeed.
Result<const ProcedureInfo*> resolve(const CallClause& call) {
  const ProcedureInfo* info = lookup_procedure(normalize_procedure_name(call.procedure_name));
  if (info == nullptr) {
    auto unknown = procedure_yield_columns(normalize_procedure_name(call.procedure_name), call.procedure_name, {});
    return GraphError::execution(unknown.ok() ? std::string("Unknown procedure") : unknown.message());
  }
  return info;
}

// Turns the call's YIELD list into the columns to bind, and reports a refused list as an execution
// error. Everything downstream uses this resolved list, except `named_yields`, which is filled
// from the list as written.
Result<std::vector<YieldItem>> yield_items(const ProcedureInfo& info, const CallClause& call) {
  auto items = procedure_yield_columns(info.name, call.procedure_name, call.yield_items);
  if (!items.ok()) return GraphError::execution(items.message());
  return std::move(items).value();
}

// Evaluates the parameter map against one row, so a parameter may refer to variables bound earlier
// in the query. The first expression that fails ends the evaluation.
Result<ProcedureParams> evaluate_params(const ExecutionContext& ctx, const CallClause& call, const BindingRow& row) {
  ProcedureParams params;
  for (const auto& [name, expr] : call.parameters)
    set_param(params, name, TESSEL_TRY(evaluate_expression(ctx, expr, row)));
  return params;
}

// The input row with each yielded column of `produced` bound under its output
// name; a column the procedure did not produce is Null (read path) or left
// unbound (write path).
BindingRow extend_row(const BindingRow& input, const BindingRow& produced, const std::vector<YieldItem>& items,
                      bool null_for_missing) {
  // Starts from a copy, so the input row's bindings carry over and the same input can be extended
  // again for the next produced row.
  BindingRow out = input;
  for (const YieldItem& item : items) {
    std::string name = item.alias.value_or(item.name);
    if (auto node = row_node(produced, item.name)) {
      row_set_node(out, std::move(name), *node);
    } else if (const RelationshipBinding* rel = row_edge(produced, item.name)) {
      out.relationships.emplace_back(std::move(name), *rel);
    } else if (const Value* v = row_value(produced, item.name)) {
      row_set_value(out, std::move(name), *v);
    } else if (null_for_missing) {
      row_set_value(out, std::move(name), Value());
    }
  }
  return out;
}

bool row_is_empty(const BindingRow& row) {
  return row.values.empty() && row.nodes.empty() && row.relationships.empty() && row.paths.empty();
}

// Whether every yielded column keeps the procedure's own name, no two alike.
bool yields_keep_names(const std::vector<YieldItem>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].alias && *items[i].alias != items[i].name) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (items[j].name == items[i].name) return false;
  }
  return true;
}

// Whether the produced row binds exactly the yielded columns, so that it can
// stand as the output row itself.
bool binds_exactly(const BindingRow& produced, const std::vector<YieldItem>& items) {
  if (produced.values.size() + produced.nodes.size() + produced.relationships.size() + produced.paths.size() !=
      items.size())
    return false;
  return std::all_of(items.begin(), items.end(), [&](const YieldItem& item) {
    return row_node(produced, item.name) || row_edge(produced, item.name) || row_value(produced, item.name);
  });
}

// The procedure's rows as output rows: taken over whole when the input row
// is empty and the yields keep their names, else extended one by one.
void append_produced_rows(RowSet& out, const BindingRow& input, ProcedureRows produced,
                          const std::vector<YieldItem>& items, bool null_for_missing) {
  // Settled once for the whole batch since it depends only on the input row and the yields;
  // `binds_exactly` must still be asked of each produced row. A nonempty input row rules out the
  // move because its bindings would be lost.
  const bool whole = row_is_empty(input) && yields_keep_names(items);
  // Called once per input row: the room grows geometrically, never by one
  // input row's share at a time.
  const std::size_t need = out.rows.size() + produced.size();
  // With 100 rows in a capacity of 100 and 3 more to add, `need` is 103 and the reserve asks for
  // 200. Reserving exactly 103 could reallocate and move all rows again for every input row.
  if (out.rows.capacity() < need) out.rows.reserve(std::max(need, 2 * out.rows.capacity()));
  for (BindingRow& row : produced) {
    if (whole && binds_exactly(row, items))
      out.rows.push_back(std::move(row));
    else
      out.rows.push_back(extend_row(input, row, items, null_for_missing));
  }
}

// Input columns keep their order and come first; a yielded name already present is not listed
// twice. Input `n, score` with `YIELD node AS n, rank` gives `n, score, rank`.
std::vector<std::string> output_columns(const RowSet& input, const std::vector<YieldItem>& items) {
  std::vector<std::string> columns = input.columns;
  for (const YieldItem& item : items) {
    std::string name = item.alias.value_or(item.name);
    if (std::find(columns.begin(), columns.end(), name) == columns.end()) columns.push_back(std::move(name));
  }
  return columns;
}

// An internal error and not a user error: the name has already been found in the catalogue, so a
// null route means the table and the catalogue disagree.
Result<void> refuse_unroutable(const Route* route, std::string_view name) {
  if (route == nullptr) return GraphError::internal(fmt::format("procedure '{}' has no route", name), TESSEL_HERE);
  return {};
}

// The catalogue row and read route of a CALL on the read path, with its
// refusals.
Result<std::pair<const ProcedureInfo*, const Route*>> read_route(const ExecutionContext& ctx, const CallClause& call) {
  const ProcedureInfo* info = TESSEL_TRY(resolve(call));
  const Route* route = route_of(info->name);
  TESSEL_TRY(refuse_unroutable(route, info->name));
  if (route->read == nullptr && route->over_rows == nullptr)
    return GraphError::execution(
        fmt::format("Procedure '{}' changes graph state and cannot run on the read path. Run it as its own statement "
                    "on a writable graph \u2014 a read-only transaction or a read-only graph cannot execute it.",
                    info->name));
  if (dir_graph_of(ctx) == nullptr)
    return GraphError::execution(fmt::format("CALL {}: procedures need a graph", info->name));
  return std::pair{info, route};
}

// The rows a CALL has joined so far and the ones a call just yielded,
// against the statement's row budget.
Result<void> charge_row_join(const ExecutionContext& ctx, std::string_view name, std::uint64_t joined,
                             std::uint64_t yielded) {
  if (!ctx.budget) return {};
  return check_row_budget(*ctx.budget, joined, yielded, fmt::format("CALL {} row join", name));
}

}  // namespace

// A route with `over_rows` has no write body and so reports "read". The name is looked up as
// given, without normalizing, and an unrouted name gives `nullopt`.
std::optional<ProcedureRouteInfo> procedure_route_info(std::string_view canonical_name) {
  const Route* r = route_of(canonical_name);
  if (r == nullptr) return std::nullopt;
  return ProcedureRouteInfo{r->write ? "write" : "read"};
}

Result<RowSet> run_procedure_call(const ExecutionContext& ctx, const CallClause& call, RowSet input) {
  const ProcedureInfo* info = TESSEL_TRY(resolve(call));
  const std::vector<YieldItem> items = TESSEL_TRY(yield_items(*info, call));
  const Route* route = TESSEL_TRY(read_route(ctx, call)).second;
  const DirGraph* g = dir_graph_of(ctx);
  // Kept in a local because `ReadCall` holds only a view of it; a view of the temporary would
  // dangle by the time the body runs.
  const std::string called_name = normalize_procedure_name(call.procedure_name);
  RowSet out;
  // The parameters come from the first input row, so an expression that differs between rows takes
  // that row's value. With no input rows they are evaluated against an empty row and the body
  // still runs once, unlike the per-row path, which then makes no call.
  if (route->over_rows != nullptr) {
    // One evaluation of the parameters for all rows; only the YIELD columns
    // come out.
    ReadCall rc{ctx, *g, info->name,
                TESSEL_TRY(evaluate_params(ctx, call, input.rows.empty() ? BindingRow{} : input.rows.front()))};
    // The input's columns are left out on purpose, matching the empty `BindingRow` passed below:
    // the produced rows do not belong to particular input rows.
    out.columns = output_columns(RowSet{}, items);
    ProcedureRows produced = TESSEL_TRY(route->over_rows(rc, input.rows));
    if (ctx.budget)
      TESSEL_TRY(check_procedure_output(*ctx.budget, produced.size(), fmt::format("CALL {}", info->name)));
    append_produced_rows(out, BindingRow{}, std::move(produced), items, true);
    return out;
  }
  // Set before any row is handled, so an empty input still gives a result with the right columns.
  out.columns = output_columns(input, items);
  if (route->batched != nullptr && input.rows.size() > 1) {
    // Several rows' calls at once (a statement's query vectors searched
    // together); each row's parameters are read as the calls one by one
    // would read them.
    std::size_t next = 0;
    std::vector<ProcedureRows> produced =
        TESSEL_TRY(route->batched(ctx, *g, info->name, [&]() -> Result<std::optional<ProcedureParams>> {
          // An empty optional tells the body that the rows have run out. It is a successful
          // result, distinct from an error, which would abandon the whole batch.
          if (next == input.rows.size()) return std::optional<ProcedureParams>();
          TESSEL_TRY(check_deadline(ctx));
          return std::optional<ProcedureParams>(TESSEL_TRY(evaluate_params(ctx, call, input.rows[next++])));
        }));
    // Results pair with input rows by position, which relies on the lambda handing out parameters
    // in row order and the body answering in that same order.
    for (std::size_t i = 0; i < produced.size(); ++i) {
      TESSEL_TRY(charge_row_join(ctx, info->name, out.rows.size(), produced[i].size()));
      append_produced_rows(out, input.rows[i], std::move(produced[i]), items, true);
    }
    return out;
  }
  for (const BindingRow& row : input.rows) {
    TESSEL_TRY(check_deadline(ctx));
    ReadCall rc{ctx, *g, info->name, TESSEL_TRY(evaluate_params(ctx, call, row))};
    rc.called_name = called_name;
    // Filled from the call as written, so it stays empty without YIELD, while `resolved_yields`
    // then lists every declared column. A body can thus tell an explicit request from the default.
    for (const YieldItem& item : call.yield_items) rc.named_yields.push_back(item.name);
    for (const YieldItem& item : items) rc.resolved_yields.push_back(item.name);
    ProcedureRows produced = TESSEL_TRY(route->read(rc));
    TESSEL_TRY(charge_row_join(ctx, info->name, out.rows.size(), produced.size()));
    append_produced_rows(out, row, std::move(produced), items, true);
  }
  return out;
}

// Follows the same choice of path as `run_procedure_call` but appends no output rows. `batched` is
// not used here: every row goes through `read`, which can be told to count only.
Result<std::uint64_t> count_procedure_call_rows(const ExecutionContext& ctx, const CallClause& call,
                                                const RowSet& input) {
  const ProcedureInfo* info = TESSEL_TRY(resolve(call));
  const std::vector<YieldItem> items = TESSEL_TRY(yield_items(*info, call));
  const Route* route = TESSEL_TRY(read_route(ctx, call)).second;
  const DirGraph* g = dir_graph_of(ctx);
  const std::string called_name = normalize_procedure_name(call.procedure_name);
  if (route->over_rows != nullptr) {
    ReadCall rc{ctx, *g, info->name,
                TESSEL_TRY(evaluate_params(ctx, call, input.rows.empty() ? BindingRow{} : input.rows.front()))};
    // The produced rows replace the input rows, so their number alone is the answer.
    return TESSEL_TRY(route->over_rows(rc, input.rows)).size();
  }
  // Each produced row extends one input row: the count is their sum.
  std::uint64_t total = 0;
  for (const BindingRow& row : input.rows) {
    TESSEL_TRY(check_deadline(ctx));
    ReadCall rc{ctx, *g, info->name, TESSEL_TRY(evaluate_params(ctx, call, row))};
    rc.called_name = called_name;
    for (const YieldItem& item : call.yield_items) rc.named_yields.push_back(item.name);
    for (const YieldItem& item : items) rc.resolved_yields.push_back(item.name);
    rc.count_only = true;
    const ProcedureRows produced = TESSEL_TRY(route->read(rc));
    // A body that counted for itself sets `row_count` and may return no rows; one that ignores
    // `count_only` is counted by what it built. Three input rows answering 2, 0 and 5 give 7.
    total += rc.row_count.value_or(produced.size());
  }
  return total;
}

Result<RowSet> run_mutating_call(DirGraph& g, const CallClause& call, RowSet input, const WriteRunContext& wctx) {
  const ProcedureInfo* info = TESSEL_TRY(resolve(call));
  // Without YIELD every declared column is yielded, as on the read path.
  const std::vector<YieldItem> items = TESSEL_TRY(yield_items(*info, call));
  const Route* route = route_of(info->name);
  TESSEL_TRY(refuse_unroutable(route, info->name));
  // Reported as internal because the caller chooses this path only for writing procedures; a read
  // route arriving here means that choice was wrong.
  if (route->write == nullptr)
    return GraphError::internal(fmt::format("'{}' is not a writing procedure but was routed as one", info->name),
                                TESSEL_HERE);
  RowSet out;
  out.columns = output_columns(input, items);
  for (const BindingRow& row : input.rows) {
    // The reader and context are made anew for each row, after the earlier rows' writes have run.
    // The reader is declared first so that it outlives the context filled from it.
    DirGraphReader reader(g);
    ExecutionContext ctx;
    fill_write_context(ctx, reader, wctx);
    const ProcedureParams params = TESSEL_TRY(evaluate_params(ctx, call, row));
    WriteCall wc{g, ctx, info->name, params, &wctx};
    // Passing false leaves a column the procedure did not produce unbound in the row, though its
    // name is still in `out.columns`.
    append_produced_rows(out, row, TESSEL_TRY(route->write(wc)), items, false);
    // The context ends with this iteration, so its warnings are moved to the statement's list now.
    // `wctx.warnings` must point to a live list whenever a row can raise one.
    for (std::string& w : take_query_warnings(ctx)) wctx.warnings->push_back(std::move(w));
  }
  return out;
}

}  // namespace tessel::cypher::exec
