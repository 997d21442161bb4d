// Which properties of a node type carry spatial data: the primary
// latitude/longitude pair, the primary WKT geometry, and named extra points
// and shapes. The graph keeps one configuration per node type name.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace tessel {

struct SpatialConfig {
  std::optional<std::pair<std::string, std::string>> location;  // (latitude property, longitude property)
  std::optional<std::string> geometry;                          // a property holding WKT text
  std::unordered_map<std::string, std::pair<std::string, std::string>> points;
  std::unordered_map<std::string, std::string> shapes;
  friend bool operator==(const SpatialConfig&, const SpatialConfig&) = default;
};

using SpatialConfigMap = std::unordered_map<std::string, SpatialConfig>;

}  // namespace tessel
