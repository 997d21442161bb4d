/*
 * Builds the JSON form of a spatial configuration and prints that same tree as text, so both forms
 * share member order.
 */
#include "graph/dir_graph/spatial_config.h"

#include <utility>

#include "datatypes/json_tree_helpers.h"

namespace tessel {

JsonValue spatial_config_to_value(const SpatialConfig& c) {
  JsonValue v = JsonValue::object();
  if (c.location) v.append("location", string_pair_to_value(*c.location));
  if (c.geometry) v.append("geometry", JsonValue::from_string(*c.geometry));
  if (!c.points.empty()) {
    JsonValue points = JsonValue::object();
    // An unordered map has no fixed iteration order; sorting lets equal configurations print the
    // same text.
    for (const auto* e : json_tree_detail::sorted_entries(c.points))
      points.append(e->first, string_pair_to_value(e->second));
    v.append("points", std::move(points));
  }
  // An empty map is left out entirely, like an unset optional.
  if (!c.shapes.empty()) v.append("shapes", string_map_to_value(c.shapes));
  return v;
}

std::string spatial_config_text(const SpatialConfig& config) {
  std::string out;
  print_json_compact(spatial_config_to_value(config), out);
  return out;
}

}  // namespace tessel
