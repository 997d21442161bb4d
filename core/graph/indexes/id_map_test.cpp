#include "graph/indexes/id_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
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

// A General map probes only the aliases of kinds its keys have had; every
// way a kind comes in (a map built from a table, promotion, insertion,
// replacement by an alias) must keep the others found.
TEST(IdMap, AliasProbesFollowTheKindsHeld) {
  GeneralIdTable floats;
  floats.emplace(Value(3.0), 1);
  const IdMap built(std::move(floats));
  EXPECT_EQ(built.lookup_aliased(Value(std::int64_t{3})), 1u);
  EXPECT_EQ(built.lookup_aliased(Value(UniqueId{3})), 1u);

  IdMap promoted = IdMap::integer();
  promoted.insert(Value(UniqueId{4}), 2);
  promoted.insert(Value(std::int64_t{9}), 3);
  EXPECT_EQ(promoted.lookup_aliased(Value(std::int64_t{4})), 2u);
  EXPECT_EQ(promoted.lookup_aliased(Value(9.0)), 3u);
  // Replacing 9 by its float form leaves one key, found from any form.
  promoted.insert(Value(9.0), 4);
  EXPECT_EQ(promoted.size(), 2u);
  for (const Value& k : {Value(std::int64_t{9}), Value(UniqueId{9}), Value(9.0)})
    EXPECT_EQ(promoted.lookup_aliased(k), 4u);

  // Promoted while empty: only the kinds inserted since are held.
  IdMap fresh = IdMap::integer();
  fresh.insert(Value(std::int64_t{5}), 6);
  EXPECT_EQ(fresh.lookup_aliased(Value(UniqueId{5})), 6u);
  EXPECT_FALSE(fresh.lookup_aliased(Value(std::int64_t{6})).has_value());
  fresh.insert(Value(UniqueId{6}), 7);
  EXPECT_EQ(fresh.lookup_aliased(Value(std::int64_t{6})), 7u);
  EXPECT_EQ(fresh.size(), 2u);
}

// Ids written as integers keep an Integer map of their own kind; any key it
// cannot hold as one turns it General with every id kept in its kind.
TEST(IdMap, AnEmptyIntegerMapTakesTheKindOfItsFirstId) {
  IdMap m = IdMap::integer();
  m.insert(Value(std::int64_t{7}), 3);
  m.insert(Value(std::int64_t{8}), 4);
  ASSERT_TRUE(m.is_integer());
  EXPECT_EQ(m.integer_kind(), ValueTag::Int64);
  for (const Value& k : {Value(UniqueId{7}), Value(std::int64_t{7}), Value(7.0)}) EXPECT_EQ(m.lookup_aliased(k), 3u);
  EXPECT_EQ(m.lookup(Value(std::int64_t{7})), 3u);
  EXPECT_FALSE(m.lookup(Value(UniqueId{7})).has_value());
  for (const auto& [k, n] : m.entries()) EXPECT_EQ(k.tag(), ValueTag::Int64);

  for (const Value& other :
       {Value(UniqueId{9}), Value(std::int64_t{-1}), Value(std::int64_t{4294967296}), Value(9.0), Value("x")}) {
    IdMap promoted = m;
    promoted.insert(other, 5);
    EXPECT_FALSE(promoted.is_integer());
    EXPECT_EQ(promoted.lookup(Value(std::int64_t{7})), 3u);
    EXPECT_EQ(promoted.lookup_aliased(Value(UniqueId{8})), 4u);
    EXPECT_EQ(promoted.lookup_aliased(other), 5u);
    EXPECT_EQ(promoted.size(), 3u);
  }
  // An alias of a held id replaces it, in the new key's kind.
  IdMap replaced = m;
  replaced.insert(Value(UniqueId{7}), 9);
  EXPECT_EQ(replaced.size(), 2u);
  EXPECT_EQ(replaced.lookup(Value(UniqueId{7})), 9u);
  EXPECT_EQ(replaced.lookup_aliased(Value(std::int64_t{7})), 9u);

  // Emptied, the map takes the kind of the next first id.
  IdMap emptied = IdMap::integer();
  emptied.insert(Value(std::int64_t{1}), 1);
  EXPECT_TRUE(emptied.remove(Value(std::int64_t{1}), 1));
  emptied.insert(Value(UniqueId{2}), 2);
  ASSERT_TRUE(emptied.is_integer());
  EXPECT_EQ(emptied.integer_kind(), ValueTag::UniqueId);
  EXPECT_EQ(emptied.lookup(Value(UniqueId{2})), 2u);
}

// The integer table answers as a plain ordered map whatever order its ids
// come in and whether it keeps them as an array or hashes them, through
// replacements, erasures and the deletion mark a layer stores as a node.
TEST(IntegerIdTable, AnswersAsAnOrderedMapInEitherLayout) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> keys;
    std::size_t expected;  // the count given to reserve(), 0 for none
    bool dense;            // the layout once every key is in
  };
  std::vector<std::uint32_t> shuffled(5000);
  for (std::uint32_t i = 0; i < shuffled.size(); ++i) shuffled[i] = i;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  std::vector<std::uint32_t> ascending(shuffled), descending(shuffled), far_apart, gaps, ends, every_other;
  std::sort(ascending.begin(), ascending.end());
  std::sort(descending.rbegin(), descending.rend());
  for (std::uint32_t i = 0; i < 300; ++i) far_apart.push_back(i * 1000003u);
  for (std::uint32_t j : shuffled)
    if (j < 3000) gaps.push_back(1000000 + 2 * j);
  ends = {4294967295u, 4294967290u, 0u};
  for (std::uint32_t i = 0; i < 5000; ++i) every_other.push_back(2 * i);
  const std::vector<Case> cases = {
      {"ascending without a count", ascending, 0, true},
      {"descending without a count", descending, 0, true},
      {"shuffled with its count", shuffled, shuffled.size(), true},
      {"shuffled without a count", shuffled, 0, false},
      {"every other id, offset", gaps, gaps.size(), true},
      {"every other id, ascending without a count", every_other, 0, true},
      {"spread wide", far_apart, far_apart.size(), false},
      {"the key range's ends", ends, 0, false},
  };
  using Pairs = std::vector<std::pair<std::uint32_t, NodeIndex>>;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntegerIdTable t;
    if (c.expected) t.reserve(c.expected);
    std::map<std::uint32_t, NodeIndex> want;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      t.insert_or_assign(c.keys[i], static_cast<NodeIndex>(i));
      want[c.keys[i]] = static_cast<NodeIndex>(i);
    }
    EXPECT_EQ(t.is_dense(), c.dense);
    // Replace a few, erase a few (one twice, one never there).
    for (std::size_t i = 0; i < c.keys.size(); i += 7) {
      t.insert_or_assign(c.keys[i], 900000 + static_cast<NodeIndex>(i));
      want[c.keys[i]] = 900000 + static_cast<NodeIndex>(i);
    }
    for (std::size_t i = 3; i < c.keys.size(); i += 11) {
      EXPECT_TRUE(t.erase(c.keys[i]));
      EXPECT_FALSE(t.erase(c.keys[i]));
      want.erase(c.keys[i]);
    }
    EXPECT_EQ(t.size(), want.size());
    std::vector<std::uint32_t> probes = {0u, 1u, 4294967295u, 4294967294u, 999999u, 17u};
    for (std::uint32_t k : c.keys) probes.insert(probes.end(), {k, k + 1, k - 1});
    for (std::uint32_t k : probes) {
      auto it = want.find(k);
      EXPECT_EQ(t.find(k), it == want.end() ? std::nullopt : std::optional<NodeIndex>(it->second)) << k;
    }
    EXPECT_EQ(t.sorted_pairs(), Pairs(want.begin(), want.end()));
    // Where find() reads: keys of the array four bytes a step apart; the
    // hashed layout has no such place.
    const std::uint32_t low = want.begin()->first, high = want.rbegin()->first;
    const auto* low_at = static_cast<const char*>(t.slot_address(low));
    if (c.dense) {
      ASSERT_NE(low_at, nullptr);
      EXPECT_EQ(static_cast<const char*>(t.slot_address(high)) - low_at, std::ptrdiff_t{4} * (high - low));
      EXPECT_EQ(t.slot_address(4294967295u), nullptr);  // far past the array
    } else {
      EXPECT_EQ(low_at, nullptr);
    }
    // A layer's deletion mark is a node value like any other.
    const std::uint32_t marked = c.keys[1];
    t.insert_or_assign(marked, kTombstone);
    EXPECT_EQ(t.find(marked), kTombstone);
    EXPECT_FALSE(t.is_dense());
    want[marked] = kTombstone;
    EXPECT_EQ(t.sorted_pairs(), Pairs(want.begin(), want.end()));
  }
}

// Ids at the sparsest the array takes (every other one), arriving in
// order: the array widens a few times, not for each new id (each widening
// moves it, so its first place's address changes).
TEST(IntegerIdTable, WidensARunOfEveryOtherIdAFewTimes) {
  IntegerIdTable t;
  const void* at = nullptr;
  int moves = 0;
  for (std::uint32_t i = 0; i < 200000; ++i) {
    t.insert_or_assign(2 * i, i);
    if (t.slot_address(0) != at) {
      at = t.slot_address(0);
      ++moves;
    }
  }
  EXPECT_TRUE(t.is_dense());
  EXPECT_LT(moves, 64);
  EXPECT_EQ(t.find(2 * 199999), std::optional<NodeIndex>(199999));
  EXPECT_EQ(t.find(2 * 199999 - 1), std::nullopt);
}

}  // namespace
}  // namespace tessel::indexes
