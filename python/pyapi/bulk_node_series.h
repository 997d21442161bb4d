// The `timeseries` argument of add_nodes: the checked dict, the series read
// from every row of the node frame, and the frame of one row per node.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "graph/timeseries/inline_series.h"

namespace tessel::py {

// The checked argument: one date column or the year/month/... component
// columns, the channel columns, an optional resolution and units.
struct InlineSeriesSpec {
  std::optional<std::string> time_column;
  std::vector<std::string> components;  // year, month, day, hour, minute: a prefix
  std::vector<std::string> channels;
  std::optional<std::string> resolution;
  std::map<std::string, std::string> units;

  // The columns that never become node properties: channels, then time.
  std::vector<std::string> columns() const {
    std::vector<std::string> out = channels;
    if (time_column) out.push_back(*time_column);
    out.insert(out.end(), components.begin(), components.end());
    return out;
  }
};

// Reads the dict's keys in the order time, channels, resolution, units, then
// checks the components, the channel count and the resolution word. None
// with the Python error set.
std::optional<InlineSeriesSpec> read_timeseries_spec(PyObject* arg);

// Reads every row of the whole frame: one date key and one value per channel
// per row, the rows grouped by the str() of their id. Nothing is written.
std::optional<timeseries::InlineSeriesBatch> read_timeseries_frame(PyObject* data, const std::string& id_field,
                                                                   const InlineSeriesSpec& spec);

// data.drop_duplicates(subset=[id_field], keep="first"): one row per id.
Ref first_row_per_id(PyObject* data, const std::string& id_field);

// The UserWarning of a load whose groups found no node; a warnings filter
// that turns it into an error does not fail the load.
void warn_unmatched_series(std::size_t matched, std::size_t groups);

}  // namespace tessel::py
