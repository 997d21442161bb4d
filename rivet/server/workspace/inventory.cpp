#include "rivet/server/workspace/inventory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "rivet/common/utc_time.h"
#include "rivet/server/workspace/git_process.h"

namespace tessel::rivet {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buffer.str();
}

std::string json_string(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

std::optional<InventoryEntry> read_entry(const json& value) {
  if (!value.is_object()) return std::nullopt;
  InventoryEntry entry;
  const auto cloned = value.find("cloned_at");
  const auto accessed = value.find("last_accessed");
  if (cloned == value.end() || !cloned->is_string() || accessed == value.end() || !accessed->is_string()) {
    return std::nullopt;
  }
  entry.cloned_at = cloned->get<std::string>();
  entry.last_accessed = accessed->get<std::string>();
  if (const auto count = value.find("access_count"); count != value.end()) {
    if (count->is_number_unsigned()) {
      entry.access_count = count->get<std::uint64_t>();
    } else if (count->is_number_integer() && count->get<std::int64_t>() >= 0) {
      entry.access_count = static_cast<std::uint64_t>(count->get<std::int64_t>());
    } else {
      return std::nullopt;
    }
  }
  if (const auto stale = value.find("stale"); stale != value.end()) {
    if (!stale->is_boolean()) return std::nullopt;
    entry.stale = stale->get<bool>();
  }
  if (const auto sha = value.find("last_built_sha"); sha != value.end() && !sha->is_null()) {
    if (!sha->is_string()) return std::nullopt;
    entry.last_built_sha = sha->get<std::string>();
  }
  if (const auto revs = value.find("last_built_revs"); revs != value.end()) {
    auto parsed = revs_from_json(*revs);
    if (!parsed.ok()) return std::nullopt;
    entry.last_built_revs = *parsed;
  }
  return entry;
}

}  // namespace

fs::path inventory_path(const Workspace& workspace) {
  return workspace.kind == WorkspaceKind::Github ? workspace.root / "inventory.json"
                                                 : workspace.root / ".mcp-workspace" / "inventory.json";
}

InventoryRead read_inventory_text(std::string_view text) {
  InventoryRead read;
  read.damaged = true;
  if (!is_valid_utf8(text)) return read;
  // A member named twice inside one entry makes the file unreadable; at the
  // top level the later entry wins, which the parsed object already does.
  bool duplicate = false;
  std::vector<std::set<std::string>> keys_per_depth;
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      if (keys_per_depth.size() <= static_cast<std::size_t>(depth)) keys_per_depth.resize(depth + 1);
      keys_per_depth[depth].clear();
    } else if (event == json::parse_event_t::key && depth == 2) {
      if (!keys_per_depth[depth - 1].insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  json document = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object() || duplicate) return read;
  for (auto it = document.begin(); it != document.end(); ++it) {
    auto entry = read_entry(*it);
    if (!entry) return read;
    read.inventory[it.key()] = std::move(*entry);
  }
  read.damaged = false;
  return read;
}

Inventory read_inventory_file(const Workspace& workspace) {
  const auto text = read_file(inventory_path(workspace));
  if (!text) return {};
  return read_inventory_text(*text).inventory;
}

std::string serialise_inventory(const Inventory& inventory) {
  if (inventory.empty()) return "{}";
  std::string out = "{\n";
  std::size_t index = 0;
  for (const auto& [name, entry] : inventory) {
    std::vector<std::string> fields;
    fields.push_back("    \"cloned_at\": " + json_string(entry.cloned_at));
    fields.push_back("    \"last_accessed\": " + json_string(entry.last_accessed));
    fields.push_back("    \"access_count\": " + std::to_string(entry.access_count));
    fields.push_back(std::string("    \"stale\": ") + (entry.stale ? "true" : "false"));
    if (entry.last_built_sha) fields.push_back("    \"last_built_sha\": " + json_string(*entry.last_built_sha));
    if (entry.last_built_revs) {
      std::string revs = "    \"last_built_revs\": ";
      if (const auto* count = std::get_if<RevsCount>(&*entry.last_built_revs)) {
        revs += std::to_string(count->n);
      } else {
        const auto& list = std::get<RevsList>(*entry.last_built_revs);
        if (list.empty()) {
          revs += "[]";
        } else {
          revs += "[\n";
          for (std::size_t i = 0; i < list.size(); ++i) {
            revs += "      " + json_string(list[i]) + (i + 1 < list.size() ? ",\n" : "\n");
          }
          revs += "    ]";
        }
      }
      fields.push_back(std::move(revs));
    }
    out += "  " + json_string(name) + ": {\n";
    for (std::size_t i = 0; i < fields.size(); ++i) out += fields[i] + (i + 1 < fields.size() ? ",\n" : "\n");
    out += ++index < inventory.size() ? "  },\n" : "  }\n";
  }
  out += "}";
  return out;
}

WorkspaceStatus write_inventory(const Workspace& workspace, const Inventory& inventory) {
  const fs::path path = inventory_path(workspace);
  const std::string bytes = serialise_inventory(inventory);
  auto fail = [&](std::error_code ec) {
    return WorkspaceError::with_system(fmt::format("failed to write {}", path_text(path)), ec);
  };
  // Keep a damaged file aside rather than overwriting what it still holds.
  if (const auto existing = read_file(path); existing && read_inventory_text(*existing).damaged) {
    std::error_code ec;
    fs::rename(path, path.string() + ".damaged-" + format_utc_timestamp(std::chrono::system_clock::now()), ec);
  }
  const fs::path temp = path.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return fail(std::error_code(errno, std::generic_category()));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code ec(errno, std::generic_category());
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(ec);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const std::error_code ec(errno, std::generic_category());
    ::unlink(temp.c_str());
    return fail(ec);
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    ::unlink(temp.c_str());
    return fail(ec);
  }
  return done();
}

Inventory read_inventory(const Workspace& workspace) {
  std::lock_guard lock(workspace.inventory_lock);
  return read_inventory_file(workspace);
}

void record_repo_access(const Workspace& workspace, const std::string& name, std::string_view action) {
  std::lock_guard lock(workspace.inventory_lock);
  Inventory inventory = read_inventory_file(workspace);
  const std::string now = format_utc_timestamp(std::chrono::system_clock::now());
  auto [it, added] = inventory.try_emplace(name);
  InventoryEntry& entry = it->second;
  if (added) entry.cloned_at = now;
  entry.last_accessed = now;
  entry.access_count += 1;
  entry.stale = false;
  if (action == "cloned" || entry.cloned_at.empty()) entry.cloned_at = now;
  (void)write_inventory(workspace, inventory);  // the activation goes on regardless
}

void record_build(const Workspace& workspace, const std::string& name, const std::string& commit,
                  const std::optional<RevsRequest>& revs) {
  std::lock_guard lock(workspace.inventory_lock);
  Inventory inventory = read_inventory_file(workspace);
  const auto it = inventory.find(name);
  if (it == inventory.end()) return;
  it->second.last_built_sha = commit;
  it->second.last_built_revs = revs;
  (void)write_inventory(workspace, inventory);
}

std::optional<std::string> lookup_last_built_sha(const Workspace& workspace, const std::string& name) {
  const Inventory inventory = read_inventory(workspace);
  const auto it = inventory.find(name);
  return it == inventory.end() ? std::nullopt : it->second.last_built_sha;
}

std::optional<RevsRequest> lookup_last_built_revs(const Workspace& workspace, const std::string& name) {
  const Inventory inventory = read_inventory(workspace);
  const auto it = inventory.find(name);
  return it == inventory.end() ? std::nullopt : it->second.last_built_revs;
}

WorkspaceStatus reconcile_inventory(const Workspace& workspace) {
  std::lock_guard lock(workspace.inventory_lock);
  Inventory inventory = read_inventory_file(workspace);
  std::set<std::string> found;
  const fs::path repos = workspace.repos_dir();
  std::error_code ec;
  if (fs::is_directory(repos, ec)) {
    auto visible_dirs = [](const fs::path& dir, std::error_code& list_ec) {
      std::vector<fs::directory_entry> dirs;
      fs::directory_iterator it(dir, list_ec);
      if (list_ec) return dirs;
      for (; it != fs::directory_iterator(); it.increment(list_ec)) {
        if (list_ec) return dirs;
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec) || entry_ec) continue;
        if (lossy_utf8(it->path().filename().native()).starts_with('.')) continue;
        dirs.push_back(*it);
      }
      return dirs;
    };
    std::error_code list_ec;
    const auto owners = visible_dirs(repos, list_ec);
    if (list_ec) return WorkspaceError::of(list_ec.message());
    for (const auto& owner : owners) {
      const auto clones = visible_dirs(owner.path(), list_ec);
      if (list_ec) return WorkspaceError::of(list_ec.message());
      for (const auto& clone : clones) {
        const std::string name =
            lossy_utf8(owner.path().filename().native()) + "/" + lossy_utf8(clone.path().filename().native());
        found.insert(name);
        if (inventory.count(name) != 0) continue;
        std::string stamp = format_utc_timestamp(std::chrono::system_clock::now());
        struct stat st {};
        if (::lstat(clone.path().c_str(), &st) == 0) {
          stamp = format_utc_timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtime)));
        }
        inventory[name] = InventoryEntry{stamp, stamp, 0, false, std::nullopt, std::nullopt};
      }
    }
  }
  for (auto& [name, entry] : inventory) {
    if (found.count(name) == 0) entry.stale = true;
  }
  return write_inventory(workspace, inventory);
}

}  // namespace tessel::rivet
