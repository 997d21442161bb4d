// The ancestor labels the installed ontology gives to newly written nodes
// (the switches and ancestor table they are read from are derived in
// ontology/installed_ontology.h).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "graph/dir_graph/dir_graph.h"

namespace tessel {

// Gives each of the nodes just written (exactly those, as the writer lists
// them) the labels of its class's ancestors, parent first. Does nothing when
// the graph keeps no managed labels, the upkeep is silenced, or the type has
// no ancestors. REQUIRES: g held exclusively.
void label_new_nodes_with_ancestors(DirGraph& g, std::string_view type, std::span<const std::uint32_t> created);

}  // namespace tessel
