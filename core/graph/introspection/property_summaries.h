// Read-only summaries of one node type: per property its value type, how
// many nodes carry it and its distinct values (estimated from an evenly
// spaced sample on large types); and the type's connection topology.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/introspection/value_texts.h"

namespace tessel::introspection {

struct PropertySummary {
  std::string name;
  std::string type;
  std::optional<ValueList> values;  // sorted; present with 1..max_values distinct values
  std::optional<Value> example;     // one value when there are more than max_values
  std::uint64_t non_null = 0;
  std::uint64_t unique = 0;
  bool approx = false;
};

// "type", "title", "id", then the other properties by name. Fails with
// "Node type '{}' not found" for a type the graph does not hold.
Result<std::vector<PropertySummary>> properties_overview(const DirGraph& g, std::string_view node_type,
                                                         std::size_t max_values, bool sample, std::size_t sample_size);

struct NeighborRow {
  std::string connection_type;
  std::string peer_type;
  std::uint64_t count = 0;
};
struct NeighborSchema {
  std::vector<NeighborRow> outgoing;  // sorted by connection type, then peer type
  std::vector<NeighborRow> incoming;
};
Result<NeighborSchema> neighbors_schema(const DirGraph& g, std::string_view node_type);

// "int", "float", "str", "bool", "datetime", ...; empty for Null.
std::string_view value_type_word(ValueTag tag);
// Adds one node's relationships to the counts keyed by (connection type,
// type of the node at the other end); an end that is no live node is skipped.
void count_node_connections(const DirGraph& g, std::uint32_t node, PairCounts& outgoing, PairCounts& incoming);

// The "Node type '{}' not found" failure (an invalid argument).
GraphError node_type_not_found(std::string_view node_type);

}  // namespace tessel::introspection
