// Variables from an environment file into the process environment, once at
// start-up. Variables already set win over the file; within one file the
// first assignment of a key wins.
//
// A file can steer what the server later starts, so it is read with care:
// the search for ".env" looks only in the served directory (never above it,
// never above $HOME); a file not owned by the user, or writable by group or
// others, is skipped; and the loader-, git-, interpreter- and
// code-hosting-related variables (LD_*, DYLD_*, GIT_*, PATH, PYTHON*,
// TESSEL_GITHUB_*) are never taken from a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "datatypes/message_or.h"
#include "rivet/server/manifest/manifest.h"

namespace tessel::rivet {

// True when the variable may come from a file.
bool env_key_allowed(std::string_view key);

// True when `path` belongs to this user and only this user may write it.
bool owned_privately(const std::string& path);

// Applies the lines of one file's text; returns the keys refused.
std::vector<std::string> apply_env_text(std::string_view text);

MessageOr<void> load_env_file(const std::string& path);

// The ".env" of `served_dir`, applied when safe; its path, or none.
std::optional<std::string> find_dotenv(const std::string& served_dir);

// The manifest's `env_file` when set (relative to the manifest), else the
// served directory's ".env". The path used, none, or an error.
MessageOr<std::optional<std::string>> load_manifest_env(const std::optional<WorkspaceManifest>& manifest,
                                                        const std::string& served_dir);

}  // namespace tessel::rivet
