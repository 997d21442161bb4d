// Every connection (relationship) type of a graph with its edge count, the
// node types found at each end and its properties. Read-only, except that
// the graph's connectivity cache is filled on first use.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "graph/dir_graph/dir_graph.h"

namespace tessel::introspection {

struct ConnectionTypeOverview {
  std::string name;
  std::vector<std::string> source_types;    // sorted, distinct
  std::vector<std::string> target_types;    // sorted, distinct
  std::vector<std::string> property_names;  // sorted
  std::uint64_t count = 0;
  std::map<std::string, std::string> properties;  // property name -> type name
};

// The (source type, connection type, target type, count) triples: the
// graph's cache when it holds one, else computed in one edge pass and stored
// there. An edge whose ends are not both live nodes is not counted.
std::vector<ConnectivityTriple> connectivity_triples(const DirGraph& g);
// Edges per connection type name, summed from connectivity_triples.
std::map<std::string, std::uint64_t> connection_edge_counts(const DirGraph& g);

// Sorted by name (bytewise). From the connection-type metadata when the
// graph has any, else from one scan of every edge.
std::vector<ConnectionTypeOverview> connection_type_overview(const DirGraph& g);
// Sorted, distinct names of the metadata and of the edge counts.
std::vector<std::string> relationship_type_names(const DirGraph& g);

}  // namespace tessel::introspection
