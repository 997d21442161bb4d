/*
 * Puts the plan's logged time series on the nodes of the replayed graph in two passes, the first
 * checking every entry so that a bad one is refused before any series changes, the second writing
 * or removing them.
 */
#include "graph/mutation/wal_replay/node_series.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "datatypes/value_text.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/timeseries/inline_series.h"

namespace tessel::replay {

MessageOr<void> apply_logged_node_series(const ReplayPlan& plan, DirGraph& g) {
  if (plan.node_timeseries.empty()) return {};
  for (const auto& item : plan.node_timeseries.entries) {
    const auto& entry = item.second;
    const wal::NodeTimeseries& s = entry.series;
    auto refuse = [&](std::string why) {
      return fail_text(fmt::format("WAL replay cannot apply the logged time series of the '{}' node {}: {}",
                                   entry.node_type, value_display_string(entry.id), why));
    };
    // Equal neighbouring dates pass this check; only a date smaller than the one before it is
    // refused.
    if (!std::is_sorted(s.keys.begin(), s.keys.end())) return refuse("its dates are out of order");
    for (const auto& [name, values] : s.channels)
      if (values.size() != s.keys.size())
        return refuse(fmt::format("channel '{}' holds {} values for {} dates", name, values.size(), s.keys.size()));
  }
  for (const auto& [key, entry] : plan.node_timeseries.entries) {
    indexes::ensure_id_index(g, entry.node_type);
    auto node = indexes::lookup_node_by_id(g, entry.node_type, entry.id);
    if (!node) continue;  // deleted or never replayed: its series has no owner
    const auto slot = static_cast<std::uint32_t>(*node);
    // Both parts must be empty to mean removal: a series with dates but no channels is still
    // stored.
    if (entry.series.keys.empty() && entry.series.channels.empty()) {
      // Looking first avoids asking for a writable map when there is nothing to erase.
      if (g.node_timeseries->contains(slot)) g.node_timeseries.make_mut().erase(slot);
      continue;
    }
    tessel::NodeTimeseries series;
    series.keys = entry.series.keys;
    for (const auto& [name, values] : entry.series.channels) series.channels.insert_or_assign(name, values);
    timeseries::set_node_timeseries(g, slot, std::move(series));
  }
  return {};
}

}  // namespace tessel::replay
