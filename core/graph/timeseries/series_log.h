// Node time series in the write-ahead log: a series write notes the node's
// whole series (type, id, keys, channels), and a configuration change the
// type's whole configuration as JSON, beside the commit's other records.
// Replay puts both back once the commit's nodes are in place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::timeseries {

// {"resolution": ..., "channels": [...], "units": {...}, "bin_type": ...};
// units and bin_type only when set.
std::string timeseries_config_json(const TimeseriesConfig& config);
// The configuration back; a text of another shape is refused with a message.
MessageOr<TimeseriesConfig> timeseries_config_from_json(std::string_view text);

// Notes the node's current series (none: an empty one) for the log; nothing
// when the graph's writes are not logged.
void log_node_series(DirGraph& g, std::string_view node_type, std::uint32_t node);
// Notes the type's current configuration for the log, likewise.
void log_series_config(DirGraph& g, std::string_view node_type);

}  // namespace tessel::timeseries
