/*
 * Turns a workspace root into the served graph in two phases. The prepare step runs the injected
 * build hook and applies the server's configuration without holding the lock on the served state,
 * then hands back a commit; that commit swaps the graph in under the writer lock and returns the
 * text to announce. A failed build is reported from prepare, so the graph in service stays
 * untouched. A plan with nothing to build, or a server without hooks, gets a commit that carries
 * only a message. The tool wrapper signals the change after the activating call has succeeded.
 */
#include "mcp-server/graph_tools/workspace_activation.h"

#include <spdlog/spdlog.h>

#include <system_error>
#include <utility>

#include "mcp-server/graph_tools/result_texts.h"

namespace tessel::mcp {

const char* const kWorkspaceGraphNotConfigured =
    "workspace-graph building is not configured in this binary. Embed tessel-mcp-server and inject "
    "WorkspaceGraphHooks through ServerExtensions::with_workspace_graph. Reading existing .tqz graphs with --graph "
    "remains available.";

// The parts form a stack that ".." pops: /x//y/../z/. goes through x, then x y, then x, then x z,
// and gives /x/z. Symbolic links are not resolved.
std::optional<std::filesystem::path> normalize_path_lexically(const std::filesystem::path& path) {
  std::filesystem::path absolute = path;
  if (!path.is_absolute()) {
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    absolute = here / path;
  }
  std::vector<std::filesystem::path> kept;
  for (const auto& part : absolute.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // With nothing left to pop, ".." is simply dropped, so /.. gives /.
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::filesystem::path out = absolute.root_path();
  for (const auto& part : kept) out /= part;
  return out;
}

MessageOr<BuiltWorkspaceGraph> build_workspace_graph(const ServedGraph& served, const std::filesystem::path& root,
                                                     const std::optional<std::vector<std::string>>& revisions,
                                                     const std::optional<std::vector<std::string>>& changed_paths) {
  // Checked before the mode, so a server lacking both gets the not-configured text.
  if (!served.hooks) return fail_text(kWorkspaceGraphNotConfigured);
  if (served.serving_mode.empty()) return fail_text("workspace-graph build requested outside a workspace/watch mode");
  auto built = served.hooks->build(WorkspaceBuildRequest{root, revisions, changed_paths, served.serving_mode});
  if (!built.ok()) return fail_text("workspace-graph build hook failed: " + built.message());
  // Applied while no reader can reach the graph; the result becomes its unpersisted_configuration
  // flag.
  auto configured = apply_server_configuration(served, built->graph);
  if (!configured.ok()) return std::move(configured).failure();
  return BuiltWorkspaceGraph{std::move(built->graph), root, std::move(built->revisions), *configured};
}

std::optional<std::string> activate_workspace_graph(ServedGraph& served, BuiltWorkspaceGraph built) {
  // Held to the end, so no reader sees the new graph beside the old root, revisions or load
  // number.
  WriterLock lock(served.mu);
  served.graph = std::move(built.graph);
  served.disk.reset();
  served.scratch.reset();
  // The replaced graph's source path, load identity and file binding must not be attributed to the
  // new one.
  served.source_path.reset();
  served.load_identity.reset();
  served.binding.reset();
  // Falls back to the root as given when the current directory cannot be read.
  served.built_root = normalize_path_lexically(built.root).value_or(built.root).string();
  served.revisions = std::move(built.revisions);
  served.unpersisted_configuration = built.unpersisted_configuration;
  served.lease_held_since.reset();
  served.notice.reset();
  // Stops at the maximum instead of wrapping to 0.
  if (served.load_counter < UINT64_MAX) ++served.load_counter;
  served.built_at = std::chrono::system_clock::now();
  return graph_ready_line(served);
}

namespace {

bool same_root(const std::optional<std::string>& active, const std::filesystem::path& requested) {
  if (!active) return false;
  // Both sides are normalized, so /src/./repo matches /src/repo; a path that cannot be made
  // absolute matches nothing.
  const auto a = normalize_path_lexically(*active);
  const auto b = normalize_path_lexically(requested);
  return a && b && *a == *b;
}

rivet::PreparedBuild message_only(std::optional<std::string> message) {
  rivet::PreparedBuild build;
  build.commit = [message = std::move(message)]() -> rivet::WorkspaceResult<std::optional<std::string>> {
    return message;
  };
  return build;
}

}  // namespace

rivet::WorkspaceResult<rivet::PreparedBuild> prepare_workspace_activation(std::shared_ptr<ServedGraph> served,
                                                                          const rivet::ActivationRequest& request) {
  // Indexed by the plan kind's numeric value, so the entries must keep the enum's order.
  const char* kinds[] = {"none", "default", "revisions"};
  spdlog::info("preparing workspace graph activation (activation_id={}, root={}, build={})", request.request,
               request.root.string(), kinds[static_cast<int>(request.plan.kind)]);
  if (request.plan.kind == rivet::BuildPlanKind::Skip) {
    // The root is already built: its graph, when it is the one served,
    // announces itself again.
    std::optional<std::string> message;
    {
      ReaderLock lock(served->mu);
      // A graph built at named revisions is not announced again here, since the plan asks for
      // none.
      if (served->graph && !served->revisions && same_root(served->built_root, request.root)) {
        message = graph_ready_line(*served);
      } else if (!served->hooks) {
        message = kWorkspaceGraphNotConfigured;
      }
    }
    return message_only(std::move(message));
  }
  if (!served->hooks) {
    spdlog::warn("no workspace-graph producer injected; source tools only (activation_id={})", request.request);
    return message_only(std::string(kWorkspaceGraphNotConfigured));
  }
  std::optional<std::vector<std::string>> revisions;
  if (request.plan.kind == rivet::BuildPlanKind::Revisions) revisions = request.plan.revisions;
  // Built during prepare, so readers keep using the old graph meanwhile.
  auto built = build_workspace_graph(*served, request.root, revisions, std::nullopt);
  if (!built.ok()) return rivet::WorkspaceError::of(built.message());
  // Served only when the framework publishes this activation; the skill
  // layer follows once the activating tool answered (wrap_activation_tools).
  auto held = std::make_shared<BuiltWorkspaceGraph>(std::move(*built));
  rivet::PreparedBuild build;
  // Moves the graph out of the shared holder, so one prepared build can be served once.
  build.commit = [served, held]() -> rivet::WorkspaceResult<std::optional<std::string>> {
    return activate_workspace_graph(*served, std::move(*held));
  };
  return build;
}

std::shared_ptr<rivet::ActivationTransaction> workspace_activation(std::shared_ptr<ServedGraph> served) {
  auto txn = std::make_shared<rivet::ActivationTransaction>();
  txn->prepare = [served](const rivet::ActivationRequest& request) {
    return prepare_workspace_activation(served, request);
  };
  return txn;
}

void wrap_activation_tools(const rivet::RivetServer& server, std::shared_ptr<ServedGraph> served) {
  for (const char* name : {"set_root_dir", "repo_management"}) {
    // A tool that is not registered is skipped.
    if (!server.tool_router()->find(name)) continue;
    server.wrap_tool(name, [served](rivet::ToolHandler inner) -> rivet::ToolHandler {
      return [served, inner](const std::string& tool, rivet::Json arguments, const rivet::RequestContext& ctx) {
        rivet::RpcAnswer answer = inner(tool, std::move(arguments), ctx);
        // A tool can fail as an RPC error or as a result flagged isError; a missing flag counts as
        // success.
        const bool error = answer.failed() || (answer.result.is_object() && answer.result.value("isError", false));
        if (!error && served->on_graph_changed) served->on_graph_changed();
        return answer;
      };
    });
  }
}

}  // namespace tessel::mcp
