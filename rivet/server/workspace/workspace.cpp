/*
 * Builds workspaces of both kinds, guards access to their active state and supplies the path and
 * name helpers that root switching relies on. A workspace is created by one of the two opening
 * functions, may then pass through the with_ builders while it has a single owner, and is shared
 * only after that. From then on the active name and root are read as copies under the state lock,
 * and the root source under a mutex of its own. Containment checks compare path components without
 * touching the disk, so the roots and boundaries stored here are made canonical first.
 */
#include "rivet/server/workspace/workspace.h"

#include <fnmatch.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "rivet/list_orders/list_orders.h"
#include "rivet/server/workspace/git_process.h"
#include "rivet/server/workspace/inventory.h"

namespace tessel::rivet {

namespace fs = std::filesystem;

namespace {
// Kept per thread, because the question is whether the current thread is inside a hook; a hook
// running elsewhere must not make this thread refuse.
thread_local int tls_activation_hook_depth = 0;

// The error_code overload does not throw: a path that cannot be examined counts as no directory.
bool is_existing_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

WorkspaceStatus ensure_directory(const fs::path& path, std::string_view what) {
  if (is_existing_directory(path)) return done();
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec || !is_existing_directory(path)) {
    // The path may turn out not to be a directory although no error was reported; the caller still
    // needs a cause to show, so one is supplied.
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return WorkspaceError::with_system(fmt::format("failed to create {} {}", what, path_text(path)), ec);
  }
  return done();
}
}  // namespace

int activation_hook_depth() { return tls_activation_hook_depth; }
// A counter rather than a flag, so that when nested scopes end, the inner one does not clear the
// outer one's mark.
ActivationHookScope::ActivationHookScope() { ++tls_activation_hook_depth; }
ActivationHookScope::~ActivationHookScope() { --tls_activation_hook_depth; }

// Returns a copy, which stays valid after the lock is released even if another thread switches the
// root.
std::optional<std::string> Workspace::active_repo_name() const {
  std::shared_lock lock(state_mutex);
  return state.active_name;
}

std::optional<fs::path> Workspace::active_root() const {
  std::shared_lock lock(state_mutex);
  return state.active_root;
}

RootSource Workspace::root_source() const {
  std::lock_guard lock(root_source_mutex);
  return root_source_value;
}

void Workspace::set_root_source(RootSource source) {
  std::lock_guard lock(root_source_mutex);
  root_source_value = source;
}

WorkspaceResult<SharedWorkspace> open_github_workspace(const fs::path& dir, std::uint32_t stale_after_days,
                                                       BuildHook build_hook) {
  if (auto made = ensure_directory(dir, "workspace dir"); !made.ok()) return std::move(made.error());
  if (auto made = ensure_directory(dir / "repos", "repos dir"); !made.ok()) return std::move(made.error());
  auto workspace = std::make_shared<Workspace>();
  workspace->root = dir;
  workspace->kind = WorkspaceKind::Github;
  workspace->stale_after_days = stale_after_days;
  workspace->build_hook = std::move(build_hook);
  // Runs once the fields above are filled in, and a failure here means that the caller gets no
  // workspace at all.
  if (auto reconciled = reconcile_inventory(*workspace); !reconciled.ok()) return std::move(reconciled.error());
  return workspace;
}

WorkspaceResult<SharedWorkspace> init_local_workspace(const fs::path& root, BuildHook build_hook) {
  if (!is_existing_directory(root)) {
    return WorkspaceError::of(
        fmt::format("local workspace root does not exist or is not a directory: {}", path_text(root)));
  }
  std::error_code ec;
  // The canonical form serves as root, as active root and, when no sandbox is set, as the boundary
  // for later switches, so all of these compare correctly in path_within.
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return WorkspaceError::with_system(fmt::format("failed to canonicalize local root {}", path_text(root)), ec);
  if (auto made = ensure_directory(canonical / ".mcp-workspace", "local-workspace dir"); !made.ok()) {
    return std::move(made.error());
  }
  auto workspace = std::make_shared<Workspace>();
  workspace->root = canonical;
  workspace->kind = WorkspaceKind::Local;
  workspace->stale_after_days = 4294967295u;
  workspace->build_hook = std::move(build_hook);
  {
    std::unique_lock lock(workspace->state_mutex);
    // The root counts as active from the start; the build hook is only stored here, not run.
    workspace->state.active_name = local_repo_name(canonical);
    workspace->state.active_root = canonical;
  }
  return workspace;
}

// The workspace is taken by value, so the caller must move its pointer in. Passing a copy leaves
// two owners and the call is refused. On success the canonical boundary is stored and the same
// workspace is returned.
WorkspaceResult<SharedWorkspace> with_sandbox_root(SharedWorkspace workspace, const fs::path& path) {
  if (workspace->kind == WorkspaceKind::Github) {
    return WorkspaceError::of("sandbox_root is only valid for local workspaces (this one is github)");
  }
  if (!is_existing_directory(path)) {
    return WorkspaceError::of(fmt::format("sandbox_root does not exist or is not a directory: {}", path_text(path)));
  }
  std::error_code ec;
  const fs::path boundary = fs::canonical(path, ec);
  if (ec)
    return WorkspaceError::with_system(fmt::format("failed to canonicalize sandbox_root {}", path_text(path)), ec);
  // Without this test a workspace could start outside its own boundary, since switch_local_root
  // checks only the roots it is asked to move to.
  if (auto active = workspace->active_root(); active && !path_within(*active, boundary)) {
    return WorkspaceError::of(fmt::format(
        "active root {} is outside sandbox_root {}: the configured root must lie inside the containment boundary",
        path_text(*active), path_text(boundary)));
  }
  // Weak references cannot be counted through shared_ptr; every owner is.
  if (workspace.use_count() != 1) {
    return WorkspaceError::of(fmt::format(
        "with_sandbox_root called after the workspace was cloned; the containment boundary {} would not be enforced",
        path_text(boundary)));
  }
  workspace->sandbox_root = boundary;
  return workspace;
}

// Has the same single-owner rule as with_sandbox_root, but a shared workspace only causes a
// warning and comes back unchanged, so the caller must move its pointer in to be sure of the
// attachment.
SharedWorkspace with_activation_transaction(SharedWorkspace workspace, std::shared_ptr<ActivationTransaction> txn) {
  if (workspace.use_count() == 1) {
    workspace->activation_transaction = std::move(txn);
  } else {
    spdlog::warn("with_activation_transaction called after the workspace was cloned; transaction not attached");
  }
  return workspace;
}

std::string describe_active(const ActiveState& state) {
  if (state.active_root) return path_text(*state.active_root);
  if (state.active_name) return *state.active_name;
  return "nothing";
}

void prune_empty_owner_dirs(const Workspace& workspace) {
  std::error_code ec;
  fs::directory_iterator owners(workspace.repos_dir(), ec);
  if (ec) return;
  // Candidates are collected first and removed afterwards, so the directory is not changed while
  // it is being iterated.
  std::vector<fs::path> empty_owners;
  for (const fs::directory_entry& owner : owners) {
    std::error_code dir_ec;
    if (!owner.is_directory(dir_ec)) continue;
    fs::directory_iterator listing(owner.path(), dir_ec);
    if (dir_ec) continue;
    if (!visible_dir_entries(std::move(listing)).next()) empty_owners.push_back(owner.path());
  }
  for (const fs::path& owner : empty_owners) {
    std::error_code remove_ec;
    // is_directory above follows links, so a link to an empty directory can be among the
    // candidates.
    if (fs::is_symlink(fs::symlink_status(owner, remove_ec))) {
      fs::remove(owner, remove_ec);  // the link itself, never its target
    } else {
      // The directory may still hold entries that the visible listing left out, and a plain remove
      // would fail on those.
      fs::remove_all(owner, remove_ec);
    }
  }
}

// One matching pattern is enough; an empty list matches nothing.
bool workspace_applies_to_matches(const std::vector<std::string>& patterns, const std::string& base_name) {
  // fnmatch without FNM_PATHNAME: "*" also matches "/"; a backslash escapes.
  for (const auto& pattern : patterns) {
    if (::fnmatch(pattern.c_str(), base_name.c_str(), 0) == 0) return true;
  }
  return false;
}

// "/srv/app" becomes "local/app". A trailing slash leaves an empty filename, so "/srv/app/" would
// become "local/local"; the callers here pass canonical paths, which carry none.
std::string local_repo_name(const fs::path& path) {
  const fs::path name = path.filename();
  const std::string text = name.native();
  if (text.empty() || text == "." || text == ".." || text == "/") return "local/local";
  return "local/" + lossy_utf8(text);
}

// Comparing whole components keeps "/srv/app2" out of "/srv/app", which a string prefix test would
// let in. A path lies within itself. Links and ".." are not resolved, so both arguments should be
// canonical.
bool path_within(const fs::path& path, const fs::path& boundary) {
  auto components = [](const fs::path& p) {
    std::vector<fs::path> parts;
    for (const auto& part : p) {
      if (!part.empty()) parts.push_back(part);  // a trailing separator yields an empty one
    }
    return parts;
  };
  const auto inner = components(path);
  const auto outer = components(boundary);
  // The size test must come first: std::equal with three iterators would otherwise read past the
  // end of a shorter inner path.
  return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

}  // namespace tessel::rivet
