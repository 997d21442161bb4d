#include "rivet/server/tool_call.h"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "rivet/server/server_state.h"

namespace tessel::rivet {

namespace {

constexpr std::string_view kBudgetArgument = "_response";

// The budget argument's name for a tool: "_response", with one "_" more for
// as long as the tool's own schema declares a property of that name.
std::string budget_argument_name(const Json& definition) {
  std::string name(kBudgetArgument);
  auto schema = definition.find("inputSchema");
  if (schema == definition.end() || !schema->is_object()) return name;
  auto props = schema->find("properties");
  if (props == schema->end() || !props->is_object()) return name;
  while (props->contains(name)) name += "_";
  return name;
}

struct BudgetOptions {
  bool full = false;
  std::optional<std::uint64_t> max_bytes;
};

// Reads the budget argument's value: an object {mode, max_bytes} or a list
// [mode, max_bytes]; anything else is refused with the reader's message.
std::optional<std::string> read_budget_options(const Json& value, BudgetOptions& out) {
  auto read_mode = [&](const Json& m) -> std::optional<std::string> {
    if (!m.is_string()) return "invalid type: expected a string for `mode`";
    if (m == "full") {
      out.full = true;
    } else if (m != "bounded") {
      return "unknown variant `" + m.get<std::string>() + "`, expected `bounded` or `full`";
    }
    return std::nullopt;
  };
  auto read_max = [&](const Json& m) -> std::optional<std::string> {
    if (m.is_null()) return std::nullopt;
    if (m.is_number_unsigned() || (m.is_number_integer() && m.get<std::int64_t>() >= 0)) {
      out.max_bytes = m.get<std::uint64_t>();
      return std::nullopt;
    }
    return "invalid value: expected a non-negative integer for `max_bytes`";
  };
  if (value.is_object()) {
    for (const auto& [key, v] : value.items()) {
      std::optional<std::string> err;
      if (key == "mode") {
        err = read_mode(v);
      } else if (key == "max_bytes") {
        err = read_max(v);
      } else {
        err = "unknown field `" + key + "`, expected `mode` or `max_bytes`";
      }
      if (err) return err;
    }
    return std::nullopt;
  }
  if (value.is_array()) {
    if (value.size() > 2) return "invalid length " + std::to_string(value.size()) + ", expected at most 2 elements";
    if (value.size() >= 1) {
      if (auto err = read_mode(value[0])) return err;
    }
    if (value.size() == 2) {
      if (auto err = read_max(value[1])) return err;
    }
    return std::nullopt;
  }
  return "invalid type: expected struct ResponseOptions";
}

}  // namespace

Json listed_tool_definition(const Json& definition) { return definition; }

Json expansion_tool_definition(const RivetServer& /*server*/) { return Json(); }

RpcAnswer call_tool(const RivetServer& server, const Json& params, const RequestContext& ctx) {
  if (!ctx.session) return RpcAnswer::fail({kInvalidRequest, "initialize is required", std::nullopt});
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    return RpcAnswer::fail(invalid_params("missing field `name`"));
  }
  const std::string name = params["name"].get<std::string>();
  Json arguments = params.value("arguments", Json());
  if (!arguments.is_null() && !arguments.is_object()) {
    return RpcAnswer::fail(invalid_params("invalid type: `arguments` must be an object"));
  }

  const std::shared_ptr<const ToolRouter> router = server.tool_router();
  const ToolRoute* route = router->find(name);
  if (!route) return RpcAnswer::fail(invalid_params("Unknown tool"));

  BudgetOptions budget;
  const std::string budget_name = budget_argument_name(route->definition);
  if (arguments.is_object()) {
    auto it = arguments.find(budget_name);
    if (it != arguments.end()) {
      const Json value = *it;
      arguments.erase(it);
      if (auto err = read_budget_options(value, budget)) return RpcAnswer::fail(invalid_params(*err));
    }
  }
  if (budget.max_bytes && *budget.max_bytes < kMinBudgetBytes) {
    return RpcAnswer::fail(invalid_params("max_bytes must be at least " + std::to_string(kMinBudgetBytes)));
  }
  if (budget.max_bytes && budget.full) {
    return RpcAnswer::fail(invalid_params("full mode cannot also specify max_bytes"));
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
  return answer;
}

}  // namespace tessel::rivet
