/*
 * Fills the process environment from a file of KEY=value lines. load_manifest_env picks the
 * source: a file named by the manifest, which must load or the call fails, or else a ".env" in the
 * served directory, whose absence or refusal is tolerated. Both ways check the file's owner and
 * mode before reading it, then hand the text to apply_env_text. That changes the environment of
 * the whole process, so it belongs before other threads start reading variables.
 */
#include "rivet/server/env/env_file.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

namespace tessel::rivet {

namespace fs = std::filesystem;

namespace {

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

MessageOr<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail_text(std::strerror(errno));
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace

// Prefixes are compared with their letter case, so PYTHON covers both PYTHONPATH and PYTHONHOME;
// PATH is compared whole, so MYPATH passes.
bool env_key_allowed(std::string_view key) {
  for (std::string_view prefix : {"LD_", "DYLD_", "GIT_", "PYTHON", "TESSEL_GITHUB_"}) {
    if (key.starts_with(prefix)) return false;
  }
  return key != "PATH";
}

// stat follows a symbolic link, so the owner and mode of its target count. Mode 0644 passes, while
// 0664 has the group's write bit and fails. A file that cannot be examined fails too.
bool owned_privately(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::vector<std::string> apply_env_text(std::string_view text) {
  std::vector<std::string> refused;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string line = trim(text.substr(start, nl - start));
    start = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    // The first '=' divides the line, so A=b=c gives A the value b=c. A '#' later in a line is
    // part of the value.
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(std::string_view(line).substr(0, eq));
    std::string value = trim(std::string_view(line).substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (key.empty() || key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
    if (!env_key_allowed(key)) {
      refused.push_back(key);
      continue;
    }
    // Lines applied earlier count as well: after A=1, a later A=2 changes nothing. A variable set
    // to empty text is also left alone.
    if (std::getenv(key.c_str()) != nullptr) continue;  // already set: the process wins
    ::setenv(key.c_str(), value.c_str(), 0);
  }
  if (!refused.empty()) {
    std::string keys;
    for (const auto& k : refused) keys += (keys.empty() ? "" : ", ") + k;
    spdlog::warn("environment file: not taking {} from a file (they steer child processes)", keys);
  }
  return refused;
}

MessageOr<void> load_env_file(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return fail_text("env_file does not exist: " + path);
  if (!owned_privately(path)) {
    return fail_text("env_file " + path +
                     " is not owned by this user or is writable by others; refusing to take variables from it");
  }
  auto text = read_text(path);
  if (!text.ok()) return fail_text("env_file could not be read: " + path + ": " + text.message());
  apply_env_text(*text);
  return {};
}

std::optional<std::string> find_dotenv(const std::string& served_dir) {
  std::error_code ec;
  fs::path dir = fs::canonical(served_dir, ec);
  if (ec) dir = served_dir;
  // Only the served directory itself: a ".env" further up (in a shared parent
  // or above the home directory) was not put there for this server.
  const std::string candidate = (dir / ".env").string();
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  if (!owned_privately(candidate)) {
    spdlog::warn("skipping {}: not owned by this user or writable by others", candidate);
    return std::nullopt;
  }
  auto text = read_text(candidate);
  if (!text.ok()) {
    spdlog::warn("found {} but could not read it: {} — no variables applied", candidate, text.message());
    // The path reports that a file was found, not that its variables were applied.
    return candidate;
  }
  apply_env_text(*text);
  return candidate;
}

MessageOr<std::optional<std::string>> load_manifest_env(const std::optional<WorkspaceManifest>& manifest,
                                                        const std::string& served_dir) {
  if (manifest && manifest->env_file) {
    const fs::path named(*manifest->env_file);
    const fs::path base = fs::path(manifest->path).parent_path();
    // A relative name is resolved against the manifest's directory, not the working directory:
    // conf/a.env in /srv/p/m.yaml means /srv/p/conf/a.env. A bare manifest name has no parent,
    // hence the ".".
    const std::string path =
        named.is_absolute() ? named.string() : ((base.empty() ? fs::path(".") : base) / named).string();
    auto loaded = load_env_file(path);
    if (!loaded.ok()) return std::move(loaded).failure();
    return std::optional<std::string>(path);
  }
  return find_dotenv(served_dir);
}

}  // namespace tessel::rivet
