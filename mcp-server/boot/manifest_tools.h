// The manifest's own tools: Cypher tools that run a fixed statement with the
// call's arguments as parameters, and overrides that rename, hide or
// re-describe a registered tool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp-server/graph_tools/served_graph.h"
#include "rivet/server/manifest/manifest.h"
#include "rivet/server/rivet_server.h"

namespace tessel::mcp {

// Registers the manifest's Cypher tools, whose statements read files only
// under `load_csv_access`; an error text ends the boot.
std::optional<std::string> register_manifest_cypher_tools(const rivet::RivetServer& server,
                                                          const rivet::WorkspaceManifest& manifest,
                                                          std::shared_ptr<ServedGraph> served,
                                                          const cypher::exec::CsvImportAccess& load_csv_access);
// Applies the manifest's overrides after every tool is registered; nothing
// changes when one is refused.
std::optional<std::string> apply_tool_overrides(const rivet::RivetServer& server,
                                                const rivet::WorkspaceManifest& manifest);
// The names the manifest's Cypher and Python tools claim.
std::vector<std::string> manifest_tool_names(const rivet::WorkspaceManifest& manifest);

}  // namespace tessel::mcp
