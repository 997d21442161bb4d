/*
 * Pins the exact output of folding and cutting at their thresholds, with and without a store.
 * Inputs are mostly built one step below, at or above a limit, and the checks cover the text, the
 * ids and the stored content. Several cases run a function twice to show that a repeated pass
 * neither cuts again nor piles up markers.
 */
#include "rivet/compact/collapse.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tessel::rivet {
namespace {

using nlohmann::json;

// Every line ends in a newline, so a closing fence or tag can be appended directly.
std::string numbered(int from, int to, const char* prefix = "line") {
  std::string out;
  for (int i = from; i <= to; ++i) out += std::string(prefix) + std::to_string(i) + "\n";
  return out;
}

TEST(Collapse, FencedBlocks) {
  // Twenty content lines are the most that stay unfolded.
  const std::string twenty = "intro\n```py\n" + numbered(1, 20) + "```\nafter";
  EXPECT_EQ(collapse_code_blocks(twenty, nullptr), twenty);

  json store = json::object();
  const std::string text = "intro\n```py\n" + numbered(1, 21) + "```\nafter\n";
  const std::string collapsed = collapse_code_blocks(text, &store);
  EXPECT_EQ(collapsed, "intro\n```py [id:cb_1, 21 lines]\n" + numbered(1, 5) + "  ... (11 lines hidden)\n" +
                           numbered(17, 21) + "```\nafter\n");
  EXPECT_EQ(store["_n"], 1);
  EXPECT_EQ(store["cb_1"]["language"], "py");
  EXPECT_EQ(store["cb_1"]["total_lines"], 21);
  // The stored content has no final newline, because lines are joined with newlines between them
  // only.
  EXPECT_EQ(store["cb_1"]["content"], numbered(1, 21).substr(0, numbered(1, 21).size() - 1));
  EXPECT_EQ(collapse_code_blocks(collapsed, &store), collapsed);  // a second pass changes nothing

  // An unclosed fence. The space after the backticks leaves the language empty, and dropping the
  // last newline below keeps the count at 30 instead of adding an empty line.
  const std::string open = "``` rust\n" + numbered(1, 30);
  // A null value on purpose: the first id turns it into an object.
  json s2;
  const std::string open_collapsed = collapse_code_blocks(open.substr(0, open.size() - 1), &s2);
  EXPECT_EQ(open_collapsed, "``` rust [id:cb_1, 30 lines]\n" + numbered(1, 5) + "  ... (20 lines hidden)\n" +
                                numbered(26, 30).substr(0, numbered(26, 30).size() - 1));
  EXPECT_EQ(s2["cb_1"]["language"], "");
  // Without a store the marker has no id.
  EXPECT_EQ(collapse_code_blocks("```\n" + numbered(1, 21) + "```", nullptr).substr(0, 4), "```\n");
}

TEST(Collapse, DetailsSections) {
  // Summary, a and b make three inner lines, the most that stay unfolded.
  const std::string three = "<details>\n<summary>S</summary>\na\nb\n</details>\nrest";
  EXPECT_EQ(collapse_code_blocks(three, nullptr), three);
  // The counter continues from 4, so the next id is details_5.
  json store = {{"_n", 4}};
  // The tag is matched in any case, the lone fence inside is swallowed with the section, and the
  // carriage return after it survives. Only the summary tags are removed, not the bold ones.
  const std::string four = "<DETAILS open>\n<summary><b>Logs</b></summary>\na\n```\nb\n</details>\nrest\r\nend";
  EXPECT_EQ(collapse_code_blocks(four, &store), "[<b>Logs</b> — 4 lines hidden, id:details_5]\nrest\r\nend");
  EXPECT_EQ(store["details_5"]["content"], "<summary><b>Logs</b></summary>\na\n```\nb");
  EXPECT_EQ(collapse_code_blocks("<details>\na\nb\nc\nd\ne", nullptr), "[collapsed section — 5 lines hidden]");
}

TEST(Shorten, CutsOnCharacterBoundaries) {
  json store;
  EXPECT_EQ(shorten_text("", 0, &store).text, "");
  // Limit 5 falls inside the two-byte character, so the cut goes back to 4. The literal is split
  // because the hex escape would otherwise take the "f" as another digit.
  const ShortenedText cut = truncate_text(
      "abcd\xc3\xa9"
      "f",
      5, nullptr);
  EXPECT_EQ(cut.text, "abcd\xE2\x80\xA6[truncated]");
  EXPECT_TRUE(cut.cut);

  // The second cut lands before the first marker, so only one marker remains.
  json thread = {{"body", std::string(20000, 'x')}};
  truncate_body(thread, 15000, nullptr);
  truncate_body(thread, 5000, nullptr);
  EXPECT_EQ(thread["body"], std::string(5000, 'x') + "\xE2\x80\xA6[truncated]");
  EXPECT_EQ(thread["_body_truncated"], true);

  // A body exactly at the limit is not over it.
  json exact = {{"body", "12345"}};
  truncate_body(exact, 5, nullptr);
  EXPECT_FALSE(exact.contains("_body_truncated"));
  // With limit 0, each of these has an empty body, no string body or no object to hold one, so
  // nothing changes.
  for (json item :
       {json{{"body", ""}}, json{{"body", nullptr}}, json{{"body", 3}}, json::object(), json::array(), json("text")}) {
    const json before = item;
    truncate_body(item, 0, nullptr);
    EXPECT_EQ(item, before);
  }
  // A long details section whose folded form fits: replaced, not marked.
  json folded = {{"body", "<details>\n" + numbered(1, 400) + "</details>"}};
  json s;
  truncate_body(folded, 1000, &s);
  EXPECT_EQ(folded["body"], "[collapsed section — 400 lines hidden, id:details_1]");
  EXPECT_FALSE(folded.contains("_body_truncated"));
}

TEST(CommentCompaction, CommentsAndReviews) {
  json store = json::object();
  // Only the second and fourth comments are over 500 bytes and not from a maintainer, so they get
  // numbers 1 and 2; the third is exactly at the limit.
  json thread = {{"comments",
                  {{{"author", "m"}, {"author_association", "MEMBER"}, {"body", std::string(600, 'm')}},
                   {{"author", "a"}, {"author_association", "NONE"}, {"body", std::string(501, 'a')}},
                   {{"author", "b"}, {"body", std::string(500, 'b')}},
                   {{"author", "c"}, {"body", std::string(900, 'c')}}}}};
  truncate_other_comments(thread, 500, &store);
  const json& c = thread["comments"];
  EXPECT_EQ(c[0]["body"].get<std::string>().size(), 600u);  // a maintainer's: untouched here
  EXPECT_EQ(c[1]["_element_id"], "comment_1");
  EXPECT_EQ(c[1]["_truncated"], true);
  EXPECT_FALSE(c[2].contains("_truncated"));
  EXPECT_EQ(c[3]["_element_id"], "comment_2");
  EXPECT_EQ(store["comment_2"]["content"], std::string(900, 'c'));
  truncate_other_comments(thread, 10, &store);  // cut at most once
  // The marker is 14 bytes: three for the ellipsis and eleven for the bracketed word.
  EXPECT_EQ(thread["comments"][1]["body"].get<std::string>().size(), 500u + 14u);

  // 100 characters in 400 bytes: over 300 when measured in bytes, yet within 300 characters, so
  // the whole text is kept and followed by dots.
  std::string four_byte;
  for (int i = 0; i < 100; ++i) four_byte += "\xF0\x9F\x98\x80";
  json prs = {{"reviews",
               {{{"author", "r"},
                 {"inline_comments",
                  {{{"body", "1\n2\n3\n4\n5"}, {"path", "a.cpp"}, {"line", 7}, {"replies", {{{"body", "x"}}}}},
                   {{"body", std::string(400, 'z')}},
                   {{"body", four_byte}}}}}}}};
  compact_review_comments(prs, 3, 300, nullptr);
  const json& ic = prs["reviews"][0]["inline_comments"];
  // Comparing whole objects also shows that the body is gone and, without a store, that no id was
  // added.
  EXPECT_EQ(ic[0], (json{{"line", 7}, {"path", "a.cpp"}, {"preview", "1\n2\n3..."}, {"replies", 1}}));
  EXPECT_EQ(ic[1]["preview"], std::string(300, 'z') + "...");
  EXPECT_EQ(ic[2]["preview"], four_byte + "...");
  EXPECT_EQ(ic[1]["replies"], 0);
  EXPECT_TRUE(ic[1]["line"].is_null());
}

}  // namespace
}  // namespace tessel::rivet
