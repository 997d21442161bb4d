/*
 * Checks the YAML reader through its public functions: fence splitting, scalar typing, flattening,
 * the nesting limit, and the step between temporal text and typed values. The inputs are literals
 * or built in place, and the tests share no state, so each can be run or changed alone.
 */
#include "graph/vault/yaml/yaml_values.h"

#include <gtest/gtest.h>

#include <cmath>

#include "datatypes/date.h"
#include "graph/vault/yaml/scalar_text.h"

namespace tessel::vault::yaml_values_test {
namespace {

TEST(VaultYamlTest, SplitsFrontMatterAtFenceLines) {
  struct Case {
    const char* text;
    std::optional<std::string> front;
    std::string body;
  };
  // The first four split: a blank line after the fence stays in the body, a padded fence counts,
  // and CRLF becomes "\n". The last three come back whole: a first line with more than the fence,
  // a missing closing fence, and a byte order mark, which is not trimmed as white space.
  const std::vector<Case> cases = {
      {"---\na: 1\n---\nHello\n", "a: 1", "Hello"},
      {"---\na: 1\n---\n\nHello\n", "a: 1", "\nHello"},
      {"  ---  \na: 1\n---\nx", "a: 1", "x"},
      {"---\r\na: 1\r\n---\r\nx\r\ny", "a: 1", "x\ny"},
      {"--- x\na: 1\n---\n", std::nullopt, "--- x\na: 1\n---\n"},
      {"---\nno closing fence\n", std::nullopt, "---\nno closing fence\n"},
      {"\xEF\xBB\xBF---\na: 1\n---\n", std::nullopt, "\xEF\xBB\xBF---\na: 1\n---\n"},
  };
  for (const Case& c : cases) {
    const FrontMatterSplit split = split_frontmatter(c.text);
    EXPECT_EQ(split.front_matter, c.front) << c.text;
    EXPECT_EQ(split.body, c.body) << c.text;
  }
}

TEST(VaultYamlTest, ResolvesPlainScalarsByTheCoreSchema) {
  auto value = yaml_text_to_value(
      "i: 42\nneg: -7\nhex: 0x1F\noct: 0o17\nf: 1.5\ninf: .inf\nninf: -.inf\nnan: .nan\nbig_nan: .NaN\npinf: +.Inf\n"
      "word: inf\nexp: 1e3\nt: True\nn: ~\ne:\n"
      "q: '42'\ns: on\nbig: 99999999999999999999\nlist: [1, {b: 2, 3: c}]\nalias: &a x\nref: *a\n");
  ASSERT_TRUE(value.ok()) << value.error();
  const PropMap& m = *value->as_map();
  // Dereferences the lookup directly, so a key asked for below must be present in the YAML above.
  const auto at = [&](const char* key) -> const Value& { return *prop_map_get(m, key); };
  EXPECT_EQ(at("i"), Value(std::int64_t{42}));
  EXPECT_EQ(at("neg"), Value(std::int64_t{-7}));
  EXPECT_EQ(at("hex"), Value(std::int64_t{31}));
  EXPECT_EQ(at("oct"), Value(std::int64_t{15}));
  EXPECT_EQ(at("f"), Value(1.5));
  // The core schema's infinities and NaN are no decimal numbers: they keep
  // their text, as written.
  EXPECT_EQ(at("inf"), Value(".inf"));
  EXPECT_EQ(at("ninf"), Value("-.inf"));
  EXPECT_EQ(at("nan"), Value(".nan"));
  EXPECT_EQ(at("big_nan"), Value(".NaN"));
  EXPECT_EQ(at("pinf"), Value("+.Inf"));
  EXPECT_EQ(at("word"), Value("inf"));
  EXPECT_EQ(at("exp"), Value(1000.0));
  EXPECT_EQ(at("t"), Value(true));
  EXPECT_TRUE(at("n").is_null() && at("e").is_null());
  EXPECT_EQ(at("q"), Value("42"));
  EXPECT_EQ(at("s"), Value("on"));  // core schema: no YAML 1.1 booleans
  // The number is beyond 2^63 - 1, about 9.22e18, and becomes Null instead of a rounded float or
  // text.
  EXPECT_TRUE(at("big").is_null());
  const ValueList& list = *at("list").as_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].as_map()->entries.size(), 1u);  // the integer key is left out
  EXPECT_EQ(at("alias"), Value("x"));
  EXPECT_TRUE(at("ref").is_null());  // aliases are not expanded
}

TEST(VaultYamlTest, FlattensFrontMatterAndReportsItsFailures) {
  auto flat = parse_frontmatter(
      "---\nmetadata:\n  type: Person\n  owner:\n    name: Ada\nempty: {}\n1: x\ntrue: y\n"
      "name: z\n---\nbody");
  ASSERT_TRUE(flat.ok()) << flat.error();
  std::vector<std::string> keys;
  for (const auto& [k, v] : *flat) keys.push_back(k);
  // Keys come back sorted, not in written order. "empty" leaves nothing because its mapping has no
  // entries; 1 and true resolve to an integer and a boolean, so their entries go.
  EXPECT_EQ(keys, (std::vector<std::string>{"metadata.owner.name", "metadata.type", "name"}));

  EXPECT_EQ(parse_frontmatter("---\n- a\n- b\n---\n").error(), "frontmatter must be a YAML mapping");
  // A Null document and a blank block both mean no properties and are not errors.
  EXPECT_TRUE(parse_frontmatter("---\n~\n---\n")->empty());
  EXPECT_TRUE(parse_frontmatter("---\n\n  \n---\n")->empty());
  const auto broken = parse_frontmatter("---\na: [\n---\n");
  ASSERT_FALSE(broken.ok());
  // Only the prefix is compared, since the rest is libyaml's own wording and position.
  EXPECT_TRUE(broken.error().starts_with("invalid YAML in frontmatter: ")) << broken.error();
  EXPECT_TRUE(yaml_text_to_value("a: [").error().starts_with("invalid YAML: "));
}

TEST(VaultYamlTest, StopsNestingAt128Levels) {
  // The 129th opening bracket already fails, so the closing ones are never parsed.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  const auto refused = yaml_text_to_value(deep);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("nesting deeper than 128 levels"), std::string::npos);
  std::string fine(100, '[');
  fine += std::string(100, ']');
  EXPECT_TRUE(yaml_text_to_value(fine).ok());
}

TEST(VaultYamlTest, PromotesDateTextsAndSaysValuesAsText) {
  EXPECT_EQ(promote_temporal_text(Value(" 2024-02-29 ")), Value(*make_date(2024, 2, 29)));
  // 2023 is no leap year, so the text has the shape of a date but stays a string.
  EXPECT_EQ(promote_temporal_text(Value("2023-02-29")), Value("2023-02-29"));
  const Value ts = promote_temporal_text(Value("2024-01-01T10:00:00+02:00"));
  ASSERT_EQ(ts.tag(), ValueTag::Timestamp);
  // 10:00 at an offset of +02:00 is 08:00 in UTC.
  EXPECT_EQ(format_timestamp_text(std::get<Timestamp>(ts.data())), "2024-01-01T08:00:00");
  // Without "Z" or an offset the text names no instant and is left alone.
  EXPECT_EQ(promote_temporal_text(Value("2024-01-01T10:00:00")), Value("2024-01-01T10:00:00"));
  // The shortest float form has no ".0", so 3.0 reads like the integer 3.
  EXPECT_EQ(frontmatter_value_text(Value(3.0)), "3");
  EXPECT_EQ(frontmatter_value_text(Value(-0.5)), "-0.5");
  EXPECT_EQ(frontmatter_value_text(Value(std::int64_t{42})), "42");
  EXPECT_EQ(frontmatter_value_text(Value::null()), "");
}

}  // namespace
}  // namespace tessel::vault::yaml_values_test
