// Removing a set of nodes in one call: each live node of the set leaves the
// storage with every edge that touches it, and every index, label, vector
// and time series that refers to it, journalled for a failed statement's
// rollback (see node_write.h, remove_graph_node).
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel {

using NodeRemovalSet = absl::flat_hash_set<std::uint32_t>;

// (size of the set, distinct edges removed). A vacant index counts in the
// first figure and is otherwise ignored; an edge between two nodes of the
// set, and a self-loop, count once. The edge caches are dropped only when an
// edge went. REQUIRES: g held exclusively.
Result<std::pair<std::uint64_t, std::uint64_t>> detach_delete_nodes(DirGraph& g, const NodeRemovalSet& nodes);

// Removes live nodes (ascending) of a graph that keeps no undo journal, with
// their edges, index entries, labels, vectors and time series; each type's
// list and id index change once for the whole set. REQUIRES: g held
// exclusively, no journal attached.
Result<void> remove_graph_nodes_unjournalled(DirGraph& g, std::span<const std::uint32_t> nodes);

// The same for a graph that keeps an undo journal: the records are those
// removing the nodes one by one in descending type-list position gives (each
// type list's positions found once for the whole set, the id index changed
// once per type), so rollback restores every list in its order. A type list
// that does not hold every node of the set where it should sends the whole
// set through remove_graph_node one node at a time. REQUIRES: g held
// exclusively, nodes ascending.
Result<void> remove_graph_nodes_journalled(DirGraph& g, std::span<const std::uint32_t> nodes);

}  // namespace tessel
