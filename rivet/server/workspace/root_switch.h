// Moving the active root of a local workspace: set_root_dir and the adoption
// of a root the MCP client advertises. Both refuse inside an activation
// callback, serialise on the workspace's root lock and activate the
// canonical path if it lies within the sandbox boundary.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "rivet/server/workspace/revisions.h"
#include "rivet/server/workspace/workspace.h"

namespace tessel::rivet {

struct RootSwitchOutcome {
  bool ok = false;
  std::string text;
};

// The set_root_dir operation: the outcome or the refusal, as one text.
std::string bind_root_dir(Workspace& workspace, const std::filesystem::path& path,
                          const std::optional<RevsRequest>& revs);
RootSwitchOutcome adopt_client_root(Workspace& workspace, const std::filesystem::path& path);
RootSwitchOutcome switch_local_root(Workspace& workspace, const std::filesystem::path& path,
                                    const std::optional<RevsRequest>& revs, std::string_view operation);

// "owner/repo" the workspace is about: the active name of a github workspace,
// the origin remote of a local workspace's active root. Never fails.
std::optional<std::string> current_repo_name(const Workspace& workspace);
// owner/repo from a remote URL on the service's web host, or none.
std::optional<std::string> repo_name_from_remote_url(std::string_view url, std::string_view web_host);

}  // namespace tessel::rivet
