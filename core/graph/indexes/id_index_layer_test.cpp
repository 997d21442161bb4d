#include "graph/indexes/id_index_layer.h"

#include <gtest/gtest.h>

namespace tessel::indexes {
namespace {

IdIndexEntry owned_of(std::initializer_list<std::pair<Value, NodeIndex>> pairs) {
  IdMap m = IdMap::general();
  for (const auto& [k, n] : pairs) m.insert(k, n);
  return IdIndexEntry::owned(std::move(m));
}

// A frozen parent and two empty layers over it, as a graph copy makes them.
struct Split {
  IdIndexEntry a, b;
};
Split split(IdIndexEntry base) {
  CowRef<IdIndexEntry> parent = push_layer(base);
  IdIndexEntry copy{
      LayeredEntry{IdMap::general(), ParentBase{parent, std::get<ParentBase>(base.layered()->base).depth}}};
  return {std::move(base), std::move(copy)};
}

const Value I(std::int64_t v) { return Value(v); }

TEST(IdIndexLayer, LayersHideAndAddOverTheParent) {
  auto [a, b] = split(owned_of({{I(1), 10}, {I(2), 20}, {I(3), 30}}));
  insert_id_into_entry(a, I(4), 40);
  EXPECT_TRUE(remove_id_from_entry(a, I(1), 10));
  EXPECT_FALSE(remove_id_from_entry(a, I(2), 99));  // visible node differs: nothing changes
  EXPECT_FALSE(remove_id_from_entry(a, I(1), 10));  // already tombstoned
  EXPECT_EQ(lookup_in_entry(a, I(4)), 40u);
  EXPECT_FALSE(lookup_in_entry(a, I(1)).has_value());
  EXPECT_EQ(lookup_in_entry(a, I(2)), 20u);
  EXPECT_EQ(entry_id_count(a), 3u);
  // The other copy sees none of it.
  EXPECT_EQ(lookup_in_entry(b, I(1)), 10u);
  EXPECT_FALSE(lookup_in_entry(b, I(4)).has_value());
  EXPECT_EQ(entry_id_count(b), 3u);

  // A tombstone hides the base even when the base maps the id elsewhere.
  insert_id_into_entry(b, I(2), kTombstone);
  EXPECT_FALSE(lookup_in_entry(b, I(2)).has_value());
  // Tombstones of ids the base lacks leave the count alone.
  insert_id_into_entry(b, I(77), kTombstone);
  EXPECT_EQ(entry_id_count(b), 2u);
}

TEST(IdIndexLayer, RemovalThroughAnotherNumericKind) {
  auto [a, b] = split(owned_of({{I(5), 1}}));
  EXPECT_TRUE(remove_id_from_entry(a, Value(UniqueId{5}), 1));
  EXPECT_FALSE(lookup_in_entry(a, I(5)).has_value());
  EXPECT_FALSE(lookup_in_entry(a, Value(UniqueId{5})).has_value());
  EXPECT_FALSE(lookup_in_entry(a, Value(5.0)).has_value());
  EXPECT_EQ(entry_id_count(a), 0u);
  EXPECT_EQ(lookup_in_entry(b, Value(5.0)), 1u);
}

TEST(IdIndexLayer, ThirtyThirdCopyFlattensFirst) {
  IdIndexEntry e = owned_of({{I(1), 1}});
  std::vector<CowRef<IdIndexEntry>> held;  // keep every level shared, as live copies would
  for (int i = 0; i < 32; ++i) {
    held.push_back(push_layer(e));
    insert_id_into_entry(e, I(100 + i), static_cast<NodeIndex>(100 + i));
  }
  EXPECT_EQ(std::get<ParentBase>(e.layered()->base).depth, 32u);
  held.push_back(push_layer(e));
  const auto& base = std::get<ParentBase>(e.layered()->base);
  EXPECT_EQ(base.depth, 1u);
  EXPECT_TRUE(base.parent->is_owned());
  EXPECT_EQ(lookup_in_entry(e, I(1)), 1u);
  EXPECT_EQ(lookup_in_entry(e, I(131)), 131u);
  EXPECT_EQ(entry_id_count(e), 33u);
}

TEST(IdIndexLayer, CollapseOnlyWhenThisCopyAloneHoldsTheParent) {
  auto [a, b] = split(owned_of({{I(1), 10}, {I(2), 20}}));
  insert_id_into_entry(a, I(3), 30);
  remove_id_from_entry(a, I(1), 10);
  collapse_layers(a);  // b still holds the parent
  ASSERT_FALSE(a.is_owned());
  EXPECT_EQ(lookup_in_entry(b, I(1)), 10u);

  b = IdIndexEntry{};  // the other copy goes away
  collapse_layers(a);
  ASSERT_TRUE(a.is_owned());
  EXPECT_EQ(lookup_in_entry(a, I(3)), 30u);
  EXPECT_FALSE(lookup_in_entry(a, I(1)).has_value());
  EXPECT_EQ(entry_id_count(a), 2u);
}

TEST(IdIndexLayer, FlattenAndPublishedViewOfAChain) {
  auto [a, b] = split(owned_of({{I(1), 10}}));
  insert_id_into_entry(a, I(2), 20);
  auto [c, d] = split(std::move(a));
  remove_id_from_entry(c, I(1), 10);
  IdMap flat = flatten_entry(c);
  EXPECT_EQ(flat.size(), 1u);
  EXPECT_EQ(flat.lookup(I(2)), 20u);
  EXPECT_FALSE(published_view(c).has_value());  // the chain ends in an owned map
  EXPECT_EQ(flatten_entry(d).size(), 2u);
}

}  // namespace
}  // namespace tessel::indexes
