#include "graph/indexes/id_map.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tessel::indexes {
namespace {

TEST(IdMap, IntegerMapAliasedLookups) {
  IdMap m = IdMap::integer();
  m.insert(Value(UniqueId{7}), 3);
  ASSERT_TRUE(m.is_integer());
  for (const Value& k : {Value(UniqueId{7}), Value(std::int64_t{7}), Value(7.0)}) EXPECT_EQ(m.lookup_aliased(k), 3u);
  for (const Value& k : {Value(std::int64_t{-1}), Value(std::int64_t{4294967296}), Value(7.5), Value("7")})
    EXPECT_FALSE(m.lookup_aliased(k).has_value());
  EXPECT_EQ(m.lookup(Value(UniqueId{7})), 3u);
  EXPECT_FALSE(m.lookup(Value(std::int64_t{7})).has_value());
  for (const auto& [k, n] : m.entries()) EXPECT_EQ(k.tag(), ValueTag::UniqueId);
}

TEST(IdMap, GeneralMapFindsThroughAliases) {
  IdMap a = IdMap::general();
  a.insert(Value(std::int64_t{7}), 1);
  EXPECT_EQ(a.lookup_aliased(Value(UniqueId{7})), 1u);
  EXPECT_EQ(a.lookup_aliased(Value(7.0)), 1u);
  IdMap b = IdMap::general();
  b.insert(Value(7.0), 2);
  EXPECT_EQ(b.lookup_aliased(Value(std::int64_t{7})), 2u);
  EXPECT_EQ(b.lookup_aliased(Value(UniqueId{7})), 2u);
  EXPECT_FALSE(b.lookup_aliased(Value(7.5)).has_value());
}

// The batch lookup answers each key as lookup_aliased does, across more
// keys than it asks for ahead and with keys of every kind among them.
TEST(IdMap, LookupEachAnswersAsOneByOne) {
  IdMap integer = IdMap::integer();
  IdMap general = IdMap::general();
  for (std::uint32_t i = 0; i < 40; i += 2) {
    integer.insert(Value(UniqueId{i}), i + 100);
    general.insert(Value(std::int64_t{i}), i + 100);
  }
  general.insert(Value("k"), 7);
  std::vector<Value> keys;
  for (std::int64_t i = -2; i < 42; ++i) keys.emplace_back(i);
  for (const Value& k : {Value(4.0), Value(4.5), Value(UniqueId{6}), Value("k"), Value::null(),
                         Value(std::int64_t{4294967296}), Value(6.0)})
    keys.push_back(k);
  std::vector<const Value*> asked;
  for (const Value& k : keys) asked.push_back(&k);
  for (const IdMap* m : {&integer, &general}) {
    std::vector<std::optional<NodeIndex>> found(asked.size(), NodeIndex{999});
    m->lookup_aliased_each(asked, found);
    for (std::size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(found[i], m->lookup_aliased(*asked[i])) << i;
  }
  EXPECT_EQ(integer.lookup_aliased(Value(std::int64_t{38})), 138u);
}

TEST(IdMap, AliasTable) {
  EXPECT_EQ(numeric_aliases(Value(std::int64_t{9007199254740993})).count, 0u);  // 2^53 + 1: no exact double
  EXPECT_EQ(numeric_aliases(Value(std::int64_t{INT64_MAX})).count, 0u);
  EXPECT_EQ(numeric_aliases(Value(std::int64_t{-3})).count, 1u);  // Float64 only
  EXPECT_EQ(numeric_aliases(Value(2.5)).count, 0u);
  EXPECT_EQ(numeric_aliases(Value(9223372036854775808.0)).count, 0u);  // 2^63 is out of range
  EXPECT_EQ(numeric_aliases(Value("7")).count, 0u);
  auto u = numeric_aliases(Value(UniqueId{4}));
  ASSERT_EQ(u.count, 2u);
  EXPECT_EQ(u.keys[0].tag(), ValueTag::Int64);
  EXPECT_EQ(u.keys[1].tag(), ValueTag::Float64);
}

TEST(IdMap, PromotionRemovalAndNormalising) {
  IdMap m = IdMap::integer();
  m.insert(Value(UniqueId{1}), 5);
  m.insert(Value("a"), 6);
  ASSERT_FALSE(m.is_integer());
  EXPECT_EQ(m.lookup(Value(UniqueId{1})), 5u);
  EXPECT_EQ(m.lookup(Value("a")), 6u);

  IdMap r = IdMap::integer();
  r.insert(Value(UniqueId{7}), 5);
  EXPECT_FALSE(r.remove(Value(std::int64_t{7}), 6));
  EXPECT_EQ(r.size(), 1u);
  EXPECT_TRUE(r.remove(Value(std::int64_t{7}), 5));
  EXPECT_TRUE(r.empty());

  // Of two ids that alias each other only the later one stays, in its own kind.
  IdMap g = build_general_map({{Value(UniqueId{7}), 1}, {Value(std::int64_t{7}), 2}, {Value("x"), 3}});
  EXPECT_EQ(g.size(), 2u);
  EXPECT_EQ(g.lookup(Value(std::int64_t{7})), 2u);
  EXPECT_EQ(g.lookup_aliased(Value(UniqueId{7})), 2u);
  // One numeric kind: plain insertion, a repeated key keeps the later node.
  IdMap s = build_general_map({{Value("x"), 1}, {Value("x"), 2}});
  EXPECT_EQ(s.lookup(Value("x")), 2u);
}

}  // namespace
}  // namespace tessel::indexes
