/*
 * Pins down the result summary through its public function: the cap on warnings, tolerance of an
 * oddly typed identity, and the inputs that must yield null. The grep tip is not exercised here.
 */
#include "mcp-server/boot/tool_hints.h"

#include <gtest/gtest.h>

namespace tessel::mcp {
namespace {

using rivet::Json;

// Takes the envelope by value and sets its kind, so each test spells out only the fields it is
// about.
Json envelope_result(Json envelope) {
  envelope["kind"] = "cypher_result";
  return Json{{"content", Json::array()}, {"isError", false}, {"structuredContent", std::move(envelope)}};
}

TEST(ResultSummary, KeepsTheFirstEightWarningsAndCountsTheRest) {
  Json warnings = Json::array();
  for (int i = 0; i < 20; ++i) warnings.push_back("w" + std::to_string(i));
  // The envelope has no rows, identity or schema version, so the same call also checks the
  // defaults for absent parts.
  const Json summary = summarize_tool_result("q", envelope_result({{"diagnostics", {{"warnings", warnings}}}}));
  ASSERT_EQ(summary["warnings"].size(), 8u);
  EXPECT_EQ(summary["warnings"][7], "w7");
  EXPECT_EQ(summary["omissions"]["warnings"], 12);
  EXPECT_EQ(summary["summary"], "q retained 0 executed row(s) in original order.");
  EXPECT_TRUE(summary["identity"].is_null());
  EXPECT_TRUE(summary["schema"]["version"].is_null());
}

TEST(ResultSummary, IdentityThatIsNotAnObject) {
  const Json summary = summarize_tool_result("q", envelope_result({{"identity", "text"}, {"rows", {1, 2, 3}}}));
  EXPECT_EQ(summary["identity"],
            (Json{{"footer", nullptr}, {"rebuild_warning", nullptr}, {"steering", Json::array()}}));
  EXPECT_EQ(summary["summary"], "q retained 3 executed row(s) in original order.");
}

TEST(ResultSummary, NullForWhatIsNoCypherEnvelope) {
  // The last case has a null "structuredContent" beside a true "isError": the key's presence alone
  // keeps it out of the failed-call summary.
  for (const Json& result : {Json("text"), Json{{"content", Json::array()}, {"isError", false}},
                             Json{{"structuredContent", {{"kind", "other"}}}}, Json{{"structuredContent", 3}},
                             Json{{"structuredContent", nullptr}, {"isError", true}}}) {
    EXPECT_TRUE(summarize_tool_result("q", result).is_null()) << result.dump();
  }
}

}  // namespace
}  // namespace tessel::mcp
