// Traverse: follows the connections of one type from the nodes of a level
// and writes the nodes reached into a level grouped by the node they were
// reached from. Each source node forms its own group; a node reached twice
// from one group (parallel connections, both directions) is listed once.
//
// The plain path (no filter, sort, limit or date context, a new level)
// writes only groups that reached something. The filtered path runs each
// group through filter, sort and limit and writes every group, empty ones
// included. `new_level` false rewrites the parented groups of the source
// level in place instead of adding a level.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/fluent/fluent_types.h"
#include "graph/fluent/selection.h"
#include "graph/mutation/date_context.h"

namespace tessel::fluent {

struct TraverseRequest {
  std::string connection_type;
  std::optional<std::uint64_t> level_index;
  std::optional<std::string> direction;  // "outgoing", "incoming"; none: both
  const ConditionMap* where = nullptr;
  const ConditionMap* where_connection = nullptr;
  const SortSpec* sort_target = nullptr;
  std::optional<std::uint64_t> limit;
  std::optional<bool> new_level;
  const FluentFilter* temporal = nullptr;
  // Node types a reached node must have; an empty list admits nothing.
  std::optional<std::vector<std::string>> target_types;
};

// Argument errors: "Connection type '<t>' does not exist in graph", "No
// valid source level found for traversal", "Invalid direction: <text>. Must
// be 'incoming' or 'outgoing'", and the date context's refusal.
Result<void> traverse_connections(const DirGraph& g, Selection& selection, const TraverseRequest& request);

}  // namespace tessel::fluent
