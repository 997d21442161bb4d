/*
 * Checks compaction from end to end, mostly through compact_thread on threads built in memory. One
 * test exceeds the comment limit but not the budget, one sets a budget that forces the whole
 * ladder, and the last covers small input and the JSON text entry point. Many expectations are
 * exact strings, so a change to a note, marker or id format has to be made here too.
 */
#include "rivet/compact/thread_compaction.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tessel::rivet {
namespace {

using nlohmann::json;

json comment(const std::string& author, const std::string& association, const std::string& body,
             const std::string& created = "2024-01-01") {
  return json{{"author", author}, {"author_association", association}, {"body", body}, {"created_at", created}};
}

TEST(ThreadCompaction, DigestOfLongCommentLists) {
  json thread = {{"body", "short"}, {"comment_count", 99}, {"comments", json::array()}};
  // The filter removes this one first, so u0 lands at index 0 and the loop's i equals the index
  // used in the ids.
  thread["comments"].push_back(comment("ci[bot]", "NONE", "beep"));
  for (int i = 0; i < 51; ++i) {
    // Indices 5 to 24 give 20 maintainers, all in the middle and more than the 15 highlights
    // allowed.
    const bool maintainer = i >= 5 && i < 25;
    thread["comments"].push_back(comment("u" + std::to_string(i), maintainer ? "MEMBER" : "NONE",
                                         maintainer ? std::string(400, 'm') : "hi", "day-" + std::to_string(1000 + i)));
  }
  json store = json::object();
  const auto notes = compact_thread(thread, &store, 60000, 15000);
  EXPECT_EQ(thread["_bot_comments_hidden"], 1);
  const json& c = thread["comments"];
  // First five, divider, highlights, closing divider, last five: 27 entries, which puts the
  // closing divider at 5 + 1 + 15 = 21.
  ASSERT_EQ(c.size(), 5u + 1u + 15u + 1u + 5u);
  EXPECT_EQ(c[5]["body"],
            "--- 41 comments omitted (20 from maintainers). Date range: day-1005 to day-1045. Use "
            "element_id='comments_middle' with grep='pattern' to search. ---");
  EXPECT_EQ(c[6]["_element_id"], "comment_5");
  EXPECT_EQ(c[6]["_index"], 5);
  EXPECT_EQ(c[6]["body"], std::string(300, 'm') + "\xE2\x80\xA6");
  EXPECT_EQ(c[21]["body"], "--- end maintainer highlights, recent comments follow ---");
  EXPECT_EQ(store["comments_middle"]["comment_count"], 41);
  EXPECT_EQ(store["comment_45"]["content"]["_index"], 45);
  // The 99 comes from comment_count, not from the 51 comments left. No tier is named, as the
  // digested thread fits the budget.
  EXPECT_EQ(thread["_compaction"],
            "1 bot comments filtered; thread digest (99 total comments, 10 shown inline, 15 maintainer highlights). "
            "Use element_id to drill down.");
  EXPECT_EQ(notes.size(), 2u);
}

TEST(ThreadCompaction, TiersRunWhileOverBudget) {
  json thread = {
      {"body", std::string(20000, 'b')},
      {"comments", {comment("a", "NONE", std::string(15001, 'x')), comment("m", "OWNER", std::string(3000, 'y'))}},
      {"files", {{{"filename", "f"}, {"patch", std::string(16000, 'p')}}, {{"filename", "g"}, {"patch", "+1"}}}}};
  json store = json::object();
  compact_thread(thread, &store, 0, 15000);  // a budget of 0: every tier runs
  const std::string account = thread["_compaction"];
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(
      account.rfind("Budget compaction (tier 9). body truncated (over per-item limit); 1 large patch(es) collapsed "
                    "(over per-item limit); code blocks collapsed; ",
                    0),
      0u)
      << account;
  EXPECT_NE(account.find("aggressive compaction applied. Use element_id to drill down."), std::string::npos);
  // The body is cut at 15000, 5000 and then 2000, yet ends in a single marker.
  EXPECT_EQ(thread["body"], std::string(2000, 'b') + "\xE2\x80\xA6[truncated]");
  EXPECT_EQ(thread["comments"][0]["_element_id"], "comment_2");  // per-item cut: counted once
  // At 3000 bytes this body is under tier 4's limit of 5000, so tier 9 cuts it to 200. The marker
  // adds 14: three bytes for the ellipsis and 11 for "[truncated]".
  EXPECT_EQ(thread["comments"][1]["body"].get<std::string>().size(), 200u + 14u);
  EXPECT_FALSE(thread["files"][0].contains("patch"));
  // Numbers run on across kinds: patch_1, comment_2, patch_3.
  EXPECT_EQ(thread["files"][1]["patch_id"], "patch_3");  // stored when tier 8 removes it
  EXPECT_EQ(store["patch_1"]["type"], "patch");
}

TEST(ThreadCompaction, SmallThreadsAndJsonText) {
  json thread = {{"body", "```\n" + std::string(30, '\n') + "```"}, {"comments", json::array()}};
  compact_thread(thread, nullptr, 60000, 15000);
  // Collapsing code in the body adds no note, so the thread changes without an account of it.
  EXPECT_FALSE(thread.contains("_compaction"));
  EXPECT_NE(thread["body"].get<std::string>().find("lines hidden"), std::string::npos);

  auto bad = compact_thread_json("{", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  EXPECT_EQ(std::get<std::string>(bad).rfind("Invalid JSON: ", 0), 0u);
  auto ok = compact_thread_json(R"({"z":1,"body":"x","comments":[{"author":"b[bot]","body":"y"}]})", std::string("{}"));
  ASSERT_TRUE(std::holds_alternative<CompactedThread>(ok));
  const CompactedThread& out = std::get<CompactedThread>(ok);
  // Object keys are written in sorted order and the underscore sorts before lowercase letters, so
  // both added keys precede "body" although "z" came first in the input.
  EXPECT_EQ(out.thread_text.rfind("{\n  \"_bot_comments_hidden\": 1,\n  \"_compaction\": ", 0), 0u);
  EXPECT_EQ(out.store_text, "{}");
  // A thread that is not an object passes through without an error.
  auto no_store = compact_thread_json("[1]", std::string("not json"));
  EXPECT_FALSE(std::get<CompactedThread>(no_store).store_text.has_value());
}

}  // namespace
}  // namespace tessel::rivet
