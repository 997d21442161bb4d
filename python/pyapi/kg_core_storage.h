// The column memory limit a KnowledgeGraph keeps: applied after each write
// statement and in vacuum(), spilling the largest property column stores
// into the graph's spill directory while their heap use is above it.
#pragma once

#include "graph/dir_graph/dir_graph.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {

// Nothing happens without a limit. A generated spill directory is private,
// listed in the handle's scratch registry (removed with the last copy of
// the graph) and remembered as the graph's spill directory.
// REQUIRES: the handle's graph held exclusively (g is its private graph).
void apply_memory_limit(KgHandle& h, DirGraph& g);

}  // namespace tessel::py
