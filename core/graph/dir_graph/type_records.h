// The per-type records the container keeps, read by type for the front
// ends: a node type's spatial configuration, the property types a node type
// declares, and the recorded shape of a table property.
#pragma once

#include <string>
#include <string_view>

#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/spatial_config.h"
#include "graph/dir_graph/table_property_meta.h"

namespace tessel {

// Every node type's spatial configuration.
inline const SpatialConfigMap& spatial_configs(const DirGraph& g) { return g.spatial_configs; }

// The property types the node type declares (name to type word); null when
// it declares none.
inline const PropertyTypeMap* declared_property_types(const DirGraph& g, std::string_view node_type) {
  auto it = g.node_type_metadata->find(std::string(node_type));
  return it == g.node_type_metadata->end() ? nullptr : &it->second;
}

// The recorded shape of the node type's table property; null when none.
inline const TablePropertyMeta* table_property_shape(const DirGraph& g, std::string_view node_type,
                                                     std::string_view property) {
  auto it = g.table_property_meta.find(table_meta_key(node_type, property));
  return it == g.table_property_meta.end() ? nullptr : &it->second;
}

}  // namespace tessel
