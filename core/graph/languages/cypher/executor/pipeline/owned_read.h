// The read entries for a caller that hands its options over (a front end that
// built them for this one call): a warm plan takes the call's parameters
// instead of copying them. Otherwise they run exactly as execute_read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <memory>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/id_probe.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/languages/cypher/planner/plan_cache.h"
#include "graph/storage/column_store/column_store.h"

namespace tessel::cypher::exec {

// A one-cell answer left where it is stored: the found node and the plain
// property its one RETURN item reads, by its interned key (`property`
// borrows the plan's name, held by the attempt's warm plan). The result then
// holds its columns and no row; the graph's plain property read of the cell
// (DirGraphReader::plain_node_property) gives the row's one value.
struct DeferredCell {
  std::uint32_t node = 0;
  InternedKey key{};
  std::string_view property;
};

// What the short read below found: its result when it ran, else the warm
// plan it met (if any) for the general road to run without a second probe;
// and the deferred cell when the caller asked for one and the answer is one.
struct ShortReadAttempt;

// The hop of an anchored edge count resolved for one plan and graph state
// (defined beside the short road that counts).
struct WarmAnchoredCount;

// A statement the short read answered by the id probe of one node and one
// plain property of it (or the count of one hop from that node), kept by a
// caller that meets the same statement again: on the same graph state and
// settings, with the same parameter names, it names the same node without
// the plan cache or the clause checks (run_warm_lookup), and the caller
// leaves the one cell in its column (or answers the count).
struct WarmLookup {
  SharedPlan plan;                  // holds `node` and the names below
  PlanCacheKey settings;            // the plan cache's key of the call's settings (text hash 0)
  const DirGraph* graph = nullptr;  // the graph state it was made on
  std::uint64_t instance = 0;
  std::uint64_t version = 0;
  const NodePattern* node = nullptr;
  InternedKey type_key{};
  indexes::HashedTypeName type_name;  // borrows the pattern's type name
  std::optional<std::string> param;   // the id's parameter; none: the id is written in the pattern
  std::vector<std::string> columns;
  InternedKey item_key{};  // the RETURN item's property
  std::string property;
  // An anchored edge count (`MATCH (p:T {id: $id})-[:R]->(q) RETURN
  // count(q)`): its answer is the number of ways over the hop, not a cell.
  std::shared_ptr<WarmAnchoredCount> count;
  // Where the call that made the lookup read, for the next call to ask for
  // early: nodes loaded in the order of their ids keep the id table's slot,
  // the node's record and its cells one stride a step of id apart, so the
  // places of id + d lie d strides past these. Only ever prefetched, never
  // read: a guess that misses (ids in another order, a graph changed since)
  // costs a few lines of bandwidth.
  struct Place {
    std::uintptr_t at = 0;
    std::uintptr_t stride = 0;
  };
  std::int64_t placed_id = 0;
  std::uint64_t placed_span = 0;  // ids this far from placed_id are guessed at
  std::array<Place, 8> places{};
  std::size_t place_count = 0;
};
using SharedWarmLookup = std::shared_ptr<const WarmLookup>;

// Asks the processor for the places the lookup of `id` is likely to read
// (WarmLookup::places); reads nothing.
inline void prefetch_warm_lookup(const WarmLookup& lookup, std::int64_t id) {
  const auto step = static_cast<std::uintptr_t>(id) - static_cast<std::uintptr_t>(lookup.placed_id);
  if (step + lookup.placed_span > 2 * lookup.placed_span) return;
  for (std::size_t i = 0; i < lookup.place_count; ++i) {
    const WarmLookup::Place& p = lookup.places[i];
    __builtin_prefetch(reinterpret_cast<const void*>(p.at + step * p.stride));  // NOLINT: an address, never read
  }
}

// Whether `lookup` answers a call on `graph` with these settings.
bool warm_lookup_fits(const WarmLookup& lookup, const DirGraph& graph, bool streaming);

// The limits of one call of a warm lookup, as the short road reads them.
struct WarmLookupLimits {
  std::optional<Clock::time_point> start;     // when the call's deadline was set
  std::optional<Clock::time_point> deadline;  // none: no deadline
  std::optional<std::uint64_t> max_work_units;
};

struct WarmLookupAnswer {
  std::optional<std::uint32_t> node;  // the node found, or no node (no row)
  std::uint64_t elapsed_ms = 0;
  // Where the found node's cell of the read property lies, when the probe
  // located it (a node in a column store of an in-memory graph): a reader
  // holding the graph reads it there without finding the row again.
  storage::CellColumns cell;
  // The count of an anchored edge count's lookup (zero for no node).
  std::optional<std::uint64_t> count;
};

// The call of a warm lookup that `lookup` fits: the node named by `id` (the
// parameter's value; null for an id written in the pattern), or no node;
// the short road's deadline and work-budget failures otherwise. None when
// the value is not one the id probe answers (the general road does).
std::optional<Result<WarmLookupAnswer>> run_warm_lookup(const WarmLookup& lookup, const DirGraph& graph,
                                                        const Value* id, const WarmLookupLimits& limits);

struct ShortReadAttempt {
  std::optional<Result<QueryResult>> result;
  std::optional<CachedPlan> warm;
  std::optional<DeferredCell> cell;
  SharedWarmLookup lookup;  // made when asked and the call was one
  // Duplicate-id notices met by an attempt that answered nothing, for
  // execute_read_owned to carry on (an answer carries its own).
  std::vector<std::string> notices;
};

// A warm read answered on a short road that builds no execution context and
// evaluates no expression: a lone RETURN of literals, or the property read
// of one node the id index answers. Its checks are the general road's (the
// deadline, the work-unit and row budgets) and its result is the same. The
// cancel flag is not consulted: the caller may run it without giving up the
// locks it holds, where a cancellation could not arrive. Anything else runs
// nothing and is left to execute_read_owned, with the warm plan it met.
// `defer_cell`: a one-cell answer of a plain property read may be left in
// its column (the attempt's `cell`) rather than built as a row.
// `make_lookup`: a call answered that way also gives its WarmLookup.
ShortReadAttempt execute_read_short(const QueryGraph& graph, std::string_view text, const QueryOptions& options,
                                    bool defer_cell = false, bool make_lookup = false);

// `warm`: the plan execute_read_short met for this call, taken instead of a
// second probe of the plan cache (null: none met); `earlier_notices`: the
// attempt's notices.
Result<QueryResult> execute_read_owned(const QueryGraph& graph, std::string_view text, QueryOptions&& options,
                                       std::optional<CachedPlan>* warm = nullptr,
                                       std::vector<std::string> earlier_notices = {});

}  // namespace tessel::cypher::exec
