// `read_code_source`: from a qualified name found in a code graph to the
// slice of the file that defines it. The graph gives the file and the line
// span; the framework's source reader reads it, only from under the source
// roots.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mcp-server/graph_tools/served_graph.h"
#include "rivet/server/rivet_server.h"

namespace tessel::mcp {

rivet::ToolRoute read_code_source_route(std::shared_ptr<ServedGraph> served,
                                        std::function<std::vector<std::string>()> source_roots);

// `explore`: a markdown report on a topic of the served code graph (ranked
// entry points, their neighbourhood, quoted source from under the roots).
rivet::ToolRoute explore_route(std::shared_ptr<ServedGraph> served,
                               std::function<std::vector<std::string>()> source_roots);

// True when the active graph knows the node type Function or Class.
bool serves_code_graph(const ServedGraph& served);

}  // namespace tessel::mcp
