// One summary of a graph: node types with counts and property types,
// connection types, indexes as one-line texts, node and edge totals; and the
// rows of the schema property procedures. Computed afresh on every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/dir_graph/connection_overview.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/index_layers/index_listings.h"

namespace tessel::introspection {

struct NodeTypeOverview {
  std::string name;
  PropertyTypeMap properties;  // property name -> recorded type word
  std::uint64_t count = 0;
};

struct SchemaOverview {
  std::vector<NodeTypeOverview> node_types;  // sorted by name, recipe and skill types left out
  std::vector<ConnectionTypeOverview> connection_types;
  std::vector<std::string> indexes;  // sorted
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
};

SchemaOverview schema_overview(const DirGraph& g);
// Nodes of every type but the recipe and skill types.
std::uint64_t overview_node_count(const DirGraph& g);
// 0 below 16 shown node types, 1 up to 200, 2 up to 5000, 3 above.
int schema_size_tier(const DirGraph& g);
// "Person.age [range]", "relationship:CITES.body [text]", "... [deferred]".
std::string index_row_text(const IndexOverviewRow& row);

struct SchemaPropertyRow {
  std::string type_name;
  std::optional<std::string> label;  // node rows
  std::optional<std::string> source_type, target_type;
  std::optional<std::string> property_name;
  std::optional<std::string> property_type;
  std::uint64_t count = 0;
};

// Rows of nodeTypeProperties (node_types) or relTypeProperties; `per_pair`
// gives one row set per (source, target) type pair.
std::vector<SchemaPropertyRow> schema_property_rows(const DirGraph& g, bool node_types, bool per_pair);

}  // namespace tessel::introspection
