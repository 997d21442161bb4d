// The graph's statistics: the storage record graph_info() and vacuum()
// report, and the two derived caches the join order reads when they are
// built, the nodes per label and the label-pair relationship counts.
//
// The label-pair counts are the graph's type connectivity (source type,
// relationship type, target type, relationships): every edge change drops
// them. The per-label counts are stamped with the graph state (instance and
// version) they were counted at; every write raises the version, so a
// record of an earlier state reads as not built.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel {

struct LabelStatistics {
  std::uint64_t instance = 0;
  std::uint64_t version = 0;
  // Label -> the nodes of the node type of that name plus the nodes that
  // carry it as a secondary label.
  std::map<std::string, std::uint64_t> node_counts;
};

// The per-label statistics of the graph's current state: the cached record,
// else counted now (one pass over the type index and the secondary labels)
// and stored for later readers.
std::shared_ptr<const LabelStatistics> label_statistics(const DirGraph& g);
// The cached record when it is of the current state, else null; builds
// nothing.
std::shared_ptr<const LabelStatistics> built_label_statistics(const DirGraph& g);
bool has_label_statistics(const DirGraph& g);

// The label-pair counts: the cached list, else one pass over the edges,
// stored for later readers. Fails only on a type key the interner lacks.
Result<std::vector<ConnectivityTriple>> label_pair_counts(const DirGraph& g);
// Installs triples computed by compute_type_connectivity as the graph's type
// connectivity: the connection types' source and target types are derived
// from them again (replacing the cached ones), and the per-label statistics
// are counted for the new state. REQUIRES: write access to the graph.
void install_type_connectivity(DirGraph& g, std::vector<ConnectivityTriple> triples);
// Whether the label-pair counts are cached; builds nothing.
bool has_label_pair_counts(const DirGraph& g);

// The statistics record of the graph's storage.
struct GraphStats {
  std::uint64_t node_count = 0;
  std::uint64_t node_capacity = 0;
  std::uint64_t node_tombstones = 0;
  std::uint64_t edge_count = 0;
  std::uint64_t edge_capacity = 0;
  std::uint64_t edge_tombstones = 0;  // 0 when the capacity is the smaller
  double fragmentation_ratio = 0.0;   // node tombstones / node capacity, 0 without slots
  std::uint64_t type_count = 0;
  std::uint64_t property_index_count = 0;
  std::uint64_t composite_index_count = 0;
  std::uint64_t columnar_heap_bytes = 0;
  bool columnar_is_mapped = false;  // some column lives in a file (mapped or spilled)
  bool edges_mapped = false;        // the edges are the mapped arrays of a disk graph
  std::uint64_t edge_property_overlay_rows = 0;
  std::uint64_t columnar_total_rows = 0;
  std::uint64_t columnar_live_rows = 0;
};

GraphStats graph_stats(const DirGraph& g);

}  // namespace tessel
