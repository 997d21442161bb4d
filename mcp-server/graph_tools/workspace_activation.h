// The graph of a workspace root: when the framework activates a root
// (repo_management, set_root_dir, the workspace start-up), the injected
// workspace-graph producer builds its graph, which becomes the served graph
// and is announced by its "Graph ready:" line. Without a producer the
// activation says that this binary builds no workspace graphs, and the
// source tools keep working.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/message_or.h"
#include "mcp-server/graph_tools/served_graph.h"
#include "rivet/server/rivet_server.h"
#include "rivet/server/workspace/workspace.h"

namespace tessel::mcp {

// What an activation says when no producer was injected.
extern const char* const kWorkspaceGraphNotConfigured;

// A graph the producer built, not yet served, with its ready line.
struct BuiltWorkspaceGraph {
  SharedDirGraph graph;
  std::filesystem::path root;
  std::optional<std::vector<std::string>> revisions;
  bool unpersisted_configuration = false;
};

// Builds the root's graph through the producer and applies the server's
// configuration to it; nothing is served yet.
MessageOr<BuiltWorkspaceGraph> build_workspace_graph(const ServedGraph& served, const std::filesystem::path& root,
                                                     const std::optional<std::vector<std::string>>& revisions,
                                                     const std::optional<std::vector<std::string>>& changed_paths);

// Serves the built graph (one load more than the graph it replaces) and
// returns its ready line (none for an empty graph).
std::optional<std::string> activate_workspace_graph(ServedGraph& served, BuiltWorkspaceGraph built);

// The product's step of an activation the framework runs: with nothing to
// build, the served graph's ready line when it is the root's (else nothing,
// or the not-configured text without a producer); else the root's graph,
// built now and served by the returned commit, whose text is its ready line.
rivet::WorkspaceResult<rivet::PreparedBuild> prepare_workspace_activation(std::shared_ptr<ServedGraph> served,
                                                                          const rivet::ActivationRequest& request);
// The transaction the workspace runs it through.
std::shared_ptr<rivet::ActivationTransaction> workspace_activation(std::shared_ptr<ServedGraph> served);

// After a successful set_root_dir or repo_management call (whichever is
// registered), the skill layer follows the graph now served.
void wrap_activation_tools(const rivet::RivetServer& server, std::shared_ptr<ServedGraph> served);

// The absolute form of `path` without consulting the file system: joined to
// the current directory when relative, "." dropped, ".." removing the name
// before it (never above the root); none when the current directory cannot
// be read.
std::optional<std::filesystem::path> normalize_path_lexically(const std::filesystem::path& path);

}  // namespace tessel::mcp
