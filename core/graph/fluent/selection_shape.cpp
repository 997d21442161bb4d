/*
 * Walks the relationships around a selection, either to count them per node or to grow the
 * selection by hops. Both entry points hold a read guard for the walk and pass the filter through
 * active(), so a null pointer further in means that nothing is filtered. The filter may report a
 * refusal while it is being asked, so refusal_of() is read after the walk, before a result is
 * returned or the selection changed.
 */
#include "graph/fluent/selection_shape.h"

#include <optional>
#include <string>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "graph/dir_graph/graph_reads.h"

namespace tessel::fluent {
namespace {

// The filter in force: none when it filters nothing.
const FluentFilter* active(const FluentFilter* date) {
  return date != nullptr && date->filter != nullptr ? date : nullptr;
}

// Calls `f(far)` for each relationship of `n` in both directions that the
// date admits together with its far node (a self-loop twice).
template <class F>
void for_each_admitted(const DirGraph& g, NodeIndex n, const FluentFilter* date, F&& f) {
  for (Direction dir : {Direction::Outgoing, Direction::Incoming}) {
    storage::EdgesIter it = node_relationships(g, n, dir);
    while (auto e = it.next()) {
      const NodeIndex far = dir == Direction::Outgoing ? e->target : e->source;
      // The near node `n` is not tested here, so a caller that needs it valid must filter it
      // first, as expand_selection does when it starts from the whole graph.
      if (date == nullptr || (date->edge_valid(e->index) && date->node_valid(far))) f(far);
    }
  }
}

// The refusal the filter reported by the end of the walk, if any.
std::optional<std::string> refusal_of(const FluentFilter* date) {
  // Takes the date as the caller passed it, not what active() made of it: a deferred refusal
  // counts even when no filter is set.
  if (date == nullptr) return std::nullopt;
  if (date->deferred_refusal) return date->deferred_refusal;
  if (date->filter != nullptr && date->filter->refusal) return date->filter->refusal();
  return std::nullopt;
}

}  // namespace

Result<std::vector<NodeDegree>> selection_degrees(const DirGraph& g, const Selection& selection,
                                                  const FluentFilter* date) {
  const GraphReadGuard reading = begin_graph_read(g);
  std::vector<NodeDegree> degrees;
  if (selection_is_untouched(selection)) return degrees;
  const FluentFilter* dated = active(date);
  for (NodeIndex n : last_level_nodes(selection)) {
    std::uint64_t degree = 0;
    for_each_admitted(g, n, dated, [&](NodeIndex) { ++degree; });
    degrees.push_back(NodeDegree{n, degree});
  }
  if (auto refused = refusal_of(date)) return GraphError::argument(*refused);
  return degrees;
}

Result<void> expand_selection(const DirGraph& g, Selection& selection, std::uint64_t hops, const FluentFilter* date) {
  if (selection.levels.empty()) return GraphError::argument("No active selection level");
  const GraphReadGuard reading = begin_graph_read(g);
  const std::uint64_t input = last_level_node_count(selection);
  const FluentFilter* dated = active(date);
  const bool untouched = selection_is_untouched(selection);
  std::vector<NodeIndex> start = untouched ? all_live_nodes(g) : last_level_nodes(selection);
  // Nodes taken from the whole graph must themselves be valid at the date.
  if (untouched && dated != nullptr) std::erase_if(start, [&](NodeIndex n) { return !dated->node_valid(n); });
  std::vector<NodeIndex> nodes;
  absl::flat_hash_set<NodeIndex> seen;
  for (NodeIndex n : start)
    if (seen.insert(n).second) nodes.push_back(n);
  std::size_t frontier_begin = 0;
  for (std::uint64_t step = 0; step < hops && frontier_begin < nodes.size(); ++step) {
    // `nodes` is both result and queue, and [frontier_begin, frontier_end) is the ring reached
    // last. The end is fixed here because the callback appends to `nodes`. With 2 hops from A,
    // where A meets B and B meets C, the ranges are [0, 1) and [1, 2), leaving A, B, C.
    const std::size_t frontier_end = nodes.size();
    for (std::size_t i = frontier_begin; i < frontier_end; ++i)
      for_each_admitted(g, nodes[i], dated, [&](NodeIndex far) {
        if (seen.insert(far).second) nodes.push_back(far);
      });
    frontier_begin = frontier_end;
  }
  if (auto refused = refusal_of(date)) return GraphError::argument(*refused);
  SelectionLevel& level = selection.levels.back();
  level.groups.clear();
  level.groups.put(std::nullopt, std::move(nodes));
  level.applied = true;
  record_selection_step(selection, SelectionStep{last_level_node_count(selection), "EXPAND", std::nullopt, input});
  return {};
}

}  // namespace tessel::fluent
