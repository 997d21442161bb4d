/*
 * Drives the client through a local fake HTTP server and compares both what it sends and the value
 * or text it returns. A test routes canned answers on `api_`, calls the client, then reads the
 * request log and the recorded retry pauses. Routing the same path again replaces its answer,
 * which several tests use to walk through cases. Log and pauses grow across a whole test, so an
 * index such as `log().at(1)` depends on the order of the calls before it. The tests of names,
 * size estimates and the gate need no server and set the token variables themselves.
 */
#include "rivet/github/github_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rivet/github/fake_http_server_test_util.h"
#include "rivet/github/github_api.h"
#include "rivet/github/http_client.h"

namespace tessel::rivet {
namespace {

using nlohmann::json;
using Response = FakeHttpServer::Response;

// A distinctive value, so that finding it in a message can only mean that the token leaked into
// the text.
constexpr const char* kSentinel = "tok-SENTINEL-4242";

class GithubClientTest : public FakeGithubTest {
 protected:
  GithubClientTest() : FakeGithubTest(kSentinel) {}
};

TEST_F(GithubClientTest, RestHeadersAndTokenLookup) {
  api_.route("GET /repos/o/r/issues/1", {{200, R"({"number":1})", {}}});
  auto value = github_get_json("repos/o/r/issues/1");
  ASSERT_TRUE(value.ok()) << value.message();
  EXPECT_EQ((*value)["number"], 1);
  const auto request = api_.log().at(0);
  EXPECT_EQ(request.headers.at("accept"), "application/vnd.github+json");
  EXPECT_EQ(request.headers.at("user-agent"), "rivet");
  EXPECT_EQ(request.headers.at("authorization"), std::string("Bearer ") + kSentinel);

  ::setenv("GITHUB_TOKEN", "", 1);
  ::setenv("GH_TOKEN", "other", 1);
  // A variable that is set but empty still counts as set: the lookup stops at GITHUB_TOKEN and
  // yields no token, although GH_TOKEN holds "other".
  EXPECT_EQ(github_token(), std::nullopt);
  ASSERT_TRUE(github_get_json("repos/o/r/issues/1").ok());
  EXPECT_EQ(api_.log().at(1).headers.count("authorization"), 0u);
  // REST reads go out without a token, but GraphQL needs one and answers with this text before any
  // request, so the log stays at the two REST entries.
  auto graphql = github_graphql("query{}", json::object());
  EXPECT_EQ(graphql.message(), "GitHub token required for Discussions (GraphQL API). Set GITHUB_TOKEN or GH_TOKEN.");
  EXPECT_EQ(api_.log().size(), 2u);  // nothing sent
  ::unsetenv("GITHUB_TOKEN");
  EXPECT_EQ(github_token(), "other");
}

TEST_F(GithubClientTest, FailuresBecomeMessages) {
  // The one routed answer serves all four attempts: a first try and three retries, with a pause
  // before each retry.
  api_.route("GET /bad", {{502, "upstream down", {}}});
  EXPECT_EQ(github_get_json("bad").message(), "GitHub API error (502): upstream down");
  EXPECT_EQ(api_.log().size(), 4u);
  EXPECT_EQ(pauses_, (std::vector<long>{500, 1000, 2000}));

  struct Case {
    Response response;
    std::string message;
  };
  // The first case carries both a rate-limit body and a permissions header, which pins that the
  // rate-limit text wins and that its match ignores case. The next two pin that the header value
  // is trimmed, and that a blank one adds no hint to the plain forbidden text.
  const Case cases[] = {
      {{403, "API Rate Limit exceeded for you", {{"x-accepted-github-permissions", "issues=read"}}},
       "GitHub API rate limit exceeded. Set GITHUB_TOKEN or GH_TOKEN env var for higher limits."},
      {{403, "nope", {{"x-accepted-github-permissions", " issues=read "}}},
       "GitHub API forbidden: nope (GitHub reports this endpoint requires x-accepted-github-permissions: issues=read "
       "— a fine-grained PAT must grant exactly those permissions, a classic token the matching scope)"},
      {{403, "nope", {{"x-accepted-github-permissions", "   "}}}, "GitHub API forbidden: nope"},
      {{404, "{}", {}}, "Not found: repos/o/r/issues/9"},
      {{401, "bad creds", {}}, "GitHub API error (401): bad creds"},
      {{200, "not json", {}}, "JSON parse error: "},
  };
  for (const Case& c : cases) {
    api_.route("GET /repos/o/r/issues/9", {c.response});
    const std::string message = github_get_json("repos/o/r/issues/9").message();
    // Only the beginning is compared, because the JSON parse error goes on with the parser's own
    // detail. Extra text at the end of the other messages would therefore pass unnoticed.
    EXPECT_EQ(message.substr(0, c.message.size()), c.message);
  }
  // Nothing was retried after the first 502 series.
  EXPECT_EQ(pauses_.size(), 3u);
}

TEST_F(GithubClientTest, PaginationFrontAndBackPages) {
  // Builds page `p` holding the single item `p`, so the result shows which pages were read. Pages
  // before the last carry a Link header with "next" and "last"; the last page has none, which ends
  // the walk. The last page number is written as `+10` while the routes use plain numbers, so the
  // client has to cope with the sign.
  auto page = [&](int p, int last) {
    std::string link = "<" + api_.base() + "/items?per_page=1&page=" + std::to_string(p + 1) + ">; rel=\"next\", <" +
                       api_.base() + "/items?per_page=1&page=+" + std::to_string(last) + ">; rel=\"last\"";
    return Response{200, "[" + std::to_string(p) + "]",
                    p < last ? decltype(Response::headers){{"Link", link}} : decltype(Response::headers){}};
  };
  // The first request carries no page number, so page 1 needs a route of its own outside the loop.
  api_.route("GET /items?per_page=1", {page(1, 10)});
  for (int p = 2; p <= 10; ++p) api_.route("GET /items?per_page=1&page=" + std::to_string(p), {page(p, 10)});
  api_.route("GET /items?per_page=1&page=9", {{500, "down", {}}});  // a back page that never answers
  auto items = github_get_paginated("items?per_page=1", 3, 2);
  ASSERT_TRUE(items.ok()) << items.message();
  // With one item per page, head 3 gives 1, 2, 3 and tail 2 asks for pages 9 and 10. Page 9 fails
  // and is dropped without failing the call. The marker for the skipped middle comes at the very
  // end, not at the gap.
  EXPECT_EQ(json(*items), json::parse(R"([1,2,3,10,{"_skipped_middle":true}])"));

  EXPECT_EQ(pauses_.size(), 3u);  // the failing back page was tried four times, then left out

  // Reading a whole list follows "next" to the end; a failing page fails it.
  EXPECT_EQ(github_get_paginated("items?per_page=1", 0, 0).message(),
            "GitHub API error: " + api_.base() + "/items?per_page=1&page=9: status code 500");
  // With page 9 restored, the same call that just failed returns all ten items.
  api_.route("GET /items?per_page=1&page=9", {page(9, 10)});
  auto all = github_get_paginated("items?per_page=1", 0, 0);
  ASSERT_TRUE(all.ok()) << all.message();
  EXPECT_EQ(all->size(), 10u);
}

TEST_F(GithubClientTest, PaginatedStatusTextAndNoLink) {
  api_.route("GET /missing", {{404, "{}", {}}});
  // The paginated read names the full URL and status, unlike `github_get_json`, which turns a 404
  // into "Not found:" and the path as given.
  EXPECT_EQ(github_get_paginated("missing", 5, 5).message(),
            "GitHub API error: " + api_.base() + "/missing: status code 404");
  // Without a Link header the first page is the whole list: two items and no skip marker as a
  // third.
  api_.route("GET /single", {{200, "[1,2]", {}}});
  auto one = github_get_paginated("single", 5, 5);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 2u);
  EXPECT_EQ(link_for_rel(R"(<a>; rel="prev", <b?page=3>; rel="last")", "last"), "b?page=3");
  // The first part has the wanted rel but no address in angle brackets. That ends the lookup
  // without a value, even though the second part is complete.
  EXPECT_EQ(link_for_rel(R"(rel="next" no url, <c>; rel="next")", "next"), std::nullopt);
}

TEST_F(GithubClientTest, RedirectsDropTheTokenOffOrigin) {
  // A second server has a different origin from `api_`, which is what decides whether the token
  // goes along.
  FakeHttpServer other;
  other.route("GET /elsewhere", {{200, R"({"moved":true})", {}}});
  api_.route("GET /hop", {{302, "", {{"Location", other.base() + "/elsewhere"}}}});
  auto moved = github_get_json("hop");
  ASSERT_TRUE(moved.ok()) << moved.message();
  EXPECT_EQ((*moved)["moved"], true);
  EXPECT_EQ(api_.log().at(0).headers.count("authorization"), 1u);
  EXPECT_EQ(other.log().at(0).headers.count("authorization"), 0u);

  // A full URL on another origin never carries the token either.
  ASSERT_TRUE(github_get_json(other.base() + "/elsewhere").ok());
  EXPECT_EQ(other.log().at(1).headers.count("authorization"), 0u);

  // The relative Location resolves to the same path, so the redirect never ends and the client's
  // own limit has to stop it.
  api_.route("GET /loop", {{302, "", {{"Location", "/loop"}}}});
  const std::string looped = github_get_json("loop").message();
  EXPECT_NE(looped.find("too many redirects"), std::string::npos) << looped;
  EXPECT_EQ(looped.find(kSentinel), std::string::npos);
}

TEST_F(GithubClientTest, GraphqlAnswers) {
  // Paired by index with `expected`, so a case added to one array needs its partner in the other.
  const Response responses[] = {
      {200, R"({"data":null,"errors":[{"message":"bad field"}]})", {}},
      {200, R"({"data":null})", {}},
      {200, R"({"errors":[1]})", {}},
      {401, "", {}},
      {502, "gateway", {}},
      {200, R"({"x":1})", {}},
  };
  // A null entry stands for success with a JSON null. An explicit `"data": null` is an answer, a
  // missing `data` is an error, and `errors` takes precedence over both. An error entry without a
  // message, such as the number 1, gets the "Unknown" text.
  const char* expected[] = {"GitHub GraphQL error: bad field",
                            nullptr,
                            "GitHub GraphQL error: Unknown GraphQL error",
                            "GitHub token is invalid or expired. Check GITHUB_TOKEN / GH_TOKEN.",
                            "GitHub GraphQL error (502): gateway",
                            "GitHub GraphQL: no 'data' in response"};
  for (std::size_t i = 0; i < std::size(responses); ++i) {
    api_.route("POST /graphql", {responses[i]});
    auto answer = github_graphql("query { x }", json{{"n", 1}});
    if (expected[i] == nullptr) {
      ASSERT_TRUE(answer.ok());
      EXPECT_TRUE(answer->is_null());
    } else {
      EXPECT_EQ(answer.message(), expected[i]);
    }
  }
  const auto request = api_.log().at(0);
  EXPECT_EQ(json::parse(request.body), (json{{"query", "query { x }"}, {"variables", {{"n", 1}}}}));
  // The Accept header of the REST reads is not sent with GraphQL.
  EXPECT_EQ(request.headers.count("accept"), 0u);
  EXPECT_EQ(request.headers.at("content-type"), "application/json");
}

TEST_F(GithubClientTest, GithubApiPathsAndTruncation) {
  const std::string b = api_.base();
  // One leading slash is optional. "repos/..." goes to the API root, while "search" and "pulls"
  // land under the repository. In "//users/x" only the first slash is dropped, and the remaining
  // "/users/x" is no longer taken as a root path, hence the double slash in the result.
  EXPECT_EQ(github_api_url("o/r", "/repos/o/r"), b + "/repos/o/r");
  EXPECT_EQ(github_api_url("o/r", "repos/o/r"), b + "/repos/o/r");
  EXPECT_EQ(github_api_url("o/r", "//users/x"), b + "/repos/o/r//users/x");
  EXPECT_EQ(github_api_url("o/r", "search"), b + "/repos/o/r/search");
  EXPECT_EQ(github_api_url("o/r", "rate_limits"), b + "/rate_limits");
  EXPECT_EQ(github_api_url("o/r", ""), b + "/repos/o/r/");
  EXPECT_EQ(github_api_url("o/r", "pulls?state=open"), b + "/repos/o/r/pulls?state=open");

  api_.route("GET /users/octocat", {{200, R"({"z":1,"a":"h\u00e9llo"})", {}}});
  // The output is indented by two, has its keys sorted and writes the escaped character as plain
  // UTF-8. The limit counts bytes of this text and excludes the marker: the part up to `h` is 11
  // bytes and the next character takes bytes 12 and 13, so a limit of 12 keeps 11.
  EXPECT_EQ(github_api_request("o/r", "users/octocat", 80000), "{\n  \"a\": \"h\xc3\xa9llo\",\n  \"z\": 1\n}");
  EXPECT_EQ(github_api_request("o/r", "users/octocat", 0), "\n\n... (truncated, refine your query)");
  // The limit falls inside the two-byte character: cut before it.
  EXPECT_EQ(github_api_request("o/r", "users/octocat", 12), "{\n  \"a\": \"h\n\n... (truncated, refine your query)");
  // The name is checked even though this path would not use the repository.
  EXPECT_EQ(github_api_request("bad", "users/octocat", 10), kInvalidRepoNameText);
  auto no_repo = github_api_tool(GithubApiArgs{"users/octocat", std::nullopt, std::nullopt},
                                 [] { return std::optional<std::string>("not-a-repo"); });
  EXPECT_EQ(no_repo, kInvalidRepoNameText);
}

TEST(GithubNames, ValidationEstimateAndGate) {
  for (const char* good : {"o/r", "a.b/c-d_e.git", " o / r "}) EXPECT_EQ(validate_repo_name(good), std::nullopt);
  // Exactly one slash is allowed, with something on both sides of it.
  for (const char* bad : {"", "or", "a/b/c", "a//b", "/r", "o/", "/"}) EXPECT_TRUE(validate_repo_name(bad)) << bad;
  // The estimate may exceed the real length: `[1,2]` has 5 characters but counts as 6, and
  // `{"a":"xy"}` has 10 but counts as 11, as if a comma followed the last element too. Strings
  // count in bytes plus two quotes, so the two-byte character gives 4.
  EXPECT_EQ(estimate_json_size(json::array({1, 2})), 6u);
  EXPECT_EQ(estimate_json_size(json{{"a", "xy"}}), 11u);
  EXPECT_EQ(estimate_json_size("\xc3\xa9"), 4u);
  EXPECT_EQ(estimate_json_size(1.5), 3u);
  EXPECT_EQ(estimate_json_size(0), 1u);
  ::unsetenv("GITHUB_TOKEN");
  ::unsetenv("GH_TOKEN");
  EXPECT_EQ(github_tools_gate(false).notice->substr(0, 31), "GitHub tools disabled (default)");
  // Turning the setting on is not enough: without a token the gate still returns a notice, with a
  // different text.
  EXPECT_EQ(github_tools_gate(true).notice->substr(0, 63),
            "`builtins.github: true` is set but no GitHub token is reachable");
  ::setenv("GH_TOKEN", "t", 1);
  // GH_TOKEN alone satisfies the gate once GITHUB_TOKEN is unset.
  EXPECT_TRUE(github_tools_gate(true).enabled);
  ::unsetenv("GH_TOKEN");
}

}  // namespace
}  // namespace tessel::rivet
