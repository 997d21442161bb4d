// Every simple path (no node twice) from a source to a target of at most
// max_hops relationships, depth first, optionally stopping after max_results.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "graph/algorithms/path_filters.h"

namespace tessel::algo {

struct AllPathsOptions {
  std::optional<std::uint64_t> max_results;  // none: no limit
  std::uint64_t max_hops = 5;
  PathSearchOptions search;  // its guard is not applied
};

// Paths in depth-first discovery order; a path never continues through the
// target. Under Any the neighbours are tried ascending, each once; Outgoing
// and Incoming try one entry per edge, so parallel edges repeat a path. A
// passed deadline or a set cancel flag fails with the timeout error, never a
// partial list. The walk keeps its own stack, so long chains cannot exhaust
// the thread's stack.
Result<std::vector<std::vector<NodeIndex>>> enumerate_all_paths(const DirGraph& g, NodeIndex source, NodeIndex target,
                                                                const AllPathsOptions& options);

}  // namespace tessel::algo
