// The series of one node addressed by its id, and the per-type
// configuration, as the single-node methods read and write them: node
// lookup across types, the range of a series between two date periods, the
// writes that replace a series, add one channel or install a configuration.
// Every write is noted for the write-ahead log when the graph's writes are
// logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::timeseries {

// The first node with this id, searching the node types in the order the
// type index lists them. With `build_indexes`, every type's id index is
// built first.
std::optional<std::uint32_t> find_series_node(DirGraph& g, const Value& id, bool build_indexes);
std::optional<std::uint32_t> find_series_node(const DirGraph& g, const Value& id);

// The last day of the period a date text named: Dec 31 of a year, the last
// day of a month, the day itself.
enum class PeriodKind : std::uint8_t { Year, Month, Day };
Date period_end(Date start, PeriodKind kind);

// [lower, upper) positions of the keys from `from` on and up to `through`
// (both inclusive); lower never exceeds upper.
std::pair<std::size_t, std::size_t> series_range(const std::vector<Date>& keys, std::optional<Date> from,
                                                 std::optional<Date> through);

// The type's configuration; null when the type has none.
inline const TimeseriesConfig* timeseries_config_of(const DirGraph& g, std::string_view node_type) {
  auto it = g.timeseries_configs.find(std::string(node_type));
  return it == g.timeseries_configs.end() ? nullptr : &it->second;
}

// Every node type's configuration.
inline const absl::flat_hash_map<std::string, TimeseriesConfig>& timeseries_configs(const DirGraph& g) {
  return g.timeseries_configs;
}

// The node's series; null when it has none.
inline const NodeTimeseries* node_series(const DirGraph& g, std::uint32_t node) {
  auto it = g.node_timeseries->find(node);
  return it == g.node_timeseries->end() ? nullptr : &it->second;
}

// Replaces the node's series (journalled and logged).
void store_node_series(DirGraph& g, std::uint32_t node, NodeTimeseries series);

// Installs the type's configuration in place of the one it had (logged).
void install_timeseries_config(DirGraph& g, std::string_view node_type, TimeseriesConfig config);

// Adds or replaces one channel of the node's series; the name joins the
// channel list of the type's configuration when it has one. Refusals: no
// series yet, or a length that differs from the time index.
MessageOr<void> add_node_channel(DirGraph& g, std::uint32_t node, const std::string& name, std::vector<double> values);

}  // namespace tessel::timeseries
