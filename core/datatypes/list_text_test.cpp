/*
 * Checks the list-text reader from three sides: one item read as a scalar, an inner text split at
 * its commas, and a whole bracketed text taken through trimming, splitting and item reading
 * together. The item cases sit in a table of text and expected value walked by one loop, so
 * another case needs only another row. The tests share no state and can run in any order.
 */
#include "datatypes/list_text.h"

#include <cmath>

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(ListTextTest, ReadsScalarItems) {
  struct Case {
    const char* item;
    Value expected;
  };
  // A reference above 4294967295 does not fit the u32 of a NodeRef, so '__nref:99999999999' is
  // expected back as a plain String.
  const Case cases[] = {
      {"", Value()},
      {"  ", Value()},
      {"42", Value(42)},
      {" +7 ", Value(7)},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", Value(9223372036854775808.0)},  // past 64 bits: a float
      {"1.5", Value(1.5)},
      {"2e3", Value(2000.0)},
      {"-.5", Value(-0.5)},
      {"inf", Value(std::numeric_limits<double>::infinity())},
      {"1e400", Value(std::numeric_limits<double>::infinity())},
      {"true", Value(true)},
      {"false", Value(false)},
      {"null", Value()},
      {"True", Value("True")},  // the words are case-sensitive
      {"'a b'", Value("a b")},
      {"\"it\\'s\"", Value("it's")},
      {"'a\\nb'", Value("anb")},  // no escape letters: the backslash is dropped
      {"'__nref:12'", Value(NodeRef{12})},
      {"'__nref:99999999999'", Value("__nref:99999999999")},
      {"'", Value("'")},
      {"'mixed\"", Value("'mixed\"")},
      {"bare words", Value("bare words")},
      {"+-5", Value("+-5")},
      {"0x10", Value("0x10")},
      {"[1, 2]", Value("[1, 2]")},  // nothing nested
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_TRUE(value_equals(read_list_text_item(c.item), c.expected));
  }
  // NaN is unequal to itself under ==, so it is tested with isnan instead of a table row.
  EXPECT_TRUE(std::isnan(*read_list_text_item("NaN").as_float()));
}

TEST(ListTextTest, SplitsAtTopLevelCommasOnly) {
  using Items = std::vector<std::string_view>;
  EXPECT_EQ(split_list_text_items("1, 2,3"), (Items{"1", " 2", "3"}));
  EXPECT_EQ(split_list_text_items("'a,b', [1,2], {x: (1,2)}"), (Items{"'a,b'", " [1,2]", " {x: (1,2)}"}));
  // The escaped quote leaves the section open, so the comma right after it does not split.
  EXPECT_EQ(split_list_text_items("'it\\',s', 2"), (Items{"'it\\',s'", " 2"}));
  EXPECT_EQ(split_list_text_items("\"a'b\", c"), (Items{"\"a'b\"", " c"}));
  EXPECT_EQ(split_list_text_items("1,"), (Items{"1", ""}));
}

TEST(ListTextTest, ReadsWholeListTexts) {
  auto list = read_list_text("  [10, 'x', true, , null]\n");
  ASSERT_TRUE(list.has_value());
  // Four commas make five items; the empty fourth one and the word null both read as Null.
  EXPECT_TRUE(value_equals(Value(*list), Value(ValueList{10, "x", true, Value(), Value()})));
  EXPECT_TRUE(read_list_text("[]")->empty());
  EXPECT_EQ(read_list_text("[ ]")->size(), 1u);  // only white space: one Null item
  EXPECT_FALSE(read_list_text("[1, 2").has_value());
  EXPECT_FALSE(read_list_text("x[1]").has_value());
  EXPECT_FALSE(read_list_text("[").has_value());
  // Unicode white space is trimmed too (U+00A0 and U+3000 around the text).
  EXPECT_TRUE(read_list_text("\xC2\xA0[1]\xE3\x80\x80").has_value());
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 a\xC2\xA0"), "a");
  EXPECT_EQ(trim_white_space("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace tessel
