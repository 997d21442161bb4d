/*
 * Answers one repository management request with one text. parse_repo_management_args turns JSON
 * into arguments, repo_management_tool turns away a call without a workspace, and manage_repos
 * picks the action; fetching and building lie behind activate. Two locks guard the shared data:
 * inventory_lock spans each read, change and write of the inventory file here, and state_mutex
 * covers the active name, its root and the published value. No function here takes both at once.
 */
#include "rivet/server/workspace/repo_management.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "rivet/common/utc_time.h"
#include "rivet/server/arg_schema.h"
#include "rivet/server/workspace/activation.h"
#include "rivet/server/workspace/git_process.h"
#include "rivet/server/workspace/inventory.h"

namespace tessel::rivet {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Quotes a name for an error text, with quotation marks and control characters escaped. The
// replace handler matters because the default one throws on invalid UTF-8, and these names failed
// validation.
std::string json_quoted_name(const std::string& name) {
  return json(name).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Sweeps clones whose last access is older than stale_after_days and returns a note to put before
// the answer, empty when nothing was swept. Entries stay in the inventory marked stale, which lets
// list_repos offer to fetch them again. With 7 days the cutoff lies 604800 seconds back, and an
// entry accessed exactly then is kept.
std::string sweep_idle_clones(Workspace& workspace) {
  const std::int64_t cutoff = now_seconds() - static_cast<std::int64_t>(workspace.stale_after_days) * 86400;
  const auto active = workspace.active_repo_name();
  std::vector<std::string> swept;
  {
    // Held from the read to the write, so a change made by delete_repo in between cannot be
    // overwritten.
    std::lock_guard lock(workspace.inventory_lock);
    Inventory inventory = read_inventory_file(workspace);
    for (auto& [name, entry] : inventory) {
      if (entry.stale || name == active) continue;
      // A timestamp that cannot be parsed counts as second 0 of the epoch, so its entry is treated
      // as idle.
      if (parse_utc_timestamp(entry.last_accessed).value_or(0) >= cutoff) continue;
      auto clone = clone_dir_for(workspace, name);
      if (!clone.ok()) continue;  // not owner/repo: left alone
      std::error_code ec;
      fs::remove_all(*clone, ec);
      entry.stale = true;
      swept.push_back(name);
    }
    if (swept.empty()) return "";
    (void)write_inventory(workspace, inventory);
  }
  prune_empty_owner_dirs(workspace);
  return fmt::format("[Swept {} idle repo(s) (>{}d): {}]\n\n", swept.size(), workspace.stale_after_days,
                     fmt::join(swept, ", "));
}

// Rounds down: 7200 seconds give "2h ago", 90000 give "1d ago". A timestamp in the future has a
// negative age and reads as "just now".
std::string age_text(const std::string& last_accessed) {
  const auto then = parse_utc_timestamp(last_accessed);
  if (!then) return "unknown";
  const std::int64_t age = now_seconds() - *then;
  if (age < 3600) return "just now";
  if (age >= 86400) return fmt::format("{}d ago", age / 86400);
  return fmt::format("{}h ago", age / 3600);
}

std::string list_repos(Workspace& workspace) {
  const Inventory inventory = read_inventory(workspace);
  if (inventory.empty()) return "No repos cloned yet. Call repo_management('org/repo') to clone one.";
  const auto active = workspace.active_repo_name();
  std::vector<std::string> live, stale;
  for (const auto& [name, entry] : inventory) {
    const std::string details = fmt::format("{} access{}, last {}", entry.access_count,
                                            entry.access_count == 1 ? "" : "es", age_text(entry.last_accessed));
    if (entry.stale) {
      stale.push_back(fmt::format("  {}  [STALE — re-fetch with repo_management('{}')]  ({})", name, name, details));
    } else {
      live.push_back(fmt::format("  {}{}  ({})", name, name == active ? " [active]" : "", details));
    }
  }
  // The inventory is not empty here, so at least one section is written; the blank line appears
  // only between two.
  std::string out;
  if (!live.empty()) out = fmt::format("{} live repo(s):\n{}", live.size(), fmt::join(live, "\n"));
  if (!stale.empty()) {
    if (!out.empty()) out += "\n\n";
    out += fmt::format("{} stale repo(s):\n{}", stale.size(), fmt::join(stale, "\n"));
  }
  return out;
}

// Works in the order disk, inventory, active state. A failed removal returns before the other two
// are touched, so neither claims that the repo is gone.
std::string delete_repo(Workspace& workspace, const std::string& name) {
  auto clone = clone_dir_for(workspace, name);
  if (!clone.ok()) return fmt::format("delete failed: {}", clone.error().message);
  std::error_code ec;
  // Looks at a link itself, so a dangling link still counts as existing and is removed.
  const bool existed = fs::exists(fs::symlink_status(*clone, ec));
  if (existed) {
    fs::remove_all(*clone, ec);
    if (ec) return "delete failed: failed to remove repo dir";
  }
  {
    std::lock_guard lock(workspace.inventory_lock);
    Inventory inventory = read_inventory_file(workspace);
    // Runs even when no directory was found, so an entry whose clone has vanished is marked stale
    // too.
    if (const auto it = inventory.find(name); it != inventory.end()) {
      it->second.stale = true;
      (void)write_inventory(workspace, inventory);
    }
  }
  prune_empty_owner_dirs(workspace);
  if (!existed) return fmt::format("Nothing to delete — '{}' not found.", name);
  // The three fields are cleared together under the exclusive lock, so a reader holding the shared
  // lock never sees a half-cleared state.
  std::unique_lock lock(workspace.state_mutex);
  if (workspace.state.active_name == name) {
    workspace.state.active_name.reset();
    workspace.state.active_root.reset();
    workspace.state.published.reset();
    return "Deleted repo. Active repo cleared.";
  }
  return "Deleted repo.";
}

// The outermost message, or for a failed source step the failure beneath it,
// so that an offline fetch reads as "git fetch failed: …".
std::string failure_detail(const WorkspaceError& error) {
  // This rests on the wording of the message: if the phrase changes where the error is made, the
  // outer message is returned instead.
  if (!error.causes.empty() && error.message.find("source preparation failed") != std::string::npos) {
    return error.causes.front();
  }
  return error.message;
}

}  // namespace

// Returns nullopt for an acceptable name. The first test must stay first: it ensures one slash
// with a non-empty part on each side, which makes the later reads of name[0] and name[slash + 1]
// valid. "org/", "/repo" and "a/b/c" fail it.
std::optional<std::string> invalid_repo_name_text(const std::string& name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == name.size() ||
      name.find('/', slash + 1) != std::string::npos) {
    return fmt::format("Invalid repo name {}. Expected 'org/repo' (exactly one slash).", json_quoted_name(name));
  }
  for (const char c : name) {
    // The ranges are spelled out in ASCII, so the answer does not depend on the locale and other
    // bytes are refused.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || c == '/';
    if (!ok)
      return fmt::format("Invalid repo name {}. Letters/digits/dots/hyphens/underscores only.", json_quoted_name(name));
  }
  // "." and ".." would leave the repos directory; a leading dot names a
  // hidden directory the workspace never lists.
  if (name[0] == '.' || name[slash + 1] == '.') {
    return fmt::format("Invalid repo name {}. A part may not be \".\", \"..\" or begin with \".\".",
                       json_quoted_name(name));
  }
  return std::nullopt;
}

// Chooses the action by a fixed precedence. A local workspace refuses a name or delete and treats
// the rest as a rebuild, with or without update. Otherwise update comes first and ignores name and
// delete, a missing name means the list, and a given name is checked before deletion or activation
// uses it. So update=true with name='a/b' refreshes the active repo, whichever that is.
std::string manage_repos(Workspace& workspace, const RepoManagementArgs& args) {
  if (workspace.kind == WorkspaceKind::Local) {
    if (args.name) {
      return "Local-workspace mode does not accept a repo name. Use `set_root_dir(path)` to switch the active root, "
             "or pass `update=true` / `force_rebuild=true` to rebuild against the current root.";
    }
    if (args.delete_repo) {
      return "Local-workspace mode does not support `delete`. The root is owned by the operator; remove it manually.";
    }
    std::optional<std::string> name;
    std::optional<fs::path> root;
    {
      // Name and root are copied under one lock so that they belong together; it is released
      // before activate runs.
      std::shared_lock lock(workspace.state_mutex);
      name = workspace.state.active_name;
      root = workspace.state.active_root;
    }
    if (!name) return "No active local root.";
    auto revs = args.revs ? args.revs : lookup_last_built_revs(workspace, *name);
    auto outcome = activate(workspace, *name, args.force_rebuild, revs, RequestKind::refresh(root));
    return outcome.ok() ? *outcome : fmt::format("rebuild failed: {}", failure_detail(outcome.error()));
  }

  // Runs before the request is examined, so the answers below carry the note even when they report
  // an error.
  const std::string note = sweep_idle_clones(workspace);
  if (args.update) {
    std::optional<std::string> name;
    std::optional<fs::path> root;
    {
      std::shared_lock lock(workspace.state_mutex);
      name = workspace.state.active_name;
      root = workspace.state.active_root;
    }
    if (!name) return note + "No active repository. Call repo_management('org/repo') first.";
    // A refresh without revs falls back on the recorded ones, whereas activation by name passes
    // args.revs as it is.
    auto revs = args.revs ? args.revs : lookup_last_built_revs(workspace, *name);
    auto outcome = activate(workspace, *name, args.force_rebuild, revs, RequestKind::refresh(root));
    return note + (outcome.ok() ? *outcome : fmt::format("update failed: {}", failure_detail(outcome.error())));
  }
  if (!args.name) return note + list_repos(workspace);
  if (auto invalid = invalid_repo_name_text(*args.name)) return note + *invalid;
  if (args.delete_repo) return note + delete_repo(workspace, *args.name);
  auto outcome = activate(workspace, *args.name, args.force_rebuild, args.revs, RequestKind::activation());
  // Unlike the refresh branches, this reports the outermost message, not the cause beneath it.
  return note + (outcome.ok() ? *outcome : fmt::format("activate failed: {}", outcome.error().message));
}

std::string repo_management_tool(Workspace* workspace, const RepoManagementArgs& args) {
  if (workspace == nullptr) return "repo_management requires --workspace mode.";
  return manage_repos(*workspace, args);
}

// Starts from the defaults and overwrites what is present. A null value counts as absent, the
// first value of a wrong type ends the parse, and unknown keys are skipped without an error.
MessageOr<RepoManagementArgs> parse_repo_management_args(const json& arguments) {
  RepoManagementArgs args;
  if (arguments.is_null()) return args;
  if (!arguments.is_object()) return fail_text("arguments must be an object");
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    const std::string& key = it.key();
    const json& v = *it;
    if (key == "name") {
      if (v.is_null()) continue;
      if (!v.is_string()) return fail_text("name: expected a string");
      args.name = v.get<std::string>();
    } else if (key == "delete" || key == "update" || key == "force_rebuild") {
      if (v.is_null()) continue;
      if (!v.is_boolean()) return fail_text(fmt::format("{}: expected a boolean", key));
      (key == "delete" ? args.delete_repo : key == "update" ? args.update : args.force_rebuild) = v.get<bool>();
    } else if (key == "revs") {
      auto revs = revs_from_json(v);
      if (!revs.ok()) return fail_text(revs.message());
      args.revs = *revs;
    }
  }
  return args;
}

// The field names must match the keys compared in parse_repo_management_args, which would silently
// skip a renamed one.
json repo_management_schema() {
  return ArgSchema("RepoManagementArgs")
      .field("name", FieldType::OptionalText, "org/repo to clone and activate. Omit for list mode.")
      .field("delete", FieldType::Boolean, "Delete the repo + inventory entry instead of activating.", false, false)
      .field("update", FieldType::Boolean, "Refresh the active repo (no name required).", false, false)
      .field("force_rebuild", FieldType::Boolean,
             "Bypass the auto-rebuild gate: re-run the post-activate hook\neven when the HEAD SHA matches the last "
             "successful build.\nUseful after upgrading the builder code itself.",
             false, false)
      .field("revs", FieldType::OptionalRevs,
             "Optionally load multiple git revisions of the repo into one graph.\nAn integer N loads the newest N "
             "stable release tags of the repo's\ndominant tag family plus HEAD (prereleases like rc/dev and\nunrelated "
             "tag families are skipped); a list of strings uses those\ngit revspecs (tags, branches, or SHAs) "
             "verbatim. Omit for the\ndefault single-revision (HEAD) activation. A revs request always\nrebuilds (the "
             "SHA-skip gate applies only to the plain path).")
      .definition("RevsRequest", revs_request_schema())
      .build();
}

}  // namespace tessel::rivet
