/*
 * Checks that the tools appear only when the options ask for them and a token can be found, and
 * that the registered handlers work when called directly through the router.
 */
#include "rivet/github/github_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rivet/github/fake_http_server_test_util.h"

namespace tessel::rivet {
namespace {

using nlohmann::json;
using GithubToolsTest = FakeGithubTest;

TEST_F(GithubToolsTest, RegisteredOnlyWithOptInAndToken) {
  RivetServerOptions off;
  RivetServer without(off);
  EXPECT_FALSE(register_github_tools(without));
  EXPECT_EQ(without.tool_router()->find("github_api"), nullptr);

  RivetServerOptions on;
  on.github = true;
  on.default_repo = [] { return std::optional<std::string>("o/r"); };
  RivetServer server(on);
  ASSERT_TRUE(register_github_tools(server));
  const ToolRoute* api = server.tool_router()->find("github_api");
  ASSERT_NE(api, nullptr);
  api_.route("GET /repos/o/r/branches", {{200, R"([{"name":"main"}])", {}}});
  RpcAnswer answer = api->handler("github_api", json{{"path", "branches"}}, RequestContext{});
  ASSERT_FALSE(answer.failed());
  EXPECT_EQ(answer.result["content"][0]["text"], "[\n  {\n    \"name\": \"main\"\n  }\n]");
  // A missing path is caught while parsing the arguments, so the answer itself is marked as
  // failed.
  EXPECT_TRUE(api->handler("github_api", json::object(), RequestContext{}).failed());

  const ToolRoute* issues = server.tool_router()->find("github_issues");
  ASSERT_NE(issues, nullptr);
  answer = issues->handler("github_issues", json{{"element_id", "cb_1"}}, RequestContext{});
  // This complaint comes from the tool function instead, so it arrives as ordinary answer text.
  EXPECT_EQ(answer.result["content"][0]["text"], "element_id requires `number=N` (the issue/PR being drilled into).");

  ::unsetenv("GITHUB_TOKEN");
  // The options are the same as before. Only the removed GITHUB_TOKEN makes registration refuse.
  RivetServer no_token(on);
  EXPECT_FALSE(register_github_tools(no_token));
}

}  // namespace
}  // namespace tessel::rivet
