/*
 * Connects two workspace operations to the server as tools, each route pairing a JSON definition
 * with a handler. A handler first obtains the server state, then decodes its arguments, runs the
 * operation on the shared workspace and passes the resulting text through finish_tool_text before
 * answering. The two differ on bad arguments: repo_management fails the call itself, while
 * set_root_dir answers with a tool result that explains the refusal. The last function reports the
 * active root as a list of source roots.
 */
#include "rivet/server/workspace/workspace_routes.h"

#include <nlohmann/json.hpp>

#include "rivet/response_budget/response_budget.h"
#include "rivet/server/arg_schema.h"
#include "rivet/server/builtin_tools.h"
#include "rivet/server/workspace/repo_management.h"
#include "rivet/server/workspace/root_switch.h"

namespace tessel::rivet {

namespace {

Json workspace_tool_definition(std::string_view name, std::string_view description, Json schema) {
  return Json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

Json set_root_dir_schema() {
  return ArgSchema("SetRootDirArgs")
      .field("path", FieldType::Text, "Absolute or relative path to bind as the new source root.", true)
      .field("revs", FieldType::OptionalRevs,
             "Optionally load multiple git revisions of the new root into one\ngraph. An integer N loads the newest N "
             "stable release tags of the\nrepo's dominant tag family plus HEAD (prereleases like rc/dev and\nunrelated "
             "tag families are skipped); a list of strings uses those\ngit revspecs (tags, branches, or SHAs) "
             "verbatim. Requires the root\nto be a git repo. Omit for the default single-revision (working\ntree) "
             "activation.")
      .definition("RevsRequest", revs_request_schema())
      .build();
}

}  // namespace

ToolRoute repo_management_route(const RivetServer& server, SharedWorkspace workspace) {
  ToolRoute route;
  route.definition = workspace_tool_definition("repo_management", kRepoManagementDescription, repo_management_schema());
  route.path_arguments = {"name"};  // org/repo names the clone's directory
  // The handler holds the state weakly, so a stored route does not keep the server alive. The
  // workspace is captured as a shared pointer and lives at least as long as the handler.
  std::weak_ptr<RivetServer::State> weak = server.state();
  route.handler = [weak, workspace](const std::string& name, Json arguments, const RequestContext&) -> RpcAnswer {
    // The locked pointer keeps the state alive until this call has returned.
    auto state = weak.lock();
    if (!state) return RpcAnswer::fail(internal_error("the server is gone"));
    auto args = parse_repo_management_args(arguments);
    if (!args.ok()) return RpcAnswer::fail(undecodable_arguments(args.message()));
    // Rebuilt from the parsed values rather than passed on as received, so the three flags are
    // always present, while name and revs appear only when they were given.
    Json hook_args = {{"delete", args->delete_repo}, {"update", args->update}, {"force_rebuild", args->force_rebuild}};
    if (args->name) hook_args["name"] = *args->name;
    if (args->revs) hook_args["revs"] = revs_to_json(*args->revs);
    std::string text = repo_management_tool(workspace.get(), *args);
    return RpcAnswer::ok(
        text_tool_result(finish_tool_text(RivetServer(state), name, hook_args, std::move(text)), false));
  };
  return route;
}

ToolRoute set_root_dir_route(const RivetServer& server, SharedWorkspace workspace) {
  ToolRoute route;
  route.definition = workspace_tool_definition("set_root_dir", kSetRootDirDescription, set_root_dir_schema());
  route.path_arguments = {"path"};
  std::weak_ptr<RivetServer::State> weak = server.state();
  route.handler = [weak, workspace](const std::string& name, Json arguments, const RequestContext&) -> RpcAnswer {
    auto state = weak.lock();
    if (!state) return RpcAnswer::fail(internal_error("the server is gone"));
    std::string path;
    std::optional<RevsRequest> revs;
    std::optional<std::string> refusal;
    if (arguments.is_object()) {
      const auto p = arguments.find("path");
      if (p == arguments.end()) {
        refusal = "missing field `path`";
      } else if (!p->is_string()) {
        refusal = "invalid type: " + std::string(p->type_name()) + ", expected a string";
      } else {
        path = p->get<std::string>();
      }
      // The first problem wins: revs is not read once path has been refused. An explicit null
      // parses to no request and so acts like an omitted field.
      if (const auto r = arguments.find("revs"); !refusal && r != arguments.end()) {
        auto read = revs_from_json(*r);
        if (!read.ok()) {
          refusal = read.message();
        } else {
          revs = *read;
        }
      }
    }
    const RivetServer owner(state);
    if (refusal) {
      // A refusal also goes through finish_tool_text, with the arguments as received, and the
      // workspace is left untouched.
      return RpcAnswer::ok(
          text_tool_result(finish_tool_text(owner, name, arguments, "invalid arguments: " + *refusal), true));
    }
    // bind_root_dir returns success and refusal alike as text, so a rejected directory is
    // explained in the answer's wording.
    std::string text = bind_root_dir(*workspace, path, revs);
    return RpcAnswer::ok(text_tool_result(finish_tool_text(owner, name, arguments, std::move(text)), false));
  };
  return route;
}

// Yields one entry at most, and an empty list while nothing is active.
std::vector<std::string> workspace_source_roots(const Workspace& workspace) {
  if (auto root = workspace.active_root()) return {root->string()};
  return {};
}

}  // namespace tessel::rivet
