// The read entries for a caller that hands its options over (a front end that
// built them for this one call): a warm plan takes the call's parameters
// instead of copying them. Otherwise they run exactly as execute_read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"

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
struct ShortReadAttempt {
  std::optional<Result<QueryResult>> result;
  std::optional<CachedPlan> warm;
  std::optional<DeferredCell> cell;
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
ShortReadAttempt execute_read_short(const QueryGraph& graph, std::string_view text, const QueryOptions& options,
                                    bool defer_cell = false);

// `warm`: the plan execute_read_short met for this call, taken instead of a
// second probe of the plan cache (null: none met).
Result<QueryResult> execute_read_owned(const QueryGraph& graph, std::string_view text, QueryOptions&& options,
                                       std::optional<CachedPlan>* warm = nullptr);

}  // namespace tessel::cypher::exec
