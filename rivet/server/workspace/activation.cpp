/*
 * Makes a repository clone or a local directory the active root, building it first when needed.
 * activate draws a request number, prepares the source, picks a build plan, builds without holding
 * state_mutex, then takes that lock again to commit and publish, provided no newer request has
 * displaced it. A request that was displaced or abandoned returns ordinary text, while a failed
 * step returns an error. Builds run either through the hooks, one activation at a time, or through
 * an activation_transaction, where requests may overlap and the numbers settle which one
 * publishes.
 */
#include "rivet/server/workspace/activation.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "rivet/common/service_hosts.h"
#include "rivet/server/workspace/git_process.h"
#include "rivet/server/workspace/inventory.h"
#include "rivet/server/workspace/local_fingerprint.h"

namespace tessel::rivet {

namespace fs = std::filesystem;

namespace {

struct PreparedSource {
  fs::path root;
  std::string commit;
  std::string action;  // "cloned", "updated" or "current"
};

// Two absent roots count as equal. Otherwise containment must hold both ways, since one root may
// lie inside the other without being the same.
bool same_root(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
  if (!a || !b) return !a && !b;
  return path_within(*a, *b) && path_within(*b, *a);
}

std::string latest_text(const std::optional<std::uint64_t>& latest) {
  return latest ? std::to_string(*latest) : "unknown";
}

// Git run inside a clone never climbs above its owner directory looking for
// another repository, should the clone's own .git be missing or broken.
std::vector<std::string> ceiling_env(const fs::path& clone) {
  return {"GIT_CEILING_DIRECTORIES=" + clone.parent_path().native()};
}

// --end-of-options keeps a revision that starts with a dash from being read as an option. A run
// without output means git could not be started; a successful run that prints nothing is also
// treated as a failure.
WorkspaceResult<std::string> rev_parse_in_clone(const fs::path& clone, const std::string& revision) {
  GitRun run =
      run_git_at({"rev-parse", "--verify", "--quiet", "--end-of-options", revision}, clone, ceiling_env(clone));
  if (!run.output) return WorkspaceError::with_system("git rev-parse failed", run.spawn_error);
  std::string out = lossy_trimmed(run.output->out);
  if (!run.output->succeeded() || out.empty()) {
    return WorkspaceError::of(fmt::format("git rev-parse {} failed: {}", revision, lossy_trimmed(run.output->err)));
  }
  return out;
}

WorkspaceResult<PreparedSource> prepare_clone(const Workspace& workspace, const std::string& name) {
  auto dir = clone_dir_for(workspace, name);
  if (!dir.ok()) return std::move(dir.error());
  const fs::path clone = *dir;
  std::error_code ec;
  // symlink_status does not follow links, so a .git that is a dangling link still counts as
  // present.
  const bool has_git = fs::exists(fs::symlink_status(clone / ".git", ec));
  if (!has_git) {
    // Anything at the clone path without a .git is a leftover (a failed clone,
    // a removed checkout): cloned afresh in its place.
    if (fs::exists(fs::symlink_status(clone, ec))) fs::remove_all(clone, ec);
    // The error code is not examined: if the directory could not be made, the clone below fails
    // and git's own message is returned.
    fs::create_directories(clone.parent_path(), ec);
    const std::string url = service_hosts().web + "/" + name + ".git";
    // tree:0 fetches the commits but leaves trees and file contents to be fetched on demand. The
    // "--" ends the options before the URL and path.
    GitRun run = run_git_at({"clone", "--filter=tree:0", "--tags", "--", url, clone.native()});
    if (!run.output) return WorkspaceError::with_system("failed to spawn `git clone`", run.spawn_error);
    if (!run.output->succeeded()) {
      return WorkspaceError::of(fmt::format("git clone failed: {}", lossy_trimmed(run.output->err)));
    }
    auto head = rev_parse_in_clone(clone, "HEAD");
    if (!head.ok()) return std::move(head.error());
    return PreparedSource{clone, *head, "cloned"};
  }
  GitRun fetch = run_git_at({"fetch", "origin", "--tags"}, clone, ceiling_env(clone));
  if (!fetch.output) return WorkspaceError::with_system("git fetch failed", fetch.spawn_error);
  if (!fetch.output->succeeded()) {
    return WorkspaceError::of(fmt::format("git fetch failed: {}", lossy_trimmed(fetch.output->err)));
  }
  // HEAD is read before any reset and FETCH_HEAD after the fetch that writes it, so comparing them
  // tells whether the checkout is behind. When they are equal the working tree is left untouched.
  auto head = rev_parse_in_clone(clone, "HEAD");
  if (!head.ok()) return std::move(head.error());
  auto fetched = rev_parse_in_clone(clone, "FETCH_HEAD");
  if (!fetched.ok()) return std::move(fetched.error());
  if (*head == *fetched) return PreparedSource{clone, *head, "current"};
  // A hard reset rather than a merge, so rewritten upstream history is followed too; local edits
  // to tracked files are lost.
  GitRun reset = run_git_at({"reset", "--hard", "FETCH_HEAD"}, clone, ceiling_env(clone));
  if (!reset.output) return WorkspaceError::with_system("git reset failed", reset.spawn_error);
  if (!reset.output->succeeded()) {
    return WorkspaceError::of(fmt::format("git reset failed: {}", lossy_trimmed(reset.output->err)));
  }
  auto after = rev_parse_in_clone(clone, "HEAD");
  if (!after.ok()) return std::move(after.error());
  return PreparedSource{clone, *after, "updated"};
}

// A refresh works on the root that is already active; an activation may bring its own. The commit
// here is a fingerprint of the directory, and the action comes from comparing it with the last
// build: no record gives "cloned" although nothing is copied, an equal one "current", a different
// one "updated".
WorkspaceResult<PreparedSource> prepare_local(const Workspace& workspace, const RequestKind& kind,
                                              const std::optional<std::string>& last_sha) {
  std::optional<fs::path> root = kind.tag == RequestKind::Tag::Activation ? kind.root : std::nullopt;
  if (!root) root = workspace.active_root();
  if (!root) return WorkspaceError::of("internal error: local activation without a root");
  std::string commit = local_fingerprint(*root);
  std::string action = !last_sha ? "cloned" : (*last_sha == commit ? "current" : "updated");
  return PreparedSource{*root, std::move(commit), std::move(action)};
}

}  // namespace

// Runs without the ceiling used for clones, so git may climb from dir to the repository that
// contains it.
WorkspaceResult<std::string> git_rev_parse(const fs::path& dir, const std::string& revision) {
  GitRun run = run_git_at({"rev-parse", revision}, dir);
  if (!run.output) return WorkspaceError::with_system("git rev-parse failed", run.spawn_error);
  std::string out = lossy_trimmed(run.output->out);
  if (!run.output->succeeded() || out.empty()) {
    return WorkspaceError::of(fmt::format("git rev-parse {} failed: {}", revision, lossy_trimmed(run.output->err)));
  }
  return out;
}

// Accepts exactly one slash: "a/b" passes, "a" and "a/b/c" do not. The result need not exist yet,
// as prepare_clone asks for the path before cloning.
WorkspaceResult<fs::path> clone_dir_for(const Workspace& workspace, const std::string& name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string::npos || name.find('/', slash + 1) != std::string::npos) {
    return WorkspaceError::of(fmt::format("invalid repository name {}", name));
  }
  const std::string owner = name.substr(0, slash);
  const std::string repo = name.substr(slash + 1);
  for (const std::string& part : {owner, repo}) {
    // Refusing a leading dot rules out "." and ".." as well as hidden names such as ".git".
    if (part.empty() || part.front() == '.') {
      return WorkspaceError::of(fmt::format("repository name part '{}' is not accepted", part));
    }
  }
  const fs::path repos = workspace.repos_dir();
  const fs::path clone = repos / owner / repo;
  if (!path_within(clone.lexically_normal(), repos.lexically_normal()) ||
      clone.lexically_normal().lexically_relative(repos.lexically_normal()) != fs::path(owner) / repo) {
    return WorkspaceError::of(fmt::format("repository {} would lie outside the repos directory", name));
  }
  std::error_code ec;
  // The checks above compare text only and cannot see links on disk. A linked owner or clone
  // directory would send git, and the remove_all in prepare_clone, somewhere else. A component
  // that does not exist passes.
  for (const fs::path& component : {repos / owner, clone}) {
    if (fs::is_symlink(fs::symlink_status(component, ec))) {
      return WorkspaceError::of(fmt::format("{} is a symbolic link; refusing to use it", path_text(component)));
    }
  }
  return clone;
}

WorkspaceResult<std::string> activate(Workspace& workspace, const std::string& name, bool force,
                                      const std::optional<RevsRequest>& revs, const RequestKind& kind) {
  std::unique_lock<std::mutex> sequential;
  // Without a transaction this lock is held for the whole call, so hook builds do not overlap.
  if (!workspace.activation_transaction) sequential = std::unique_lock(workspace.activation_lock);
  const bool is_refresh = kind.tag == RequestKind::Tag::Refresh;

  std::uint64_t number = 0;
  {
    std::unique_lock lock(workspace.state_mutex);
    ActiveState& state = workspace.state;
    // Tested before a number is drawn, so an abandoned refresh does not displace any other
    // request.
    if (is_refresh && (state.active_name != name || !same_root(state.active_root, kind.root))) {
      return fmt::format(
          "Refresh of '{}' was abandoned before it started: the active root is now {}. Nothing was rebuilt — a "
          "refresh never changes which root is active.",
          name, describe_active(state));
    }
    number = ++state.request_counter;
    state.latest_request = number;
    if (!is_refresh) state.latest_activation = number;
  }
  // Read before record_build, at the end, replaces them.
  const std::optional<std::string> last_sha = lookup_last_built_sha(workspace, name);
  const std::optional<RevsRequest> last_revs = lookup_last_built_revs(workspace, name);

  auto source = workspace.kind == WorkspaceKind::Github ? prepare_clone(workspace, name)
                                                        : prepare_local(workspace, kind, last_sha);
  if (!source.ok()) {
    return std::move(source.error()).wrapped(fmt::format("activation request {} source preparation failed", number));
  }
  const PreparedSource& prepared = *source;

  std::optional<std::vector<std::string>> resolved;
  // Resolved after the source is prepared, so revisions that the fetch just brought in can be
  // found.
  if (revs) {
    auto list = resolve_revs(prepared.root, *revs);
    if (!list.ok()) {
      return std::move(list.error()).wrapped(fmt::format("activation request {} revision resolution failed", number));
    }
    resolved = std::move(*list);
  }

  record_repo_access(workspace, name, prepared.action);

  BuildPlan plan;
  {
    std::shared_lock lock(workspace.state_mutex);
    const auto& published = workspace.state.published;
    const bool published_matches =
        published && published->name == name && same_root(published->root, prepared.root) && !published->revisions;
    // "current" alone does not prove that the commit was built. If an update was checked out but
    // its build failed, the next call finds HEAD equal to FETCH_HEAD, yet last_sha still names the
    // older commit, so it builds. A last build with revisions, or a publication that differs, also
    // rules out skipping.
    if (prepared.action == "current" && !revs && !force && !last_revs && last_sha == prepared.commit &&
        published_matches) {
      plan.kind = BuildPlanKind::Skip;
    } else if (resolved && (workspace.activation_transaction || workspace.revs_build_hook)) {
      plan.kind = BuildPlanKind::Revisions;
      plan.revisions = *resolved;
    } else {
      plan.kind = BuildPlanKind::Single;
    }
  }

  // The caller must hold state_mutex. An activation yields only to newer activations, a refresh to
  // any newer request: if activation 5 is running when refresh 6 starts, 5 may still publish, but
  // refresh 5 gives way to activation 6.
  auto latest_of_kind = [&]() {
    return is_refresh ? workspace.state.latest_request : workspace.state.latest_activation;
  };

  ActivationHookScope hook_scope;
  WorkspaceResult<PreparedBuild> build = PreparedBuild{};
  if (workspace.activation_transaction) {
    build = workspace.activation_transaction->prepare(ActivationRequest{prepared.root, name, plan, number});
  } else {
    // A skipped plan or an unset hook leaves this as success.
    WorkspaceStatus built = done();
    if (plan.kind == BuildPlanKind::Single && workspace.build_hook) {
      built = workspace.build_hook(prepared.root, name);
    } else if (plan.kind == BuildPlanKind::Revisions && workspace.revs_build_hook) {
      built = workspace.revs_build_hook(prepared.root, name, plan.revisions);
    }
    if (!built.ok()) {
      build = std::move(built.error());
    } else {
      std::optional<std::string> report;
      if (workspace.report_hook) report = workspace.report_hook(prepared.root, name);
      // Wrapping the report in a commit function lets both build modes share the publication path
      // below.
      build = PreparedBuild{[report]() -> WorkspaceResult<std::optional<std::string>> { return report; }};
    }
  }
  // Nothing has been published at this point, so the earlier activation stays in place. The
  // failure is returned as an error only if this request is still the latest of its kind.
  if (!build.ok()) {
    std::optional<std::uint64_t> latest;
    {
      std::shared_lock lock(workspace.state_mutex);
      latest = latest_of_kind();
    }
    if (latest == number) {
      return WorkspaceError::of(fmt::format("activation request {} for '{}' failed during preparation: {}", number,
                                            name, build.error().message));
    }
    return fmt::format(
        "Activation request {} for '{}' was superseded by request {} before its failed build could "
        "publish.",
        number, name, latest_text(latest));
  }

  std::optional<std::string> report;
  {
    std::unique_lock lock(workspace.state_mutex);
    ActiveState& state = workspace.state;
    const auto latest = latest_of_kind();
    // Checked under the same exclusive lock that publishes, so no newer number can be drawn in
    // between.
    if (latest != number) {
      return fmt::format(
          "Activation request {} for '{}' was superseded by request {} before publication; its prepared build was "
          "discarded.",
          number, name, latest_text(latest));
    }
    // Being the latest request is not enough for a refresh: activation 5 may publish another root
    // while refresh 6 is building, and 6 is still the newest number.
    if (is_refresh && (state.active_name != name || !same_root(state.active_root, kind.root))) {
      return fmt::format(
          "Refresh request {} for '{}' was abandoned: the active root moved to {} while it rebuilt, and a refresh "
          "never changes which root is active. Its prepared build was discarded.",
          number, name, describe_active(state));
    }
    // commit runs with state_mutex held, so it must not take that lock itself. If it fails, the
    // active name, root and publication keep their old values.
    auto committed = build->commit ? build->commit() : WorkspaceResult<std::optional<std::string>>(std::nullopt);
    if (!committed.ok()) {
      return std::move(committed.error())
          .wrapped(fmt::format("activation request {} for '{}' failed during commit", number, name));
    }
    report = std::move(*committed);
    state.active_name = name;
    state.active_root = prepared.root;
    state.published = PublishedActivation{name, prepared.root, prepared.commit,
                                          plan.kind == BuildPlanKind::Revisions ? resolved : std::nullopt, number};
  }
  // Recorded once the state lock is released: the inventory lock is never
  // taken under it.
  if (plan.kind != BuildPlanKind::Skip) {
    // The revisions are recorded as requested, not as resolved. Their presence makes a later
    // activation without revisions build instead of skipping.
    record_build(workspace, name, prepared.commit,
                 plan.kind == BuildPlanKind::Revisions ? revs : std::optional<RevsRequest>());
  }

  const std::string word = prepared.action == "cloned"    ? "Cloned"
                           : prepared.action == "updated" ? "Updated"
                                                          : "Activated (already up to date)";
  std::string text =
      fmt::format("{} '{}' at {}.{}", word, name, path_text(prepared.root),
                  plan.kind == BuildPlanKind::Skip ? " [build skipped: HEAD matches last-built SHA]" : "");
  // Follows the plan rather than the request, so revisions that were asked for but not built are
  // not listed.
  if (plan.kind == BuildPlanKind::Revisions) text += "\nrevs: " + fmt::format("{}", fmt::join(plan.revisions, ", "));
  if (report && !report->empty()) text = fmt::format("{}\n\n{}", text, *report);
  return text;
}

}  // namespace tessel::rivet
