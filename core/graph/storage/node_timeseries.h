// The time series a node may carry, and the per-type configuration that
// describes them. Kept apart from dir_graph.h so that the storage's undo
// journal can hold a series without the whole graph container.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/value.h"

namespace tessel {

// Invariant: every channel holds exactly one value per key; keys ascend.
struct NodeTimeseries {
  std::vector<Date> keys;
  std::map<std::string, std::vector<double>> channels;
  friend bool operator==(const NodeTimeseries&, const NodeTimeseries&) = default;
};

struct TimeseriesConfig {
  std::string resolution;  // "year", "month" or "day"
  std::vector<std::string> channels;
  std::optional<std::map<std::string, std::string>> units;
  std::optional<std::string> bin_type;  // "total", "mean" or "sample"
  friend bool operator==(const TimeseriesConfig&, const TimeseriesConfig&) = default;
};

using NodeTimeseriesMap = absl::flat_hash_map<std::uint32_t, NodeTimeseries>;

}  // namespace tessel
