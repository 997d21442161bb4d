// What the statement entry shares with its short roads and warm lookups: the
// id probe, the checks a short road makes of its call, the warm entries a
// thread keeps per plan and graph state, and the roads themselves. Internal
// to executor/pipeline/ (query_entry.cpp, short_roads.cpp, warm_lookups.cpp).
// The probe and the checks are inline: a warm lookup calls them once a call.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/id_probe.h"
#include "graph/languages/cypher/executor/aggregation/match_aggregates.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/graph_reader.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/matcher_elements.h"
#include "graph/languages/cypher/executor/pipeline/dispatcher.h"
#include "graph/languages/cypher/executor/pipeline/owned_read.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/languages/cypher/executor/pipeline/query_result.h"
#include "graph/languages/cypher/planner/conditions.h"
#include "graph/languages/cypher/planner/plan_cache.h"
#include "graph/matching/pattern_matching/edge_walk.h"
#include "graph/matching/pattern_matching/hop_counts.h"
#include "graph/matching/pattern_matching/matcher.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/backend/node_record_reads.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/column_store/typed_column.h"
#include "graph/storage/interner/interned_key.h"
#include "graph/storage/memory/heap_graph.h"

namespace tessel::cypher::exec {

inline std::uint64_t millis_between(Clock::time_point from, Clock::time_point to) {
  if (to < from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Whether the call's options keep it away from the plan cache.
inline bool bypasses_plan_cache(const QueryOptions& options) {
  return options.disable_optimizer || (options.disabled_passes && !options.disabled_passes->empty()) ||
         (options.value_codecs && !options.value_codecs->empty());
}

// The diagnostics of a finished run: plan warnings first, elapsed time, and
// the deadline measured from the call's start.
inline void finish_diagnostics(QueryResult& result, const SharedWarnings& warnings, Clock::time_point start,
                               const QueryOptions& options) {
  QueryDiagnostics& d = diagnostics_of(result);
  d.temporal.reset();
  if (warnings && !warnings->empty()) d.warnings.insert(d.warnings.begin(), warnings->begin(), warnings->end());
  d.elapsed_ms = millis_between(start, Clock::now());
  if (options.deadline) d.timeout_ms = millis_between(options.start.value_or(start), *options.deadline);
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

// The plan's column names, kept per thread for the last few plans.
const ColumnNames& warm_column_names(const SharedPlan& plan, const std::vector<ReturnItem>& items);

// A result of at most this many cells is handed on as value rows rather than
// rows left to be projected when read: the size below which a reader
// projects them at once anyway.
inline constexpr std::size_t kEagerResultCells = 32;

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

// The id value a pattern of id_probe_answers' shape asks for: written in
// it, or the call's parameter; null when the parameter is missing.
inline const Value* asked_id(const ParamMap& params, const NodePattern& node) {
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
inline void locate_read_cell(const DirGraph& g, const storage::NodeRecord& rec, ReadCell& read, bool prefetch) {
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
inline Value stored_id(const DirGraph& g, const storage::NodeRecord& rec, const ReadCell* read) {
  if (read != nullptr && read->columns.id != nullptr && rec.id.is_null() && rec.row()) {
    if (auto v = storage::typed_column_get(*read->columns.id, read->columns.local)) return *std::move(v);
    return Value::null();
  }
  return storage::node_record_id(g.backend, rec);
}

// The probe of probe_id_value for the asked value (null: none given).
// `read`: the cell the caller reads of the node found (null: none), located
// for it; `prefetch`: its lines are asked for early (a graph past the caches).
inline std::optional<std::optional<NodeIdx>> probe_id(const DirGraph& g, const Value* asked, const IdProbeKey& type,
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

ShortRun short_run_of(const ExecutionContext& ctx);

// The context's deadline check (check_deadline) on a short road's fields;
// `now`, when given, is the current instant the caller read.
inline Result<void> check_short_deadline(const ShortRun& run, const Clock::time_point* now = nullptr) {
  if (run.cancel != nullptr && run.cancel->load(std::memory_order_relaxed)) return GraphError::cancelled();
  // A deadline equal to the current instant has not passed yet.
  if (run.deadline && (now != nullptr ? *now : Clock::now()) > *run.deadline)
    return GraphError::timed_out(std::string(kQueryTimedOutHint));
  return {};
}

// The graph behind a reader, or null when it is not graph-backed (the
// reader class is final: its exact type says what a cast would find).
inline const DirGraph* dir_graph_behind(const GraphReader& reader) {
  if (typeid(reader) != typeid(DirGraphReader)) return nullptr;
  return &static_cast<const DirGraphReader&>(reader).dir_graph();
}

// The checks the scan makes before it reads the node the id index found
// (or no node): the deadline, then the work budget. `now` as for
// check_short_deadline.
inline Result<void> check_found_node(const ShortRun& run, std::optional<NodeIdx> found,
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
                                    std::optional<NodeIdx> found, const WarmNodeRead* warm = nullptr);

// The same under a context: none also when the call asks for a row limit or
// a valid-time view.
std::optional<std::optional<NodeIdx>> node_by_id(const ExecutionContext& ctx, const NodePropertyRead& read);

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

inline const storage::HeapGraph* heap_lists_of(const DirGraph& g) {
  return matching::EdgeLists::lists_of(g.backend.innermost());
}

// Resolves `slot` for the plan on this graph state; false when the hop
// cannot be resolved.
bool fill_anchored_count(WarmAnchoredCount& slot, const DirGraph& g, const SharedPlan& plan,
                         const Clause::FusedMatchReturnAggregate& fused);

// The count from the start the id index answered (`start`, or no node),
// under the checks the fused match aggregate makes: the deadline before the
// walk, its work units (one for the start, one per match) once it is done,
// and the pipeline's row budget for its one row.
// `now` as for check_short_deadline.
inline Result<std::uint64_t> anchored_edge_count(const ShortRun& run, const CypherQuery& plan,
                                                 const WarmAnchoredCount& warm, std::optional<NodeIdx> start,
                                                 matching::VisitedScratch& scratch,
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

const Clause::Return* literal_return(const ExecutionContext& ctx, const CypherQuery& plan);

Result<QueryResult> return_literals(const ExecutionContext& ctx, const SharedPlan& shared, const Clause::Return* ret);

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
                                       const QueryOptions& options);

Result<QueryResult> run_short_road(const ShortRun& run, const SharedPlan& shared, const ShortRoad& road);

// Finishes a short road's run as read_statement finishes a run under a
// context whose plan has no statement context (and no value codecs).
void finish_short_run(Result<QueryResult>& run, const CachedPlan& plan, Clock::time_point start,
                      const QueryOptions& options);

// The warm lookup of a call the short read just answered by its node read
// with the cell left in its column (`found`: the node it found), or null
// when the call is not one a repeat may take without the plan cache.
SharedWarmLookup make_warm_lookup(const QueryGraph& graph, const CachedPlan& warm, const ShortRoad& road,
                                  const QueryOptions& options, NodeIdx found);

// The warm lookup of a call the short read just answered as an anchored
// edge count from the node `found`, with an entry of its own for the hop;
// null when a repeat may not take it without the plan cache.
SharedWarmLookup make_warm_count_lookup(const QueryGraph& graph, const CachedPlan& warm, const ShortRoad& road,
                                        const QueryOptions& options, NodeIdx found);

}  // namespace tessel::cypher::exec
