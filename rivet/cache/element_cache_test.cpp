/*
 * Drives ElementCache through its public calls with a fake fetcher in place of the network. The
 * fetcher returns whatever next_ holds when it is called and counts its calls, so a test can
 * change the reply between fetches and tell a cached answer from a new fetch. Replies are compared
 * as whole strings where the wording matters and parsed as JSON where single fields do.
 */
#include "rivet/cache/element_cache.h"

#include "rivet/github/github_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tessel::rivet {
namespace {

using nlohmann::json;

// There is no trailing line feed, so the text splits into exactly n lines: for 3 it is
// "l1\nl2\nl3".
std::string numbered_lines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += (i > 1 ? "\n" : "") + std::string("l") + std::to_string(i);
  return out;
}

// GoogleTest builds a new fixture for each test, so the cache and the counter start empty every
// time.
class ElementCacheTest : public testing::Test {
 protected:
  // The lambda captures this, so it must not outlive the fixture.
  ThreadFetcher fetcher() {
    return [this](const std::string&, std::uint64_t) -> std::variant<ThreadFetch, std::string> {
      ++fetches_;
      return next_;
    };
  }
  ElementCache cache_;
  int fetches_ = 0;
  std::variant<ThreadFetch, std::string> next_ = ThreadFetch{"thread text", std::nullopt};
};

// The steps build on each other: each one relies on the elements that the earlier calls left in
// the cache.
TEST_F(ElementCacheTest, FetchListingAndRefresh) {
  EXPECT_EQ(cache_.drill_down("owner/repo", 42, "cb_1", std::nullopt, std::nullopt, 3),
            "Element 'cb_1' not found for owner/repo#42.\nNo cached elements. Call fetch_issue first.");
  // "_n" is not an element, so three are listed. cb_10 comes before cb_2 because the ids are
  // expected in string order, not by number.
  const json store = {{"_n", 3},
                      {"cb_2", {{"type", "code_block"}, {"content", "x"}}},
                      {"cb_10", {{"type", "code_block"}, {"content", numbered_lines(100)}}},
                      {"patch_1", {{"type", "patch"}, {"content", "+a"}}}};
  next_ = ThreadFetch{"compacted", store.dump()};
  EXPECT_EQ(cache_.cached_fetch("owner/repo", 42, std::nullopt, std::nullopt, std::nullopt, 3, false, fetcher()),
            "compacted");
  EXPECT_EQ(cache_.cached_fetch("owner/repo", 42, std::nullopt, std::nullopt, std::nullopt, 3, false, fetcher()),
            "Cached owner/repo#42 — 3 elements available: cb_10, cb_2, patch_1\nUse element_id='...' to drill down, "
            "or refresh=True to re-fetch.");
  // The second call was answered from the cache.
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(cache_.drill_down("owner/repo", 42, "nope", std::nullopt, std::nullopt, 3),
            "Element 'nope' not found for owner/repo#42.\nAvailable: cb_10, cb_2, patch_1");
  // A refresh replaces the whole set, so the three earlier ids are gone afterwards.
  next_ = ThreadFetch{"again", json{{"_n", 1}, {"cb_1", {{"content", "y"}}}}.dump()};
  EXPECT_EQ(cache_.cached_fetch("owner/repo", 42, std::nullopt, std::nullopt, std::nullopt, 3, true, fetcher()),
            "again");
  EXPECT_EQ(cache_.available_element_ids("owner/repo", 42), std::vector<std::string>{"cb_1"});
  // The fetch fails here, and cb_1 from the previous fetch must still be available.
  next_ = std::string("Not found: repos/owner/repo/issues/42");
  EXPECT_EQ(cache_.cached_fetch("owner/repo", 42, std::nullopt, std::nullopt, std::nullopt, 3, true, fetcher()),
            "Not found: repos/owner/repo/issues/42");
  EXPECT_EQ(cache_.available_element_ids("owner/repo", 42), std::vector<std::string>{"cb_1"});
  EXPECT_EQ(cache_.cached_fetch("bad", 1, std::nullopt, std::nullopt, std::nullopt, 3, false, fetcher()),
            kInvalidRepoNameText);
}

TEST_F(ElementCacheTest, OversizedReplyKeepsAnOverflowElement) {
  // Exactly at the limit, so the reply comes back whole and without a notice.
  next_ = ThreadFetch{std::string(100000, 'a'), std::nullopt};
  EXPECT_EQ(cache_.cached_fetch("o/r", 1, std::nullopt, std::nullopt, std::nullopt, 3, false, fetcher()).size(),
            100000u);
  // 30000 + 1 + 70000 is 100001 bytes, one over the limit. The cut at 40000 falls among the b's
  // and moves back to the line feed at 30000, so the reply keeps only the a's.
  std::string big = std::string(30000, 'a') + "\n" + std::string(70000, 'b');
  next_ = ThreadFetch{big, json{{"_n", 0}}.dump()};
  const std::string reply =
      cache_.cached_fetch("o/r", 2, std::nullopt, std::nullopt, std::nullopt, 3, false, fetcher());
  EXPECT_EQ(reply, std::string(30000, 'a') +
                       "\n\n... [100001 chars, 2 lines — truncated]\nUse element_id='overflow' with lines='N-M' or "
                       "grep='pattern' to explore the full result.");
  const json overflow = json::parse(cache_.drill_down("o/r", 2, "overflow", std::string("2-2"), std::nullopt, 3));
  EXPECT_EQ(overflow["content"], std::string(70000, 'b'));
  EXPECT_EQ(overflow["total_chars"], 100001);
}

TEST_F(ElementCacheTest, DrillDownByLinesGrepAndSegments) {
  // The bodies carry a line feed and a tab so that the snippet check below can see control
  // characters dropped.
  json comments = json::array();
  for (int i = 1; i <= 45; ++i) {
    comments.push_back(
        {{"_index", i}, {"author", "u" + std::to_string(i)}, {"body", "line one\nsecond\t" + std::string(100, 'z')}});
  }
  cache_.replace_elements("o/r", 7,
                          json{{"cb_1", {{"type", "code_block"}, {"language", "py"}, {"content", numbered_lines(100)}}},
                               {"comments_middle", {{"type", "comment_segment"}, {"content", comments}}}}
                              .dump());
  // An end past the last line is capped in the label, while a start of 0 is shown as given.
  const std::pair<std::string, std::string> ranges[] = {{"40-60", "40-60"}, {"90-200", "90-100"}, {"0-5", "0-5"}};
  for (const auto& [range, shown] : ranges) {
    const json answer = json::parse(cache_.drill_down("o/r", 7, "cb_1", range, std::nullopt, 3));
    EXPECT_EQ(answer["lines_shown"], shown);
    EXPECT_EQ(answer["language"], "py");
  }
  EXPECT_EQ(json::parse(cache_.drill_down("o/r", 7, "cb_1", std::string("0-5"), std::nullopt, 3))["content"],
            numbered_lines(5));
  // A reversed range is no error: begin is 59 and the end 40, so the loop selects nothing.
  EXPECT_EQ(json::parse(cache_.drill_down("o/r", 7, "cb_1", std::string("60-40"), std::nullopt, 3))["content"], "");
  // The refused forms are a space beside the dash, an empty end and letters.
  for (const char* bad : {"40 - 60", "40-", "a-b"}) {
    EXPECT_EQ(cache_.drill_down("o/r", 7, "cb_1", std::string(bad), std::nullopt, 3),
              std::string("Invalid lines format: '") + bad + "'. Use 'start-end', e.g. '40-60'.");
  }
  const json page = json::parse(cache_.drill_down("o/r", 7, "comments_middle", std::string("1-20"), std::nullopt, 3));
  EXPECT_EQ(page["content"].size(), 20u);
  EXPECT_EQ(page["items_shown"], "1-20");
  EXPECT_EQ(page["total_items"], 45);

  // grep wins over lines, so "junk" is never checked as a range. Only the last author contains
  // "u45".
  const json hits =
      json::parse(cache_.drill_down("o/r", 7, "comments_middle", std::string("junk"), std::string("u45"), 0));
  EXPECT_EQ(hits["type"], "comment_segment");
  ASSERT_EQ(hits["matches"].size(), 1u);
  EXPECT_EQ(hits["matches"][0]["element_id"], "comment_45");
  // rfind with position 0 is a prefix test; the rest of the message is PCRE2's wording.
  EXPECT_EQ(cache_.drill_down("o/r", 7, "cb_1", std::nullopt, std::string("("), 3).rfind("Invalid grep pattern: ", 0),
            0u);
  // A context of 1 adds one line on each side of the hit.
  const json text_hits = json::parse(cache_.drill_down("o/r", 7, "cb_1", std::nullopt, std::string("^l50$"), 1));
  EXPECT_EQ(text_hits["matches"][0]["content"], "l49\nl50\nl51");

  const json summary = json::parse(cache_.drill_down("o/r", 7, "comments_middle", std::nullopt, std::nullopt, 3));
  EXPECT_EQ(summary["total_comments"], 45);
  // "line one" and "second" give 14 characters once the line feed and tab are dropped, and 66 z's
  // fill the snippet up to 80.
  const std::string snippet = summary["comments"][0]["snippet"];
  EXPECT_EQ(snippet.size(), 80u);
  EXPECT_EQ(snippet.find('\n'), std::string::npos);
  EXPECT_EQ(snippet.substr(0, 14), "line onesecond");
  EXPECT_EQ(json::parse(cache_.drill_down("o/r", 7, "cb_1", std::nullopt, std::nullopt, 3))["content"],
            numbered_lines(100));
}

}  // namespace
}  // namespace tessel::rivet
