// Read-only mode is the Cypher layer's: a graph in it refuses every writing
// statement, whichever road the statement comes by (the graph's handle, a
// session, a transaction or a cursor), before anything is written. The bulk
// and selection writes are not Cypher and stay open.
#pragma once

#include <string>
#include <string_view>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::mutation {

inline constexpr std::string_view kReadOnlyGraphText =
    "Graph is in read-only mode — CREATE, SET, DELETE, REMOVE, MERGE, and schema DDL (CREATE INDEX / DROP INDEX) "
    "are disabled. Use kg.read_only(False) to re-enable mutations.";

inline Result<void> check_graph_writable(const DirGraph& g) {
  if (!g.read_only) return {};
  return GraphError(GraphError::ReadOnly{std::string(kReadOnlyGraphText)});
}

}  // namespace tessel::mutation
