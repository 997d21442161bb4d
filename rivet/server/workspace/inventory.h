// The inventory file: for every clone or local root ever activated or found
// on disk, when it was first cloned, last used, how often, whether its clone
// is gone and what was last built from it.
//
// File: one JSON object, entry names in byte order, each entry an object
// with "cloned_at", "last_accessed" (UTC "YYYY-MM-DDTHH:MM:SS"),
// "access_count", "stale" and optionally "last_built_sha" and
// "last_built_revs" (an integer or a list of strings), written two spaces per
// level. A file that does not read back whole is an empty inventory; before
// it is replaced it is kept aside as inventory.json.damaged-<timestamp>.
// Writes go to a temporary file that is synced and renamed over the old one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "rivet/server/workspace/revisions.h"
#include "rivet/server/workspace/workspace.h"

namespace tessel::rivet {

struct InventoryEntry {
  std::string cloned_at;
  std::string last_accessed;
  std::uint64_t access_count = 0;
  bool stale = false;
  std::optional<std::string> last_built_sha;
  std::optional<RevsRequest> last_built_revs;
  friend bool operator==(const InventoryEntry&, const InventoryEntry&) = default;
};

using Inventory = std::map<std::string, InventoryEntry>;

std::filesystem::path inventory_path(const Workspace& workspace);

// The file's inventory, or none when it is missing (nullopt) or damaged.
struct InventoryRead {
  Inventory inventory;
  bool damaged = false;  // present but not readable as an inventory
};
InventoryRead read_inventory_text(std::string_view text);
Inventory read_inventory_file(const Workspace& workspace);
std::string serialise_inventory(const Inventory& inventory);
// REQUIRES: the caller holds the inventory lock.
WorkspaceStatus write_inventory(const Workspace& workspace, const Inventory& inventory);

Inventory read_inventory(const Workspace& workspace);
void record_repo_access(const Workspace& workspace, const std::string& name, std::string_view action);
void record_build(const Workspace& workspace, const std::string& name, const std::string& commit,
                  const std::optional<RevsRequest>& revs);
std::optional<std::string> lookup_last_built_sha(const Workspace& workspace, const std::string& name);
std::optional<RevsRequest> lookup_last_built_revs(const Workspace& workspace, const std::string& name);
WorkspaceStatus reconcile_inventory(const Workspace& workspace);

}  // namespace tessel::rivet
