// Vault mode: the served graph is built from a directory of markdown notes,
// through the vault's own cache the first time and from the notes after
// every relevant change the watcher reports.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "graph/embeddings/text_embedder.h"
#include "mcp-server/graph_tools/served_graph.h"

namespace tessel::mcp {

// --vault-cache: absent, "none", or a cache file.
struct VaultCacheSetting {
  enum class Kind { Default, Disabled, Path } kind = Kind::Default;
  std::string path;
};
VaultCacheSetting parse_vault_cache(const std::optional<std::string>& option);

// Changes below hidden entries do not count, except under ".tessel" where
// the declaration lives (the producer's own cache files do not count).
bool vault_change_is_relevant(const std::filesystem::path& root, const std::filesystem::path& changed);

// `embedder` computes the vectors the vault declaration's embed targets ask
// for (empty: the server binds no embedder, and the build warns instead).
std::shared_ptr<WorkspaceRebuild> vault_producer(const std::filesystem::path& root, VaultCacheSetting cache,
                                                 embeddings::TextEmbedderSource embedder = {});

}  // namespace tessel::mcp
