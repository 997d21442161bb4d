/*
 * Checks how a tools/call result becomes diagnostic text or a failure message, and where a long
 * line is cut.
 */
#include "mcp-server/boot/selftest.h"

#include <gtest/gtest.h>

namespace tessel::mcp {
namespace {

using Json = nlohmann::json;

Json text_item(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }

TEST(SelftestToolText, JoinsTextItemsAndNamesErrorsByTheirFirstLine) {
  // The image item between the two texts adds nothing, not even an empty line.
  const Json both = {{"content", {text_item("a"), Json{{"type", "image"}, {"data", ""}}, text_item("b")}}};
  EXPECT_EQ(*tool_result_text(both), "a\nb");
  const Json failed = {{"isError", true}, {"content", {text_item("\n  \nCypher error: no such label\nmore")}}};
  EXPECT_EQ(tool_result_text(failed).message(), "Cypher error: no such label");
  EXPECT_EQ(tool_result_text(Json{{"isError", true}, {"content", {text_item("  ")}}}).message(),
            "tool returned isError without diagnostic text");
  // A string in isError does not mark an error, so the empty content decides the message.
  EXPECT_EQ(tool_result_text(Json{{"isError", "yes"}, {"content", Json::array()}}).message(), "tool returned no text");
  EXPECT_EQ(tool_result_text(Json("text")).message(), "tool returned no text");
}

TEST(SelftestToolText, FirstLineIsCutByCharacters) {
  const std::string long_line(99, 'x');
  // 99 + 2 characters exceed 100, so one é stays before the mark; 99 + 1 fit, although é takes two
  // bytes.
  EXPECT_EQ(first_nonblank_line(long_line + "éé"), long_line + "é…");
  EXPECT_EQ(first_nonblank_line(long_line + "é"), long_line + "é");
  EXPECT_EQ(first_nonblank_line(" \n\t\n"), "");
}

}  // namespace
}  // namespace tessel::mcp
