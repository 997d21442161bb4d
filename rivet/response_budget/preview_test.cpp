/*
 * Pins down the byte and offset arithmetic of the JSON measuring functions and of the preview
 * builder. The measuring cases hold a computed length against what the writer really emits. The
 * preview cases pick allowances around the limits set in preview.h, so changing one of those can
 * shift a count, an end offset or an omitted total here. Each case builds its own values and
 * shares no state with the others.
 */
#include "rivet/response_budget/preview.h"

#include <gtest/gtest.h>

#include "rivet/response_budget/json_measure.h"

namespace tessel::rivet {
namespace {

using nlohmann::json;

TEST(JsonMeasure, LengthMatchesTheWriter) {
  // Both integer extremes, a NaN (which JSON cannot express), characters that need escapes and
  // bytes that are not valid UTF-8 can each make a computed length drift from the written one. The
  // lowest integer is spelled as a subtraction because its magnitude does not fit a long long
  // literal.
  const json cases[] = {nullptr,
                        true,
                        false,
                        0,
                        -9223372036854775807LL - 1,
                        18446744073709551615ULL,
                        3.5,
                        -0.0,
                        1e300,
                        0.1,
                        std::nan(""),
                        "",
                        "quote\" back\\ slash/ \b\f\n\r\t \x01\x1f\x7f",
                        "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80",
                        "bad \xff\xfe utf8 \xc3",
                        json::array(),
                        json::object(),
                        {{"k\"ey", {1, 2, {{"x", nullptr}}}}, {"b", json::array({json::object(), "s"})}}};
  for (const json& value : cases) {
    SCOPED_TRACE(compact_json(value));
    const std::uint64_t len = compact_json(value).size();
    EXPECT_EQ(json_serialized_len(value), len);
    EXPECT_TRUE(json_len_within(value, len));
    // len is unsigned, so len - 1 would wrap to the largest value at zero.
    if (len > 0) {
      EXPECT_FALSE(json_len_within(value, len - 1));
    }
  }
}

TEST(JsonMeasure, DeepNestingIsMeasuredWithoutRecursion) {
  json deep = json::array();
  // 200000 wraps around one empty array make 200001 bracket pairs and no commas, hence 400002
  // bytes. One call per level could exhaust the stack.
  for (int i = 0; i < 200000; ++i) deep = json::array({std::move(deep)});
  EXPECT_EQ(json_serialized_len(deep), 2u * 200001u);
  EXPECT_FALSE(json_len_within(deep, 100));
}

TEST(JsonMeasure, UnitCounts) {
  // Six bytes but five characters: the accented letter takes two bytes.
  EXPECT_EQ(value_unit_count("h\xc3\xa9llo"), 5u);
  EXPECT_EQ(value_unit_count(json{{"a", 1}, {"b", 2}}), 2u);
  EXPECT_EQ(value_unit_count(json::array()), 0u);
  EXPECT_EQ(value_unit_count(3.5), 1u);
  EXPECT_EQ(value_unit_count(nullptr), 1u);
}

// Plain ASCII without newlines or escapes, so characters equal bytes and no line break affects
// where an excerpt ends.
std::string letters(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

TEST(Preview, StringExcerptEndsOnALineInItsSecondHalf) {
  // An allowance of 80 at 8 bytes per character gives 10 characters. The newline closes a line at
  // 9, past the midpoint, so the excerpt stops there instead of at 10.
  std::string late = "abcdefgh\n" + letters(191);
  Preview p = build_preview(late, "", 0, 80, 0);
  EXPECT_EQ(p.object["excerpt"], "abcdefgh\n");
  EXPECT_EQ(p.object["end"], 9);
  EXPECT_EQ(p.end_offset, 9u);
  EXPECT_EQ(p.object["total"], 200);

  // Here the line would end at 3, in the first half, so the cut stays at the full 10 characters.
  std::string early = "ab\n" + letters(197);
  p = build_preview(early, "/t", 0, 80, 0);
  EXPECT_EQ(p.object["excerpt"].get<std::string>().size(), 10u);
  EXPECT_EQ(p.object, (json{{"path", "/t"},
                            {"complete", false},
                            {"unit", "characters"},
                            {"total", 200},
                            {"offset", 0},
                            {"end", 10},
                            {"excerpt", early.substr(0, 10)}}));

  // Counted in characters; a cut never splits one.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xc3\xa9";
  // Ten characters from offset 3 end at 13 and take 20 bytes.
  p = build_preview(wide, "", 3, 80, 0);
  EXPECT_EQ(p.object["excerpt"], wide.substr(0, 20));
  EXPECT_EQ(p.object["total"], 100);
  EXPECT_EQ(p.end_offset, 13u);
  // An offset past the end gives an empty excerpt and no progress.
  p = build_preview(wide, "", 150, 800, 0);
  EXPECT_EQ(p.object["excerpt"], "");
  EXPECT_EQ(p.end_offset, 150u);
}

TEST(Preview, ObjectMembersStatusFirstAndBoundedCount) {
  const json small = {{"b", 1}, {"status", "ok"}, {"a", 2}};
  Preview whole = build_preview(small, "", 0, 1000, 0);
  EXPECT_EQ(whole.object, (json{{"path", ""}, {"complete", true}, {"value", small}}));
  EXPECT_EQ(whole.end_offset, 3u);

  json big;
  for (int i = 0; i < 30; ++i) big["k" + std::to_string(100 + i)] = letters(300);
  big["warnings"] = letters(300);
  big["b"] = letters(300);
  // 399 is just short of one 400-byte member share, yet one of the 32 members is still shown.
  // "warnings" comes before "b" although it sorts after it.
  Preview one = build_preview(big, "", 0, 399, 0);
  ASSERT_EQ(one.object["fields"].size(), 1u);
  EXPECT_EQ(one.object["fields"][0]["path"], "/warnings");
  EXPECT_EQ(one.object["omitted_fields"], 31);

  Preview twelve = build_preview(big, "", 0, 5000, 0);
  ASSERT_EQ(twelve.object["fields"].size(), 12u);
  EXPECT_EQ(twelve.object["fields"][1]["path"], "/b");
  EXPECT_EQ(twelve.end_offset, 12u);

  // Only members 30 and 31 remain. The 30 skipped by the offset count as omitted too.
  Preview tail = build_preview(big, "", 30, 5000, 0);
  EXPECT_EQ(tail.object["fields"].size(), 2u);
  EXPECT_EQ(tail.object["end"], 32);
  EXPECT_EQ(tail.object["omitted_fields"], 30);
}

TEST(Preview, ArraySelectionsAndOffsets) {
  json numbers = json::array();
  for (int i = 0; i < 2000; ++i) numbers.push_back(i);
  // The whole array needs 8891 bytes, so it cannot be shown complete; 4096 / 400 leaves room for
  // 10 items.
  Preview head = build_preview(numbers, "", 0, 4096, 0);
  ASSERT_EQ(head.object["items"].size(), 10u);
  EXPECT_EQ(head.object["items"][9], (json{{"path", "/9"}, {"complete", true}, {"value", 9}}));
  EXPECT_EQ(head.object["omitted_items"], 1990);

  Preview end = build_preview(numbers, "/n", 1995, 4096, 0);
  ASSERT_EQ(end.object["items"].size(), 5u);
  EXPECT_EQ(end.object["items"][0]["path"], "/n/1995");
  EXPECT_EQ(end.object["end"], 2000);
  EXPECT_EQ(end.object["omitted_items"], 1995);

  json hundred = json::array();
  for (int i = 0; i < 100; ++i) hundred.push_back(letters(100));
  Preview past = build_preview(hundred, "", 120, 4096, 0);
  EXPECT_TRUE(past.object["items"].empty());
  EXPECT_EQ(past.object["end"], 120);
  EXPECT_EQ(past.object["omitted_items"], 100);
}

TEST(Preview, ScalarsDepthLimitAndEscapedPaths) {
  Preview number = build_preview(7, "", 3, 100, 0);
  EXPECT_EQ(number.object["complete"], true);
  EXPECT_EQ(number.end_offset, 1u);
  // 50 is below the 80-byte detail minimum, so only the unit count is given and the offset does
  // not advance.
  number = build_preview(7, "", 3, 50, 0);
  EXPECT_EQ(number.object, (json{{"path", ""}, {"complete", false}, {"available", 1}}));
  EXPECT_EQ(number.end_offset, 3u);

  Preview deep = build_preview(letters(100), "/x", 0, 100000 - 1, 6);
  EXPECT_TRUE(deep.object["complete"] == true);
  // At the depth limit of 6 a small value is still shown whole, but a larger one gets a count
  // instead of an excerpt.
  deep = build_preview(letters(20000), "/x", 0, 10000, 6);
  EXPECT_EQ(deep.object["available"], 20000);

  EXPECT_EQ(pointer_child_path("", "a/b~c"), "/a~1b~0c");
  const json doc = {{"a/b~c", {10, 20}}};
  ASSERT_NE(resolve_json_pointer(doc, "/a~1b~0c/1"), nullptr);
  EXPECT_EQ(*resolve_json_pointer(doc, "/a~1b~0c/1"), 20);
  // In turn: no leading slash, an unknown key, an index with a leading zero, an index past the two
  // elements, the past-the-end token, and an invalid escape.
  for (const char* bad : {"a", "/missing", "/a~1b~0c/01", "/a~1b~0c/2", "/a~1b~0c/-", "/a~2"}) {
    EXPECT_EQ(resolve_json_pointer(doc, bad), nullptr) << bad;
  }
}

TEST(Preview, RenamePathsAtEveryDepth) {
  // The "path" under "value" belongs to the previewed data, so it must survive the renaming.
  json p = {{"path", ""}, {"fields", {{{"path", "/a"}, {"items", {{{"path", "/a/0"}}}}}}}, {"value", {{"path", 1}}}};
  rename_preview_paths(p);
  EXPECT_EQ(p, (json{{"location", ""},
                     {"fields", {{{"location", "/a"}, {"items", {{{"location", "/a/0"}}}}}}},
                     {"value", {{"path", 1}}}}));
}

}  // namespace
}  // namespace tessel::rivet
