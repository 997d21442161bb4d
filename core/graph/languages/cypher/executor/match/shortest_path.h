// shortestPath and allShortestPaths assignments of a MATCH clause: for each
// incoming row, the candidate start and end nodes of a one-relationship
// pattern, a breadth-first search between every pair, and one output row per
// relationship sequence along each shortest node sequence found.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher::exec {

inline constexpr std::size_t kAllShortestPathsPerPair = 256;

// The pattern's end node patterns, or the shape message.
Result<std::pair<const NodePattern*, const NodePattern*>> shortest_path_pattern_ends(const Pattern& pattern);

// The rows of one shortest-path assignment; no incoming rows count as one
// empty row. `where` (optional) filters the produced rows.
Result<std::vector<BindingRow>> execute_shortest_path(const ExecutionContext& ctx, const DirGraph& g,
                                                      const MatchClause& clause, std::size_t assignment_index,
                                                      std::vector<BindingRow> rows, const Predicate* where);

}  // namespace tessel::cypher::exec
