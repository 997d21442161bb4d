/*
 * Reads and writes the series of single nodes. Lookups go through the per-type id indexes, and
 * date ranges become positions in the sorted key vector. Writes go through store_node_series,
 * which replaces the whole series and then logs it; add_node_channel builds on that by copying the
 * series, changing one channel and storing the copy. Configuration changes go through
 * install_timeseries_config, which logs them as well.
 */
#include "graph/timeseries/series_access.h"

#include <algorithm>

#include <fmt/format.h>

#include "datatypes/date.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/timeseries/inline_series.h"
#include "graph/timeseries/series_log.h"

namespace tessel::timeseries {

std::optional<std::uint32_t> find_series_node(const DirGraph& g, const Value& id) {
  for (std::string_view type : g.type_index.type_names())
    if (auto node = indexes::lookup_node_by_id(g, type, id)) return static_cast<std::uint32_t>(*node);
  return std::nullopt;
}

std::optional<std::uint32_t> find_series_node(DirGraph& g, const Value& id, bool build_indexes) {
  if (build_indexes) {
    // The names are copied first, so the loop that builds indexes does not walk the type index
    // while the graph is being changed.
    std::vector<std::string> types;
    for (std::string_view type : g.type_index.type_names()) types.emplace_back(type);
    for (const std::string& type : types) indexes::ensure_id_index(g, type);
  }
  return find_series_node(static_cast<const DirGraph&>(g), id);
}

Date period_end(Date start, PeriodKind kind) {
  const CivilDate c = civil_from_date(start);
  switch (kind) {
    case PeriodKind::Year: return make_date(c.year, 12, 31).value_or(start);
    // The month's length depends on the year: February 2020 ends on the 29th, February 2021 on the
    // 28th. If no date can be made, the start is returned.
    case PeriodKind::Month: return make_date(c.year, c.month, days_in_month(c.year, c.month)).value_or(start);
    case PeriodKind::Day: return start;
  }
  return start;
}

// Needs keys in ascending order, as both bounds are binary searches. A missing bound leaves that
// side open.
std::pair<std::size_t, std::size_t> series_range(const std::vector<Date>& keys, std::optional<Date> from,
                                                 std::optional<Date> through) {
  const std::size_t lower =
      from ? static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), *from) - keys.begin()) : 0;
  const std::size_t upper =
      through ? static_cast<std::size_t>(std::upper_bound(keys.begin(), keys.end(), *through) - keys.begin())
              : keys.size();
  // A range that ends before it starts becomes empty. With keys in January, March and May, from
  // April gives 2 and through February gives 1, so the result is {2, 2}.
  return {lower, std::max(lower, upper)};
}

void store_node_series(DirGraph& g, std::uint32_t node, NodeTimeseries series) {
  // Comes before the logging, which reads the new series back from the graph. If the node's type
  // or its name cannot be resolved, the series is still stored but not logged.
  set_node_timeseries(g, node, std::move(series));
  if (auto type = storage::backend_node_type(g.backend, node))
    if (auto name = resolve_key(*g.interner, *type); name.ok()) log_node_series(g, *name, node);
}

void install_timeseries_config(DirGraph& g, std::string_view node_type, TimeseriesConfig config) {
  g.timeseries_configs.insert_or_assign(std::string(node_type), std::move(config));
  log_series_config(g, node_type);
}

MessageOr<void> add_node_channel(DirGraph& g, std::uint32_t node, const std::string& name, std::vector<double> values) {
  auto it = g.node_timeseries->find(node);
  if (it == g.node_timeseries->end()) return fail_text("Node has no time index. Call set_time_index() first.");
  // Keeps the rule that each channel has one value per key; checked before anything is written, so
  // a refusal changes nothing.
  if (values.size() != it->second.keys.size())
    return fail_text(fmt::format("Channel '{}' has {} values but time index has {} keys", name, values.size(),
                                 it->second.keys.size()));
  if (auto type = storage::backend_node_type(g.backend, node)) {
    if (auto type_name = resolve_key(*g.interner, *type); type_name.ok()) {
      auto config = g.timeseries_configs.find(std::string(*type_name));
      if (config != g.timeseries_configs.end() &&
          std::find(config->second.channels.begin(), config->second.channels.end(), name) ==
              config->second.channels.end()) {
        // Changes a copy and installs it whole, so the new channel list is also logged. A type
        // without a configuration gets none here.
        TimeseriesConfig updated = config->second;
        updated.channels.push_back(name);
        install_timeseries_config(g, *type_name, std::move(updated));
      }
    }
  }
  NodeTimeseries series = it->second;
  series.channels.insert_or_assign(name, std::move(values));
  store_node_series(g, node, std::move(series));
  return {};
}

}  // namespace tessel::timeseries
