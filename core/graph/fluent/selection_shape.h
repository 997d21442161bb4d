// The shape of a selection under a handle's date context: the degree of
// each selected node, and the selection grown by a number of hops. Both see
// only the relationships the date admits whose far node it admits too; no
// filter (a null or empty one) sees every relationship.
#pragma once

#include <cstdint>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/fluent/selection.h"
#include "graph/mutation/date_context.h"

namespace tessel::fluent {

struct NodeDegree {
  NodeIndex node = 0;
  std::uint64_t degree = 0;  // relationships in both directions, a self-loop twice
};

// The degree of every node of the last level, in selection order; none
// before any selecting call. Answers the filter's refusal, if any.
Result<std::vector<NodeDegree>> selection_degrees(const DirGraph& g, const Selection& selection,
                                                  const FluentFilter* date);

// Replaces the last level by its nodes and every node within `hops`
// relationships of them in either direction, breadth first (the start nodes
// first, each once, then each ring in the order it was reached), under the
// root group, and records the "EXPAND" step. An untouched selection starts
// from every live node the date admits. Fails without a level ("No active
// selection level") or with the filter's refusal.
Result<void> expand_selection(const DirGraph& g, Selection& selection, std::uint64_t hops, const FluentFilter* date);

}  // namespace tessel::fluent
