/*
 * Connects a vault directory to the server's rebuild mechanism. The producer function fills a
 * shared rebuild object with two callbacks: one opens the vault and returns its graph, the other
 * decides whether a changed path matters. A build from the notes also leaves its rendered report
 * in that object, under its mutex.
 */
#include "mcp-server/boot/vault_producer.h"

#include <spdlog/spdlog.h>

#include "graph/vault/build/vault_cache.h"
#include "graph/vault/build/vault_report.h"
#include "graph/vault/build/vault_walk.h"
#include "rivet/server/workspace/workspace.h"

namespace tessel::mcp {

VaultCacheSetting parse_vault_cache(const std::optional<std::string>& option) {
  if (!option) return {};
  if (*option == "none") return {VaultCacheSetting::Kind::Disabled, ""};
  return {VaultCacheSetting::Kind::Path, *option};
}

// The root itself and paths outside it do not count. Normalising first keeps "." and ".." parts
// from distorting the component checks.
bool vault_change_is_relevant(const std::filesystem::path& root, const std::filesystem::path& changed) {
  const std::filesystem::path normal = changed.lexically_normal();
  if (!rivet::path_within(normal, root)) return false;
  const std::filesystem::path rel = normal.lexically_relative(root);
  if (rel.empty() || rel == ".") return false;
  // Must precede the dot-name rule, which would reject the whole directory. Cache files are
  // excluded because a build writes them itself and would otherwise trigger another one.
  if (*rel.begin() == ".tessel") return !vault::is_vault_cache_file(rel.generic_string());
  // One hidden component anywhere is enough: "notes/a.md" counts, "notes/.trash/a.md" does not.
  for (const auto& part : rel) {
    const std::string name = part.string();
    if (!name.empty() && name.front() == '.') return false;
  }
  return true;
}

std::shared_ptr<WorkspaceRebuild> vault_producer(const std::filesystem::path& root, VaultCacheSetting cache,
                                                 embeddings::TextEmbedderSource embedder) {
  auto rebuild = std::make_shared<WorkspaceRebuild>();
  rebuild->root = root;
  vault::VaultCacheChoice choice;
  choice.kind = cache.kind == VaultCacheSetting::Kind::Disabled ? vault::VaultCacheChoice::Kind::Off
                : cache.kind == VaultCacheSetting::Kind::Path   ? vault::VaultCacheChoice::Kind::Path
                                                                : vault::VaultCacheChoice::Kind::Default;
  choice.path = cache.path;
  // The vault's cache answers while nothing under the root moved, and is
  // rebuilt from the notes (and written back) when something did.
  std::weak_ptr<WorkspaceRebuild> self = rebuild;
  // The callback is stored in the object it refers to, so it holds a weak pointer; a shared one
  // would form a cycle and never be freed.
  rebuild->produce = [root, choice, self, embedder = std::move(embedder)]() -> MessageOr<SharedDirGraph> {
    // The obsidian dialect, as the command line's vault commands read a
    // vault: ".tessel/vault.yaml", its skills and recipes apply.
    vault::VaultKeywords keywords;
    keywords.dialect = vault::Dialect::Obsidian;
    auto opened = vault::open_vault(root.string(), keywords, choice, embedder);
    if (!opened.ok()) return fail_text(opened.error());
    // No report means the cached graph was used, and `last_report` then keeps its earlier text.
    if (!opened->report) {
      spdlog::info("vault served from its cached graph (nothing under the root has changed) (root={})", root.string());
    } else {
      spdlog::info("vault built from its notes (root={}, notes={})", root.string(), opened->report->files_scanned);
      for (const auto& warning : opened->report->warnings) spdlog::warn("vault build (warning={})", warning);
      // If the rebuild object is already gone, only the report is dropped; the graph is still
      // returned.
      if (auto producer = self.lock()) {
        MutexLock lock(producer->mu);
        producer->last_report = vault::render_vault_report(*opened->report);
      }
    }
    return opened->graph;
  };
  rebuild->relevant = [root](const std::filesystem::path& changed) { return vault_change_is_relevant(root, changed); };
  return rebuild;
}

}  // namespace tessel::mcp
