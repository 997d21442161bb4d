/*
 * Tests a hop candidate against the relationships a partial match holds, by edge index. Each step
 * of a walk goes through the same row scan as a single relationship.
 */
#include "graph/matching/pattern_matching/bound_relationships.h"

#include <algorithm>

namespace tessel::matching {
namespace {

bool row_holds_relationship(const PatternMatch& row, EdgeIndex edge) {
  // The flat list is searched first; the bindings are scanned only when it has no hit.
  if (std::find(row.used_edges.begin(), row.used_edges.end(), edge) != row.used_edges.end()) return true;
  for (const auto& named : row.bindings) {
    const MatchBinding& binding = named.second;
    if (const auto* ref = std::get_if<EdgeRef>(&binding); ref != nullptr && ref->edge == edge) return true;
    if (const auto* walk = std::get_if<VariableLengthPath>(&binding)) {
      for (const PathStep& step : walk->steps)
        if (step.edge == edge) return true;
    }
  }
  return false;
}

}  // namespace

bool type_sets_overlap(const PatternMatch& row, const MatchBinding& candidate) {
  if (const auto* ref = std::get_if<EdgeRef>(&candidate)) return row_holds_relationship(row, ref->edge);
  if (const auto* walk = std::get_if<VariableLengthPath>(&candidate)) {
    // Steps are compared with the row, not with each other, and an empty walk gives false.
    for (const PathStep& step : walk->steps)
      if (row_holds_relationship(row, step.edge)) return true;
  }
  return false;
}

}  // namespace tessel::matching
