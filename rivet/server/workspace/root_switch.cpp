/*
 * Checks a requested directory, activates it as the new root and records who chose it, and also
 * derives an "owner/repo" name from a git remote. The operator's path and the client's path both
 * run through switch_local_root, which does the checking and activation but takes no root lock and
 * does not look at the hook depth. Its two wrappers do both, and update the root source only after
 * a successful switch. A root chosen by the operator blocks later client adoption, while one
 * chosen by a client can be replaced by either side.
 */
#include "rivet/server/workspace/root_switch.h"

#include <fmt/format.h>

#include "rivet/common/service_hosts.h"
#include "rivet/server/workspace/activation.h"
#include "rivet/server/workspace/git_process.h"

namespace tessel::rivet {

namespace fs = std::filesystem;

namespace {

std::string reentry_text(std::string_view operation) {
  return fmt::format(
      "{} was called from inside an activation hook. Root operations are not re-entrant: the hook runs while its "
      "activation holds the workspace locks, so re-entering would deadlock this thread rather than swap the root. "
      "Return from the hook and drive the swap from the caller.",
      operation);
}

}  // namespace

RootSwitchOutcome switch_local_root(Workspace& workspace, const fs::path& path, const std::optional<RevsRequest>& revs,
                                    std::string_view operation) {
  if (workspace.kind == WorkspaceKind::Github) {
    return {false, fmt::format("{} is only valid in local-workspace mode.", operation)};
  }
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    return {false, fmt::format("Path does not exist or is not a directory: {}", path_text(path))};
  }
  // Symbolic links and ".." are resolved before the boundary check, because path_within compares
  // components only. The same canonical path is then activated, so what was checked is what gets
  // used.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return {false, fmt::format("canonicalize failed: {}", ec.message())};
  // Without a configured boundary the workspace's own root is the boundary.
  const fs::path boundary = workspace.sandbox_root.value_or(workspace.root);
  if (!path_within(canonical, boundary)) {
    return {false, fmt::format("{}: {} escapes workspace.sandbox_root ({}). The active root is unchanged.", operation,
                               path_text(canonical), path_text(boundary))};
  }
  auto outcome = activate(workspace, local_repo_name(canonical), false, revs, RequestKind::activation(canonical));
  // Only the outermost message reaches the caller; the causes in the error are left out of the
  // text.
  if (!outcome.ok()) return {false, fmt::format("{} failed: {}", operation, outcome.error().message)};
  return {true, std::move(*outcome)};
}

std::string bind_root_dir(Workspace& workspace, const fs::path& path, const std::optional<RevsRequest>& revs) {
  // Tested before the lock is requested, since a hook's own thread may already hold it and would
  // then wait for itself.
  if (activation_hook_depth() != 0) return reentry_text("set_root_dir");
  std::shared_lock root_guard(workspace.root_lock);
  RootSwitchOutcome outcome = switch_local_root(workspace, path, revs, "set_root_dir");
  if (outcome.ok) workspace.set_root_source(RootSource::Operator);
  return std::move(outcome.text);
}

RootSwitchOutcome adopt_client_root(Workspace& workspace, const fs::path& path) {
  if (activation_hook_depth() != 0) return {false, reentry_text("adopt_client_root")};
  std::unique_lock root_guard(workspace.root_lock);
  // Read while the lock is held exclusively, so bind_root_dir cannot record an operator choice
  // between this test and the switch below.
  if (workspace.root_source() == RootSource::Operator) {
    return {false, "the active root was chosen by the operator; client roots are fallback-only"};
  }
  RootSwitchOutcome outcome = switch_local_root(workspace, path, std::nullopt, "adopt_client_root");
  if (outcome.ok) workspace.set_root_source(RootSource::Client);
  return outcome;
}

std::optional<std::string> repo_name_from_remote_url(std::string_view url, std::string_view web_host) {
  const std::string host(web_host);
  std::string_view rest;
  bool matched = false;
  // Each form includes the separator after the host, so a longer host name that merely starts with
  // web_host does not match.
  for (const std::string& form :
       {"git@" + host + ":", "https://" + host + "/", "http://" + host + "/", "ssh://git@" + host + "/"}) {
    if (url.substr(0, form.size()) == form) {
      rest = url.substr(form.size());
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;
  if (rest.size() >= 4 && rest.substr(rest.size() - 4) == ".git") rest.remove_suffix(4);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const std::size_t slash = rest.find('/');
  // Exactly one slash with text on both sides is accepted: "a/b" passes, while "a", "/b" and
  // "a/b/c" give nothing.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size() ||
      rest.find('/', slash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(rest);
}

std::optional<std::string> current_repo_name(const Workspace& workspace) {
  if (workspace.kind == WorkspaceKind::Github) return workspace.active_repo_name();
  // This is a copy, so the state lock is already released when the git process runs.
  const auto root = workspace.active_root();
  if (!root) return std::nullopt;
  GitRun run = run_git_at({"-C", root->native(), "remote", "get-url", "origin"});
  // A git that cannot run, a missing origin and output that is not UTF-8 all end as no name, not
  // as an error.
  if (!run.output || !run.output->succeeded() || !is_valid_utf8(run.output->out)) return std::nullopt;
  return repo_name_from_remote_url(lossy_trimmed(run.output->out), service_hosts().web_host());
}

}  // namespace tessel::rivet
