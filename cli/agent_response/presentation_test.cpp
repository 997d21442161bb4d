/*
 * Checks the command-line presentation from the smallest piece upwards: quoting, single expand
 * commands, the rewrite of a whole preview, trimming, and the outer wrapper. Previews are built by
 * nesting a compact JSON document as text inside a tool result, and a matching helper unpacks it
 * again, so the tests pass through the same parsing and writing as real answers. The trimming
 * cases also cover JSONL answers, where an id too large for the budget must survive whole.
 */
#include "cli/agent_response/presentation.h"

#include <gtest/gtest.h>

#include "rivet/response_budget/json_measure.h"

namespace tessel::cli {
namespace {

using nlohmann::json;

// Made solely of characters that need no quoting, so expected command lines can contain it as it
// is.
const std::string kHandle = "tqr_0123456789abcdef0123456789abcdef";

TEST(Presentation, ShellQuoting) {
  const std::pair<std::string, std::string> cases[] = {
      {kHandle, kHandle},
      {"/rows/37", "/rows/37"},
      {"", ""},
      {"it's", "'it'\\''s'"},
      {"/rows/0/first name", "'/rows/0/first name'"},
      {"$(rm -rf x)", "'$(rm -rf x)'"},
  };
  for (const auto& [word, quoted] : cases) EXPECT_EQ(shell_quote(word), quoted) << word;
}

TEST(Presentation, ExpandCommandLines) {
  // An offset of 0 leaves no --offset, while 3 does. A path with a space is quoted as a whole,
  // slashes included.
  EXPECT_EQ(domain_command("p", "/diagnostics", 0, kHandle)["command"],
            "tessel response expand " + kHandle + " --path /diagnostics --response-max-bytes 4096");
  EXPECT_EQ(domain_command("p", "/rows/0/first name", 3, kHandle)["command"],
            "tessel response expand " + kHandle + " --path '/rows/0/first name' --offset 3 --response-max-bytes 4096");
  const json full{{"name", "expand_cli_response"},
                  {"arguments", {{"path", "/rows"}, {"offset", 0}, {"response", {{"mode", "full"}}}}}};
  // The same call rendered under two names: "selected_value" drops the response option although
  // the mode is full, any other name keeps it.
  EXPECT_EQ(render_expand_command(kHandle, "selected_value", full),
            "tessel response expand " + kHandle + " --path /rows");
  EXPECT_EQ(render_expand_command(kHandle, "full_result", full),
            "tessel response expand " + kHandle + " --path /rows --response-full");
  // A negative offset is replaced by 0, which also removes it from the command, and the missing
  // purpose is filled with the default.
  EXPECT_EQ(target_command(json{{"json_pointer", "/x"}, {"offset", -1}}, kHandle),
            (json{{"command", "tessel response expand " + kHandle + " --path /x --response-max-bytes 4096"},
                  {"json_pointer", "/x"},
                  {"offset", 0},
                  {"purpose", "inspect observed value"}}));
  EXPECT_FALSE(target_command(json{{"json_pointer", 3}}, kHandle));
}

// Uses the compact writer so that rewriting an unchanged preview gives identical text. The later
// comparison of a kept preview with its original relies on that.
json preview_with(json budget) {
  return json{{"content", {{{"type", "text"}, {"text", rivet::compact_json(json{{"response_budget", budget}})}}}},
              {"isError", false}};
}

// Parses the inner text again, because the budget object is not reachable as JSON from the tool
// result itself.
json budget_of(const json& tool_result) {
  return json::parse(tool_result["content"][0]["text"].get<std::string>())["response_budget"];
}

// Every row is a one-element array with its index. The observed target carries just a pointer, so
// commands made from it use the default purpose and offset.
json envelope_with_rows(std::size_t rows) {
  json r = json::array();
  for (std::size_t i = 0; i < rows; ++i) r.push_back(json::array({i}));
  json targets = json::array();
  for (const char* p : {"/rows", "/columns", "/diagnostics", "/coverage"}) {
    targets.push_back({{"json_pointer", p}, {"offset", 0}, {"purpose", std::string("see ") + p}});
  }
  return json{{"rows", r},
              {"navigation",
               {{"targets", targets}, {"observed_value_targets", json::array({{{"json_pointer", "/rows/0/0"}}})}}}};
}

TEST(Presentation, RetrievalCommandsRewriteThePreview) {
  // Three kinds of "next" entry: an expansion call that must become a command, a plain string, and
  // a call to another tool. The last two must come through unchanged. The page call has no
  // response settings, so its command ends after the offset.
  const json preview =
      preview_with({{"result_id", "r1"},
                    {"next",
                     {{"page", {{"name", "expand_cli_response"}, {"arguments", {{"path", "/rows"}, {"offset", 8}}}}},
                      {"inspect", "text"},
                      {"other", {{"name", "elsewhere"}}}}}});
  const json rewritten = budget_of(add_retrieval_commands(preview, kHandle, envelope_with_rows(17)));
  EXPECT_EQ(rewritten["result_id"], kHandle);
  EXPECT_EQ(rewritten["next"]["page"], "tessel response expand " + kHandle + " --path /rows --offset 8");
  EXPECT_EQ(rewritten["next"]["inspect"], "text");
  EXPECT_EQ(rewritten["next"]["other"], (json{{"name", "elsewhere"}}));
  std::vector<std::string> pointers;
  for (const auto& c : rewritten["domain_commands"]) pointers.push_back(c["json_pointer"]);
  // With 17 rows the last index is 16, which is below the cap of 37. The late row stands after the
  // four general targets and before the observed value.
  EXPECT_EQ(pointers,
            (std::vector<std::string>{"/rows", "/columns", "/diagnostics", "/coverage", "/rows/16", "/rows/0/0"}));
  EXPECT_EQ(rewritten["domain_commands"][4]["purpose"], "inspect a late positional row");

  // Index 4 is the first place after the four general targets. With 100 rows the late row there is
  // capped at 37. With 16 rows none is added, and the observed value moves up into that place.
  const std::pair<std::size_t, const char*> late_rows[] = {{100, "/rows/37"}, {16, "/rows/0/0"}};
  for (const auto& [rows, pointer] : late_rows) {
    EXPECT_EQ(budget_of(add_retrieval_commands(preview, kHandle,
                                               envelope_with_rows(rows)))["domain_commands"][4]["json_pointer"],
              pointer);
  }
  // Not a preview: untouched.
  const json plain{{"content", {{{"type", "text"}, {"text", "Cypher result"}}}}};
  EXPECT_EQ(add_retrieval_commands(plain, kHandle, envelope_with_rows(3)), plain);
}

TEST(Presentation, TrimmingKeepsTheMinimumCommands) {
  json commands = json::array();
  for (int i = 0; i < 20; ++i) commands.push_back(domain_command("p", "/rows/" + std::to_string(i), 0, kHandle));
  const json preview = preview_with({{"result_id", kHandle},
                                     {"domain_commands", commands},
                                     {"scope", std::string(3000, 's')},
                                     {"tool", "cypher"},
                                     {"coverage", std::string(3000, 'c')}});
  json trimmed = preview;
  // A budget of 100 bytes cannot be met, so trimming goes as far as it may: the descriptive
  // members are gone and 20 commands shrink to the minimum of 7.
  trim_preview_metadata(trimmed, 100, 7);
  const json budget = budget_of(trimmed);
  EXPECT_EQ(budget["domain_commands"].size(), 7u);
  EXPECT_FALSE(budget.contains("scope") || budget.contains("tool") || budget.contains("coverage"));

  // Only as much as needed goes: a generous budget drops nothing.
  json kept = preview;
  trim_preview_metadata(kept, 1 << 20, 7);
  EXPECT_EQ(kept, preview);

  json session = preview;
  session["op"] = "query";
  // A long id cannot be cut: the answer keeps it and one command, and says how large it is.
  const json long_id(std::string(5000, 'i'));
  // The id alone takes 5000 characters against a budget of 4096, so no trimming can make the
  // answer fit. Commands go down to the one that JSONL answers keep, and the stated size must
  // equal the size of the finished answer, note included.
  const json finished = finish_jsonl_response(session, "query", long_id, {rivet::ResponseMode::Bounded, 4096});
  EXPECT_EQ(budget_of(finished)["domain_commands"].size(), 1u);
  ASSERT_TRUE(finished.contains("retention"));
  EXPECT_EQ(finished.at("retention").at("actual_bytes"), rivet::json_serialized_len(finished));
  EXPECT_EQ(finished.at("id"), long_id);

  // Full mode adds the op and leaves everything else alone, and without an id no "id" member
  // appears.
  const json full = finish_jsonl_response(preview, "write", std::nullopt, {rivet::ResponseMode::Full, std::nullopt});
  json expected = preview;
  expected["op"] = "write";
  EXPECT_EQ(full, expected);
}

TEST(Presentation, WrapperAndNamespace) {
  EXPECT_EQ(wrap_tool_result(json{{"k", 1}}, true),
            (json{{"content", {{{"text", "Cypher operation failed"}, {"type", "text"}}}},
                  {"isError", true},
                  {"structuredContent", {{"k", 1}}}}));
  // A path that cannot be resolved keeps its ".." part, while a resolvable one is made canonical.
  EXPECT_EQ(graph_namespace("/no/such/dir/../g.tqz"), "/no/such/dir/../g.tqz");
  EXPECT_EQ(graph_namespace("/tmp/../tmp"), "/tmp");
  // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, which takes the three bytes EF BF
  // BD.
  EXPECT_EQ(graph_namespace("/no/\xff.tqz"), "/no/\xEF\xBF\xBD.tqz");
}

}  // namespace
}  // namespace tessel::cli
