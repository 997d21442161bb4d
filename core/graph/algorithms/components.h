// Connected components: weak (edge direction ignored; union-find over a
// scope, under the deadline) and strong (edge direction respected; one
// depth-first walk over flat neighbour lists of the whole graph).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "graph/algorithms/algorithm_frame.h"

namespace tessel::algo {

// Every listed node is in exactly one component.
using ComponentList = std::vector<std::vector<NodeIndex>>;

// Largest component first; components of equal size in the order their
// first node is listed. Within a component the nodes keep the node list's
// order. Edges outside the connection keys, or with an end outside the
// list, join nothing. Fails only by the deadline or the cancel flag.
Result<ComponentList> weak_components(const DirGraph& g, const std::optional<std::vector<std::string>>& node_types,
                                      const std::optional<std::vector<InternedKey>>& keys,
                                      const AlgorithmDeadline& deadline);
ComponentList weak_components_whole_graph(const DirGraph& g);

// Each component as the walk closes it (a component before those that reach
// it); not sorted.
ComponentList strong_components(const DirGraph& g);

}  // namespace tessel::algo
