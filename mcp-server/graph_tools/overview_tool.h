// `graph_overview`: the active graph's schema for an agent's first look, a
// status element (where the graph came from, how old it is, whether it holds
// unsaved changes) over an inventory of node types with their properties and
// relationship types with the node types they connect.
#pragma once

#include <memory>

#include "mcp-server/graph_tools/served_graph.h"
#include "rivet/server/rivet_server.h"

namespace tessel::mcp {

rivet::ToolRoute graph_overview_route(std::shared_ptr<ServedGraph> served);

}  // namespace tessel::mcp
