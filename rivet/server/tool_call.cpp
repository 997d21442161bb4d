#include "rivet/server/tool_call.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// How many unknown names a note spells out, and how many bytes of each.
constexpr std::size_t kNotedNames = 5;
constexpr std::size_t kNotedNameBytes = 40;

// A name as the note shows it: a JSON string, cut (at a character boundary)
// after kNotedNameBytes bytes.
std::string noted_name(const std::string& name) {
  if (name.size() <= kNotedNameBytes) return Json(name).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::size_t cut = kNotedNameBytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return Json(name.substr(0, cut) + "…").dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The arguments a tool's readers ignore are those its input schema does not
// declare, where the schema leaves extra keys open (no "additionalProperties":
// a closed schema's tool refuses them itself). The caller is told which were
// ignored and what the tool takes, in one line; nothing when all are known.
std::optional<std::string> ignored_arguments_note(const ToolRoute& route, const std::string& tool,
                                                  const Json& arguments) {
  if (route.arguments_are_parameters || !arguments.is_object() || arguments.empty()) return std::nullopt;
  const Json schema = route.definition.value("inputSchema", Json::object());
  if (!schema.is_object() || schema.contains("additionalProperties")) return std::nullopt;
  const Json properties = schema.value("properties", Json::object());
  if (!properties.is_object()) return std::nullopt;
  std::vector<std::string> unknown;
  for (const auto& [key, value] : arguments.items()) {
    if (!properties.contains(key)) unknown.push_back(key);
  }
  if (unknown.empty()) return std::nullopt;
  std::string names;
  for (std::size_t i = 0; i < unknown.size() && i < kNotedNames; ++i) {
    if (i > 0) names += ", ";
    names += noted_name(unknown[i]);
  }
  if (unknown.size() > kNotedNames) names += " and " + std::to_string(unknown.size() - kNotedNames) + " more";
  std::string note = "Note: " + names + (unknown.size() == 1 ? " is not an argument of " : " are not arguments of ") +
                     tool + (unknown.size() == 1 ? " and was ignored; " : " and were ignored; ") + tool;
  if (properties.empty()) return note + " takes no arguments.";
  note += " takes ";
  bool first = true;
  for (const auto& [key, value] : properties.items()) {
    if (!first) note += ", ";
    note += Json(key).dump();
    first = false;
  }
  return note + ".";
}

// The note goes after the result's own content, which stays as the tool
// wrote it; a result without a content list gets none.
void append_note(Json& result, const std::optional<std::string>& note) {
  if (!note || !result.is_object()) return;
  auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return;
  content->push_back({{"type", "text"}, {"text", *note}});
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
  const std::optional<std::string> note = ignored_arguments_note(*route, name, arguments);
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
  if (skill_tool && *skill_tool == name) {
    append_note(result, note);
    return answer;
  }
  result = apply_response_budget(retained, *options,
                                 {.session = ctx.session->key,
                                  .tool = name,
                                  .scope = kept_arguments.is_null() ? nullptr : &kept_arguments,
                                  .expansion_tool = expansion_name},
                                 std::move(result));
  // After the bounding, so that a preview carries it too and what is
  // retained is the tool's own result.
  append_note(result, note);
  return answer;
}

}  // namespace tessel::rivet
