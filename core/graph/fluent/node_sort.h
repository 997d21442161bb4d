// Ordering and cutting node lists: the sort of sort(), and the one step that
// filters, sorts and cuts a list for select, where, where_any, where_orphans,
// traverse and collect_children.
//
// Keys are read once per node: each sort property by name, resolved with the
// node type's id and title aliases as the filters resolve it; "id" and
// "title" give the node's id and title. An absent key counts as Null and
// values compare by the total order of values, so nodes without the property
// come last ascending and first descending.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/fluent/fluent_types.h"

namespace tessel::fluent {

// Per node, its key values in spec order (Null for absent, and for every key
// of an index that names no live node).
Result<std::vector<std::vector<Value>>> build_sort_keys(const DirGraph& g, std::span<const NodeIndex> nodes,
                                                        const SortSpec& spec);
// A stable sort: nodes with equal keys keep their input order.
Result<std::vector<NodeIndex>> sort_nodes_by_spec(const DirGraph& g, std::span<const NodeIndex> nodes,
                                                  const SortSpec& spec);
// Keeps the nodes meeting the conditions (when given), orders them by the
// spec (when given) and keeps the first `limit` (when given). With a limit
// below the list length only the top entries are selected and sorted; ties
// keep their input order there too, so the result is the front of the full
// stable sort.
Result<std::vector<NodeIndex>> filter_sort_limit_nodes(const DirGraph& g, std::vector<NodeIndex> nodes,
                                                       const ConditionMap* conditions, const SortSpec* spec,
                                                       std::optional<std::uint64_t> limit);

}  // namespace tessel::fluent
