// The plain-text listing of a graph: every node grouped by type, then every
// edge, in an order that depends only on the content, so two graphs with the
// same nodes, edges and values give the same text. Per-write provenance
// ("updated_at", "git_sha", "modified_by") is left out.
//
//   # Person (2 node(s))
//     1 | Ann | age=30, city=Oslo
//     2 | Bo
//
//   # edges (1)
//     (1)-[KNOWS]->(2) {since=2001}
#pragma once

#include <string>

#include "graph/dir_graph/dir_graph.h"

namespace tessel::exports {

std::string export_text(const DirGraph& g);

}  // namespace tessel::exports
