// The workspace tools of the framework server: repo_management over a
// github workspace and set_root_dir over a local one.
#pragma once

#include "rivet/server/rivet_server.h"
#include "rivet/server/workspace/workspace.h"

namespace tessel::rivet {

inline constexpr std::string_view kSetRootDirDescription =
    "Swap the active source root (local-workspace mode only). Pass `path` to a directory; the framework canonicalises "
    "it, rebinds the source tools (`read_source`, `grep`, `list_source`), and fires the post-activate hook so any "
    "downstream graph rebuilds against the new root. Pass `revs` (an integer N, or a list of git revspecs) to load "
    "multiple revisions of the root into one graph — N loads the newest N stable release tags of the dominant tag "
    "family plus HEAD (prereleases and unrelated tag families skipped); requires the root to be a git repo. Inventory "
    "persists across swaps; SHA-gating skips rebuilds when the same root is re-bound with no content changes.";

ToolRoute repo_management_route(const RivetServer& server, SharedWorkspace workspace);
ToolRoute set_root_dir_route(const RivetServer& server, SharedWorkspace workspace);

// The active root of the workspace as the source tools' one root, or none.
std::vector<std::string> workspace_source_roots(const Workspace& workspace);

}  // namespace tessel::rivet
