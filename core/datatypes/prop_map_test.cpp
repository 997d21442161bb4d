/*
 * Pins down the order in which entries come out, which holder of a shared map sees a change, and
 * the exact wording of messages. Maps under test come from prop_map_from_entries, so a change to
 * its sorting or duplicate handling shows up in the later tests too. Sharing is set up by keeping
 * a second SharedPropMap across a write, and comparing the two pointers tells a copied map from
 * one changed in place. value_equals takes the type into account, so checks on numbers also fix
 * whether the result is Int64 or Float64.
 */
#include "datatypes/prop_map.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tessel {
namespace {

// Returns the keys in stored order without sorting them, so one comparison with a literal list
// checks order, count and absence of duplicates together.
std::vector<std::string> keys_of(const PropMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m.entries) out.push_back(k);
  return out;
}

// Here b is given as 1 and then as 3, so its single entry must hold 3.
TEST(PropMapBuildTest, SortsAndKeepsTheLastPairPerKey) {
  SharedPropMap m = prop_map_from_entries({{"b", 1}, {"a", 2}, {"b", 3}});
  EXPECT_EQ(keys_of(*m), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(value_equals(*prop_map_get(*m, "a"), Value(2)));
  EXPECT_TRUE(value_equals(*prop_map_get(*m, "b"), Value(3)));

  // The result is dereferenced at once: no entries must still give a real map, not a null pointer.
  EXPECT_TRUE(prop_map_from_entries({})->entries.empty());
  EXPECT_EQ(keys_of(*prop_map_from_entries({{"only", 1}})), (std::vector<std::string>{"only"}));
  EXPECT_EQ(keys_of(*prop_map_from_entries({{"abc", 1}, {"ab", 2}, {"b", 3}})),
            (std::vector<std::string>{"ab", "abc", "b"}));

  // Past the small-map path: many keys, each given three times, the last value wins.
  PropEntries many;
  // The values encode their round: k7 is given as 7, 107 and 207, so 207 shows that the last round
  // won. Counting i down makes the input arrive out of order.
  for (int round = 0; round < 3; ++round) {
    for (int i = 40; i-- > 0;) many.emplace_back(fmt::format("k{}", i), round * 100 + i);
  }
  SharedPropMap big = prop_map_from_entries(std::move(many));
  ASSERT_EQ(big->entries.size(), 40u);
  // The strict less-than rules out equal neighbours as well as wrong order. Order is by bytes, so
  // k10 comes before k2.
  for (std::size_t i = 1; i < big->entries.size(); ++i) EXPECT_LT(big->entries[i - 1].first, big->entries[i].first);
  EXPECT_TRUE(value_equals(*prop_map_get(*big, "k7"), Value(207)));
}

// The two misses fall at different places: a sorts before the first entry, while abcd falls
// between abc and b. A search that accepted a shared prefix as a match would fail on them.
TEST(PropMapLookupTest, FindsKeysByBinarySearch) {
  SharedPropMap m = prop_map_from_entries({{"ab", 1}, {"abc", 2}, {"b", 3}});
  EXPECT_EQ(prop_map_get(*m, "a"), nullptr);
  EXPECT_EQ(prop_map_get(*m, "abcd"), nullptr);
  EXPECT_TRUE(value_equals(*prop_map_get(*m, "abc"), Value(2)));
  EXPECT_EQ(prop_map_get(*prop_map_from_entries({}), "x"), nullptr);
  EXPECT_EQ(prop_map_get(SharedPropMap{}, "x"), nullptr);
}

// The first insert runs with two holders and must leave other as it was. That copy makes mine the
// sole holder of its new map, which the in-place checks further down rely on.
TEST(PropMapInsertTest, CopiesOnWriteWhenShared) {
  SharedPropMap mine = prop_map_from_entries({{"b", 1}});
  SharedPropMap other = mine;
  EXPECT_FALSE(prop_map_insert(mine, "a", 5).has_value());
  EXPECT_NE(mine.get(), other.get());
  EXPECT_EQ(keys_of(*mine), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(keys_of(*other), (std::vector<std::string>{"b"}));

  // Sole holder: changed in place, the replaced value handed back.
  const PropMap* before = mine.get();
  auto old = prop_map_insert(mine, "b", 9);
  ASSERT_TRUE(old.has_value());
  EXPECT_TRUE(value_equals(*old, Value(1)));
  // An unchanged address shows that the write did not allocate a replacement map.
  EXPECT_EQ(mine.get(), before);
  EXPECT_FALSE(prop_map_insert(mine, "c", 3).has_value());
  EXPECT_EQ(keys_of(*mine), (std::vector<std::string>{"a", "b", "c"}));

  SharedPropMap none;
  EXPECT_FALSE(prop_map_insert(none, "x", 1).has_value());
  EXPECT_EQ(keys_of(*none), (std::vector<std::string>{"x"}));
}

// The order of the two takes matters: while keep holds the map the first take has to copy, and
// once m has given up its reference the second take finds keep as the sole holder.
TEST(PropMapTakeTest, MovesWhenSoleHolderCopiesOtherwise) {
  SharedPropMap m = prop_map_from_entries({{"a", "text"}});
  SharedPropMap keep = m;
  PropEntries copied = prop_map_take_entries(std::move(m));
  EXPECT_EQ(copied.size(), 1u);
  EXPECT_EQ(keep->entries.size(), 1u);  // the other holder's map is intact
  PropEntries moved = prop_map_take_entries(std::move(keep));
  EXPECT_EQ(moved.size(), 1u);
  EXPECT_EQ(*moved[0].second.as_string(), "text");
}

// A string stored directly under a key comes back bare, but the same kind of value inside a list
// is shown in quotes.
TEST(PropMapTextTest, ReadsEntriesAsText) {
  SharedPropMap m = prop_map_from_entries({{"f", 1.5}, {"n", Value()}, {"s", "plain"}, {"l", ValueList{1, "a"}}});
  EXPECT_EQ(prop_map_get_text(*m, "f"), "1.50");
  EXPECT_EQ(prop_map_get_text(*m, "n"), "");
  EXPECT_EQ(prop_map_get_text(*m, "missing"), "");
  EXPECT_EQ(prop_map_get_text(*m, "s"), "plain");
  EXPECT_EQ(prop_map_get_text(*m, "l"), "[1, \"a\"]");
}

TEST(SetValueAtPathTest, ReplacesNestedValues) {
  using Segs = std::vector<PathSegment>;
  // Missing keys create maps on the way down.
  auto r = set_value_at_path("n.p", Value(), Segs{std::string("x"), std::string("y")}, 7);
  ASSERT_TRUE(r.ok()) << r.message();
  const Value* x = prop_map_get(*r->as_map(), "x");
  ASSERT_NE(x, nullptr);
  EXPECT_TRUE(value_equals(*prop_map_get(*x->as_map(), "y"), Value(7)));

  // A negative index counts from the end.
  r = set_value_at_path("p", ValueList{1, 2, 3}, Segs{std::int64_t{-1}}, "z");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(value_equals(*r, Value(ValueList{1, 2, "z"})));

  // Into a map inside a list inside a map; the original shared map is untouched.
  SharedPropMap inner = prop_map_from_entries({{"k", 1}});
  Value original = Value(prop_map_from_entries({{"list", ValueList{Value(inner)}}}));
  // The test still holds inner and original during this call, so the write has to copy the maps on
  // its way down. An in-place change would show up as k = 2 in inner.
  r = set_value_at_path("p", original, Segs{std::string("list"), std::int64_t{0}, std::string("k")}, 2);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(value_equals(*prop_map_get(*inner, "k"), Value(1)));
  const Value* list = prop_map_get(*r->as_map(), "list");
  EXPECT_TRUE(value_equals(*prop_map_get(*(*list->as_list())[0].as_map(), "k"), Value(2)));

  // No segments: the new value itself.
  r = set_value_at_path("p", Value(1), Segs{}, "new");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(value_equals(*r, Value("new")));
}

// Each row breaks the path in a different way. The message names the place reached, and an
// out-of-range index is printed as given, so -4 stays -4.
TEST(SetValueAtPathTest, ReportsWhereThePathBreaks) {
  using Segs = std::vector<PathSegment>;
  struct Case {
    Value current;
    Segs segments;
    const char* message;
  };
  // In the first row the Null at n.p may become a map for key a, but the Null then found at n.p.a
  // cannot become a list. For three entries the valid indexes run from -3 to 2, so 3 and -4 are
  // the nearest ones outside.
  const Case cases[] = {
      {Value(), Segs{std::string("a"), std::int64_t{0}}, "n.p.a: expected a list to index into, found Null"},
      {ValueList{1, 2, 3}, Segs{std::int64_t{3}}, "n.p[3]: index out of bounds (list has 3 entries)"},
      {ValueList{1, 2, 3}, Segs{std::int64_t{-4}}, "n.p[-4]: index out of bounds (list has 3 entries)"},
      {Value(5), Segs{std::string("k")}, "n.p: expected a map for '.k', found Int64"},
      {ValueList{ValueList{}}, Segs{std::int64_t{0}, std::int64_t{0}},
       "n.p[0][0]: index out of bounds (list has 0 entries)"},
  };
  for (const Case& c : cases) {
    auto r = set_value_at_path("n.p", c.current, c.segments, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.message);
  }
}

// The properties go in as z, a and must come out as a, z, since the state's entry list becomes a
// sorted map. The fallback of 3 differs from Null, which shows that the argument itself is
// returned.
TEST(StateMapTest, BuildsChangeCaptureStates) {
  NodeChangeState node{Value("Alice"), {"Person", "Admin"}, {{"z", 1}, {"a", 2}}};
  Value v = node_state_map(node, Value());
  const PropMap& m = *v.as_map();
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"labels", "properties", "title"}));
  EXPECT_TRUE(value_equals(*prop_map_get(m, "labels"), Value(ValueList{"Person", "Admin"})));
  EXPECT_EQ(keys_of(*prop_map_get(m, "properties")->as_map()), (std::vector<std::string>{"a", "z"}));
  EXPECT_TRUE(value_equals(*prop_map_get(m, "title"), Value("Alice")));
  EXPECT_TRUE(value_equals(node_state_map(std::nullopt, Value(3)), Value(3)));

  Value r = relationship_state_map(RelationshipChangeState{{{"w", 1.5}}}, Value());
  EXPECT_EQ(keys_of(*r.as_map()), (std::vector<std::string>{"properties"}));
  EXPECT_TRUE(relationship_state_map(std::nullopt, Value()).is_null());
}

// Of the six rows, the first and the last have id equal to Int64 1 and go. The plain number 1
// stays because it is not a map, and the map without an id stays because there is nothing to
// compare.
TEST(RemoveMapsTest, RemovesOnlyMapsWithAnEqualEntry) {
  ValueList rows = {
      Value(prop_map_from_entries({{"id", 1}, {"x", "a"}})),
      Value(1),
      Value(prop_map_from_entries({{"id", 2}})),
      Value(prop_map_from_entries({{"other", 1}})),
      Value(prop_map_from_entries({{"id", 1.0}})),
      Value(prop_map_from_entries({{"id", 1}})),
  };
  remove_maps_with_entry(rows, "id", Value(1));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(value_equals(rows[0], Value(1)));
  EXPECT_TRUE(value_equals(*prop_map_get(*rows[1].as_map(), "id"), Value(2)));
  EXPECT_NE(prop_map_get(*rows[2].as_map(), "other"), nullptr);
  EXPECT_TRUE(value_equals(*prop_map_get(*rows[3].as_map(), "id"), Value(1.0)));  // Float64 1.0 is not Int64 1
}

// In the failing list zeta comes before alpha, so naming zeta shows that the check follows entry
// order and not key order. The passing list gives the two accepted names in reverse, which must
// not matter.
TEST(CheckMapKeysTest, NamesTheFirstUnknownKey) {
  PropEntries ok = {{"model", 1}, {"batch", 2}};
  EXPECT_TRUE(check_map_keys("embed", ok, "batch", "model").ok());
  EXPECT_TRUE(check_map_keys("embed", {}, "batch", "model").ok());
  PropEntries bad = {{"batch", 1}, {"zeta", 2}, {"alpha", 3}};
  auto r = check_map_keys("embed", bad, "batch", "model");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "embed: unknown parameter 'zeta'. Accepted: batch, model.");
}

}  // namespace
}  // namespace tessel
