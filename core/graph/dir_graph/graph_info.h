// What graph_info() reports of a graph beyond its storage statistics: the
// versions it was written with, its column memory limit, its automatic
// vacuum setting and runs, and the build report and data advisories it
// keeps; and the setter of its automatic vacuum threshold.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/graph_statistics.h"

namespace tessel {

struct GraphInfo {
  GraphStats stats;
  std::uint32_t format_version = 0;
  std::string_view library_version;
  std::uint32_t user_schema_version = 0;
  std::optional<std::uint64_t> memory_limit;
  std::optional<double> auto_vacuum_threshold;
  std::uint64_t auto_vacuums_run = 0;
  const StoredBuildReport* build_report = nullptr;  // null: none kept
  const std::vector<StoredDataAdvisory>* data_advisories = nullptr;
};

// The record of the graph as it stands; its views live as long as the graph.
inline GraphInfo graph_info_record(const DirGraph& g) {
  return GraphInfo{
      graph_stats(g),    g.core_data_version,     g.library_version,  g.user_schema_version,
      g.memory_limit,    g.auto_vacuum_threshold, g.auto_vacuums_run, g.build_report ? &*g.build_report : nullptr,
      &g.data_advisories};
}

// The dead-slot fraction above which a write compacts the graph; none turns
// the automatic compaction off. REQUIRES: write access to the graph.
inline void set_auto_vacuum_threshold(DirGraph& g, std::optional<double> threshold) {
  g.auto_vacuum_threshold = threshold;
}

}  // namespace tessel
