// The ontology gates' read view over a DirGraph: node types by name, ids,
// titles, stored properties with the type's field aliases, relationship types
// and endpoints, and outgoing counts, all read from the graph's storage.
//
// REQUIRES: the graph outlives the view and is not changed while the view is
// in use (the gate runs under the writer's exclusive access).
#pragma once

#include "graph/dir_graph/dir_graph.h"
#include "graph/ontology/base/gate_graph.h"

namespace tessel {

OntologyGateGraph gate_view_of(const DirGraph& graph);

}  // namespace tessel
