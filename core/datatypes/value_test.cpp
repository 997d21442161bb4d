/*
 * Checks the value order, equality, hash, type names, list indexing, the scan for node references
 * and the clearing of incarnations, largely through tables of inputs with their expected outcome.
 * The order, equality and hash tests lean on one another: a pair ranked equivalent has to satisfy
 * value_equals, and equal pairs have to share a hash. Small helpers build maps and relationships,
 * so that a row shows little beyond what it is about. The last test changes a value in place and
 * then reads a second holder of the same map, which makes its copy and call order part of the
 * check.
 */
#include "datatypes/value.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include <gtest/gtest.h>

#include "datatypes/prop_map.h"
#include "datatypes/relationship_order.h"

namespace tessel {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Entries may be given in any key order; the built map holds them sorted by key, as the
// incarnation test below confirms.
Value map_of(PropEntries entries) { return Value(prop_map_from_entries(std::move(entries))); }

// The endpoints, type and property are fixed, so two results differ only by the id and incarnation
// passed in.
RelValue rel(std::uint32_t id, std::optional<RelationshipIncarnation> inc = std::nullopt) {
  RelValue r{id, 1, 2, "KNOWS", prop_map_from_entries({{"w", 1}}), inc};
  return r;
}

// A weak_ordering has no printed form of its own, so comparing these words makes a failed
// expectation readable.
std::string order_name(std::weak_ordering o) { return o < 0 ? "less" : o > 0 ? "greater" : "equal"; }

// Each row isolates one rule. The kind decides before the payload, so Int64 5 sorts before Float64
// 1.0 although 5 is the larger number. Within a kind the fields count in turn: a Duration of one
// month is greater than one of 40 days because months are compared first, with no conversion
// between units.
TEST(ValueOrderTest, OrdersByRankThenPayload) {
  struct Case {
    const char* what;
    Value a, b;
    std::weak_ordering expected;
  };
  // n1 and n1b share an id and differ in their labels. n2 has the higher id but no labels, so it
  // can only sort after n1b if the id is compared before the label count.
  NodeValue n1{1, {"A"}, prop_map_from_entries({})};
  NodeValue n1b{1, {"A", "B"}, prop_map_from_entries({})};
  NodeValue n2{2, {}, prop_map_from_entries({})};
  // Some rows fail only under a particular mistake. The string "\xC3\xA9" starts with byte 195,
  // above 'z' at 122, but as a signed char it would be -61 and sort first. In the row with two NaN
  // latitudes these count as equal, so the longitudes 1 and 2 decide. The leap second row holds
  // second 59 with 1,000,000,000 nanoseconds, which must stay below second 60 with none, so
  // seconds are compared before nanoseconds.
  const Case cases[] = {
      {"Int64 before any Float64", Value(5), Value(1.0), std::weak_ordering::less},
      {"Boolean before UniqueId", Value(true), Value(UniqueId{0}), std::weak_ordering::less},
      {"Null before Boolean", Value(), Value(false), std::weak_ordering::less},
      {"Timestamp after Path", Value(Timestamp{}), Value(PathValue{}), std::weak_ordering::greater},
      {"Duration before Point", Value(Duration{}), Value(Point{}), std::weak_ordering::less},
      {"List before Map", Value(ValueList{}), map_of({}), std::weak_ordering::less},
      {"NaN after 1e308", Value(kNaN), Value(1e308), std::weak_ordering::greater},
      {"NaN equals NaN", Value(kNaN), Value(kNaN), std::weak_ordering::equivalent},
      {"-0.0 equals 0.0", Value(-0.0), Value(0.0), std::weak_ordering::equivalent},
      {"negative Int64", Value(-2), Value(1), std::weak_ordering::less},
      {"UniqueId unsigned", Value(UniqueId{0xFFFFFFFF}), Value(UniqueId{1}), std::weak_ordering::greater},
      {"Point NaN lat passes to lon", Value(Point{kNaN, 1}), Value(Point{kNaN, 2}), std::weak_ordering::less},
      {"Point NaN lon greatest", Value(Point{1, kNaN}), Value(Point{1, 5}), std::weak_ordering::greater},
      {"Duration month beats days", Value(Duration{1, 0, 0}), Value(Duration{0, 40, 0}), std::weak_ordering::greater},
      {"prefix string first", Value("ab"), Value("abc"), std::weak_ordering::less},
      {"abc before b", Value("abc"), Value("b"), std::weak_ordering::less},
      {"strings bytewise unsigned", Value("\xC3\xA9"), Value("z"), std::weak_ordering::greater},
      {"prefix list first", Value(ValueList{1, 2}), Value(ValueList{1, 2, 0}), std::weak_ordering::less},
      {"list element decides", Value(ValueList{1, 3}), Value(ValueList{1, 2, 0}), std::weak_ordering::greater},
      {"false before true", Value(false), Value(true), std::weak_ordering::less},
      {"dates chronological", Value(Date{-1}), Value(Date{0}), std::weak_ordering::less},
      {"timestamp nanos", Value(Timestamp{Date{0}, 5, 1}), Value(Timestamp{Date{0}, 5, 0}),
       std::weak_ordering::greater},
      {"leap second before next minute", Value(Timestamp{Date{0}, 59, 1'000'000'000}), Value(Timestamp{Date{0}, 60, 0}),
       std::weak_ordering::less},
      {"map key decides", map_of({{"a", 9}}), map_of({{"b", 1}}), std::weak_ordering::less},
      {"map value decides", map_of({{"a", 2}}), map_of({{"a", 1}}), std::weak_ordering::greater},
      {"fewer map entries first", map_of({{"a", 1}}), map_of({{"a", 1}, {"b", 1}}), std::weak_ordering::less},
      {"node id first", Value(n2), Value(n1b), std::weak_ordering::greater},
      {"node label count", Value(n1), Value(n1b), std::weak_ordering::less},
      {"relationship incarnation ignored", Value(rel(3, RelationshipIncarnation{7, 1})), Value(rel(3)),
       std::weak_ordering::equivalent},
      {"relationship id", Value(rel(2)), Value(rel(3)), std::weak_ordering::less},
      {"nulls equal", Value(), Value(), std::weak_ordering::equivalent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // For swapped operands the expected result is 0 <=> expected, which mirrors an ordering: less
    // becomes greater, and equivalent stays as it is.
    EXPECT_EQ(order_name(compare_values(c.a, c.b)), order_name(c.expected));
    // The order is antisymmetric and equality agrees with it.
    EXPECT_EQ(order_name(compare_values(c.b, c.a)), order_name(0 <=> c.expected));
    EXPECT_EQ(value_equals(c.a, c.b), c.expected == 0);
  }
}

// Relationships compare by id, start id, end id, type and then properties. Several rows let the
// later fields point the other way, such as id 2 with type "Z" against id 3 with type "A", so a
// changed field order shows up as a wrong result.
TEST(ValueOrderTest, RelationshipValuesInOrder) {
  // Unlike rel, this sets every field, which the rows need to make an earlier field compete with
  // later ones.
  auto make = [](std::uint32_t id, std::uint32_t start, std::uint32_t end, std::string type, PropEntries props,
                 std::optional<RelationshipIncarnation> inc = std::nullopt) {
    return RelValue{id, start, end, std::move(type), prop_map_from_entries(std::move(props)), inc};
  };
  struct Case {
    const char* what;
    RelValue a, b;
    std::weak_ordering expected;
  };
  const Case cases[] = {
      {"only the incarnation differs", make(3, 1, 2, "KNOWS", {{"w", 1}}, RelationshipIncarnation{7, 1}),
       make(3, 1, 2, "KNOWS", {{"w", 1}}, RelationshipIncarnation{9, 4}), std::weak_ordering::equivalent},
      {"id before the rest", make(2, 9, 9, "Z", {}), make(3, 1, 1, "A", {}), std::weak_ordering::less},
      {"ids unsigned", make(0xFFFFFFFF, 0, 0, "A", {}), make(1, 0, 0, "A", {}), std::weak_ordering::greater},
      {"start id next", make(3, 1, 9, "Z", {}), make(3, 2, 0, "A", {}), std::weak_ordering::less},
      {"end id next", make(3, 1, 2, "Z", {}), make(3, 1, 1, "A", {}), std::weak_ordering::greater},
      {"type prefix first", make(3, 1, 2, "KNOW", {{"w", 9}}), make(3, 1, 2, "KNOWS", {}), std::weak_ordering::less},
      {"type bytewise unsigned", make(3, 1, 2, "\xC3\xA9", {}), make(3, 1, 2, "z", {}), std::weak_ordering::greater},
      {"property name decides", make(3, 1, 2, "K", {{"a", 9}}), make(3, 1, 2, "K", {{"b", 1}}),
       std::weak_ordering::less},
      {"property value by the value order", make(3, 1, 2, "K", {{"w", 5}}), make(3, 1, 2, "K", {{"w", 1.0}}),
       std::weak_ordering::less},
      {"shorter property list first", make(3, 1, 2, "K", {{"a", 1}}), make(3, 1, 2, "K", {{"a", 1}, {"b", 1}}),
       std::weak_ordering::less},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(order_name(compare_relationship_values(c.a, c.b)), order_name(c.expected));
    EXPECT_EQ(order_name(compare_relationship_values(c.b, c.a)), order_name(0 <=> c.expected));
    // The same pair wrapped in Value must rank alike, which keeps the direct comparison and the
    // general one from drifting apart.
    EXPECT_EQ(order_name(compare_values(Value(c.a), Value(c.b))), order_name(c.expected));
  }
}

// The first pair shares one map and the second builds an equal map separately, so a shortcut on
// identity and a comparison of the entries must give the same answer, even with a NaN inside.
TEST(ValueOrderTest, EqualityShortcutsAgreeWithOrder) {
  Value shared = map_of({{"a", ValueList{kNaN}}});
  Value same_map = shared;
  EXPECT_TRUE(value_equals(shared, same_map));
  EXPECT_TRUE(value_equals(shared, map_of({{"a", ValueList{kNaN}}})));  // NaN equals NaN, can serve as a key
  EXPECT_FALSE(value_equals(Value(ValueList{1}), Value(ValueList{1, 2})));
  // Equality is strict about the kind: an Int64 never equals a Float64 of the same number.
  EXPECT_FALSE(value_equals(Value(1), Value(1.0)));
  // A node whose properties pointer is unset reads as one with no properties.
  EXPECT_TRUE(value_equals(Value(NodeValue{1, {}, nullptr}), Value(NodeValue{1, {}, prop_map_from_entries({})})));
}

// A hash container finds a key only if equal keys hash alike, so every pair here is equal by value
// while differing in how it is stored or built.
TEST(ValueHashTest, EqualValuesHashAlike) {
  // This NaN has another bit pattern than kNaN, with the sign bit flipped, so a hash taken from
  // the raw bits would separate the two. The pair -0.0 and 0.0 has the same trap.
  const double other_nan = -std::numeric_limits<double>::signaling_NaN();
  const std::pair<Value, Value> equal_pairs[] = {
      {Value(kNaN), Value(other_nan)},
      {Value(-0.0), Value(0.0)},
      {Value(Point{-0.0, kNaN}), Value(Point{0.0, other_nan})},
      {map_of({{"a", 1}}), map_of({{"a", 1}})},
      {Value(rel(3, RelationshipIncarnation{1, 2})), Value(rel(3))},
      {Value(NodeValue{1, {"A"}, nullptr}), Value(NodeValue{1, {"A"}, prop_map_from_entries({})})},
      {Value(ValueList{"abcdefghij", Value()}), Value(ValueList{"abcdefghij", Value()})},
  };
  for (const auto& [a, b] : equal_pairs) {
    // Alike hashes prove nothing about a pair that is not equal, so the test stops here if a row
    // breaks that premise.
    ASSERT_TRUE(value_equals(a, b));
    EXPECT_EQ(value_hash(a), value_hash(b)) << static_cast<int>(a.tag());
  }
  // Distinct values stay distinct in a hash set keyed by values.
  std::unordered_set<Value, ValueHash, ValueEq> set;
  // Sixteen values go in, with Int64 1 and NaN each appearing twice, which leaves 14. Several of
  // them carry the same 1 under different kinds, or the same 1 at another list depth.
  for (const Value& v : {Value(1), Value(1.0), Value(UniqueId{1}), Value(NodeRef{1}), Value("1"), Value(true),
                         Value(ValueList{1}), Value(ValueList{ValueList{1}}), Value("a"), Value("a\xFF"), Value(),
                         Value(1), Value(kNaN), Value(kNaN), Value(""), Value(ValueList{})}) {
    set.insert(v);
  }
  EXPECT_EQ(set.size(), 14u);
}

// A name's position must match the numeric value of its ValueTag. The loop runs to kValueTagCount,
// so a new tag needs its name added at the same position here.
TEST(ValueTypeNameTest, NamesEveryVariantInTagOrder) {
  const char* names[] = {"UniqueId", "Int64", "Float64", "String",   "Boolean", "DateTime",
                         "Point",    "Null",  "NodeRef", "Duration", "Node",    "Relationship",
                         "Path",     "List",  "Map",     "Timestamp"};
  for (int i = 0; i < kValueTagCount; ++i) EXPECT_EQ(builtin_value_type_name(static_cast<ValueTag>(i)), names[i]);
}

// A negative index counts from the end: in a list of three, -1 reads position 2 and -4 falls
// before the start. Out of range gives Null and not an error, and so does a Null container. Text
// that reads as a list is indexed like one, with blanks around it and either kind of quote
// accepted.
TEST(ListIndexTest, IndexesListsListTextsAndNull) {
  const Value list = ValueList{1, 2, 3};
  struct Case {
    Value container;
    std::int64_t index;
    Value expected;
  };
  // The lowest int64 has no positive counterpart, so this row guards against negating the index to
  // find the position.
  const Case cases[] = {
      {list, 0, 1},
      {list, -1, 3},
      {list, 3, Value()},
      {list, -4, Value()},
      {list, std::numeric_limits<std::int64_t>::min(), Value()},
      {Value(), 0, Value()},
      {Value("[10, 20]"), 1, 20},
      {Value("  ['a', \"b\"] "), -1, "b"},
      {Value("[]"), 0, Value()},
  };
  for (const Case& c : cases) {
    auto r = list_index_value(c.container, c.index);
    // The result may be dereferenced only when it holds a value, hence the assertion that ends the
    // test first.
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_TRUE(value_equals(*r, c.expected)) << c.index;
  }
}

// A map is refused although it is a container, and text is refused when it does not read as a
// list. The message names the kind of the value, not its content.
TEST(ListIndexTest, RefusesValuesThatAreNoList) {
  struct Case {
    Value container;
    const char* message;
  };
  const Case cases[] = {
      {Value(7), "A list index expects a list, got Int64"},
      {map_of({}), "A list index expects a list, got Map"},
      {Value("plain text"), "A list index expects a list, got String"},
  };
  for (const Case& c : cases) {
    auto r = list_index_value(c.container, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.message);
  }
}

// The scan has to descend through maps, nested lists, node properties and the properties of
// relationships inside a path. It goes by the kind of a value: a UniqueId with the same number 4
// does not count, nor does a string whose text looks like a list.
TEST(NodeRefScanTest, LooksThroughContainersAndElementProperties) {
  Value with_ref = NodeRef{4};
  EXPECT_TRUE(value_contains_node_ref(with_ref));
  EXPECT_TRUE(value_contains_node_ref(map_of({{"k", ValueList{1, ValueList{with_ref}}}})));
  EXPECT_TRUE(value_contains_node_ref(Value(NodeValue{1, {}, prop_map_from_entries({{"r", with_ref}})})));
  RelValue r = rel(1);
  r.properties = prop_map_from_entries({{"r", with_ref}});
  EXPECT_TRUE(value_contains_node_ref(Value(PathValue{{}, {r}})));
  EXPECT_FALSE(value_contains_node_ref(Value(NodeValue{9, {"A"}, prop_map_from_entries({{"x", 1}})})));
  EXPECT_FALSE(value_contains_node_ref(Value(UniqueId{4})));
  EXPECT_FALSE(value_contains_node_ref(Value("[\"__nref:1\"]")));
}

// Relationships sit at three depths: directly in the list, in a map inside it, and in a path
// inside that map.
TEST(ClearIncarnationsTest, ClearsRelationshipsInListsMapsAndPaths) {
  const RelationshipIncarnation inc{42, 3};
  Value inner_map = map_of({{"b", rel(1, inc)}, {"a", Value(PathValue{{}, {rel(2, inc)}})}});
  Value other_holder = inner_map;  // shares the map
  Value v = ValueList{inner_map, Value(rel(3, inc))};
  // The call edits v in place while other_holder still refers to the same map, so the map must be
  // copied before its entries change.
  clear_incarnations(v);

  const ValueList& list = *v.as_list();
  EXPECT_FALSE(list[1].as_rel()->incarnation.has_value());
  const PropMap& m = *list[0].as_map();
  // The entries were given as b, a and are expected as a, b, so clearing must also leave the map
  // sorted by key.
  ASSERT_EQ(m.entries.size(), 2u);
  EXPECT_EQ(m.entries[0].first, "a");
  EXPECT_EQ(m.entries[1].first, "b");
  EXPECT_FALSE(m.entries[0].second.as_path()->rels[0].incarnation.has_value());
  EXPECT_FALSE(m.entries[1].second.as_rel()->incarnation.has_value());
  // The other holder of the shared map still sees its incarnations.
  EXPECT_EQ(prop_map_get(*other_holder.as_map(), "b")->as_rel()->incarnation, inc);

  // A relationship's own properties are not visited.
  RelValue outer = rel(5, inc);
  // Only the outer incarnation is cleared; the relationship stored under "nested" keeps its own.
  outer.properties = prop_map_from_entries({{"nested", rel(6, inc)}});
  Value single = outer;
  clear_incarnations(single);
  EXPECT_FALSE(single.as_rel()->incarnation.has_value());
  EXPECT_TRUE(prop_map_get(single.as_rel()->properties, "nested")->as_rel()->incarnation.has_value());
}

}  // namespace
}  // namespace tessel
