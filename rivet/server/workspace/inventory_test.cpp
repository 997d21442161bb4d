#include "rivet/server/workspace/inventory.h"

#include <gtest/gtest.h>

#include <fstream>

#include "rivet/server/workspace/workspace_test_util.h"

namespace tessel::rivet {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Inventory, WrittenFormReadsBack) {
  Inventory inventory;
  inventory["acme/widget"] = {"2025-03-04T17:02:41", "2025-03-05T01:00:00", 3, false, "abc", RevsList{"v1", "v2"}};
  inventory["Acme/x"] = {"2025-01-01T00:00:00", "2025-01-01T00:00:00", 1, true, std::nullopt, RevsCount{2}};
  inventory["q\"uote/r"] = {"t", "t", 0, false, std::nullopt, RevsList{}};
  const std::string text = serialise_inventory(inventory);
  EXPECT_EQ(text,
            "{\n"
            "  \"Acme/x\": {\n"
            "    \"cloned_at\": \"2025-01-01T00:00:00\",\n"
            "    \"last_accessed\": \"2025-01-01T00:00:00\",\n"
            "    \"access_count\": 1,\n"
            "    \"stale\": true,\n"
            "    \"last_built_revs\": 2\n"
            "  },\n"
            "  \"acme/widget\": {\n"
            "    \"cloned_at\": \"2025-03-04T17:02:41\",\n"
            "    \"last_accessed\": \"2025-03-05T01:00:00\",\n"
            "    \"access_count\": 3,\n"
            "    \"stale\": false,\n"
            "    \"last_built_sha\": \"abc\",\n"
            "    \"last_built_revs\": [\n"
            "      \"v1\",\n"
            "      \"v2\"\n"
            "    ]\n"
            "  },\n"
            "  \"q\\\"uote/r\": {\n"
            "    \"cloned_at\": \"t\",\n"
            "    \"last_accessed\": \"t\",\n"
            "    \"access_count\": 0,\n"
            "    \"stale\": false,\n"
            "    \"last_built_revs\": []\n"
            "  }\n"
            "}");
  const InventoryRead back = read_inventory_text(text);
  EXPECT_FALSE(back.damaged);
  EXPECT_EQ(back.inventory, inventory);
  EXPECT_EQ(serialise_inventory({}), "{}");
}

TEST(Inventory, DamagedFilesReadEmpty) {
  for (const char* text : {"[]", "{\"a/b\": {\"cloned_at\": \"x\"", "{\"a/b\": {\"cloned_at\": \"x\"}}",
                           "{\"a/b\": {\"cloned_at\": \"x\", \"last_accessed\": \"y\", \"access_count\": -1}}",
                           "{\"a/b\": {\"cloned_at\": \"x\", \"last_accessed\": \"y\", \"access_count\": 1.5}}",
                           "{\"a/b\": {\"cloned_at\": \"x\", \"cloned_at\": \"x\", \"last_accessed\": \"y\"}}",
                           "{} trailing", "{\"a/b\": {\"cloned_at\": \"\xff\", \"last_accessed\": \"y\"}}"}) {
    const InventoryRead read = read_inventory_text(text);
    EXPECT_TRUE(read.damaged) << text;
    EXPECT_TRUE(read.inventory.empty()) << text;
  }
  const InventoryRead minimal = read_inventory_text(
      R"({"a/b": {"cloned_at": "x", "last_accessed": "y", "extra": [1], "last_built_sha": null},
          "a/b": {"cloned_at": "z", "last_accessed": "y"}})");
  ASSERT_FALSE(minimal.damaged);
  EXPECT_EQ(minimal.inventory.at("a/b"), (InventoryEntry{"z", "y", 0, false, std::nullopt, std::nullopt}));
}

TEST(Inventory, AccessesAndBuildsAreRecordedAtomically) {
  GitFixture fixture;
  auto ws = open_github_workspace(fixture.dir() / "ws", 7);
  ASSERT_TRUE(ws.ok()) << ws.error().chain();
  Workspace& w = **ws;
  const fs::path file = inventory_path(w);
  EXPECT_EQ(slurp(file), "{}");

  record_build(w, "a/b", "sha0", std::nullopt);  // no entry: nothing written
  EXPECT_EQ(slurp(file), "{}");
  record_repo_access(w, "a/b", "cloned");
  Inventory inv = read_inventory(w);
  EXPECT_EQ(inv.at("a/b").access_count, 1u);
  EXPECT_EQ(inv.at("a/b").cloned_at, inv.at("a/b").last_accessed);

  record_build(w, "a/b", "sha1", RevsRequest(RevsCount{2}));
  EXPECT_EQ(lookup_last_built_revs(w, "a/b"), std::optional<RevsRequest>(RevsCount{2}));
  record_build(w, "a/b", "sha2", std::nullopt);
  EXPECT_EQ(lookup_last_built_sha(w, "a/b"), "sha2");
  EXPECT_EQ(lookup_last_built_revs(w, "a/b"), std::nullopt);
  EXPECT_EQ(slurp(file).find("last_built_revs"), std::string::npos);

  // Damaged files are kept aside when the next write replaces them.
  std::ofstream(file) << "{ not json";
  record_repo_access(w, "c/d", "updated");
  EXPECT_EQ(read_inventory(w).size(), 1u);
  int kept = 0;
  for (const auto& entry : fs::directory_iterator(w.root)) {
    if (entry.path().filename().string().starts_with("inventory.json.damaged-")) {
      ++kept;
      EXPECT_EQ(slurp(entry.path()), "{ not json");
    }
  }
  EXPECT_EQ(kept, 1);
  EXPECT_FALSE(fs::exists(w.root / "inventory.json.tmp"));
}

TEST(Inventory, ReconcileFindsClonesAndMarksTheRestStale) {
  GitFixture fixture;
  const fs::path root = fixture.dir() / "ws";
  fs::create_directories(root / "repos" / "owner" / "repo");
  fs::create_directories(root / "repos" / "owner" / ".cache");
  fs::create_directories(root / "repos" / ".hidden" / "x");
  std::ofstream(root / "inventory.json")
      << R"({"gone/away": {"cloned_at": "2020-01-01T00:00:00", "last_accessed": "2020-01-01T00:00:00"}})";
  auto ws = open_github_workspace(root, 7);
  ASSERT_TRUE(ws.ok());
  const Inventory inv = read_inventory(**ws);
  ASSERT_EQ(inv.size(), 2u);
  EXPECT_TRUE(inv.at("gone/away").stale);
  EXPECT_FALSE(inv.at("owner/repo").stale);
  EXPECT_EQ(inv.at("owner/repo").access_count, 0u);
}

}  // namespace
}  // namespace tessel::rivet
