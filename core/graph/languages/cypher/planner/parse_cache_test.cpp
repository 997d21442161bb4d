#include "graph/languages/cypher/planner/parse_cache.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/planner/test_builders.h"

namespace tessel::cypher {
namespace {
using namespace testing;

int g_parses = 0;

// Stands in for the parser: one RETURN of the text's length; "bad" fails.
Result<CypherQuery> fake_parse(std::string_view text) {
  ++g_parses;
  if (text == "bad") return GraphError::syntax("nope", 1, 1);
  return query({ret({item(lit(Value(static_cast<std::int64_t>(text.size()))))})});
}

TEST(ParseCache, ParsesOnceAndHandsOutCopies) {
  ParseCache cache;
  g_parses = 0;
  auto first = cache.get_or_parse("MATCH (n) RETURN n", fake_parse);
  ASSERT_TRUE(first.ok());
  first->clauses.clear();  // the caller's copy is its own
  auto second = cache.get_or_parse("MATCH (n) RETURN n", fake_parse);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->clauses.size(), 1u);
  EXPECT_EQ(g_parses, 1);
  // A trailing space is another text.
  ASSERT_TRUE(cache.get_or_parse("MATCH (n) RETURN n ", fake_parse).ok());
  EXPECT_EQ(g_parses, 2);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(ParseCache, FailuresAreNeverCached) {
  ParseCache cache;
  g_parses = 0;
  EXPECT_FALSE(cache.get_or_parse("bad", fake_parse).ok());
  EXPECT_FALSE(cache.get_or_parse("bad", fake_parse).ok());
  EXPECT_EQ(g_parses, 2);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(ParseCache, EvictsFirstInsertedAtCapacity) {
  ParseCache cache;
  g_parses = 0;
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(cache.get_or_parse(std::string("q").append(std::to_string(i)), fake_parse).ok());
  ASSERT_TRUE(cache.get_or_parse("q0", fake_parse).ok());  // a hit, not a refresh
  EXPECT_EQ(g_parses, 256);
  ASSERT_TRUE(cache.get_or_parse("q256", fake_parse).ok());
  EXPECT_EQ(cache.size(), 256u);
  ASSERT_TRUE(cache.get_or_parse("q0", fake_parse).ok());
  EXPECT_EQ(g_parses, 258);  // q0 was evicted and parsed again
}

}  // namespace
}  // namespace tessel::cypher
