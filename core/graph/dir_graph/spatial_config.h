// Which properties of a node type carry spatial data: the primary
// latitude/longitude pair, the primary WKT geometry, and named extra points
// and shapes. The graph keeps one configuration per node type name.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "datatypes/json_tree.h"

namespace tessel {

struct SpatialConfig {
  std::optional<std::pair<std::string, std::string>> location;  // (latitude property, longitude property)
  std::optional<std::string> geometry;                          // a property holding WKT text
  std::unordered_map<std::string, std::pair<std::string, std::string>> points;
  std::unordered_map<std::string, std::string> shapes;
  friend bool operator==(const SpatialConfig&, const SpatialConfig&) = default;
};

using SpatialConfigMap = std::unordered_map<std::string, SpatialConfig>;

// The configuration as the metadata document stores it: members in the
// order location, geometry, points, shapes, each only when set, the maps
// sorted by key.
JsonValue spatial_config_to_value(const SpatialConfig& config);
// One configuration as compact JSON text (the write-ahead log's record; read
// back by metadata::read_spatial_config_text).
std::string spatial_config_text(const SpatialConfig& config);

}  // namespace tessel
