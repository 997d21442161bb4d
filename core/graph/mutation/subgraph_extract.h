// Subgraphs of a selection: the nodes of the selection's last level copied
// into a new memory graph with every connection that runs between two of
// them, the naming and type context that still applies, their secondary
// labels, the ontology and the declared schema. The source is only read;
// the new graph shares no state a later write to either graph could reach.
//
// Also the counts of such an extraction without building it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/result.h"
#include "datatypes/slot_index.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/mutation/date_context.h"

namespace tessel::mutation {

// Source node index -> index in the graph the node was copied into.
using NodeIndexMap = absl::flat_hash_map<NodeIndex, NodeIndex>;

// A NodeRef anywhere inside the value (lists, map values) becomes the id of
// the node it names in `source`; Null when that slot is vacant.
Value resolve_refs_against(const DirGraph& source, Value value);

// Gives `target` the source's interner and per-type tables by reference
// (copied on the first write to either graph) and its schema version.
void share_graph_context(DirGraph& target, const DirGraph& source);

// Cuts the target's per-type tables down to the node types it holds and the
// given connection types.
void prune_type_metadata(DirGraph& target, const absl::flat_hash_set<InternedKey, InternedKeyHash>& connection_types);

// Copies the listed nodes (ids, titles, properties; a NodeRef inside a value
// becomes the id of the node it names, Null when that node is gone) into
// `target`, in list order; vacant indices and repeats are skipped.
Result<NodeIndexMap> copy_nodes(const DirGraph& source, std::span<const NodeIndex> nodes, DirGraph& target);

// The subgraph of `nodes` (the selection's last level, group by group). A
// non-empty date context drops the connections it does not admit; one whose
// refusal names a connection type drops that type's connections.
Result<DirGraph> extract_subgraph(const DirGraph& source, std::span<const NodeIndex> nodes,
                                  const fluent::FluentFilter* date = nullptr);

struct SubgraphStats {
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  // Names in order of first appearance.
  std::vector<std::pair<std::string, std::uint64_t>> node_types;
  std::vector<std::pair<std::string, std::uint64_t>> connection_types;
};

// What extract_subgraph would copy, counted without a date context: every
// entry of the list counts (a node listed twice counts twice, a vacant index
// in no type), and a listed node's connections into the list as often.
Result<SubgraphStats> compute_subgraph_stats(const DirGraph& source, std::span<const NodeIndex> nodes);

}  // namespace tessel::mutation
