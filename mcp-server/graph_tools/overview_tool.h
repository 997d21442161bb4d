// `graph_overview`: the active graph's schema for an agent's first look, a
// status element (where the graph came from, how old it is, whether it holds
// unsaved changes) over an inventory of node types with their properties and
// relationship types with the node types they connect.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "mcp-server/graph_tools/served_graph.h"
#include "rivet/server/rivet_server.h"

namespace tessel::mcp {

// A bare call first removes the side server's CSV files from the temporary
// directory when the manifest asks for it (`builtins.temp_cleanup`).
rivet::ToolRoute graph_overview_route(std::shared_ptr<ServedGraph> served,
                                      std::shared_ptr<const GraphToolSettings> settings);

}  // namespace tessel::mcp
