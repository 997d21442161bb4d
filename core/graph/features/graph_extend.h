// Merging one graph into another in place (`extend`): the source is read
// into per-type buckets of names and values (no slot or key of the source
// survives), every name it brings is checked against the target's interner,
// its validity declarations are compared and copied, and then its nodes,
// secondary labels, missing spatial configurations and relationships are
// written through the bulk node and relationship writers under one conflict
// mode. Node identity is (type, id); relationships merge on (type, source,
// target) as the relationship writer merges them.
//
// The merge makes no promise about partial writes of its own: a caller that
// must leave the target as it was on failure runs it as one write unit (the
// Python method does). The source is never modified.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::mutation {

struct ExtendReport {
  // Problems that did not stop the merge: declarations not copied, then the
  // writers' row notes.
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::uint64_t nodes_created = 0;
  std::uint64_t nodes_updated = 0;
  std::uint64_t nodes_skipped = 0;
  std::uint64_t edges_created = 0;
  std::uint64_t edges_updated = 0;
  std::uint64_t edges_skipped = 0;
  std::uint64_t node_types_merged = 0;        // distinct types among the source's nodes
  std::uint64_t connection_types_merged = 0;  // distinct types among the collected relationships
  std::uint64_t labels_unioned = 0;           // secondary labels newly given to target nodes
  double processing_time_ms = 0;
};

// Merges `source` into `target` under the conflict mode word (none:
// "update"). Fails before any write when either graph is mapped, on a name
// whose interned key another name holds in the target, and on an unknown
// mode word; later failures come from the writers and leave what was
// written. With relationship presence rules in the target's ontology the
// merged state is judged afterwards; a refusal fails the call.
// REQUIRES: target held exclusively; source is a different graph value.
Result<ExtendReport> extend_graph(DirGraph& target, const DirGraph& source,
                                  const std::optional<std::string>& conflict_handling);

}  // namespace tessel::mutation
