/*
 * Flattens the last level of each selection into a duplicate-free list and a hash set, picks the
 * result by testing one side's list against the other side's set, and writes it back to the target
 * as one group.
 */
#include "graph/fluent/selection_set_ops.h"

#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

namespace tessel::fluent {
namespace {

// The level's nodes, each once, in level order.
std::vector<NodeIndex> distinct_nodes(const SelectionLevel& level, absl::flat_hash_set<NodeIndex>& seen) {
  // The set filters repeats across groups and is left filled for the caller, which needs it for
  // membership tests.
  std::vector<NodeIndex> out;
  for (const SelectionGroup& group : level.groups.entries())
    for (NodeIndex n : group.nodes)
      if (seen.insert(n).second) out.push_back(n);
  return out;
}

}  // namespace

MessageOr<void> combine_selections(Selection& target, const Selection& source, SetOperation operation) {
  if (target.levels.empty()) return fail_text("No valid target selection level");
  if (source.levels.empty()) return fail_text("No valid source selection level");
  absl::flat_hash_set<NodeIndex> in_target, in_source;
  // Both lists are copied out before the target changes, so a selection can be combined with
  // itself.
  const std::vector<NodeIndex> t = distinct_nodes(target.levels.back(), in_target);
  const std::vector<NodeIndex> s = distinct_nodes(source.levels.back(), in_source);
  std::vector<NodeIndex> result;
  const auto keep = [&result](const std::vector<NodeIndex>& from, const auto& wanted) {
    for (NodeIndex n : from)
      if (wanted(n)) result.push_back(n);
  };
  switch (operation) {
    case SetOperation::Union:
      // For target 1, 2 and source 2, 3 this gives 1, 2, 3; symmetric difference gives 1, 3.
      result = t;
      keep(s, [&](NodeIndex n) { return !in_target.contains(n); });
      break;
    case SetOperation::Difference: keep(t, [&](NodeIndex n) { return !in_source.contains(n); }); break;
    case SetOperation::Intersection: keep(t, [&](NodeIndex n) { return in_source.contains(n); }); break;
    case SetOperation::SymmetricDifference:
      keep(t, [&](NodeIndex n) { return !in_source.contains(n); });
      keep(s, [&](NodeIndex n) { return !in_target.contains(n); });
      break;
  }
  SelectionLevel& level = target.levels.back();
  level.groups.clear();
  level.groups.put(std::nullopt, std::move(result));
  // Marks the level as touched, so an empty result is not taken for a fresh level.
  level.applied = true;
  return {};
}

}  // namespace tessel::fluent
