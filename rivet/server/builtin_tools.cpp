/*
 * Assembles a server from its options, and supplies the ping tool and the text epilogue for
 * built-in tools. Registration puts routes into the server; a later call of ping runs its handler,
 * which checks the arguments, forms a text and passes it through finish_tool_text for the skill
 * hint and the product's hook. A depth counter, raised while that hook runs, lets the code it
 * calls see that it is inside one.
 */
#include "rivet/server/builtin_tools.h"

#include <utility>

#include <spdlog/spdlog.h>

#include "rivet/github/github_client.h"
#include "rivet/github/github_tools.h"
#include "rivet/server/arg_schema.h"
#include "rivet/server/skills/skill_injection.h"
#include "rivet/server/source/source_tools.h"
#include "rivet/server/workspace/workspace_routes.h"

namespace tessel::rivet {

namespace {

constexpr std::string_view kPingDescription =
    "Liveness probe — returns 'pong' (or echoes `message` if supplied). Use to confirm the server framework is "
    "wired correctly before relying on graph- or source-aware tools.";

Json tool_definition(std::string_view name, std::string_view description, Json input_schema) {
  Json d = Json::object();
  d["name"] = name;
  d["description"] = description;
  d["inputSchema"] = std::move(input_schema);
  return d;
}

// Kept per thread, so a hook running on one thread does not make calls on another look nested.
thread_local int t_hook_depth = 0;

}  // namespace

int& result_hook_depth() { return t_hook_depth; }

RpcError undecodable_arguments(const std::string& why) {
  return invalid_params("failed to deserialize parameters: " + why);
}

std::string append_hint(std::string text, const std::optional<std::string>& hint) {
  if (!hint || hint->empty()) return text;
  return text + "\n\n" + *hint;
}

std::string finish_tool_text(const RivetServer& server, const std::string& tool, const Json& arguments,
                             std::string text) {
  // The skill hint is looked up before the depth is raised and appended before the hook runs, so
  // the hook receives the text with the hint in it.
  text = append_hint(std::move(text), pending_skill_hint(server, tool));
  const auto& hook = server.options().result_postprocess_hook;
  if (!hook) return text;
  // Lowers the count on return and also when the hook throws. The floor at zero holds even if code
  // using the writable reference from result_hook_depth() has lowered the count meanwhile.
  struct DepthGuard {
    DepthGuard() { ++t_hook_depth; }
    ~DepthGuard() {
      if (t_hook_depth > 0) --t_hook_depth;
    }
  } guard;
  std::optional<std::string> extra = hook(tool, arguments, text);
  return append_hint(std::move(text), extra);
}

ToolRoute ping_route(const RivetServer& server) {
  static const Json schema =
      ArgSchema("PingArgs")
          .field("message", FieldType::OptionalText, "Optional message to echo back. Defaults to \"pong\".")
          .build();
  ToolRoute route;
  route.definition = tool_definition("ping", kPingDescription, schema);
  // Routes live inside the server's state: hold it weakly.
  std::weak_ptr<RivetServer::State> weak = server.state();
  // A strong pointer here would make the state own itself through route and handler, so it would
  // not be freed. The lock keeps the state alive for the length of one call.
  route.handler = [weak](const std::string& name, Json arguments, const RequestContext&) -> RpcAnswer {
    auto state = weak.lock();
    if (!state) return RpcAnswer::fail(internal_error("the server is gone"));
    std::optional<std::string> message;
    // Arguments that are not an object, a missing message and a null one count as no message. A
    // message of another type is refused: 5 gives an error that names "number".
    if (arguments.is_object()) {
      auto m = arguments.find("message");
      if (m != arguments.end() && !m->is_null()) {
        if (!m->is_string()) {
          return RpcAnswer::fail(
              undecodable_arguments("invalid type: " + std::string(m->type_name()) + ", expected a string"));
        }
        message = m->get<std::string>();
      }
    }
    // The hook sees what the caller gave: without a message it gets an empty object, not the
    // "pong" that takes its place in the text.
    Json hook_args = message ? Json{{"message", *message}} : Json::object();
    std::string text = finish_tool_text(RivetServer(state), name, hook_args, message.value_or("pong"));
    return RpcAnswer::ok(text_tool_result(std::move(text), false));
  };
  return route;
}

RivetServer register_builtin_tools(RivetServerOptions options) {
  RivetServer server(std::move(options));
  // The options have been moved into the server, so the steps from here on read them through
  // server.options().
  server.add_tool(ping_route(server));
  server.add_tool(read_source_route(server));
  server.add_tool(grep_route(server));
  server.add_tool(list_source_route(server));

  // The code-hosting tools only when the manifest opts in and a token is
  // reachable; otherwise the gate's notice says why they are absent.
  if (server.options().github) {
    register_github_tools(server);
  } else {
    spdlog::debug("{}", github_tools_gate(false).notice.value_or(""));
  }
  // repo_management only over a github workspace, set_root_dir only over a
  // local one.
  if (const auto& workspace = server.options().workspace) {
    if (workspace->kind == WorkspaceKind::Github) {
      server.add_tool(repo_management_route(server, workspace));
    } else {
      server.add_tool(set_root_dir_route(server, workspace));
    }
  }
  return server;
}

}  // namespace tessel::rivet
