/*
 * Checks how text becomes a property type: the first test compares the numeric codes of
 * parse_property_type_name, which wants exact words, and the second checks
 * declared_property_type_from_text, which folds case.
 */
#include "graph/schema/typed_constraints.h"

#include <gtest/gtest.h>

namespace tessel::typed_constraints_test {
namespace {

TEST(PropertyTypeName, ExactWordsInAnyWhiteSpaceLayout) {
  struct Case {
    std::string_view text;
    // 255 is the answer for text that names no type, blank text included; 0 to 7 are the accepted
    // names.
    std::uint8_t code;
  };
  const Case cases[] = {
      {"BOOLEAN", 0},
      {"STRING", 1},
      {" INTEGER ", 2},
      {"FLOAT", 3},
      {"DATE", 4},
      {"LOCAL   DATETIME", 5},
      {"\tLOCAL\n\u3000DATETIME\u00a0", 5},  // wide and no-break spaces split words too
      {"DURATION", 6},
      {"POINT", 7},
      {"LOCALDATETIME", 255},
      {"integer", 255},
      {"Int", 255},
      {"LOCAL\u200bDATETIME", 255},  // a zero-width space is not white space
      {"", 255},
      {"   ", 255},
      {"LIST < INTEGER >", 255},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_property_type_name(c.text), c.code) << c.text;
}

TEST(PropertyTypeName, CypherReadsKeywordsInAnyCase) {
  EXPECT_EQ(declared_property_type_from_text("local   datetime"), DeclaredPropertyType::LocalDateTime);
  EXPECT_EQ(declared_property_type_from_text("Integer"), DeclaredPropertyType::Integer);
  // Folding case does not admit abbreviations, so "int" stays refused.
  EXPECT_EQ(declared_property_type_from_text("int"), std::nullopt);
  EXPECT_EQ(declared_property_type_from_text("zoned datetime"), std::nullopt);
}

}  // namespace
}  // namespace tessel::typed_constraints_test
