/*
 * Runs tables of paths and expected verdicts through two filters, the one for changes under a
 * vault root and the watcher's default ignore list, and checks how the cache option is parsed.
 */
#include "mcp-server/boot/vault_producer.h"

#include <gtest/gtest.h>

#include "rivet/server/watch/file_watch.h"

namespace tessel::mcp {
namespace {

TEST(VaultProducer, ChangesThatCount) {
  const std::filesystem::path root = "/v";
  // Hidden names count at every depth, and the changed file may itself be the hidden entry, as in
  // /v/sub/.draft.md.
  for (auto [path, relevant] : {std::pair{"/v/a.md", true},
                                {"/v/sub/b.md", true},
                                {"/w/a.md", false},
                                {"/v/.git/HEAD", false},
                                {"/v/sub/.draft.md", false},
                                {"/v/.tessel/vault.yaml", true},
                                {"/v/.tessel/graph.tqz", false},
                                {"/v/x/../.obsidian/a", false}}) {
    EXPECT_EQ(vault_change_is_relevant(root, path), relevant) << path;
  }
  EXPECT_EQ(parse_vault_cache(std::string("none")).kind, VaultCacheSetting::Kind::Disabled);
  // The keyword is matched by exact case, so "NONE" is taken as a file path.
  EXPECT_EQ(parse_vault_cache(std::string("NONE")).kind, VaultCacheSetting::Kind::Path);
  EXPECT_EQ(parse_vault_cache(std::nullopt).kind, VaultCacheSetting::Kind::Default);
}

TEST(FileWatch, IgnoresNoise) {
  const rivet::WatchIgnores& ignores = rivet::default_watch_ignores();
  // A name that is only ".swp" is kept, while "a.pyc" and "notes.tmp" are dropped by their
  // endings.
  for (auto [path, ignored] : {std::pair{"/r/src/a.py", false},
                               {"/r/.git/index", true},
                               {"/r/x/node_modules/y", true},
                               {"/r/a.pyc", true},
                               {"/r/.swp", false},
                               {"/r/notes.tmp", true},
                               {"/r/.DS_Store", true}}) {
    EXPECT_EQ(rivet::is_watch_ignored(ignores, path), ignored) << path;
  }
}

}  // namespace
}  // namespace tessel::mcp
