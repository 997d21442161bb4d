#include "graph/languages/cypher/executor/pipeline/query_entry.h"

#include "graph/languages/cypher/executor/pipeline/query_entry_parts.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <new>
#include <typeinfo>
#include <vector>

#include "graph/dir_graph/id_probe.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/features/temporal/statement_slice.h"
#include "graph/languages/cypher/executor/aggregation/chain_walks.h"
#include "graph/languages/cypher/executor/aggregation/match_aggregates.h"
#include "graph/languages/cypher/executor/match/column_reads.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/exists_route.h"
#include "graph/languages/cypher/executor/match/matcher_elements.h"
#include "graph/languages/cypher/executor/match/pattern_matcher.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/dispatcher.h"
#include "graph/languages/cypher/executor/pipeline/match_seam.h"
#include "graph/languages/cypher/executor/pipeline/owned_read.h"
#include "graph/languages/cypher/executor/pipeline/result_rows.h"
#include "graph/languages/cypher/executor/pipeline/statement_notices.h"
#include "graph/languages/cypher/executor/pipeline/streamed_read.h"
#include "graph/languages/cypher/parser/display_text.h"
#include "graph/languages/cypher/planner/conditions.h"
#include "graph/languages/cypher/planner/pass_table.h"
#include "graph/languages/cypher/planner/query_inspection.h"
#include "graph/languages/cypher/planner/query_warnings.h"
#include "graph/matching/pattern_matching/hop_counts.h"
#include "graph/parallel/parallel_failure.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/backend/node_record_reads.h"
#include "graph/storage/column_store/typed_column.h"
#include "graph/storage/memory/heap_graph.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
namespace {

using C = Clause;

std::uint64_t millis_between(Clock::time_point from, Clock::time_point to) {
  if (to < from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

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

// Whether the call's options keep it away from the plan cache.
bool bypasses_plan_cache(const QueryOptions& options) {
  return options.disable_optimizer || (options.disabled_passes && !options.disabled_passes->empty()) ||
         (options.value_codecs && !options.value_codecs->empty());
}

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

namespace {

// The diagnostics of a finished run: plan warnings first, elapsed time, and
// the deadline measured from the call's start.
void finish_diagnostics(QueryResult& result, const SharedWarnings& warnings, Clock::time_point start,
                        const QueryOptions& options) {
  QueryDiagnostics& d = diagnostics_of(result);
  d.temporal.reset();
  if (warnings && !warnings->empty()) d.warnings.insert(d.warnings.begin(), warnings->begin(), warnings->end());
  d.elapsed_ms = millis_between(start, Clock::now());
  if (options.deadline) d.timeout_ms = millis_between(options.start.value_or(start), *options.deadline);
}

}  // namespace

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

// The names of a plan's final columns: the items' column names with the
// plan's display texts applied, as finish_rows_to_result applies them; and
// whether they are all distinct. A warm plan keeps them (each thread the
// last few plans it ran, held so that an address names one plan), so a
// repeated statement does not format its items again.
struct ColumnNames {
  std::vector<std::string> names;
  bool distinct = true;
};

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

// The last N entries a thread kept of something it learns once per plan;
// a new entry takes the oldest one's place.
template <class Entry, std::size_t N>
struct KeptRing {
  std::array<Entry, N> entries;
  std::size_t next = 0;

  template <class Matches>
  const Entry* find(Matches&& matches) const {
    for (const Entry& e : entries)
      if (matches(e)) return &e;
    return nullptr;
  }
  template <class Matches>
  Entry* find_mut(Matches&& matches) {
    for (Entry& e : entries)
      if (matches(e)) return &e;
    return nullptr;
  }
  Entry& oldest() {
    Entry& slot = entries[next];
    next = (next + 1) % N;
    return slot;
  }
};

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

// A result of at most this many cells is handed on as value rows rather than
// rows left to be projected when read: the size below which a reader
// projects them at once anyway.
constexpr std::size_t kEagerResultCells = 32;

// An opening MATCH of one node pattern whose RETURN reads properties of that
// node (`MATCH (p:T {id: $id}) RETURN p.name`), answered from the MATCH's
// nodes without the clause pipeline: a small result as value rows at once,
// a larger one as the rows the pipeline leaves for the reader to project.
// The MATCH's checks are the ones its rows would meet.
struct NodePropertyRead {
  const MatchClause* match = nullptr;
  const ReturnClause* ret = nullptr;
  const std::string* variable = nullptr;
};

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

}  // namespace

// The type an id probe names: its interned key (what the found record's type
// is compared with) and its name with the name's hash worked out once, so
// that the id index finds the type's entry without hashing the text. The
// name is borrowed from the pattern.
struct IdProbeKey {
  InternedKey key{};
  indexes::HashedTypeName name;
  IdProbeKey() = default;
  explicit IdProbeKey(std::string_view type) : key(name_key(type)), name(type) {}
};

namespace {

// The node that pattern names for the call's value i, an integer (written or
// a supplied parameter) where integers and floats agree exactly: the node the
// id index holds for i when it is a live node of T whose id equals i, else no
// node. This is what the scan's id route finds and its map test keeps,
// probed without building a candidate list. None for a value of any other
// kind, which the scan answers.
// REQUIRES: id_probe_answers(g, node); `type` names T.
// The id value a pattern of id_probe_answers' shape asks for: written in
// it, or the call's parameter; null when the parameter is missing.
const Value* asked_id(const ParamMap& params, const NodePattern& node) {
  const auto& entry = *node.properties->begin();
  if (const auto* eq = entry.second.as<PropertyPredicate::Equals>()) return &eq->value;
  if (const auto* p = entry.second.as<PropertyPredicate::EqualsParam>()) {
    auto it = params.find(p->name);
    if (it != params.end()) return &it->second;
  }
  return nullptr;
}

// A cell the caller reads of the node an id probe finds: the probe asks the
// processor for its lines with the stored id's, so that on a large graph
// they arrive together (`columns` is where they are once it ran).
struct ReadCell {
  InternedKey key{};
  storage::CellColumns columns;
};

// Locates the record's id column and read cell (an in-memory graph's
// record names its type); with `prefetch`, asks for their lines too.
void locate_read_cell(const DirGraph& g, const storage::NodeRecord& rec, ReadCell& read, bool prefetch) {
  const auto row = rec.row();
  if (!row || g.backend.innermost().disk() != nullptr) return;
  const storage::SharedColumnStore* store = storage::column_store_for_type(g.backend, rec.node_type);
  if (store == nullptr) return;
  read.columns = storage::column_store_cell_columns(*store->get(), *row, read.key);
  if (!prefetch) return;
  if (read.columns.id != nullptr) storage::typed_column_prefetch(*read.columns.id, read.columns.local);
  if (read.columns.cell != nullptr) storage::typed_column_prefetch(*read.columns.cell, read.columns.local);
}

// The record's stored id: read in its located column when the record keeps
// it there (the same cell node_record_id finds), else as node_record_id reads it.
Value stored_id(const DirGraph& g, const storage::NodeRecord& rec, const ReadCell* read) {
  if (read != nullptr && read->columns.id != nullptr && rec.id.is_null() && rec.row()) {
    if (auto v = storage::typed_column_get(*read->columns.id, read->columns.local)) return *std::move(v);
    return Value::null();
  }
  return storage::node_record_id(g.backend, rec);
}

// The probe of probe_id_value for the asked value (null: none given).
// `read`: the cell the caller reads of the node found (null: none), located
// for it; `prefetch`: its lines are asked for early (a graph past the caches).
std::optional<std::optional<NodeIdx>> probe_id(const DirGraph& g, const Value* asked, const IdProbeKey& type,
                                               ReadCell* read = nullptr, bool prefetch = false) {
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  const std::int64_t* i = asked != nullptr ? asked->as_int() : nullptr;
  if (i == nullptr || *i <= -kExact || *i >= kExact) return std::nullopt;
  std::optional<NodeIdx> found = indexes::lookup_node_by_hashed_id(g, type.name, *asked);
  if (!found) return std::optional<NodeIdx>();
  // A stale or foreign posting names no node of the type.
  const storage::NodeRecord* rec = storage::backend_node_record(g.backend, *found);
  if (rec == nullptr) return std::optional<NodeIdx>();
  if (read != nullptr) locate_read_cell(g, *rec, *read, prefetch);
  // A record in memory names its type; a disk graph's is read apart.
  const std::optional<InternedKey> node_type = g.backend.innermost().disk() == nullptr
                                                   ? std::optional<InternedKey>(rec->node_type)
                                                   : storage::backend_node_type(g.backend, *found);
  if (!node_type || *node_type != type.key) return std::optional<NodeIdx>();
  if (value_equals_tristate(stored_id(g, *rec, read), *asked) != Tri::True) return std::optional<NodeIdx>();
  return found;
}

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

// What a warm node read learns once per plan and graph state: whether the id
// index answers its pattern, the key of the pattern's type, and how each
// RETURN item's property reads on that type. Each thread keeps the last
// few. A graph state is the graph's address, instance and version: an
// (instance, version) pair names one state, so an entry whose graph changed
// or is gone is never matched again. Only the graph's logical state is kept,
// never an address inside it: its storage may be laid out anew without a
// new version (a checkpoint adopting published columns).
struct WarmItemRead {
  InternedKey key{};
  bool plain = false;  // no alias rules on the type, neither "id" nor "title"
};

struct WarmNodeRead {
  SharedPlan plan;
  const ReturnClause* ret = nullptr;
  const DirGraph* graph = nullptr;
  std::uint64_t instance = 0;
  std::uint64_t version = 0;
  bool id_route = false;
  IdProbeKey type;
  std::vector<WarmItemRead> items;  // one per RETURN item when id_route
};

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

// What a short road reads of its call: the graph's reader, the parameters,
// the deadline and cancel flag (null: not consulted) and the work budget;
// and where a one-cell answer may be left in its column (null: built).
struct ShortRun {
  const GraphReader& reader;
  const ParamMap& params;
  const std::optional<Clock::time_point>& deadline;
  const std::atomic<bool>* cancel;
  const WorkBudget& budget;
  std::optional<DeferredCell>* cell = nullptr;
};

ShortRun short_run_of(const ExecutionContext& ctx) {
  return {*ctx.graph, ctx.parameters.map(), ctx.deadline, ctx.cancel_flag.get(), *ctx.budget};
}

// The context's deadline check (check_deadline) on a short road's fields;
// `now`, when given, is the current instant the caller read.
Result<void> check_short_deadline(const ShortRun& run, const Clock::time_point* now = nullptr) {
  if (run.cancel != nullptr && run.cancel->load(std::memory_order_relaxed)) return GraphError::cancelled();
  // A deadline equal to the current instant has not passed yet.
  if (run.deadline && (now != nullptr ? *now : Clock::now()) > *run.deadline)
    return GraphError::timed_out(std::string(kQueryTimedOutHint));
  return {};
}

// The graph behind a reader, or null when it is not graph-backed (the
// reader class is final: its exact type says what a cast would find).
const DirGraph* dir_graph_behind(const GraphReader& reader) {
  if (typeid(reader) != typeid(DirGraphReader)) return nullptr;
  return &static_cast<const DirGraphReader&>(reader).dir_graph();
}

// The checks the scan makes before it reads the node the id index found
// (or no node): the deadline, then the work budget. `now` as for
// check_short_deadline.
Result<void> check_found_node(const ShortRun& run, std::optional<NodeIdx> found,
                              const Clock::time_point* now = nullptr) {
  TESSEL_TRY(check_short_deadline(run, now));
  const std::uint64_t count = found ? 1 : 0;
  // At most one node: only a work budget below it can refuse.
  if (run.budget.max_work_units && count > *run.budget.max_work_units) {
    TESSEL_TRY(check_work_units(run.budget, count, "MATCH expansion"));
    TESSEL_TRY(check_row_budget(run.budget, 0, count, "MATCH"));
  }
  return {};
}

// The property read of a MATCH whose node the id index answers (`found`,
// or no node): at most one row, under the checks the scan makes of its nodes
// and finished as finish_rows_to_result finishes the pipeline's rows.
// `warm`: how the items read on the found node's type, or null (each item
// then reads by the general rules).
Result<QueryResult> read_found_node(const ShortRun& run, const SharedPlan& plan, const NodePropertyRead& read,
                                    std::optional<NodeIdx> found, const WarmNodeRead* warm = nullptr) {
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

// The same under a context: none also when the call asks for a row limit or
// a valid-time view.
std::optional<std::optional<NodeIdx>> node_by_id(const ExecutionContext& ctx, const NodePropertyRead& read) {
  if (ctx.valid_mask || ctx.row_limit) return std::nullopt;
  const DirGraph* graph = dir_graph_of(ctx);
  if (graph == nullptr) return std::nullopt;
  return probe_read_node(*graph, ctx.parameters.map(), read);
}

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

// What a warm anchored count learns once per plan and graph state: whether
// the id index answers its start, the start type's key, and the hop resolved
// for counting (its types and far-end tests). Each thread keeps the last
// few; a warm lookup keeps its own. The hop borrows this entry's pattern,
// elements and options, so an entry stays where it is; the one address it
// takes from the graph (the heap graph whose lists it walks) is compared on
// every use, and a different one builds the entry anew.
struct WarmAnchoredCount {
  SharedPlan plan;
  const Clause::FusedMatchReturnAggregate* fused = nullptr;
  const DirGraph* graph = nullptr;
  std::uint64_t instance = 0;
  std::uint64_t version = 0;
  bool id_route = false;
  IdProbeKey start;
  Pattern hop_pattern;  // the chain without the start's property map
  QueryParameters no_params;
  MatcherElements elements;
  matching::MatcherOptions opts;
  std::optional<matching::HopCount> hop;
  matching::VisitedScratch scratch;
};

namespace {

const storage::HeapGraph* heap_lists_of(const DirGraph& g) {
  return matching::EdgeLists::lists_of(g.backend.innermost());
}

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

// The count from the start the id index answered (`start`, or no node),
// under the checks the fused match aggregate makes: the deadline before the
// walk, its work units (one for the start, one per match) once it is done,
// and the pipeline's row budget for its one row.
// `now` as for check_short_deadline.
Result<std::uint64_t> anchored_edge_count(const ShortRun& run, const CypherQuery& plan, const WarmAnchoredCount& warm,
                                          std::optional<NodeIdx> start, matching::VisitedScratch& scratch,
                                          const Clock::time_point* now = nullptr) {
  TESSEL_TRY(check_short_deadline(run, now));
  std::uint64_t matches = 0;
  std::uint64_t work = 0;
  if (start) {
    matches = TESSEL_TRY(warm.hop->count(*start, scratch));
    work = 1 + matches;
  }
  TESSEL_TRY(check_work_units(run.budget, work, kPatternCountLabel));
  // The clause's label is made only for the refusal.
  if (!check_row_budget(run.budget, 0, 1, "").ok())
    TESSEL_TRY(check_row_budget(run.budget, 0, 1, clause_label(plan.clauses[0])));
  return matches;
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

const Clause::Return* literal_return(const ExecutionContext& ctx, const CypherQuery& plan) {
  if (ctx.valid_mask || ctx.valid_instant) return nullptr;
  return literal_return_of(plan);
}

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

// The short roads of a plan that need no execution context: a plan without
// a statement context (so no valid-time slice), run without a row limit,
// that is a lone RETURN of literals with distinct column names or the
// property read of one node the id index answers. These are the roads the
// context's run takes for such a plan, and nothing on them pushes a warning
// or a diagnostic to a context.
struct ShortRoad {
  const Clause::Return* literal = nullptr;  // the lone RETURN, else the node read
  const ColumnNames* columns = nullptr;     // of the lone RETURN
  NodePropertyRead read;
  std::optional<NodeIdx> found;        // what the id index answered for the read (or the count)
  const WarmNodeRead* warm = nullptr;  // what the read learnt of this graph state
  WarmAnchoredCount* count = nullptr;  // an anchored edge count, else null
};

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
  auto install_routes = [&ctx] {
    if (dir_graph_of(ctx)) install_exists_route(ctx);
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

}  // namespace

Result<QueryResult> execute_read(const QueryGraph& graph, std::string_view text, const QueryOptions& options) {
  // A read holds nothing to undo: what it built is gone once the failure
  // has unwound its stack.
  try {
    StatementNotices notices;
    return notices.finish(read_statement(graph, text, options, nullptr, nullptr, nullptr));
  } catch (const std::bad_alloc&) {
    return statement_out_of_memory();
  }
}

namespace {

// Fills the lookup's places (WarmLookup::places) from the call that found
// `found` for the integer id `asked`: the id table's slot, the node's record
// and the first lines of its id and read cells. None for a graph whose
// records are not held in one slot table (a disk or forked storage).
void place_warm_lookup(const DirGraph& g, WarmLookup& lookup, const Value* asked, NodeIdx found) {
  const std::int64_t* id = asked != nullptr ? asked->as_int() : nullptr;
  const storage::GraphBackend& inner = g.backend.innermost();
  if (id == nullptr || *id < 0 || *id > std::int64_t{0xFFFFFFFF} || inner.disk() != nullptr ||
      inner.forked() != nullptr)
    return;
  const storage::NodeRecord* rec = storage::backend_node_record(g.backend, found);
  if (rec == nullptr) return;
  auto add = [&](const void* at, std::size_t stride) {
    if (at != nullptr && lookup.place_count < lookup.places.size())
      lookup.places[lookup.place_count++] = {reinterpret_cast<std::uintptr_t>(at), stride};
  };
  add(indexes::id_slot_address(g, lookup.type_name, static_cast<std::uint32_t>(*id)), sizeof(NodeIndex));
  // The record's id, type and row lie across up to three lines.
  const std::size_t slot = storage::HeapGraph::node_slot_bytes();
  const auto* record = reinterpret_cast<const char*>(rec);
  add(record, slot);
  add(record + 64, slot);
  add(record + sizeof(storage::NodeRecord) - 1, slot);
  ReadCell read{lookup.item_key, {}};
  locate_read_cell(g, *rec, read, false);
  std::array<storage::RowPlace, 2> places;
  for (const storage::TypedColumn* column : {read.columns.id, read.columns.cell}) {
    if (column == nullptr) continue;
    const std::size_t n = storage::typed_column_row_places(*column, read.columns.local, places);
    for (std::size_t i = 0; i < n; ++i) add(places[i].at, places[i].element_bytes);
  }
  lookup.placed_id = *id;
  lookup.placed_span = storage::backend_node_bound(g.backend);
}

// A warm lookup of the plan on this graph state for calls that name the
// start node `node` by its id, with the id's parameter; null when a repeat
// may not take it without the plan cache: the plan has warnings or writes
// CSV, or the call's parameters are not just the id's.
std::shared_ptr<WarmLookup> begin_warm_lookup(const QueryGraph& graph, const DirGraph& g, const CachedPlan& warm,
                                              const QueryOptions& options, const NodePattern& node) {
  if ((warm.warnings && !warm.warnings->empty()) || warm.plan->output_format != OutputFormat::Default) return nullptr;
  const auto* param = node.properties->begin()->second.as<PropertyPredicate::EqualsParam>();
  if (options.params.size() != (param != nullptr ? 1u : 0u)) return nullptr;
  auto lookup = std::make_shared<WarmLookup>();
  lookup->plan = warm.plan;
  lookup->settings = plan_cache_key(graph.planner, options.streaming, false, {});
  lookup->graph = &g;
  lookup->instance = g.instance;
  lookup->version = g.version;
  lookup->node = &node;
  if (param != nullptr) lookup->param = param->name;
  return lookup;
}

// The warm lookup of a call the short read just answered by its node read
// with the cell left in its column (`found`: the node it found), or null
// when the call is not one a repeat may take without the plan cache.
SharedWarmLookup make_warm_lookup(const QueryGraph& graph, const CachedPlan& warm, const ShortRoad& road,
                                  const QueryOptions& options, NodeIdx found) {
  const DirGraph* g = dir_graph_behind(graph.reader);
  if (g == nullptr || g->instance == 0 || road.warm == nullptr || !road.warm->id_route || road.literal != nullptr ||
      road.count != nullptr || road.read.ret->items.size() != 1)
    return nullptr;
  const NodePattern& node = *road.read.match->patterns[0].elements[0].node();
  std::shared_ptr<WarmLookup> lookup = begin_warm_lookup(graph, *g, warm, options, node);
  if (!lookup) return nullptr;
  lookup->type_key = road.warm->type.key;
  lookup->type_name = road.warm->type.name;
  lookup->columns = warm_column_names(warm.plan, road.read.ret->items).names;
  lookup->item_key = road.warm->items[0].key;
  lookup->property = road.read.ret->items[0].expression.as<Expression::PropertyAccess>()->property;
  place_warm_lookup(*g, *lookup, asked_id(options.params, node), found);
  return lookup;
}

// The warm lookup of a call the short read just answered as an anchored
// edge count from the node `found`, with an entry of its own for the hop;
// null when a repeat may not take it without the plan cache.
SharedWarmLookup make_warm_count_lookup(const QueryGraph& graph, const CachedPlan& warm, const ShortRoad& road,
                                        const QueryOptions& options, NodeIdx found) {
  const DirGraph* g = dir_graph_behind(graph.reader);
  if (g == nullptr || g->instance == 0 || road.count == nullptr || road.count->fused == nullptr) return nullptr;
  const Clause::FusedMatchReturnAggregate& fused = *road.count->fused;
  const NodePattern& node = *fused.match_clause.patterns[0].elements[0].node();
  std::shared_ptr<WarmLookup> lookup = begin_warm_lookup(graph, *g, warm, options, node);
  if (!lookup) return nullptr;
  auto count = std::make_shared<WarmAnchoredCount>();
  if (!fill_anchored_count(*count, *g, warm.plan, fused) || !count->id_route || !count->hop) return nullptr;
  lookup->type_key = count->start.key;
  lookup->type_name = count->start.name;
  lookup->columns = warm_column_names(warm.plan, fused.return_clause.items).names;
  lookup->count = std::move(count);
  place_warm_lookup(*g, *lookup, asked_id(options.params, node), found);
  return lookup;
}

}  // namespace

bool warm_lookup_fits(const WarmLookup& lookup, const DirGraph& graph, bool streaming) {
  if (&graph != lookup.graph || graph.instance != lookup.instance || graph.version != lookup.version) return false;
  // The rest of what plan_cache_key reads through the planner's view, read
  // from the graph itself (the kept key's text hash and suppress flag are 0;
  // its instance and version are the lookup's own).
  const PlanCacheKey& kept = lookup.settings;
  return kept.streaming == (streaming ? 1 : 0) && kept.schema_locked == (graph.schema_locked ? 1 : 0) &&
         kept.valid_time_default == valid_time_default_code(DirGraphPlannerView(graph).valid_time_default());
}

std::optional<Result<WarmLookupAnswer>> run_warm_lookup(const WarmLookup& lookup, const DirGraph& graph,
                                                        const Value* id, const WarmLookupLimits& limits) {
  static const ParamMap kNoParams;
  const Clock::time_point start = limits.start ? *limits.start : Clock::now();
  IdProbeKey type;
  type.key = lookup.type_key;
  type.name = lookup.type_name;
  // Only a graph past the caches' size gains from asking early.
  constexpr std::uint32_t kCachedNodes = 1u << 18;
  ReadCell read{lookup.item_key, {}};
  const bool early = storage::backend_node_bound(graph.backend) >= kCachedNodes;
  const auto probed = probe_id(graph, id != nullptr ? id : asked_id(kNoParams, *lookup.node), type, &read, early);
  if (!probed) return std::nullopt;
  // A count whose hop's lists are no longer the graph's is the general road's.
  const WarmAnchoredCount* count = lookup.count.get();
  if (count != nullptr && (!count->hop || count->hop->heap() != heap_lists_of(graph))) return std::nullopt;
  fast_routes::taken(fast_routes::Route::WarmLookup);
  // The text's bytes are asked for now that its offsets are near (asked for
  // early, or placed by the call's prefetch_warm_lookup).
  if (count == nullptr && (early || lookup.place_count != 0) && *probed && read.columns.cell != nullptr)
    storage::typed_column_prefetch(*read.columns.cell, read.columns.local, true);
  const DirGraphReader reader(graph);
  WorkBudget budget;
  budget.max_work_units = limits.max_work_units;
  const ShortRun run{reader, kNoParams, limits.deadline, nullptr, budget};
  // One reading of the clock serves the deadline and, for a cell, the
  // elapsed time; a count's walk is timed too.
  const Clock::time_point now = Clock::now();
  WarmLookupAnswer answer;
  answer.node = *probed;
  Result<void> checked = ok();
  if (count != nullptr) {
    thread_local matching::VisitedScratch scratch;
    Result<std::uint64_t> counted = anchored_edge_count(run, *lookup.plan, *count, *probed, scratch, &now);
    if (counted.ok()) {
      answer.count = *counted;
      answer.elapsed_ms = millis_between(start, Clock::now());
    } else {
      checked = std::move(counted).error();
    }
  } else {
    checked = check_found_node(run, *probed, &now);
    answer.elapsed_ms = millis_between(start, now);
    if (*probed) answer.cell = read.columns;
  }
  if (!checked.ok()) {
    QueryOptions failed;
    failed.start = limits.start;
    failed.deadline = limits.deadline;
    return Result<WarmLookupAnswer>(finish_run_failure(std::move(checked).error(), failed, start));
  }
  return Result<WarmLookupAnswer>(std::move(answer));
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

Result<QueryResult> execute_read_owned(const QueryGraph& graph, std::string_view text, QueryOptions&& options,
                                       std::optional<CachedPlan>* warm, std::vector<std::string> earlier_notices) {
  try {
    StatementNotices notices(std::move(earlier_notices));
    return notices.finish(read_statement(graph, text, options, nullptr, nullptr, &options.params, warm));
  } catch (const std::bad_alloc&) {
    return statement_out_of_memory();
  }
}

Result<QueryResult> execute_read_streamed(const QueryGraph& graph, std::string_view text, const QueryOptions& options,
                                          const RowStream& stream, bool& streamed) {
  streamed = false;
  try {
    StatementNotices notices;
    return notices.finish(read_statement(graph, text, options, &stream, &streamed, nullptr));
  } catch (const std::bad_alloc&) {
    return statement_out_of_memory();
  }
}

}  // namespace tessel::cypher::exec
