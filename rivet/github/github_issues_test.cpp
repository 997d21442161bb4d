/*
 * Checks the text that the GitHub list and search functions produce, from single formatted lines
 * up to whole tool answers. The line tests feed parsed JSON straight to the formatters. The
 * fixture tests register canned replies under a method and URL, so they pin the request's
 * parameters as well as the output. The request log lets a test inspect a GraphQL body or show
 * that nothing was sent. Expected strings are compared whole, so spacing and marker order count.
 */
#include "rivet/github/github_issues.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rivet/github/fake_http_server_test_util.h"
#include "rivet/github/github_client.h"

namespace tessel::rivet {
namespace {

using nlohmann::json;

using GithubIssuesTest = FakeGithubTest;

TEST(GithubLines, ItemFields) {
  const json pr =
      json::parse(R"({"number":12,"title":"Title","user":{"login":"alice"},"created_at":"2024-05-01T10:00:00Z",
      "comments":3,"labels":[{"name":"docs"},{"name":"ui"},"x"],"draft":true,"head":{"ref":"feature"},"base":{"ref":"main"},
      "pull_request":{}})");
  // The third label is a bare string rather than an object with a name, so it is skipped. Draft
  // state and branches do not appear in this form.
  EXPECT_EQ(format_issue_line(pr), "  #12 [docs, ui] Title — alice (2024-05-01, 3 comments)");
  EXPECT_EQ(mixed_pr_line(pr), "  #12 [docs, ui] [PR] Title — alice (2024-05-01, 3 comments)");
  // A null user prints as "(deleted)", a date shorter than ten characters stays whole, and a count
  // of 1 drops the plural "s".
  const json deleted = json::parse(R"({"number":3,"title":"t","user":null,"created_at":"2024","comments":1})");
  EXPECT_EQ(format_issue_line(deleted), "  #3 t — (deleted) (2024, 1 comment)");
  const json discussion =
      json::parse(R"({"number":7,"title":"Q","author":{"login":"bob"},"createdAt":"2024-05-02T00:00:00Z",
      "closed":true,"comments":{"totalCount":0},"category":{"name":"Q&A"},"labels":{"nodes":[]},"answer":{"id":"x"}})");
  // A totalCount of 0 leaves out the comment part, and an empty label list adds no brackets.
  EXPECT_EQ(discussion_line(discussion, true), "  #7 [Q&A] [answered] [closed] Q — bob (2024-05-02)");
  EXPECT_EQ(discussion_line(discussion, false), "  #7 [Q&A] [answered] Q — bob (2024-05-02)");
  // The label list splits into four pieces: one with blanks, which gets quotes, one plain, and two
  // empty ones, which are dropped.
  EXPECT_EQ(search_qualifiers("o/r", "pr", "closed", " good first issue , docs,,"),
            " repo:o/r type:pr state:closed label:\"good first issue\" label:docs");
  EXPECT_EQ(search_qualifiers("o/r", "discussion", "all", ",,"), " repo:o/r");
}

TEST_F(GithubIssuesTest, ListModes) {
  // An empty label string must add no labels parameter to the URL.
  api_.route("GET /repos/o/r/issues?state=open&sort=created&direction=desc&per_page=1",
             {{200, R"([{"number":5,"title":"Bug","user":{"login":"a"},"created_at":"2024-01-02T00:00:00Z"}])", {}}});
  EXPECT_EQ(github_list("o/r", "issue", "open", "created", 1, std::string("")),
            "1 issue in o/r (open):\n  #5 Bug — a (2024-01-02)\n");
  // The limit of 250 is cut to per_page=100, and the comma between labels travels as %2C.
  api_.route("GET /repos/o/r/issues?state=open&sort=created&direction=desc&per_page=100&labels=bug%2CP0",
             {{200, R"([{"number":1,"pull_request":{}}])", {}}});
  // The same reply is read twice: "issue" drops the entry because it has a pull_request key, while
  // "all" keeps it with a [PR] mark. Its missing title leaves two blanks before the dash.
  EXPECT_EQ(github_list("o/r", "issue", "open", "created", 250, std::string("bug,P0")), "No open issues in o/r.");
  EXPECT_EQ(github_list("o/r", "all", "open", "created", 250, std::string("bug,P0")),
            "1 item in o/r (open):\n  #1 [PR]  — (deleted) ()\n");
  api_.route("GET /repos/o/r/pulls?state=open&sort=created&direction=desc&per_page=20", {{200, "{}", {}}});
  EXPECT_EQ(github_list("o/r", "pr", "open", "created", 20, std::nullopt), "Unexpected response format.");

  api_.route("POST /graphql", {{200, R"({"data":{"repository":null}})", {}}});
  EXPECT_EQ(github_list("o/r", "discussion", "all", "comments", 5, std::nullopt), "No all discussions in o/r.");
  const json body = json::parse(api_.log().back().body);
  // State "all" must send null states, and a sort other than "updated" must fall back to
  // CREATED_AT.
  EXPECT_TRUE(body["variables"]["states"].is_null());
  EXPECT_NE(body["query"].get<std::string>().find("orderBy: {field: CREATED_AT, direction: DESC}"), std::string::npos);
}

TEST_F(GithubIssuesTest, SearchJoinsIssuesPullsAndDiscussions) {
  const std::string q = "search/issues?q=" + percent_encode("crash repo:o/r") + "&per_page=20";
  // The cut keeps the URL up to the end of the encoded repo qualifier, which is 12 characters
  // long, so the type qualifier can be put after it.
  api_.route(
      "GET /" + q.substr(0, q.find("repo%3Ao%2Fr") + 12) + "%20type%3Aissue&per_page=20",
      {{200,
        R"({"total_count":9,"items":[{"number":2,"title":"Crash","user":{"login":"u"},"created_at":"2024-02-02"}]})",
        {}}});
  api_.route("GET /" + q.substr(0, q.find("repo%3Ao%2Fr") + 12) + "%20type%3Apr&per_page=20",
             {{200, R"({"total_count":0,"items":[]})", {}}});
  api_.route("POST /graphql", {{200, R"({"data":{"search":{"discussionCount":0,"nodes":[]}}})", {}}});
  // Pull requests and discussions come back empty here, so only the issue block remains, without
  // any "No results" text.
  EXPECT_EQ(github_issues_dispatch("o/r", std::string("crash"), "all", "all", std::nullopt, 20, std::nullopt),
            "1 result (of 9) for \"crash\" in o/r:\n  #2 Crash — u (2024-02-02)\n");

  api_.route(
      "POST /graphql",
      {{200,
        R"({"data":{"search":{"discussionCount":4,"nodes":[{"number":8,"title":"D","author":{"login":"v"}},{}]}}})",
        {}}});
  // The issue block already ends in a newline, so the two-newline separator yields two blank
  // lines. The header counts both nodes, and the empty one prints no line.
  EXPECT_EQ(github_issues_dispatch("o/r", std::string("crash"), "all", "all", std::nullopt, 20, std::nullopt),
            "1 result (of 9) for \"crash\" in o/r:\n  #2 Crash — u (2024-02-02)\n\n\n2 discussions (of 4) for "
            "\"crash\" in o/r:\n  #8 D — v ()\n");

  api_.route("GET /search/issues?q=" + percent_encode("bad: repo:o/r type:issue state:open") + "&per_page=20",
             {{422, "Validation Failed", {}}});
  EXPECT_EQ(github_issues_dispatch("o/r", std::string("bad:"), "issue", "open", std::nullopt, 20, std::nullopt),
            "GitHub search validation error: Validation Failed");
}

TEST_F(GithubIssuesTest, ToolModeChoice) {
  int fetched = 0;
  auto fetch = [&](const std::string& repo, const GithubIssuesArgs&) {
    ++fetched;
    return "fetched " + repo;
  };
  auto defaults = [] { return std::optional<std::string>("o/r"); };
  // With both a number and a query given, the number wins and the fetch callback runs.
  auto args = parse_github_issues_args(json{{"number", 4}, {"query", "ignored"}});
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(github_issues_tool(*args, defaults, fetch), "fetched o/r");
  args = parse_github_issues_args(json{{"element_id", "cb_1"}, {"query", "x"}});
  EXPECT_EQ(github_issues_tool(*args, defaults, fetch),
            "element_id requires `number=N` (the issue/PR being drilled into).");
  args = parse_github_issues_args(json{{"repo_name", "nope"}});
  EXPECT_EQ(github_issues_tool(*args, defaults, fetch), kInvalidRepoNameText);
  // The number, element_id and bad repo name cases must all be settled without an HTTP request.
  EXPECT_EQ(api_.log().size(), 0u);
  args = parse_github_issues_args(json::object());
  EXPECT_EQ(args->limit, 20u);
  // Empty arguments select the list mode with open state, creation order and a limit of 20.
  api_.route("GET /repos/o/r/issues?state=open&sort=created&direction=desc&per_page=20", {{200, "[]", {}}});
  EXPECT_EQ(github_issues_tool(*args, defaults, fetch), "No open issues or pull requests in o/r.");
  EXPECT_EQ(fetched, 1);
  EXPECT_FALSE(parse_github_issues_args(json{{"limit", -1}}).ok());
}

}  // namespace
}  // namespace tessel::rivet
