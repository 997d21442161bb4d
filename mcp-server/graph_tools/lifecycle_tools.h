// The tools that write the served graph to disk or put another graph in its
// place: save_graph, save_graph_as, load_graph, create_graph, reload_graph
// and rebuild_graph. Every refusal says what was (not) changed and which call
// resolves it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "mcp-server/graph_tools/served_graph.h"
#include "rivet/server/rivet_server.h"

namespace tessel::mcp {

rivet::ToolRoute save_graph_route(std::shared_ptr<ServedGraph> served,
                                  std::shared_ptr<const GraphToolSettings> settings);
rivet::ToolRoute save_graph_as_route(std::shared_ptr<ServedGraph> served);
rivet::ToolRoute load_graph_route(std::shared_ptr<ServedGraph> served);
rivet::ToolRoute create_graph_route(std::shared_ptr<ServedGraph> served);
rivet::ToolRoute reload_graph_route(std::shared_ptr<ServedGraph> served);
// Vault mode: builds the served graph from the vault now and answers with
// the build's report.
rivet::ToolRoute rebuild_graph_route(std::shared_ptr<ServedGraph> served);

// The refusal of a tool that would drop unsaved changes; none when there
// are none.
std::optional<std::string> refuse_if_unsaved(const ServedGraph& served, const std::string& tool);

}  // namespace tessel::mcp
