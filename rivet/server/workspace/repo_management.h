// The repo_management tool: list, clone and activate, refresh and delete the
// repositories of a github workspace; in a local workspace only a rebuild of
// the current root. Always answers with one text; every github call first
// sweeps clones idle longer than the workspace's threshold.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "datatypes/message_or.h"
#include "rivet/server/workspace/revisions.h"
#include "rivet/server/workspace/workspace.h"

namespace tessel::rivet {

struct RepoManagementArgs {
  std::optional<std::string> name;
  bool delete_repo = false;  // "delete"
  bool update = false;
  bool force_rebuild = false;
  std::optional<RevsRequest> revs;
};

inline constexpr std::string_view kRepoManagementDescription =
    "Manage GitHub repos in the workspace. Pass `name='org/repo'` to clone (if missing) and activate it as the source "
    "root for read_source / grep / list_source. Pass `delete=true` to remove a repo. Pass `update=true` to fetch "
    "upstream changes for the active repo (rebuild auto-skipped when HEAD hasn't moved since the last build; set "
    "`force_rebuild=true` to bypass). Pass `revs` (an integer N, or a list of git revspecs) to load multiple revisions "
    "of the repo into one graph — N loads the newest N stable release tags of the dominant tag family plus HEAD "
    "(prereleases and unrelated tag families skipped); a revs request always rebuilds. Call with no arguments to list "
    "all known repos with their last-access counts. Idle repos auto-sweep on each call (default 7 days, configurable "
    "via --stale-after-days).";

MessageOr<RepoManagementArgs> parse_repo_management_args(const nlohmann::json& arguments);
nlohmann::json repo_management_schema();

std::string manage_repos(Workspace& workspace, const RepoManagementArgs& args);

// Tool handler body: "repo_management requires --workspace mode." without one.
std::string repo_management_tool(Workspace* workspace, const RepoManagementArgs& args);

// An error text for a name that is not owner/repo of letters, digits, ".",
// "-" and "_" (and no part that is "." or "..", or begins with ".").
std::optional<std::string> invalid_repo_name_text(const std::string& name);

}  // namespace tessel::rivet
