// A graph's declared schema as the front ends read and change it: the
// schema itself, the layer a node type is declared in, and its installation
// and clearing over the graph's own schema state and node keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/schema/base/graph_key_reader.h"
#include "graph/schema/base/schema_definition.h"
#include "graph/schema/schema_install.h"

namespace tessel {

// The declared schema; none when the graph has none.
inline const std::optional<SchemaDefinition>& declared_schema(const DirGraph& g) { return g.schema.schema; }

// The layer ("managed" or "runtime") the schema declares the node type in;
// none without a schema, a declaration of the type or a layer.
inline std::optional<std::string> node_schema_layer(const DirGraph& g, std::string_view type) {
  if (!g.schema.schema) return std::nullopt;
  auto it = g.schema.schema->node_schemas.find(std::string(type));
  if (it == g.schema.schema->node_schemas.end()) return std::nullopt;
  return it->second.layer;
}

// install_schema_definition over the graph's schema state and node keys.
// REQUIRES: write access to the graph.
inline Result<void> install_graph_schema(DirGraph& g, SchemaDefinition incoming, bool replace,
                                         std::uint64_t& mutation_counter) {
  return install_schema_definition(g.schema, key_reader_of(g), std::move(incoming), replace, mutation_counter);
}

// clear_schema_definition over the graph's schema state and node keys.
// REQUIRES: write access to the graph.
inline void clear_graph_schema(DirGraph& g, std::uint64_t& mutation_counter) {
  clear_schema_definition(g.schema, key_reader_of(g), mutation_counter);
}

}  // namespace tessel
