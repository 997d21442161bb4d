/*
 * Pins the helpers of type_entry.h: interning a type with its row, including key collisions
 * planted by hand, pairing names with numbers, and finding NaN at several depths.
 */
#include "graph/schema/type_entry.h"

#include <limits>
#include <map>

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(TypeEntry, InternsTypeAndRowNames) {
  SharedInterner interner = make_interner();
  auto first = type_entry_for_name("Person", {{"age", Value(3)}}, interner);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->type, name_key("Person"));
  ASSERT_EQ(first->row.size(), 1u);
  EXPECT_EQ(first->row[0].first, name_key("age"));
  // Taken after the first call, so the repeat below can show that a name already interned gets the
  // same key and adds no entry.
  const std::size_t size = interner->size();
  auto again = type_entry_for_name("Person", {}, interner);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->type, first->type);
  EXPECT_TRUE(again->row.empty());
  EXPECT_EQ(interner->size(), size);

  // a key already naming another text is a broken invariant
  SharedInterner clash = make_interner();
  // Stores "Other" under the key that name_key gives for "Person", which forces the collision that
  // interning "Person" must then report.
  clash.make_mut().insert_unchecked(name_key("Person"), "Other");
  auto r = type_entry_for_name("Person", {}, clash);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), GraphErrorKind::InternerCollision);
  EXPECT_EQ(*clash->find(name_key("Person")), "Other");
  // A clash among the row's names leaves the earlier names interned and
  // enters nothing under the clashing key.
  clash.make_mut().insert_unchecked(name_key("age"), "Age");
  auto row_clash = type_entry_for_name("Doc", {{"age", Value(1)}}, clash);
  ASSERT_FALSE(row_clash.ok());
  EXPECT_EQ(row_clash.error().kind(), GraphErrorKind::InternerCollision);
  EXPECT_EQ(*clash->find(name_key("age")), "Age");
}

TEST(TypeEntry, NamesWithNumbersFollowTheFirstMapAndSkipTheRest) {
  const std::map<std::string, int> names = {{"a", 0}, {"b", 0}, {"c", 0}};
  // "b" has no number and "z" is not among the names, so both drop out; the ordered map on the
  // names side fixes the result as a, then c.
  const absl::flat_hash_map<std::string, std::uint32_t> numbers = {{"c", 3}, {"a", 1}, {"z", 9}};
  EXPECT_EQ(names_with_numbers(names, numbers),
            (std::vector<std::pair<std::string, std::uint32_t>>{{"a", 1}, {"c", 3}}));
  EXPECT_TRUE(names_with_numbers(std::map<std::string, int>{}, numbers).empty());
}

TEST(TypeEntry, NanAnywhereInside) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto map = std::make_shared<PropMap>();
  // Only the second coordinate is NaN, so a check of the first alone would fail here.
  map->entries = {{"p", Value(Point{1.0, nan})}};
  // The NaN sits three levels down, from list to map to point, behind an integer that must not end
  // the search.
  EXPECT_TRUE(value_contains_nan(Value(ValueList{Value(1), Value(map)})));
  EXPECT_FALSE(value_contains_nan(Value(ValueList{Value(), Value()})));
  EXPECT_TRUE(value_contains_nan(Value(nan)));
  EXPECT_FALSE(value_contains_nan(Value(1.5)));
  NodeValue node;
  node.properties = map;
  PathValue path;
  path.nodes.push_back(node);
  EXPECT_TRUE(value_contains_nan(Value(path)));
}

}  // namespace
}  // namespace tessel
