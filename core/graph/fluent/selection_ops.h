// The operations that choose, narrow, order and page the last level of a
// selection: select, where, where_any, where_orphans, where_connected, sort,
// limit and offset. Each reads the graph, rewrites the last level of the
// selection it is given (the caller has made it unshared) and never adds or
// removes levels.
//
// A level with groups is worked group by group, each result written back
// under its parent (an emptied group is dropped). A fresh level stands for
// every live node of the graph, ascending, and receives the root group. A
// level that an operation has already touched and that holds no group has
// selected nothing: it stays empty.
//
// Failures are argument errors with the engine's message ("No active
// selection level"); an unnamed node type is an internal error.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/fluent/fluent_types.h"
#include "graph/fluent/selection.h"
#include "graph/mutation/date_context.h"

namespace tessel::fluent {

enum class ConnectionDirection : std::uint8_t { Outgoing, Incoming, Both };

// The nodes of the type in type-index order, then the nodes carrying it as a
// secondary label (a node may occur twice).
std::vector<NodeIndex> node_indices_of_type(const DirGraph& g, std::string_view label);
// Nodes the type index holds for the name; 0 for an unknown type.
std::uint64_t type_node_count(const DirGraph& g, std::string_view label);

Result<void> select_nodes(const DirGraph& g, Selection& selection, std::string_view node_type, bool include_secondary,
                          const SortSpec* sort, std::optional<std::uint64_t> limit, const FluentFilter* date);
Result<void> filter_selection(const DirGraph& g, Selection& selection, ConditionMap conditions, const SortSpec* sort,
                              std::optional<std::uint64_t> limit);
// filter_selection on a copy of `source`, with the same answer; a last
// level holding exactly one node type's nodes (as select left it) is not
// copied when an index names the candidates.
Result<Selection> filtered_selection_copy(const DirGraph& g, const Selection& source, ConditionMap conditions,
                                          const SortSpec* sort, std::optional<std::uint64_t> limit);
Result<void> filter_selection_any(const DirGraph& g, Selection& selection, const std::vector<ConditionMap>& maps,
                                  const SortSpec* sort, std::optional<std::uint64_t> limit);
Result<void> filter_orphans(const DirGraph& g, Selection& selection, bool include_orphans, const SortSpec* sort,
                            std::optional<std::uint64_t> limit, const FluentFilter* date);
Result<void> filter_connected(const DirGraph& g, Selection& selection, std::string_view connection_type,
                              ConnectionDirection direction, const FluentFilter* date);
Result<void> sort_selection(const DirGraph& g, Selection& selection, const SortSpec& spec);
Result<void> limit_selection(const DirGraph& g, Selection& selection, std::uint64_t n);
Result<void> offset_selection(const DirGraph& g, Selection& selection, std::uint64_t n);

// Whether the node has no connection in either direction, counting only
// connections valid under the context (the connection and its far end).
bool node_is_orphan(const DirGraph& g, NodeIndex n, const FluentFilter* date);

}  // namespace tessel::fluent
