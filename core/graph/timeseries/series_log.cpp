/*
 * Turns series and configuration writes into records for the write-ahead log, and configurations
 * to JSON text and back. Both log functions do nothing when writes are not logged; otherwise they
 * copy the current state out of the graph, so they must be called after the change. Each record
 * holds a whole series or configuration, not a difference.
 */
#include "graph/timeseries/series_log.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/recording/capture_state.h"
#include "graph/wal/commit_encoder.h"

namespace tessel::timeseries {

std::string timeseries_config_json(const TimeseriesConfig& config) {
  // The ordered type keeps the keys in the order they are set here, where the plain one would sort
  // them by name.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["resolution"] = config.resolution;
  out["channels"] = config.channels;
  if (config.units) out["units"] = *config.units;
  if (config.bin_type) out["bin_type"] = *config.bin_type;
  // Writes compact text. Bytes that are not valid UTF-8 become the replacement character; the
  // default handler would throw instead.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

MessageOr<TimeseriesConfig> timeseries_config_from_json(std::string_view text) {
  // With exceptions turned off, bad text gives a discarded value, which the check below turns into
  // a refusal.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  auto refuse = [](const char* what) -> MessageOr<TimeseriesConfig> { return fail_text(what); };
  if (doc.is_discarded() || !doc.is_object()) return refuse("a time-series configuration must be a JSON object");
  TimeseriesConfig config;
  // No key is required, so "{}" gives a default configuration. A known key with a value of the
  // wrong kind, such as a numeric resolution, falls through to the last branch and is refused like
  // an unknown key.
  for (const auto& [key, value] : doc.items()) {
    if (key == "resolution" && value.is_string()) {
      config.resolution = value.get<std::string>();
    } else if (key == "channels" && value.is_array()) {
      for (const auto& c : value) {
        if (!c.is_string()) return refuse("time-series channels must be texts");
        config.channels.push_back(c.get<std::string>());
      }
    } else if (key == "units" && value.is_object()) {
      // Set even for an empty object, so that empty units and absent units stay distinct through a
      // round trip.
      config.units.emplace();
      for (const auto& [channel, unit] : value.items()) {
        if (!unit.is_string()) return refuse("time-series units must be texts");
        (*config.units)[channel] = unit.get<std::string>();
      }
    } else if (key == "bin_type" && value.is_string()) {
      config.bin_type = value.get<std::string>();
    } else {
      return refuse("a time-series configuration holds only resolution, channels, units and bin_type");
    }
  }
  return config;
}

void log_node_series(DirGraph& g, std::string_view node_type, std::uint32_t node) {
  if (!storage::logs_writes(g.backend)) return;
  wal::SetNodeTimeseries record;
  record.node_type = std::string(node_type);
  record.id = wal::canonical_id(storage::backend_node_id(g.backend, node).value_or(Value()));
  // A node without a series leaves the record's keys and channels empty, and the record is still
  // captured.
  if (auto it = g.node_timeseries->find(node); it != g.node_timeseries->end()) {
    record.series.keys = it->second.keys;
    for (const auto& [name, values] : it->second.channels) record.series.channels.emplace_back(name, values);
  }
  storage::capture_prepared_record(g.backend, wal::WalRecord{std::move(record)});
}

void log_series_config(DirGraph& g, std::string_view node_type) {
  if (!storage::logs_writes(g.backend)) return;
  auto it = g.timeseries_configs.find(std::string(node_type));
  // Unlike a node without a series, a type without a configuration adds no record.
  if (it == g.timeseries_configs.end()) return;
  storage::capture_prepared_record(g.backend, wal::WalRecord{wal::TimeseriesDeclaration{
                                                  std::string(node_type), timeseries_config_json(it->second)}});
}

}  // namespace tessel::timeseries
