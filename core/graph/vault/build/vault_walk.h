// Which files of a vault directory a build reads, and the 64-bit fingerprint
// of what it would read, from directory entries and file metadata alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/schema/expected.h"
#include "graph/vault/build/vault_options.h"

namespace tessel::vault {

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;

struct VaultFile {
  std::optional<std::int64_t> modified;  // whole seconds since the epoch
  std::string rel_path;                  // "/"-joined, relative to the root
  std::string path;                      // the root as given, joined with rel_path
  std::uint64_t size = 0;
};

struct VaultWalk {
  std::vector<VaultFile> notes;
  std::vector<VaultFile> set_apart_notes;  // index.md and log.md, when the dialect sets them apart
  std::vector<VaultFile> attachments;
  std::map<std::string, std::string> folder_index;  // folder -> path of its index.md
  // Links whose target lies outside the vault root: never followed, each named
  // in a warning.
  std::vector<std::string> outside_links;
};

// "MDV bundle path does not exist: …" or "MDV bundle path is not a directory: …".
std::optional<std::string> check_vault_root(const std::string& root);
Expected<VaultWalk, std::string> walk_vault(const std::string& root, const VaultOptions& options);

std::uint64_t fingerprint_walk(const std::string& root, const VaultWalk& walk, Dialect dialect);
Expected<std::uint64_t, std::string> vault_fingerprint(const std::string& root, const VaultOptions& options);
// The vault's own cache files under ".tessel", which no fingerprint covers.
bool is_vault_cache_file(std::string_view rel_path);

}  // namespace tessel::vault
