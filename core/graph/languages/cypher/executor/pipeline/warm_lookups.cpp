// The warm lookup of a point read: made from a call the short road answered,
// it names the same node for the next call on the same graph state without
// the plan cache or the clause checks, and knows where that call will read.
#include "graph/languages/cypher/executor/pipeline/short_road_parts.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "graph/dir_graph/id_probe.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/owned_read.h"
#include "graph/languages/cypher/planner/graph_view.h"
#include "graph/languages/cypher/planner/plan_cache.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/column_store/typed_column.h"
#include "graph/storage/memory/heap_graph.h"
#include "platform/fast_routes.h"

namespace tessel::cypher::exec {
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
  // The record's id, type and row lie across up to two lines.
  const std::size_t slot = storage::HeapGraph::node_slot_bytes();
  const auto* record = reinterpret_cast<const char*>(rec);
  add(record, slot);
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

}  // namespace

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
  WarmLookupAnswer answer;
  answer.node = *probed;
  Result<void> checked = ok();
  if (count != nullptr) {
    // The call's start stands for the clock before the walk (its deadline
    // cannot have passed between them); the walk is timed once it is done.
    thread_local matching::VisitedScratch scratch;
    Result<std::uint64_t> counted = anchored_edge_count(run, *lookup.plan, *count, *probed, scratch, &start);
    if (counted.ok()) {
      answer.count = *counted;
      answer.elapsed_ms = millis_between(start, Clock::now());
    } else {
      checked = std::move(counted).error();
    }
  } else {
    // One reading of the clock serves the deadline and the elapsed time.
    const Clock::time_point now = Clock::now();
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

}  // namespace tessel::cypher::exec
