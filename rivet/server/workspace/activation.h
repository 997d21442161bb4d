// Activation: makes a clone or a local directory the active root and gets the
// embedding program's graph built for it. One activation registers a numbered
// request, prepares the source (clone, fetch and reset, or fingerprint),
// resolves revisions, records the access, decides what to build, builds, and
// publishes unless a newer request overtook it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "rivet/server/workspace/revisions.h"
#include "rivet/server/workspace/workspace.h"

namespace tessel::rivet {

struct RequestKind {
  enum class Tag { Activation, Refresh } tag = Tag::Activation;
  // Activation: the canonical root of a local switch, if any. Refresh: the
  // active root when the caller asked (which may be absent).
  std::optional<std::filesystem::path> root;

  static RequestKind activation(std::optional<std::filesystem::path> root = std::nullopt) {
    return {Tag::Activation, std::move(root)};
  }
  static RequestKind refresh(std::optional<std::filesystem::path> expected_root) {
    return {Tag::Refresh, std::move(expected_root)};
  }
};

// The outcome text ("Cloned 'o/r' at …." and its variants) or an error whose
// outermost message names the request and the step that failed.
WorkspaceResult<std::string> activate(Workspace& workspace, const std::string& name, bool force,
                                      const std::optional<RevsRequest>& revs, const RequestKind& kind);

// `git rev-parse <revision>` in the directory: its trimmed output. Fails when
// git cannot start, exits unsuccessfully or prints nothing.
WorkspaceResult<std::string> git_rev_parse(const std::filesystem::path& dir, const std::string& revision);

// The clone directory of owner/repo: <root>/repos/owner/repo, refused when a
// part is empty, ".", "..", begins with "." or holds a "/", or when an
// existing component below <root>/repos is a symbolic link.
WorkspaceResult<std::filesystem::path> clone_dir_for(const Workspace& workspace, const std::string& name);

}  // namespace tessel::rivet
