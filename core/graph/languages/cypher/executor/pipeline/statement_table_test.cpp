#include "graph/languages/cypher/executor/pipeline/statement_table.h"

#include <gtest/gtest.h>

#include <memory>

namespace tessel::cypher::exec {
namespace {

constexpr const char* kRead = "MATCH (n:T {id: $id}) RETURN n.name";
constexpr const char* kWrite = "CREATE (:T {id: 1})";

SharedWarmLookup made_lookup() { return std::make_shared<const WarmLookup>(); }

TEST(StatementTable, KnowsWhetherEachTextWritesAndKeepsLookupsForReadingTextsOnly) {
  StatementTable table;
  ASSERT_TRUE(table.writes(kRead, 7).ok());
  EXPECT_FALSE(*table.writes(kRead, 7));
  EXPECT_TRUE(table.known(kRead, 7).found);
  EXPECT_TRUE(*table.writes(kWrite, 8));
  EXPECT_TRUE(table.known(kWrite, 8).writes);

  const SharedWarmLookup lookup = made_lookup();
  table.keep_lookup(kRead, 7, lookup);
  EXPECT_EQ(table.known(kRead, 7).lookup, lookup);
  table.keep_lookup(kWrite, 8, made_lookup());
  EXPECT_EQ(table.known(kWrite, 8).lookup, nullptr);
}

TEST(StatementTable, FindsATextByItsBytesNotByItsHashAlone) {
  StatementTable table;
  ASSERT_TRUE(table.writes(kRead, 3).ok());
  table.keep_lookup(kRead, 3, made_lookup());
  // Another text under the same hash is not the known one: it is parsed,
  // takes the slot and drops the lookup the slot kept.
  EXPECT_FALSE(table.known(kWrite, 3).found);
  EXPECT_TRUE(*table.writes(kWrite, 3));
  EXPECT_FALSE(table.known(kRead, 3).found);
  ASSERT_TRUE(table.writes(kRead, 3).ok());
  EXPECT_EQ(table.known(kRead, 3).lookup, nullptr);
  // A lookup made for a text whose slot another took meanwhile is not kept.
  EXPECT_TRUE(*table.writes(kWrite, 3 + StatementTable::kSlots));
  table.keep_lookup(kRead, 3, made_lookup());
  EXPECT_EQ(table.known(kRead, 3).lookup, nullptr);
}

TEST(StatementTable, NeverKeepsATextThatFailsToParseOrHasNoHash) {
  StatementTable table;
  EXPECT_FALSE(table.writes("MATCH (n RETURN n", 5).ok());
  EXPECT_FALSE(table.known("MATCH (n RETURN n", 5).found);
  EXPECT_FALSE(table.writes("MATCH (n RETURN n", 5).ok());
  EXPECT_FALSE(*table.writes(kRead, std::nullopt));
  EXPECT_FALSE(table.known(kRead, 0).found);
}

}  // namespace
}  // namespace tessel::cypher::exec
