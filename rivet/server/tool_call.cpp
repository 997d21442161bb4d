#include "rivet/server/tool_call.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "rivet/server/server_state.h"

namespace tessel::rivet {

namespace {

// The expansion tool's name: "expand_response", with "_" appended while a
// registered (not disabled) tool already has it.
std::string expansion_tool_name(const ToolRouter& router) {
  std::string name(kExpansionToolName);
  while (!router.disabled.contains(name) && router.routes.contains(name)) name += "_";
  return name;
}

// The budget argument also comes as a list [mode, max_bytes], and a null
// max_bytes means the default budget: both are brought to the object form.
Json normalise_controls(Json controls) {
  if (controls.is_array() && controls.size() <= 2) {
    Json object = Json::object();
    if (controls.size() >= 1 && !controls[0].is_null()) object["mode"] = controls[0];
    if (controls.size() == 2) object["max_bytes"] = controls[1];
    controls = std::move(object);
  }
  if (controls.is_object()) {
    if (auto it = controls.find("max_bytes"); it != controls.end() && it->is_null()) controls.erase(it);
  }
  return controls;
}

// The first path argument holding a NUL character, if any.
std::optional<std::string> nul_in_path_argument(const ToolRoute& route, const Json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto holds_nul = [](const Json& v) {
    return v.is_string() && v.get_ref<const std::string&>().find('\0') != std::string::npos;
  };
  for (const std::string& name : route.path_arguments) {
    const auto it = arguments.find(name);
    if (it == arguments.end()) continue;
    bool found = holds_nul(*it);
    if (it->is_array()) found = std::any_of(it->begin(), it->end(), holds_nul);
    if (found) return name;
  }
  return std::nullopt;
}

}  // namespace

Json listed_tool_definition(const Json& definition) {
  Json listed = definition;
  if (!listed.contains("inputSchema") || !listed["inputSchema"].is_object()) listed["inputSchema"] = Json::object();
  const std::string argument = add_response_argument(listed["inputSchema"]);
  listed["description"] = listed.value("description", "") + response_budget_description(argument);
  // A preview is a result too: the output schema admits it beside the
  // tool's own shape, keeping "$defs" at the top so references resolve.
  if (auto out = listed.find("outputSchema"); out != listed.end() && out->is_object()) {
    Json own = *out;
    Json defs;
    if (own.contains("$defs")) {
      defs = own["$defs"];
      own.erase("$defs");
    }
    Json preview = {
        {"type", "object"}, {"required", {"rivet/preview"}}, {"properties", {{"rivet/preview", {{"const", true}}}}}};
    // Clients insist on an object root type; both branches are objects.
    Json wrapped = {{"type", "object"}, {"anyOf", Json::array({std::move(own), std::move(preview)})}};
    if (!defs.is_null()) wrapped["$defs"] = std::move(defs);
    *out = std::move(wrapped);
  }
  return listed;
}

Json expansion_tool_definition(const RivetServer& server) {
  Json d = Json::object();
  d["name"] = expansion_tool_name(*server.tool_router());
  d["description"] = kExpansionToolDescription;
  d["inputSchema"] = expansion_input_schema();
  d["annotations"] = {{"readOnlyHint", true}, {"idempotentHint", true}};
  return d;
}

RpcAnswer call_tool(const RivetServer& server, const Json& params, const RequestContext& ctx) {
  const std::shared_ptr<const ToolRouter> router = server.tool_router();
  const std::string expansion_name = expansion_tool_name(*router);
  if (!ctx.session) return RpcAnswer::fail({kInvalidRequest, "initialize is required", std::nullopt});
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    return RpcAnswer::fail(invalid_params("missing field `name`"));
  }
  const std::string name = params["name"].get<std::string>();
  Json arguments = params.value("arguments", Json());
  if (!arguments.is_null() && !arguments.is_object()) {
    return RpcAnswer::fail(invalid_params("invalid type: `arguments` must be an object"));
  }
  RetainedOutputs& retained = server.state()->retained;
  {
    // Idle sessions forget their loaded skills; this one stays fresh.
    MutexLock lock(server.state()->skill_sessions_mu);
    server.state()->skill_sessions.prune_and_touch(ctx.session->key, std::chrono::steady_clock::now());
  }

  if (name == expansion_name) {
    auto request = parse_expansion(arguments.is_null() ? Json::object() : arguments, ResponseControlsReader::Framework);
    if (!request.ok()) return RpcAnswer::fail(invalid_params(request.message()));
    auto answer = expand_retained_output(retained, ctx.session->key, *request, expansion_name);
    if (!answer.ok()) return RpcAnswer::fail(invalid_params(answer.message()));
    return RpcAnswer::ok(std::move(*answer));
  }

  const ToolRoute* route = router->find(name);
  if (!route) return RpcAnswer::fail(invalid_params("Unknown tool"));

  Json controls;
  const std::string budget_name = response_argument_name(route->definition.value("inputSchema", Json::object()));
  if (arguments.is_object()) {
    if (auto it = arguments.find(budget_name); it != arguments.end()) {
      controls = *it;
      arguments.erase(it);
    }
  }
  auto options = parse_response_options(normalise_controls(std::move(controls)), ResponseControlsReader::Framework);
  if (!options.ok()) return RpcAnswer::fail(invalid_params(options.message()));
  if (auto name_with_nul = nul_in_path_argument(*route, arguments)) {
    return RpcAnswer::fail(
        invalid_params("invalid value: `" + *name_with_nul + "` holds a NUL character, which no path can contain"));
  }

  const Json kept_arguments = arguments;
  RpcAnswer answer;
  try {
    ToolSessionScope scope(ctx.session.get());
    answer = route->handler(name, std::move(arguments), ctx);
  } catch (const std::exception& e) {
    spdlog::error("tool {} failed: {}", name, e.what());
    return RpcAnswer::fail(internal_error(e.what()));
  }
  if (answer.failed() || !answer.result.is_object() || !answer.result.contains("content")) return answer;

  Json& result = answer.result;
  if (PreviewHook hook = server.preview_hook()) {
    Json guidance = hook(name, kept_arguments, result);
    if (!result.contains("_meta") || !result["_meta"].is_object()) result["_meta"] = Json::object();
    result["_meta"]["rivet/preview"] = std::move(guidance);
  }
  const std::optional<std::string> skill_tool = server.skill_tool_name();
  if (skill_tool && *skill_tool == name) return answer;
  result = apply_response_budget(retained, *options,
                                 {.session = ctx.session->key,
                                  .tool = name,
                                  .scope = kept_arguments.is_null() ? nullptr : &kept_arguments,
                                  .expansion_tool = expansion_name},
                                 std::move(result));
  return answer;
}

}  // namespace tessel::rivet
