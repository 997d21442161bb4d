// The spatial join fusion: a MATCH of two typed node patterns whose WHERE
// asks contains(container, probe) or contains(container, centroid(probe))
// becomes one SpatialJoin clause, answered with an R-tree over the
// containers' bounding boxes instead of a test of every pair.
//
// The two patterns may stand in one MATCH or in two consecutive MATCH
// clauses (the second form only for a centroid probe). The join keeps the
// clauses it replaced, so execution can take them instead wherever a node's
// spatial data would make the test fail. A shape the join could not answer
// exactly (a join variable bound before, a rest of the condition evaluated
// ahead of the test that could fail) is left as written.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "graph/languages/cypher/planner/optimizer.h"

namespace tessel::cypher {

// contains(c, p) <> false (the form a bare contains(c, p) takes as a
// condition) with c a variable and p a variable or centroid() of one.
struct ContainsTest {
  std::string container_var;
  std::string probe_var;
  SpatialProbeKind probe_kind = SpatialProbeKind::Location;
  std::optional<Predicate> remainder;
  // The remainder is evaluated before the test (WHERE rest AND contains(...)).
  bool remainder_first = false;
};

// The predicate itself, or one operand of its top-level AND, when that is a
// contains test (the left operand tried first); nothing otherwise.
std::optional<ContainsTest> find_contains_test(const Predicate& p);

// The variable and label of a pattern that is one node with both, no further
// or alternative labels, no property tests and a label no node carries as a
// secondary label.
std::optional<std::pair<std::string, std::string>> single_typed_node(const std::vector<PatternElement>& elements,
                                                                     const PlannerGraphView& graph);

// The container type declares a geometry; the probe type a location (for a
// Location probe) or a geometry (for a Centroid probe).
bool spatial_join_supported(const PlannerGraphView& graph, const std::string& container, const std::string& probe,
                            SpatialProbeKind kind);

void fuse_spatial_join(CypherQuery& query, const PassContext& ctx);

}  // namespace tessel::cypher
