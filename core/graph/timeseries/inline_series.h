// Time series read alongside the nodes of a bulk load: one row per (node,
// date), grouped by the node's id text, stored once the nodes exist.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::timeseries {

struct InlineSeriesBatch {
  std::vector<std::string> channels;                       // in the caller's order
  std::map<std::string, std::string> units;                // channel -> unit text
  std::vector<Date> keys;                                  // one per frame row
  std::vector<std::vector<double>> values;                 // per channel, one per frame row
  std::string resolution;                                  // "year", "month" or "day"
  std::map<std::string, std::vector<std::size_t>> groups;  // id text -> ascending rows
  std::size_t rows = 0;
};

// Replaces the node's series (journalled, so that a rolled-back statement
// gives the old one back).
void set_node_timeseries(DirGraph& g, std::uint32_t node, NodeTimeseries series);

// Merges the batch's channels, units and resolution into the type's
// configuration. Not journalled: the configuration lives with the light
// components a statement snapshot copies whole.
void merge_timeseries_config(DirGraph& g, std::string_view node_type, const InlineSeriesBatch& batch);

// Stores every group whose id text names a node of the type (as text, or
// failing that as a signed 64-bit integer literal) and merges the
// configuration; an empty batch changes nothing. Returns the number of groups
// that found their node; `matched_rows`, when given, receives their rows.
std::size_t store_inline_series(DirGraph& g, std::string_view node_type, const InlineSeriesBatch& batch,
                                std::size_t* matched_rows = nullptr);

}  // namespace tessel::timeseries
