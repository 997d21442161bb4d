/*
 * Checks the recognisers of schema words with accepted spellings in mixed case and with near
 * misses that have to be refused.
 */
#include "graph/languages/cypher/parser/schema_keywords.h"

#include <gtest/gtest.h>

#include <string>

namespace tessel::cypher {
namespace {

TEST(SchemaKeywords, IndexKindsIgnoreAsciiCaseOnly) {
  // RANGES and RANG sit one letter either side of RANGE, which shows that whole words are compared
  // and not prefixes. 255 is kNoIndexKind written out, so a change of that constant fails here.
  const std::pair<std::string, std::uint8_t> cases[] =
      {
          {"Range", 1},    {"range", 1},   {"RANGE", 1},          {"text", 2},     {"Point", 3},
          {"fullText", 4}, {"VECTOR", 5},  {"lookup", 6},         {"RANGES", 255}, {"RANG", 255},
          {"", 255},       {"INDEX", 255}, {"r\xC3\x81nge", 255},  // a letter outside A to Z is compared as it is
      };
  for (const auto& [word, kind] : cases) EXPECT_EQ(index_kind_keyword(word), kind) << word;
}

TEST(SchemaKeywords, ShowTargetsAndListingWords) {
  EXPECT_EQ(show_target_keyword("Functions"), "FUNCTIONS");
  EXPECT_EQ(show_target_keyword("FUNCTION"), "FUNCTIONS");
  EXPECT_EQ(show_target_keyword("procedure"), "PROCEDURES");
  EXPECT_EQ(show_target_keyword("ontology"), "ONTOLOGY");
  // INDEXES is no target here because is_schema_listing_keyword answers for it.
  for (const char* none : {"PROC", "ONTOLOGIES", "INDEXES", ""}) EXPECT_FALSE(show_target_keyword(none)) << none;
  for (const char* yes : {"Indexes", "index", "CONSTRAINT", "constraints"}) EXPECT_TRUE(is_schema_listing_keyword(yes));
  for (const char* no : {"INDICES", "KEYS", "CONSTRAIN", "indexe"}) EXPECT_FALSE(is_schema_listing_keyword(no)) << no;
}

}  // namespace
}  // namespace tessel::cypher
