// Time series of a blueprint node type: an input with many rows per node,
// one per time point, becomes one series per node (dates ascending, one
// float list per channel) and the type's series configuration.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/io/blueprint/blueprint_spec.h"
#include "graph/io/blueprint/build_report.h"
#include "graph/io/blueprint/input_source.h"

namespace tessel::blueprint {

struct TimeseriesPlan {
  bool component_form = false;
  std::vector<std::string> time_columns;    // the one column, or year, month, day, hour, minute present
  std::vector<std::string> series_columns;  // never node properties
  std::string resolution;
  std::vector<std::pair<std::string, std::string>> renames;  // source column, channel
  std::vector<std::string> channels;
  std::map<std::string, std::string> units;
};

struct TimeseriesScreenResult {
  std::vector<std::string> zero_component_columns;
  std::vector<std::string> channels_only_on_totals;
  std::vector<std::string> bad_time_columns;
  std::vector<std::string> examples;
  std::uint64_t total_rows_dropped = 0;
  std::uint64_t invalid_time_rows_dropped = 0;
};

// The checked `timeseries` argument of add_nodes: one time column, or the
// component columns present in the order year, month, day, hour, minute;
// the channels, resolution and units as given.
struct TimeseriesLoadPlan {
  std::variant<std::string, std::vector<std::string>> time_key;
  std::vector<std::string> channels;
  std::optional<std::string> resolution;
  std::map<std::string, std::string> units;
};

// Checks the time key (a column or a component map, not both, no component
// without the one above it), a non-empty channel list and the resolution
// word, in that order; the first failure is the message.
MessageOr<TimeseriesLoadPlan> build_timeseries_load_plan(std::optional<std::string> time_column,
                                                         std::optional<std::map<std::string, std::string>> components,
                                                         std::vector<std::string> channels,
                                                         std::optional<std::string> resolution,
                                                         std::map<std::string, std::string> units);

MessageOr<TimeseriesPlan> resolve_timeseries_plan(const TimeseriesSpec& spec);

// Removes the rows whose time key cannot give a date (components that are
// not whole numbers, an empty year, an empty time cell) and, for a
// component key, the period totals (a non-year component of 0).
TimeseriesScreenResult screen_timeseries_rows(Frame& frame, const TimeseriesSpec& spec);

// The timeseries_aggregate_rows_dropped and timeseries_invalid_time_rows
// advisories of a screening.
std::vector<Advisory> timeseries_screen_warnings(const std::string& type, const TimeseriesSpec& spec,
                                                 const TimeseriesScreenResult& result);

// Stores each node's series (rows grouped by key text, sorted by date) and
// merges the type's configuration.
MessageOr<void> attach_timeseries(DirGraph& g, const std::string& type, const std::string& key, const Frame& frame,
                                  const TimeseriesPlan& plan);

}  // namespace tessel::blueprint
