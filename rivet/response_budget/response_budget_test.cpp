/*
 * Tests the response budget from option parsing to expansion of a retained result. The paging
 * tests push an oversized result through apply_response_budget, read the record out of the
 * returned page with parse_page, and feed its links back through parse_expansion and
 * expand_retained_output. They share that path through a RetainedOutputs store, local to each
 * test, so result ids start again at r1. The eviction test drives the store directly with a
 * hand-moved clock. Sizes are compact serialized JSON bytes, and several cases sit exactly on a
 * limit and one step past it.
 */
#include "rivet/response_budget/response_budget.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rivet/response_budget/json_measure.h"
#include "rivet/response_budget/retained_output.h"

namespace tessel::rivet {
namespace {

using nlohmann::json;

json text_result(std::string text) { return text_tool_result(std::move(text), false); }

// A single-text result whose compact form is exactly `bytes` long.
json result_of_size(std::uint64_t bytes) {
  // The frame is the serialized length with an empty text. An 'x' needs no JSON escape, so each
  // one adds exactly one byte and the padding is bytes - frame. Callers must ask for at least the
  // frame, since the subtraction is unsigned and would wrap.
  const std::uint64_t frame = json_serialized_len(text_result(""));
  json r = text_result(std::string(bytes - frame, 'x'));
  EXPECT_EQ(json_serialized_len(r), bytes);
  return r;
}

// Calls are made as session "s1", so expansions must name the same session to find the result. The
// tool name and scope are passed as a view and a pointer, so what they refer to has to live
// through the budget call.
BudgetCall call_of(std::string_view tool = "read_source", const json* scope = nullptr) {
  return BudgetCall{"s1", tool, scope, kExpansionToolName};
}

// A page carries its record as JSON text inside the first content block, so it takes a second
// parse to reach response_budget.
json parse_page(const json& page) {
  return json::parse(page["content"][0]["text"].get<std::string>())["response_budget"];
}

TEST(ResponseOptions, ParseAndValidate) {
  const auto fw = ResponseControlsReader::Framework;
  const auto cli = ResponseControlsReader::CommandLine;
  // Null controls mean the caller gave none, which yields the default budget of 16384 bytes.
  auto defaults = parse_response_options(json(), fw);
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->budget(), 16384u);
  auto minimum = parse_response_options(json{{"max_bytes", 4096}}, fw);
  ASSERT_TRUE(minimum.ok());
  EXPECT_EQ(minimum->budget(), 4096u);

  struct Refusal {
    json controls;
    ResponseControlsReader reader;
    std::string message;
  };
  // 4095 is one below the accepted minimum tested above. The same full-plus-max_bytes controls
  // appear twice because the wording depends on the reader. A value of -1 is refused as a
  // malformed integer, not as one below the minimum.
  const Refusal refusals[] = {
      {{{"max_bytes", 4095}}, fw, "max_bytes must be at least 4096"},
      {{{"mode", "full"}, {"max_bytes", 5000}}, fw, "full mode cannot also specify max_bytes"},
      {{{"mode", "full"}, {"max_bytes", 5000}}, cli, "response.max_bytes cannot be combined with response mode full"},
      {{{"mode", "all"}}, cli, "unknown response mode all; use bounded or full"},
      {{{"mode", "bounded"}, {"limit", 1}}, fw, "unknown response control `limit`; use mode or max_bytes"},
      {{{"max_bytes", -1}}, fw, "max_bytes must be a non-negative integer"},
      {{{"max_bytes", 5000.5}}, fw, "max_bytes must be a non-negative integer"},
  };
  for (const Refusal& r : refusals) {
    auto parsed = parse_response_options(r.controls, r.reader);
    // The assertion prints the controls, since the loop would otherwise not show which row failed.
    ASSERT_FALSE(parsed.ok()) << r.controls;
    EXPECT_EQ(parsed.message(), r.message);
  }
}

TEST(ResponseOptions, SchemasAndRegistrationHelpers) {
  EXPECT_EQ(compact_json(response_options_schema()),
            R"({"additionalProperties":false,"description":"Default 16384 serialized result bytes. Use mode=full for )"
            R"(complete inline output, or max_bytes for a larger one-call budget. Tool/query limits still apply.",)"
            R"("properties":{"max_bytes":{"minimum":4096,"type":"integer"},"mode":{"default":"bounded","enum":)"
            R"(["bounded","full"],"type":"string"}},"type":"object"})");
  EXPECT_EQ(expansion_input_schema()["required"], json::array({"result_id"}));
  // Both "_response" and "_response_" are taken, so the helper must go on to "_response__" and
  // must return the name it used, because callers need it for the description text.
  json schema = {{"type", "object"}, {"properties", {{"_response", {}}, {"_response_", {}}}}};
  EXPECT_EQ(add_response_argument(schema), "_response__");
  EXPECT_EQ(schema["properties"]["_response__"], response_options_schema());
  // Cutting at "Set " pins just the closing advice, where the argument name is filled in, and
  // leaves the text before it free to change.
  EXPECT_EQ(response_budget_description("_r").substr(response_budget_description("_r").find("Set ")),
            "Set _r.mode=full for complete inline output or _r.max_bytes for a larger per-call budget. Previews "
            "include calls to expand retained evidence without rerunning this tool.");
}

TEST(ResultMeasures, NonTextContentAndPayload) {
  EXPECT_FALSE(has_non_text_content(json{{"content", json::array()}}));
  // A block without a type counts as non-text even though it has a text member. One image beside a
  // text block is enough to answer true, while content that is not an array answers false.
  EXPECT_TRUE(has_non_text_content(json{{"content", {{{"text", "a"}}}}}));
  EXPECT_TRUE(has_non_text_content(json{{"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "image"}}}}}));
  EXPECT_FALSE(has_non_text_content(json{{"content", "x"}}));

  // A null structuredContent does not count as a payload, so the single text is used and parsed as
  // JSON into [1,2]. Text that is not JSON, such as abc below, stays a string.
  EXPECT_EQ(result_payload(json{{"structuredContent", nullptr}, {"content", {{{"type", "text"}, {"text", "[1,2]"}}}}}),
            json::array({1, 2}));
  EXPECT_EQ(result_payload(text_result("abc")), "abc");
  // With two text blocks there is no single text to parse, so the payload is the content array
  // itself and "1" and "2" stay unparsed.
  const json two = {{"content", {{{"type", "text"}, {"text", "1"}}, {{"type", "text"}, {"text", "2"}}}}};
  EXPECT_EQ(result_payload(two), two["content"]);
  // Structured content is used directly when present. A result with neither member has a null
  // payload.
  EXPECT_EQ(result_payload(json{{"structuredContent", {{"a", 1}}}}), (json{{"a", 1}}));
  EXPECT_EQ(result_payload(json::object()), json());
  // A text nested too deeply to read safely stays a string.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(result_payload(text_result(deep)), deep);
}

TEST(ResultMeasures, MarkBudgetExceeded) {
  json r = text_result("body");
  // A _meta that is not an object cannot hold the marker, so it is replaced; the size check of 1
  // shows that nothing of the string survives.
  r["_meta"] = "not an object";
  // Measured before marking, because original_bytes reports the result without the marker and the
  // notice that mark_budget_exceeded adds.
  const std::uint64_t before = json_serialized_len(r);
  mark_budget_exceeded(r, 4096, kRetentionCapacityReason);
  EXPECT_EQ(r["_meta"].size(), 1u);
  // The marker says complete and budget_exceeded together: the caller has the whole result, but it
  // is larger than was asked for.
  EXPECT_EQ(r["_meta"]["rivet/response_budget"], (json{{"complete", true},
                                                       {"budget_exceeded", true},
                                                       {"max_bytes", 4096},
                                                       {"original_bytes", before},
                                                       {"reason", kRetentionCapacityReason}}));
  // The notice goes in front of the existing blocks, which moves the tool's own text from index 0
  // to index 1.
  EXPECT_EQ(r["content"][0]["text"], std::string("Response budget exceeded: ") + std::string(kRetentionCapacityReason));
  EXPECT_EQ(r["content"][1]["text"], "body");

  // When _meta is already an object, the marker is added beside its other members.
  json kept = text_result("b");
  kept["_meta"] = {{"other", 1}};
  mark_budget_exceeded(kept, 5000, kMetadataCannotFitReason);
  EXPECT_EQ(kept["_meta"]["other"], 1);
}

TEST(ResponseBudget, BudgetBoundaryAndPassThrough) {
  RetainedOutputs store;
  // The limit is inclusive: 16384 bytes come back unchanged and nothing is retained, while 16385
  // bytes become a page and one stored entry.
  const json exact = result_of_size(16384);
  EXPECT_EQ(apply_response_budget(store, {}, call_of(), exact), exact);
  EXPECT_EQ(store.size(), 0u);

  const json over = result_of_size(16385);
  json page = apply_response_budget(store, {}, call_of(), over);
  // The tool's structured content is not repeated on a page; a preview flag stands in its place.
  EXPECT_EQ(page["structuredContent"], (json{{"rivet/preview", true}}));
  EXPECT_LE(json_serialized_len(page), 16384u);
  EXPECT_EQ(store.size(), 1u);

  // A result with an image passes through whole although it is over budget, so the budget is not a
  // hard cap on what a caller receives.
  json with_image = result_of_size(20000);
  with_image["content"].push_back({{"type", "image"}, {"data", "AA=="}, {"mimeType", "image/png"}});
  EXPECT_EQ(apply_response_budget(store, {}, call_of(), with_image), with_image);
  // Full mode skips paging as well: 100000 bytes come back without a marker.
  EXPECT_EQ(apply_response_budget(store, ResponseOptions{ResponseMode::Full, {}}, call_of(), result_of_size(100000)),
            result_of_size(100000));
}

TEST(ResponseBudget, LongSourcePagesAndExpandsWhole) {
  std::string source;
  // The lines add up to 56893 characters before escaping, so the text is several times the default
  // budget and has a next page to link to.
  for (int i = 1; i <= 2000; ++i) source += "line " + std::to_string(i) + " of the source file\n";
  const json args = {{"path", "src/main.cpp"}};
  RetainedOutputs store;
  const json result = text_result(source);
  json page = apply_response_budget(store, {}, call_of("read_source", &args), result);
  EXPECT_LE(json_serialized_len(page), 16384u);
  EXPECT_EQ(page["isError"], false);
  const json record = parse_page(page);
  EXPECT_EQ(record["complete"], false);
  EXPECT_EQ(record["max_bytes"], 16384);
  EXPECT_EQ(record["original_bytes"], json_serialized_len(result));
  EXPECT_EQ(record["result_id"], "r1");
  // The empty location is the JSON Pointer for the root, and complete says that the arguments were
  // small enough to be shown in full.
  EXPECT_EQ(record["scope"], (json{{"location", ""}, {"complete", true}, {"value", args}}));
  EXPECT_EQ(record["tail_excerpt"].get<std::string>().size(), 512u);
  EXPECT_EQ(record["preview"]["offset"], 0);
  const json& next_page = record["next"]["page"];
  EXPECT_EQ(next_page["name"], "expand_response");
  EXPECT_EQ(next_page["arguments"]["response"], (json{{"mode", "bounded"}}));
  // The link starts at the end of the preview, so following it neither skips nor repeats text.
  EXPECT_EQ(next_page["arguments"]["offset"], record["preview"]["end"]);

  // The arguments are taken from the page itself and parsed again, which checks that the links a
  // page hands out are valid expansion requests.
  auto full = expand_retained_output(
      store, "s1", *parse_expansion(record["next"]["full_result"]["arguments"], ResponseControlsReader::Framework),
      kExpansionToolName);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(compact_json(*full), compact_json(result));

  // Following the page link continues where the first page stopped.
  auto second = expand_retained_output(
      store, "s1", *parse_expansion(next_page["arguments"], ResponseControlsReader::Framework), kExpansionToolName);
  ASSERT_TRUE(second.ok());
  const json second_record = parse_page(*second);
  EXPECT_EQ(second_record["preview"]["offset"], next_page["arguments"]["offset"]);
  // Starting with "line " shows that the first page ended at a line break and not in the middle of
  // a line.
  EXPECT_EQ(second_record["preview"]["excerpt"].get<std::string>().substr(0, 5), "line ");
}

TEST(ResponseBudget, ExpansionRefusals) {
  RetainedOutputs store;
  json structured = text_result("x");
  // With structured content present, paths are resolved in it and not in the text "x". The
  // 20000-character string is what takes the result over budget, and the empty array gives the
  // offset cases a count of zero.
  structured["structuredContent"] = {{"items", json::array()}, {"text", std::string(20000, 'y')}};
  json page = apply_response_budget(store, {}, call_of(), structured);
  ASSERT_EQ(parse_page(page)["result_id"], "r1");

  struct Case {
    json args;
    std::string session;
    std::string message;
  };
  // An id from another session gets the same answer as an unknown id, so the reply does not reveal
  // that it exists. The last two rows fix the order of checks: offset 1 lies within /text, so full
  // mode is the complaint, while for the empty /items the range is refused first.
  const Case cases[] = {
      {{{"result_id", "r9"}},
       "s1",
       "Result unavailable in this session (expired or evicted). The original operation was not rerun."},
      {{{"result_id", "r1"}},
       "s2",
       "Result unavailable in this session (expired or evicted). The original operation was not rerun."},
      {{{"result_id", "r1"}, {"path", "/nope"}}, "s1", "No value at that JSON Pointer"},
      {{{"result_id", "r1"}, {"path", "/items"}, {"offset", 1}}, "s1", "offset is beyond the selected value"},
      {{{"result_id", "r1"}, {"path", "/text"}, {"offset", 1}, {"response", {{"mode", "full"}}}},
       "s1",
       "full mode requires offset 0"},
      {{{"result_id", "r1"}, {"path", "/items"}, {"offset", 1}, {"response", {{"mode", "full"}}}},
       "s1",
       "offset is beyond the selected value"},
  };
  for (const Case& c : cases) {
    auto request = parse_expansion(c.args, ResponseControlsReader::Framework);
    // Parsing must succeed for each row, as these refusals depend on the stored value and come
    // from the expansion step.
    ASSERT_TRUE(request.ok()) << request.message();
    auto answer = expand_retained_output(store, c.session, *request, kExpansionToolName);
    ASSERT_FALSE(answer.ok()) << c.args;
    EXPECT_EQ(answer.message(), c.message);
  }

  // An offset equal to the count is a page without items and without a link.
  json items = {{"items", json::array()}};
  // Two hundred strings of 200 characters exceed 40000 bytes, so this result is retained as well.
  // It is the second one in this store and gets the id r2; the refused expansions above used up no
  // ids.
  for (int i = 0; i < 200; ++i) items["items"].push_back(std::string(200, 'z'));
  apply_response_budget(store, {}, call_of(), json{{"content", json::array()}, {"structuredContent", items}});
  auto at_end = expand_retained_output(store, "s1",
                                       *parse_expansion(json{{"result_id", "r2"}, {"path", "/items"}, {"offset", 200}},
                                                        ResponseControlsReader::Framework),
                                       kExpansionToolName);
  ASSERT_TRUE(at_end.ok());
  const json record = parse_page(*at_end);
  EXPECT_TRUE(record["preview"]["items"].empty());
  EXPECT_FALSE(record["next"].contains("page"));
  // Full mode with a path returns the selected value as text.
  auto selected = expand_retained_output(
      store, "s1",
      *parse_expansion(json{{"result_id", "r2"}, {"path", "/items/3"}, {"response", {{"mode", "full"}}}},
                       ResponseControlsReader::Framework),
      kExpansionToolName);
  ASSERT_TRUE(selected.ok());
  // The selected value comes back as JSON text, so the string keeps its quotes: 202 characters for
  // 200 of content.
  EXPECT_EQ((*selected)["content"][0]["text"], "\"" + std::string(200, 'z') + "\"");
}

TEST(ResponseBudget, PageSideOverviewsAndErrorFlag) {
  RetainedOutputs store;
  json r = text_result(std::string(30000, 'q'));
  r["isError"] = true;
  r["structuredContent"] = nullptr;
  // The rivet/preview member is lifted out as domain_guidance, and metadata_overview then shows
  // what is left, here just the trace.
  r["_meta"] = {{"rivet/preview", "read the summary first"}, {"trace", "t-1"}};
  json page = apply_response_budget(store, {}, call_of(), r);
  EXPECT_EQ(page["isError"], true);
  const json record = parse_page(page);
  EXPECT_EQ(record["domain_guidance"]["value"], "read the summary first");
  EXPECT_EQ(record["metadata_overview"]["value"], (json{{"trace", "t-1"}}));
  EXPECT_TRUE(record.contains("content_overview"));

  json only_guidance = text_result(std::string(30000, 'q'));
  only_guidance["_meta"] = {{"rivet/preview", "g"}};
  // An isError that is not a boolean is reported as false on the page. The metadata here holds
  // nothing but the guidance, so no metadata_overview is left to show.
  only_guidance["isError"] = "yes";
  page = apply_response_budget(store, {}, call_of(), only_guidance);
  EXPECT_EQ(page["isError"], false);
  const json second = parse_page(page);
  EXPECT_TRUE(second.contains("domain_guidance"));
  EXPECT_FALSE(second.contains("metadata_overview"));
  EXPECT_FALSE(second.contains("content_overview"));
}

TEST(ResponseBudget, PageThatCannotFitReturnsTheWholeResult) {
  RetainedOutputs store;
  // The tool name alone is longer than the 16384-byte budget, so no amount of trimming the excerpt
  // makes the page fit, and the result comes back whole with the marker.
  const std::string long_tool(20000, 't');
  const json r = result_of_size(30000);
  json back = apply_response_budget(store, {}, call_of(long_tool), r);
  EXPECT_EQ(back["_meta"]["rivet/response_budget"]["reason"], kMetadataCannotFitReason);
  EXPECT_EQ(back["_meta"]["rivet/response_budget"]["original_bytes"], 30000);
  EXPECT_EQ(back["content"][0]["text"],
            std::string("Response budget exceeded: ") + std::string(kMetadataCannotFitReason));
}

TEST(ResponseBudget, RetentionCapacityBoundary) {
  // result + payload (the text as a string) + scope (a one- or two-digit
  // number, to reach every total).
  const std::uint64_t frame = json_serialized_len(text_result(""));
  auto retained_of = [&](std::uint64_t total, json& scope) {
    // After the frame and the payload's two quotes, the rest is twice the text length plus the
    // scope. An even rest takes a two-byte scope (10) and an odd one a one-byte scope (1): 100
    // gives 2 + 49 + 49, and 101 gives 1 + 50 + 50.
    const std::uint64_t scope_len = (total - frame - 2) % 2 == 0 ? 2 : 1;
    scope = scope_len == 2 ? 10 : 1;
    const std::uint64_t text = (total - frame - 2 - scope_len) / 2;
    EXPECT_EQ(frame + text + text + 2 + scope_len, total);
    return text_result(std::string(text, 'x'));
  };
  RetainedOutputs store;
  json scope;
  // The scope is filled in by retained_of while call_of takes just its address, so the order in
  // which the two arguments are evaluated does not matter. Exactly the capacity is still retained;
  // one byte more returns the result whole.
  json kept = apply_response_budget(store, {}, call_of("t", &scope), retained_of(kRetentionCapacityBytes, scope));
  EXPECT_EQ(kept["structuredContent"], (json{{"rivet/preview", true}}));
  json whole = apply_response_budget(store, {}, call_of("t", &scope), retained_of(kRetentionCapacityBytes + 1, scope));
  EXPECT_EQ(whole["_meta"]["rivet/response_budget"]["reason"], kRetentionCapacityReason);
}

TEST(RetainedOutputs, EvictionExpiryAndIds) {
  auto now = std::chrono::steady_clock::time_point{};
  // The store reads the time through this lambda, which captures now by reference, so advancing
  // the variable ages the entries without waiting.
  RetainedOutputs store([&] { return now; });
  for (int i = 0; i < 33; ++i) {
    auto entry = std::make_shared<RetainedOutput>();
    entry->result_id = store.next_id();
    entry->session = "s";
    entry->size = 10;
    store.add(entry);
  }
  // The 33rd add finds 32 entries and evicts the oldest, r1; ids keep counting and are not reused.
  EXPECT_EQ(store.size(), 32u);
  EXPECT_EQ(store.find("s", "r1"), nullptr);
  EXPECT_NE(store.find("s", "r2"), nullptr);
  EXPECT_NE(store.find("s", "r33"), nullptr);

  auto big = std::make_shared<RetainedOutput>();
  big->result_id = store.next_id();
  big->session = "s";
  // Leaves 15 bytes beside the new entry. Eviction runs from the front until 10 bytes remain, as
  // two old entries would need 20.
  big->size = kRetentionCapacityBytes - 15;
  store.add(big);
  EXPECT_EQ(store.size(), 2u);  // r33 (10) and r34 fit; everything older went
  EXPECT_NE(store.find("s", "r33"), nullptr);

  // Found at 599 seconds and gone at 600, so the lifetime's end is exclusive. The lookup at 599
  // does not renew the entry.
  now += std::chrono::seconds(599);
  EXPECT_NE(store.find("s", "r34"), nullptr);
  now += std::chrono::seconds(1);
  EXPECT_EQ(store.find("s", "r34"), nullptr);
  EXPECT_EQ(store.size(), 0u);
}

}  // namespace
}  // namespace tessel::rivet
