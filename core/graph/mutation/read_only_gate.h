// A graph in read-only mode refuses every write that reaches the engine,
// whichever road it comes by: a Cypher statement (through the graph's handle,
// a session, a transaction or a cursor), a node or relationship batch, and
// the writes of a selection (update, enrichment, stored calculations,
// relationships from a chain). The refusal comes before anything is written.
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
