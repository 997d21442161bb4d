// One shortest path between two nodes: the fewest hops (a bidirectional
// breadth-first search) or the least total weight (best-first over a binary
// heap), and the node details and connection types callers report for it.
//
// Every search answers found, no path, or the timeout failure: a passed
// deadline or a set cancel flag is never reported as "no path".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/algorithms/path_filters.h"

namespace tessel::algo {

struct HopPath {
  std::vector<NodeIndex> nodes;  // source first
  std::uint64_t hops = 0;        // nodes.size() - 1
};

struct WeightedPath {
  std::vector<NodeIndex> nodes;
  double weight = 0.0;
};

// Two-node searches check the deadline every this many expanded nodes.
inline constexpr std::uint32_t kPathCheckInterval = 1000;

// The fewest-hop path, none when there is none.
Result<std::optional<HopPath>> shortest_path(const DirGraph& g, NodeIndex source, NodeIndex target,
                                             const PathSearchOptions& options);

// The node list of a fewest-hop path. A source equal to the target is the
// one-node path whatever the filters. The smaller frontier grows first
// (forward on ties); a node keeps the first parent that reached it. With
// `stepped`, the neighbours the search looked at are added to it.
Result<std::optional<std::vector<NodeIndex>>> bidirectional_bfs(const DirGraph& g, NodeIndex source, NodeIndex target,
                                                                const std::vector<InternedKey>* keys, const ViaSet* via,
                                                                EdgeDirection direction,
                                                                const AlgorithmDeadline& deadline,
                                                                const VisibilityGuard* guard,
                                                                std::uint64_t* stepped = nullptr);

// The least-weight path by the edge property `weight_property` (1.0 where an
// edge lacks a numeric value). A negative weight met during the search ends
// it with no path. The options' guard is not applied.
Result<std::optional<WeightedPath>> weighted_shortest_path(const DirGraph& g, NodeIndex source, NodeIndex target,
                                                           const std::string& weight_property,
                                                           const PathSearchOptions& options);

// The total weight of the least-weight path (none when there is none), the
// weight weighted_shortest_path answers. An undirected search without via
// types whose weights are all whole numbers of at least 0 with exact sums
// grows from both ends once it has made its lists.
Result<std::optional<double>> weighted_shortest_path_length(const DirGraph& g, NodeIndex source, NodeIndex target,
                                                            const std::string& weight_property,
                                                            const PathSearchOptions& options);

struct PathNodeInfo {
  std::string type;
  std::string title;  // a String title unchanged, others in their display form
  Value id;
};
// None for a vacant slot.
Result<std::optional<PathNodeInfo>> path_node_info(const DirGraph& g, NodeIndex n);

// Per consecutive pair (a, b): the type of the first edge a->b, else of the
// first edge b->a, else none. Filters and direction play no part.
Result<std::vector<std::optional<std::string>>> path_connection_types(const DirGraph& g,
                                                                      const std::vector<NodeIndex>& nodes);

}  // namespace tessel::algo
