// Runs the git program as a child process: found on the search path, argv
// only (no shell), stdin from /dev/null, terminal prompts disabled, output
// captured. Callers check the exit status.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "rivet/common/text.h"

namespace tessel::rivet {

struct GitOutput {
  int exit_status = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
  bool succeeded() const { return exit_status == 0; }
};

struct GitRun {
  std::optional<GitOutput> output;  // empty when the process could not be started
  std::error_code spawn_error;
};

// `cwd` empty keeps the process's working directory. `extra_env` entries
// ("NAME=value") are added to the inherited environment.
GitRun run_git_at(const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
                  const std::vector<std::string>& extra_env = {});

// lossy_utf8 then trimmed of surrounding white space.
std::string lossy_trimmed(std::string_view bytes);
// A path as text for messages, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace tessel::rivet
