/*
 * Walks depth first with its own stack of frames, recording the current path each time it reaches
 * the target. The path, the visited set and the stack move together: at the top of the loop there
 * is one frame for each node on the path. Entering a node records a path, turns back or pushes a
 * frame, and leaving undoes the last step so that the node can appear in other paths.
 */
#include "graph/algorithms/all_paths.h"

#include <absl/container/flat_hash_set.h>

namespace tessel::algo {
namespace {

// `budget` is the number of edges still allowed from this node; it is at least 1, since a frame is
// pushed only then.
struct Frame {
  std::vector<NodeIndex> neighbours;
  std::size_t next = 0;
  std::uint64_t budget = 0;
};

}  // namespace

Result<std::vector<std::vector<NodeIndex>>> enumerate_all_paths(const DirGraph& g, NodeIndex source, NodeIndex target,
                                                                const AllPathsOptions& options) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  PreparedFilters f = prepare_filters(options.search);
  const std::vector<InternedKey>* keys = f.keys ? &*f.keys : nullptr;
  const ViaSet* via = f.via ? &*f.via : nullptr;
  const AlgorithmDeadline& deadline = options.search.deadline;
  // Tested before anything is recorded, so a limit of 0 gives an empty list.
  auto limit_reached = [&](std::size_t found) { return options.max_results && found >= *options.max_results; };

  std::vector<std::vector<NodeIndex>> results;
  std::vector<NodeIndex> path{source};
  absl::flat_hash_set<NodeIndex> visited{source};
  std::vector<Frame> stack;

  // Entering node u (the last of `path`) with budget h: true when a frame was
  // pushed to walk its neighbours.
  auto enter = [&](NodeIndex u, std::uint64_t h) -> Result<bool> {
    if (limit_reached(results.size())) return false;
    if (should_stop(deadline)) return algorithm_timeout_error();
    // Comes before the budget test, so the last allowed hop may still land on the target.
    if (u == target) {
      results.push_back(path);
      return false;
    }
    if (h == 0) return false;
    Frame frame;
    frame.budget = h;
    switch (options.search.direction) {
      case EdgeDirection::Any: frame.neighbours = any_direction_neighbours(g, u, keys); break;
      case EdgeDirection::Outgoing: frame.neighbours = outgoing_neighbours(g, u, keys); break;
      case EdgeDirection::Incoming: frame.neighbours = incoming_neighbours(g, u, keys); break;
    }
    stack.push_back(std::move(frame));
    return true;
  };

  auto leave = [&] {
    visited.erase(path.back());
    path.pop_back();
  };

  TESSEL_TRY(enter(source, options.max_hops));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.neighbours.size() || limit_reached(results.size())) {
      stack.pop_back();
      if (!stack.empty()) leave();  // the source stays on the path
      continue;
    }
    const NodeIndex v = top.neighbours[top.next++];
    if (visited.contains(v)) continue;
    if (v != target && !TESSEL_TRY(passes_via_filter(g, v, via))) continue;
    // Copied now because entering v may grow the stack and leave `top` dangling.
    const std::uint64_t budget = top.budget - 1;
    visited.insert(v);
    path.push_back(v);
    // With no frame pushed, no later pop would take v off the path.
    if (!TESSEL_TRY(enter(v, budget))) leave();
  }
  return results;
}

}  // namespace tessel::algo
