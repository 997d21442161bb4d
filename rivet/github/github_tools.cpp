/*
 * Puts the GitHub tools on a server once the gate allows it. Each route pairs a JSON definition
 * with a handler that parses the arguments, runs the tool function and wraps its text as an
 * answer. State lasting between calls lives in caches created here per registration and held by
 * the handlers through shared pointers. The stargazer tool has a switch of its own, so
 * registration can succeed without it.
 */
#include "rivet/github/github_tools.h"

#include <spdlog/spdlog.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "rivet/cache/element_cache.h"
#include "rivet/github/github_api.h"
#include "rivet/github/github_client.h"
#include "rivet/github/github_issues.h"
#include "rivet/github/thread_fetch.h"
#include "rivet/screen/screen_tool.h"

namespace tessel::rivet {

namespace {

nlohmann::json github_tool_definition(std::string_view name, std::string_view description, nlohmann::json schema) {
  return nlohmann::json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// Whatever a tool function returns, its error messages included, goes out as a successful answer.
// Only arguments that fail to parse become RpcAnswer::fail.
RpcAnswer text_answer(std::string text) { return RpcAnswer::ok(text_tool_result(std::move(text), false)); }

}  // namespace

bool register_github_tools(const RivetServer& server) {
  // Decided before any route is added, so a refusal leaves the server without a partial set of
  // tools.
  const GithubToolsGate gate = github_tools_gate(server.options().github);
  if (!gate.enabled) {
    // Asked for and not given: the operator should see why.
    if (server.options().github) {
      spdlog::warn("{}", gate.notice.value_or(""));
    } else {
      spdlog::info("{}", gate.notice.value_or(""));
    }
    return false;
  }
  // This is a copy, so the handlers that capture it do not refer back to the server's options.
  const auto default_repo = server.options().default_repo;
  // One element cache per server; its lock is held for a whole FETCH or
  // drill-down, requests included.
  struct SharedCache {
    std::mutex mutex;
    ElementCache cache;
  };
  // The handler captures this pointer by value, which keeps the mutex and cache alive after this
  // function returns.
  auto shared = std::make_shared<SharedCache>();

  ToolRoute issues;
  issues.definition = github_tool_definition("github_issues", kGithubIssuesDescription, github_issues_schema());
  issues.handler = [shared, default_repo](const std::string&, Json arguments, const RequestContext&) -> RpcAnswer {
    auto args = parse_github_issues_args(arguments);
    if (!args.ok()) return RpcAnswer::fail(invalid_params(args.message()));
    // Requires a.number to be set, as it is dereferenced unchecked. The lambda captures the
    // handler's locals by reference, so it must not be kept beyond this call.
    auto fetch = [&](const std::string& repo, const GithubIssuesArgs& a) {
      // Thread fetches on one server therefore run one at a time, while list and search calls do
      // not go through here.
      std::lock_guard lock(shared->mutex);
      return shared->cache.cached_fetch(repo, *a.number, a.element_id, a.lines, a.grep, a.context.value_or(3),
                                        a.refresh, fetch_thread);
    };
    return text_answer(github_issues_tool(*args, default_repo, fetch));
  };
  server.add_tool(std::move(issues));

  ToolRoute api;
  api.definition = github_tool_definition("github_api", kGithubApiDescription, github_api_schema());
  api.path_arguments = {"path"};  // the request path on the service
  // Keeps no cache, so the only thing it shares between calls is the default repo lookup.
  api.handler = [default_repo](const std::string&, Json arguments, const RequestContext&) -> RpcAnswer {
    auto args = parse_github_api_args(arguments);
    if (!args.ok()) return RpcAnswer::fail(invalid_params(args.message()));
    return text_answer(github_api_tool(*args, default_repo));
  };
  server.add_tool(std::move(api));

  // Still true, because the two tools above are already in place.
  if (!server.options().screen_stargazers) return true;
  // One screen cache per server: fetched screens are re-ranked and drilled
  // into without further requests.
  auto screens = std::make_shared<screen::ScreenCache>();
  ToolRoute screen_tool;
  screen_tool.definition = github_tool_definition("screen_stargazers", screen::kScreenStargazersDescription,
                                                  screen::screen_stargazers_schema());
  screen_tool.handler = [screens, default_repo](const std::string&, Json arguments,
                                                const RequestContext&) -> RpcAnswer {
    auto args = screen::parse_screen_stargazers_args(arguments);
    if (!args.ok()) return RpcAnswer::fail(invalid_params(args.message()));
    return text_answer(screen::screen_stargazers_tool(*screens, *args, default_repo));
  };
  server.add_tool(std::move(screen_tool));
  return true;
}

}  // namespace tessel::rivet
