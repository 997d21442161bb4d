// Declarations made outside a statement (a schema installed or cleared from
// the host) handed to the write-ahead log as records of the next commit.
#pragma once

#include "graph/dir_graph/dir_graph.h"

namespace tessel {

// Captures the graph's whole declared schema as one record when the graph
// logs its writes; nothing otherwise.
void log_schema_declaration(DirGraph& g);

}  // namespace tessel
