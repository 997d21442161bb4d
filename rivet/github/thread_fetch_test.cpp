/*
 * Checks how a thread is put together, first through build_reviews on literal JSON, then through
 * fetch_thread against the fixture's fake server. Replies are set by method and path, so the
 * parallel workers may ask in any order. The data mixes good members with null, missing and
 * mistyped ones, and the expectations pin the default each turns into. The later parts cover the
 * element cache behind the tool and the failures that end a fetch.
 */
#include "rivet/github/thread_fetch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rivet/cache/element_cache.h"
#include "rivet/github/fake_http_server_test_util.h"
#include "rivet/github/github_client.h"
#include "rivet/github/github_issues.h"

namespace tessel::rivet {
namespace {

using nlohmann::json;

// Review 1 is blank and has no comments, so it goes; review 2 is just as blank but stays because
// comment 10 belongs to it. Comment 11 lands under 10, while 12 answers the unlisted 99 and shows
// nowhere. Comment 13 names the unlisted review 77 and 14 names none, so each becomes a record of
// its own.
TEST(Reviews, FoldCommentsIntoReviews) {
  const json reviews = json::parse(R"([
    {"id": 1, "state": "COMMENTED", "body": "  ", "user": {"login": "a"}},
    {"id": 2, "state": "COMMENTED", "body": "", "user": null},
    {"id": 3, "state": "APPROVED", "user": {"login": "c"}, "submitted_at": "t3"}])");
  const json comments = json::parse(R"([
    {"id": 10, "pull_request_review_id": 2, "body": " top ", "path": "a.cpp", "original_line": 42, "user": {"login": "b"}},
    {"id": 11, "in_reply_to_id": 10, "body": "reply", "user": {"login": "d"}},
    {"id": 12, "in_reply_to_id": 99, "body": "lost"},
    {"id": 13, "pull_request_review_id": 77, "line": null, "original_line": 5, "created_at": "t13", "user": {"login": "e"}},
    {"id": 14, "in_reply_to_id": null, "body": "no review", "user": {"login": "f"}}])");
  const json built = build_reviews(reviews, comments);
  ASSERT_EQ(built.size(), 4u);  // review 1 dropped; 2, 3; orphans 13 and 14
  EXPECT_EQ(built[0]["author"], "(deleted)");
  EXPECT_TRUE(built[0]["body"].is_null());
  EXPECT_EQ(built[0]["inline_comments"][0]["body"], "top");
  EXPECT_EQ(built[0]["inline_comments"][0]["line"], 42);
  EXPECT_EQ(built[0]["inline_comments"][0]["replies"],
            json::parse(R"([{"author":"d","body":"reply","created_at":""}])"));
  EXPECT_EQ(built[1]["state"], "APPROVED");
  EXPECT_EQ(built[1]["inline_comments"], json::array());
  // Compared as a set, which leaves the order of the two orphans open.
  std::set<std::string> orphan_authors = {built[2]["author"], built[3]["author"]};
  EXPECT_EQ(orphan_authors, (std::set<std::string>{"e", "f"}));
  for (const json& orphan : {built[2], built[3]}) EXPECT_EQ(orphan["state"], "COMMENTED");
  const json& e = built[2]["author"] == "e" ? built[2] : built[3];
  // Comment 13 has a line of null beside an original_line of 5, and the null wins because the
  // member is present.
  EXPECT_TRUE(e["inline_comments"][0]["line"].is_null());
  EXPECT_EQ(e["submitted_at"], "t13");
}

using ThreadFetchTest = FakeGithubTest;

TEST_F(ThreadFetchTest, PullRequestThroughTheToolAndCache) {
  // Of the three labels only the object with a string name survives. The empty pull_request object
  // is enough to make this a pull request.
  api_.route("GET /repos/o/r/issues/7",
             {{200,
               R"({"number":7,"title":"Fix","state":"open","user":{"login":"al"},"pull_request":{},
                 "labels":["x",{"nope":1},{"name":"bug"}],"body":"\n  see #3 and #7 and O/r#7 \n","comments":2})",
               {}}});
  api_.route("GET /repos/o/r/issues/7/comments",
             {{200, R"([{"user":null,"body":"  \n "},{"user":{"login":"bot[bot]"},"body":"ci ok"}])", {}}});
  // Two of the four events are kept: the number -1 is unusable and labeled is not a kind that is
  // recorded.
  api_.route("GET /repos/o/r/issues/7/timeline",
             {{200,
               R"([{"event":"referenced","commit_id":"0123456789abcdef","actor":{"login":"x"}},
                        {"event":"cross-referenced","source":{"issue":{"number":-1}}},
                        {"event":"cross-referenced","source":{"issue":{"number":9,"html_url":"https://github.com/a/b/issues/9","pull_request":{}}}},
                        {"event":"labeled"}])",
               {}}});
  api_.route("GET /repos/o/r/pulls/7",
             {{200, R"({"merged":"true","base":{"ref":"main"},"head":{"label":"al:fix"},"additions":3})", {}}});
  // A failing part does not fail the fetch; the record gets an empty reviews array instead.
  api_.route("GET /repos/o/r/pulls/7/reviews", {{500, "down", {}}});
  api_.route("GET /repos/o/r/pulls/7/comments", {{200, "[]", {}}});
  api_.route("GET /repos/o/r/pulls/7/files",
             {{200, R"([{"filename":"a.cpp","additions":1.5,"patch":"+x"},{"filename":"b"}])", {}}});

  auto fetched = fetch_thread("o/r", 7);
  // The streamed text is evaluated only when the assertion fails. On success the variant holds no
  // string and std::get would throw.
  ASSERT_TRUE(std::holds_alternative<ThreadFetch>(fetched)) << std::get<std::string>(fetched);
  const json thread = json::parse(std::get<ThreadFetch>(fetched).text);
  EXPECT_EQ(thread["type"], "pull_request");
  EXPECT_EQ(thread["labels"], json::array({"bug"}));
  EXPECT_EQ(thread["body"], "see #3 and #7 and O/r#7");
  // The bot's comment is hidden by the compaction step, which leaves a count; the comment with no
  // user and a blank body stays first in the list.
  EXPECT_EQ(thread["_bot_comments_hidden"], 1);
  const json deleted_author = {
      {"author", "(deleted)"}, {"author_association", ""}, {"body", nullptr}, {"created_at", ""}};
  EXPECT_EQ(thread["comments"][0], deleted_author);
  EXPECT_EQ(thread["referenced_by"].size(), 2u);
  EXPECT_EQ(thread["referenced_by"][0]["commit_sha"], "0123456789");
  EXPECT_EQ(thread["referenced_by"][1]["source_repo"], "a/b");
  EXPECT_EQ(thread["merged"], false);
  EXPECT_FALSE(thread.contains("merged_by"));
  EXPECT_EQ(thread["reviews"], json::array());
  EXPECT_EQ(thread["files"][0]["additions"], 0);
  // Compaction moves the patch text into the element store and leaves an id, which the tool call
  // at the end uses to read it back.
  EXPECT_EQ(thread["files"][0]["patch_id"], "patch_1");
  EXPECT_TRUE(thread["files"][1]["patch"].is_null());
  // The body's own #7 is dropped as the thread itself, but O/r#7 differs in case and stays. Number
  // 9 comes from the timeline, not from the body. In this order O/r precedes a/b, as capitals do
  // in byte order.
  EXPECT_EQ(thread["related_refs"],
            json::parse(R"([{"number":7,"repo":"O/r"},{"number":9,"repo":"a/b"},{"number":3,"repo":"o/r"}])"));

  // The same FETCH through the tool and the element cache.
  ElementCache cache;
  auto args = parse_github_issues_args(json{{"number", 7}, {"repo_name", "o/r"}});
  auto fetch = [&](const std::string& repo, const GithubIssuesArgs& a) {
    return cache.cached_fetch(repo, *a.number, a.element_id, a.lines, a.grep, a.context.value_or(3), a.refresh,
                              fetch_thread);
  };
  // The first call returns the whole thread, and the same call repeated gives only a notice
  // listing the stored elements. The third names patch_1 and gets its text.
  EXPECT_EQ(json::parse(github_issues_tool(*args, {}, fetch))["number"], 7);
  EXPECT_EQ(github_issues_tool(*args, {}, fetch).rfind("Cached o/r#7 — 1 elements available: patch_1", 0), 0u);
  args = parse_github_issues_args(json{{"number", 7}, {"repo_name", "o/r"}, {"element_id", "patch_1"}});
  EXPECT_EQ(json::parse(github_issues_tool(*args, {}, fetch))["content"], "+x");
}

// Goes from a discussion that is found, to one that is not, to an error that must not be taken for
// a missing issue, and last to a missing token.
TEST_F(ThreadFetchTest, DiscussionFallbackAndFailures) {
  api_.route("GET /repos/o/r/issues/5", {{404, "{}", {}}});
  api_.route("POST /graphql",
             {{200,
               R"({"data":{"repository":{"discussion":{"title":"Q","body":"  ","closed":false,"author":null,
                 "comments":{"totalCount":250,"nodes":[{"body":" text ","isAnswer":true,"replies":{"nodes":[{"author":null},{}]}}]}}}}})",
               {}}});
  auto fetched = fetch_thread("o/r", 5);
  ASSERT_TRUE(std::holds_alternative<ThreadFetch>(fetched));
  const json d = json::parse(std::get<ThreadFetch>(fetched).text);
  EXPECT_EQ(d["type"], "discussion");
  EXPECT_TRUE(d["body"].is_null());
  EXPECT_EQ(d["state"], "open");
  EXPECT_FALSE(d.contains("category"));
  // The count is the server's total of 250, although the reply carries a single comment.
  EXPECT_EQ(d["comment_count"], 250);
  EXPECT_EQ(d["comments"][0]["body"], "text");
  EXPECT_EQ(d["comments"][0]["is_answer"], true);
  EXPECT_EQ(d["comments"][0]["replies"][0]["author"], "(deleted)");

  // Replaces the earlier GraphQL reply, so now neither the issue nor the discussion exists for
  // number 5.
  api_.route("POST /graphql", {{200, R"({"data":{"repository":{"discussion":null}}})", {}}});
  EXPECT_EQ(std::get<std::string>(fetch_thread("o/r", 5)),
            "#5 not found in o/r (checked Issues, PRs, and Discussions).");
  // A 403 is not a missing issue, so its message comes back directly instead of the not found
  // text.
  api_.route("GET /repos/o/r/issues/6", {{403, "API rate limit exceeded", {}}});
  EXPECT_EQ(std::get<std::string>(fetch_thread("o/r", 6)),
            "GitHub API rate limit exceeded. Set GITHUB_TOKEN or GH_TOKEN env var for higher limits.");
  ::unsetenv("GITHUB_TOKEN");
  const std::size_t before = api_.log().size();
  // The size is in bytes, with the dash in the message taking three in UTF-8, so rewording that
  // message means changing this number. The unchanged log shows that no request went out.
  EXPECT_EQ(std::get<std::string>(fetch_thread("o/r", 6)).size(), 316u);
  EXPECT_EQ(api_.log().size(), before);
}

}  // namespace
}  // namespace tessel::rivet
