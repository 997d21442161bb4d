// `tessel-mcp-server` from its argument list to the end of serving: parse
// the command line, boot the serving mode, assemble the tool router out of
// the framework's built-in tools and the graph tools, then serve MCP over
// standard input and output until the client closes its input.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph/recipes/skills.h"
#include "mcp-server/boot/server_cli.h"
#include "mcp-server/embedder/lazy_embedder.h"
#include "mcp-server/graph_tools/recipe_catalog.h"
#include "mcp-server/graph_tools/served_graph.h"
#include "rivet/server/manifest/manifest.h"

namespace tessel::mcp {

struct ServerExit {
  int status = 0;
  // A boot or handshake failure the caller reports as an error (the status
  // is then 1); none for a normal end, help, or a refused command line.
  std::optional<std::string> error;
};

// `args` without the program name. Reads fd `in_fd`, writes `out_fd`.
// `host_python`: the interpreter hosting the module, which the self-test's
// child runs.
// The manifest named by --mcp-config, or the one beside a served graph or in
// a served directory; none when there is none. A manifest that fails to
// parse, or names keys this server does not serve, is the error.
MessageOr<std::optional<rivet::WorkspaceManifest>> resolve_manifest(const ServerCli& cli);

// What a program that embeds the server adds to it: the producer that
// builds the graph of a workspace root (the workspace, local-workspace and
// watch modes serve no graph without one).
struct ServerExtensions {
  std::shared_ptr<const WorkspaceGraphHooks> workspace_graph;
  // The program's own skills, served as the "producer" layer, and its recipe
  // queries, served under the graph's and the manifest's.
  std::vector<recipes::SkillRecord> skills;
  RecipeCatalogue recipe_catalog;
  ServerExtensions with_workspace_graph(WorkspaceGraphHooks hooks) && {
    workspace_graph = std::make_shared<const WorkspaceGraphHooks>(std::move(hooks));
    return std::move(*this);
  }
  ServerExtensions with_skills(std::vector<recipes::SkillRecord> given) && {
    skills = std::move(given);
    return std::move(*this);
  }
};

// `embedder_factory`: how the hosting program builds the embedding model
// the manifest may ask for (none: no embedder can be served).
ServerExit run_mcp_server(const std::vector<std::string>& args, int in_fd = 0, int out_fd = 1,
                          const std::optional<EmbedderFactory>& embedder_factory = std::nullopt,
                          const std::optional<std::string>& host_python = std::nullopt,
                          const ServerExtensions& extensions = {});

}  // namespace tessel::mcp
