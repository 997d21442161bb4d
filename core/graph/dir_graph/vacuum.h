// Vacuum: compaction of a graph's storage, and the automatic trigger.
//
// Deleting nodes and edges leaves vacant slots (tombstones) in the heap graph
// of the Memory and Mapped backends, and dead rows in the per-type column
// stores, because node and edge indices stay stable until a compaction.
// vacuum() rebuilds the heap graph without vacant slots, rewrites every
// structure keyed by a node or edge index through the resulting remap
// (secondary labels, gate queues, pending relationship checks), rebuilds the
// index registries from the stored data and rebuilds the column stores so
// their rows follow the new node order.
//
// Invariant after a compaction: live nodes and edges keep their relative
// order (new indices ascend with the old ones), node slots are 0..live-1 and
// edge slots 0..live-1, and no column store holds a dead row.
//
// Everything here REQUIRES exclusive access to the graph, outside any
// statement (no undo journal installed). A compaction renumbers slots, so a
// recording layer's captured changes must have been taken (and, on a durable
// graph, encoded) first: vacuum refuses to run while some are waiting.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel {

struct VacuumReport {
  // One entry per old node slot: the node's new index, or storage::kNoIndex
  // for a slot that held no node. Empty when the topology was not compacted.
  std::vector<std::uint32_t> node_remap;
  // Nodes moved into the compacted graph.
  std::uint64_t nodes_remapped = 0;
  // Whether the column stores were rebuilt (dead rows dropped, rows
  // renumbered).
  bool columns_rebuilt = false;
};

// Compacts the graph. Callers raise the graph's version before calling. A
// graph without vacant slots keeps every index and returns an empty remap;
// its column stores are still rebuilt when some hold dead rows.
Result<VacuumReport> vacuum(DirGraph& g);

// Recomputes every live index from the stored data after the backend was
// replaced or renumbered: the type index, the key-constraint tuple indexes,
// the property, composite and range indexes; empties the id indexes (built
// again on their next lookup) and the connection-type key set.
Result<void> rebuild_index_registries(DirGraph& g);

// Rebuilds every column store as plain heap columns holding exactly the rows
// of the live nodes of its type, in ascending node index, and points each
// columnar record at its new row. Overflow records, null overlays, mapped
// bases and tail layers are folded in; a store that is already so (its
// nodes' rows in order, nothing dead, one plain layer) is left as it is.
// False when the graph has no column store (nothing to do).
Result<bool> flatten_to_memory_graph(DirGraph& g);

// --- Measurements ---

struct StorageUsage {
  std::uint64_t node_slots = 0;       // slot count, vacant slots included
  std::uint64_t node_high_water = 0;  // one past the last occupied node slot
  std::uint64_t live_nodes = 0;
  std::uint64_t edge_slots = 0;
  std::uint64_t edge_high_water = 0;
  std::uint64_t live_edges = 0;
  std::uint64_t column_rows = 0;  // see column_row_usage
  std::uint64_t live_rows = 0;
};
StorageUsage storage_usage(const DirGraph& g);

// (rows, live): rows = the rows of every column store, tail layers included;
// live = the nodes the type index lists for the types that have a store.
std::pair<std::uint64_t, std::uint64_t> column_row_usage(const DirGraph& g);

// (node slot count, live node count), read without folding a fork.
std::pair<std::uint64_t, std::uint64_t> node_capacity_and_count(const DirGraph& g);

// Whether a commit should compact its working copy: a threshold is set, the
// storage is neither mapped nor disk, more than 100 node tombstones, and
// tombstones / capacity above the threshold.
bool commit_wants_vacuum(const DirGraph& g);

// After a write that deleted nodes or relationships: when the graph carries
// an auto_vacuum_threshold and the largest of its dead node slots, dead
// column rows and dead edge slots exceeds 100 while the largest of their
// fractions exceeds the threshold, counts the run in auto_vacuums_run,
// vacuums and returns the report; otherwise nothing.
Result<std::optional<VacuumReport>> auto_vacuum_check(DirGraph& g);

}  // namespace tessel
