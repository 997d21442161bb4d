// The workspace: where the source trees the tools read live, and which of
// them is active. A github workspace holds clones under <root>/repos/owner/repo
// and its inventory in <root>/inventory.json; a local workspace starts at a
// directory on this machine, keeps its inventory in <root>/.mcp-workspace and
// moves its active root with set_root_dir.
//
// Lock order: root_lock, then activation_lock, then the state lock; the
// inventory lock is taken while no state lock is held.
#pragma once

#include <absl/base/thread_annotations.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "rivet/server/workspace/workspace_error.h"

namespace tessel::rivet {

enum class WorkspaceKind { Github, Local };
enum class RootSource { None, Client, Operator };

struct PublishedActivation {
  std::string name;
  std::filesystem::path root;
  std::string commit;
  std::optional<std::vector<std::string>> revisions;
  std::uint64_t request = 0;
};

struct ActiveState {
  std::optional<std::uint64_t> latest_request;
  std::optional<std::uint64_t> latest_activation;
  std::optional<PublishedActivation> published;
  std::uint64_t request_counter = 0;
  std::optional<std::string> active_name;
  std::optional<std::filesystem::path> active_root;
};

enum class BuildPlanKind { Skip, Single, Revisions };
struct BuildPlan {
  BuildPlanKind kind = BuildPlanKind::Single;
  std::vector<std::string> revisions;  // for Revisions
};

struct ActivationRequest {
  std::filesystem::path root;
  std::string name;
  BuildPlan plan;
  std::uint64_t request = 0;
};

// A build made by the embedding program, published by `commit` (run while the
// activation holds the state lock) or dropped unpublished.
struct PreparedBuild {
  std::function<WorkspaceResult<std::optional<std::string>>()> commit;
};

struct ActivationTransaction {
  std::function<WorkspaceResult<PreparedBuild>(const ActivationRequest&)> prepare;
};

using BuildHook = std::function<WorkspaceStatus(const std::filesystem::path& root, const std::string& name)>;
using ReportHook =
    std::function<std::optional<std::string>(const std::filesystem::path& root, const std::string& name)>;
using RevsBuildHook = std::function<WorkspaceStatus(const std::filesystem::path& root, const std::string& name,
                                                    const std::vector<std::string>& revisions)>;

class Workspace {
 public:
  // Fixed after construction (sandbox_root and callbacks: after sharing).
  std::filesystem::path root;
  std::optional<std::filesystem::path> sandbox_root;
  WorkspaceKind kind = WorkspaceKind::Local;
  std::uint32_t stale_after_days = 0;
  bool adopt_client_roots = false;
  BuildHook build_hook;
  ReportHook report_hook;
  RevsBuildHook revs_build_hook;
  std::shared_ptr<ActivationTransaction> activation_transaction;

  mutable std::shared_mutex state_mutex;
  ActiveState state ABSL_GUARDED_BY(state_mutex);

  mutable std::mutex inventory_lock;
  std::mutex activation_lock;
  std::shared_mutex root_lock;

  mutable std::mutex root_source_mutex;
  RootSource root_source_value ABSL_GUARDED_BY(root_source_mutex) = RootSource::Operator;

  std::optional<std::string> active_repo_name() const;
  std::optional<std::filesystem::path> active_root() const;
  RootSource root_source() const;
  void set_root_source(RootSource source);
  std::filesystem::path repos_dir() const { return root / "repos"; }
};

using SharedWorkspace = std::shared_ptr<Workspace>;

WorkspaceResult<SharedWorkspace> open_github_workspace(const std::filesystem::path& dir, std::uint32_t stale_after_days,
                                                       BuildHook build_hook = {});
WorkspaceResult<SharedWorkspace> init_local_workspace(const std::filesystem::path& root, BuildHook build_hook = {});
// Both builders need the only reference: call them before sharing.
WorkspaceResult<SharedWorkspace> with_sandbox_root(SharedWorkspace workspace, const std::filesystem::path& path);
SharedWorkspace with_activation_transaction(SharedWorkspace workspace, std::shared_ptr<ActivationTransaction> txn);

// REQUIRES: the caller holds the state lock (either side).
std::string describe_active(const ActiveState& state);
// Removes owner directories under repos/ that hold nothing visible.
void prune_empty_owner_dirs(const Workspace& workspace);
bool workspace_applies_to_matches(const std::vector<std::string>& patterns, const std::string& base_name);

// "local/" and the final component of the path ("local/local" for none).
std::string local_repo_name(const std::filesystem::path& path);
// Whether `path`'s components begin with all of `boundary`'s.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& boundary);

// Depth of activation callbacks running on this thread; root operations
// refuse while it is non-zero instead of deadlocking.
int activation_hook_depth();
struct ActivationHookScope {
  ActivationHookScope();
  ~ActivationHookScope();
  ActivationHookScope(const ActivationHookScope&) = delete;
  ActivationHookScope& operator=(const ActivationHookScope&) = delete;
};

}  // namespace tessel::rivet
