/*
 * Checks reference gathering on single texts and on a whole record, then line grouping and field
 * paths of the element search. Inputs are built in place, and the expected values fix the order of
 * results as well as their content.
 */
#include "rivet/git_refs/cross_references.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rivet/github/element_grep.h"

namespace tessel::rivet {
namespace {

using nlohmann::json;
using Refs = std::vector<IssueRef>;

TEST(CrossReferences, FormsInText) {
  // The 21-digit number matches the bare pattern but does not fit 64 bits, so it is dropped.
  // Repositories that differ in case stay separate, while the pull and issues links to number 9
  // collapse into one pair.
  const std::pair<std::string, Refs> cases[] = {
      {"see #12", {{"owner/repo", 12}}},
      {"fixed in other/lib#3", {{"other/lib", 3}}},
      {"(#12)", {{"owner/repo", 12}}},
      {"abc#12", {}},
      {"#12abc", {}},
      {"#12.", {{"owner/repo", 12}}},
      {"https://github.com/x/y/pull/9 and https://github.com/x/y/issues/9", {{"x/y", 9}}},
      {"#123456789012345678901", {}},
      {"Owner/Repo#5 owner/repo#5", {{"Owner/Repo", 5}, {"owner/repo", 5}}},
      {"#\xd9\xa3", {}},  // an Arabic-Indic digit is no number here
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(references_in_text(text, "owner/repo"), expected) << text;
}

TEST(CrossReferences, RecordTextsAndTimeline) {
  // Null, numeric and empty bodies and the bare 7 must be passed over without an error. Of the
  // events, 18 fails as a string and 19 by its kind; 17 names no repository and gets "o/r".
  const json record = json::parse(R"({
    "body": "", "comments": [{"body": null}, {"body": 3}, 7, {"body": "see #1"}],
    "reviews": [{"body": "", "inline_comments": [{"body": "x", "replies": [{"body": "dup of a/b#2"}]}]}],
    "referenced_by": [{"event": "cross-reference", "source_number": 17},
                      {"event": "cross-reference", "source_number": "18"},
                      {"event": "commit-reference", "source_number": 19},
                      {"event": "cross-reference", "source_number": 20, "source_repo": "z/z"}]})");
  EXPECT_EQ(collect_cross_references(record, "o/r"), (Refs{{"a/b", 2}, {"o/r", 1}, {"o/r", 17}, {"z/z", 20}}));
}

TEST(ElementGrep, LinesGroupsAndFields) {
  const Regex hit = *Regex::compile("hit");
  std::vector<std::string> text = {"a", "b", "c", "hit", "hit", "f"};
  std::vector<std::string_view> lines(text.begin(), text.end());
  EXPECT_EQ(grep_lines(lines, hit, 0),
            json::parse(R"([{"lines":[4,5],"context_start":4,"context_end":5,"content":"hit\nhit"}])"));
  std::vector<std::string> eleven(11, "x");
  eleven[0] = "hit";
  eleven[7] = "hit";
  std::vector<std::string_view> l11(eleven.begin(), eleven.end());
  EXPECT_EQ(grep_lines(l11, hit, 3).size(), 1u);
  eleven[7] = "x";
  eleven[8] = "hit";
  std::vector<std::string_view> l11b(eleven.begin(), eleven.end());
  EXPECT_EQ(grep_lines(l11b, hit, 3).size(), 2u);
  // The largest context must be clamped to the 11 lines rather than wrap around.
  EXPECT_EQ(grep_lines(l11b, hit, UINT64_MAX)[0]["context_end"], 11);

  const json object = {{"title", "x y"}, {"body", "y"}};
  const json found = grep_element(object, *Regex::compile("y"), 0, "");
  ASSERT_EQ(found.size(), 2u);
  // The default nlohmann object iterates its keys in sorted order, so "body" comes before "title".
  EXPECT_EQ(found[0]["field"], "body");
  EXPECT_EQ(found[1]["field"], "title");

  const json comments = {{"comments",
                          {{{"author", "a"}, {"body", "no"}},
                           {{"author", "b"}, {"body", "a\r\nword"}, {"_index", 4}, {"created_at", "t"}},
                           {{"author", "c"}, {"body", "word"}, {"_index", "4"}}}}};
  const json hits = grep_element(comments, *Regex::compile("word"), 0, "");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["field"], "comments[1].body");
  EXPECT_EQ(hits[0]["lines"], json::array({2}));
  EXPECT_EQ(hits[0]["element_id"], "comment_4");
  EXPECT_EQ(hits[0]["created_at"], "t");
  EXPECT_EQ(hits[1]["comment_index"], "4");
  // The string "4" is passed through as comment_index but is no whole number, so the element id
  // falls back to 0.
  EXPECT_EQ(hits[1]["element_id"], "comment_0");
  EXPECT_TRUE(grep_element(json{{"n", 1}, {"b", true}, {"z", nullptr}}, hit, 3, "").empty());
  EXPECT_EQ(grep_element("line\n", *Regex::compile("^$"), 0, "")[0]["lines"], json::array({2}));
  EXPECT_FALSE(Regex::compile("(").ok());
}

}  // namespace
}  // namespace tessel::rivet
