// The evaluation of a condition map over a list of nodes: the shortcut of a
// single "type" condition, the index shortcuts (id, composite equality,
// single-property equality, numeric ranges) and the node-by-node scan.
//
// Both paths give the same nodes in the same order: the kept nodes keep
// their input order, whichever path found them. An index only narrows the
// candidates; every candidate is still tested against the whole map.
#pragma once

#include <span>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/fluent/conditions.h"
#include "graph/fluent/fluent_types.h"
#include "graph/fluent/node_reads.h"

namespace tessel::fluent {

// Tests nodes against one condition map: each property name resolved with
// the node type's id and title aliases, a missing property by the
// missing-property rule, "type" an ordinary property name. Each
// (node, property) pair is read once.
class NodeConditionTester {
 public:
  // REQUIRES: g, conditions and cache outlive the tester; the cache already
  // holds the map's patterns (compile_map_regexes).
  NodeConditionTester(const DirGraph& g, const ConditionMap& conditions, const RegexCache& cache);
  // False for an index that names no live node. An unnamed node type is an
  // internal error.
  Result<bool> matches(NodeIndex n);
  Result<bool> matches(const FluentNode& node);

 private:
  const DirGraph& g_;
  const ConditionMap& conditions_;
  const RegexCache& cache_;
  std::vector<std::string> names_;
  TypeNameCache types_;
};

// The nodes of the list that satisfy every condition, in list order.
Result<std::vector<NodeIndex>> evaluate_filter_conditions(const DirGraph& g, std::span<const NodeIndex> nodes,
                                                          const ConditionMap& conditions);
// The same without any shortcut: every node tested in turn.
Result<std::vector<NodeIndex>> scan_filter_conditions(const DirGraph& g, std::span<const NodeIndex> nodes,
                                                      const ConditionMap& conditions);

// The nodes of `type` an index names for the map (composite equality, id or
// property equality, numeric range), in no particular order and possibly
// repeated; none when no index answers. Candidates still need the full test.
std::optional<std::vector<NodeIndex>> type_index_candidates(const DirGraph& g, std::string_view type,
                                                            const ConditionMap& conditions);

// The single "type" condition of select: the map holds exactly one entry,
// named "type", an Equals of a String. Its type name, else none.
const std::string* type_shortcut_name(const ConditionMap& conditions);

}  // namespace tessel::fluent
