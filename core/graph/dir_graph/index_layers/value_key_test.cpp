/*
 * Checks that value keys hash, compare and sort consistently, first on bare values and then
 * through the property, composite and range indexes built on them. The last test takes a whole set
 * of graph indexes through a snapshot, writes on both sides and compaction.
 */
#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "graph/dir_graph/index_layers/graph_indexes.h"
#include "graph/dir_graph/index_layers/index_layer.h"
#include "graph/dir_graph/index_layers/range_index_layer.h"

namespace tessel {
namespace {

TEST(ValueKeys, EqualValuesHashAlike) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The number pairs differ in their bits, so they hash alike only because float_bits folds both
  // zeros into one and every NaN into one. Lists hash element by element, and a point folds each
  // coordinate.
  const std::vector<std::pair<Value, Value>> equal = {
      {Value(0.0), Value(-0.0)},
      {Value(nan), Value(-nan)},
      {Value("a"), Value(std::string("a"))},
      {Value(ValueList{Value(1), Value("x")}), Value(ValueList{Value(1), Value("x")})},
      {Value(Point{1.0, -0.0}), Value(Point{1.0, 0.0})},
  };
  for (const auto& [a, b] : equal) {
    // Equality is asserted first, since equal hashes are required only of equal values.
    ASSERT_TRUE(value_equals(a, b));
    EXPECT_EQ(hash_value_key(a), hash_value_key(b));
  }
}

TEST(ValueKeys, PropertyIndexKeepsVariantsApart) {
  PropertyIndex idx;
  (*idx.posting_mut(Value(1)))->push_back(1);
  (*idx.posting_mut(Value(1.0)))->push_back(2);
  (*idx.posting_mut(Value(UniqueId{1})))->push_back(3);
  (*idx.posting_mut(Value(std::numeric_limits<double>::quiet_NaN())))->push_back(4);
  // The integer 1, the float 1.0 and the unique id 1 stay three keys because equality compares the
  // variant too; NaN is the fourth.
  EXPECT_EQ(idx.visible_len(), 4u);
  EXPECT_EQ(*idx.lookup(Value(1)), (PostingList{1}));
  // Found only because value_equals lets NaN equal NaN; with the plain floating-point comparison
  // the key could not be found again.
  EXPECT_EQ(*idx.lookup(Value(std::numeric_limits<double>::quiet_NaN())), (PostingList{4}));

  CompositeIndex composite;
  (*composite.posting_mut(ValueList{Value("Ada"), Value()}))->push_back(7);
  EXPECT_NE(composite.lookup(ValueList{Value("Ada"), Value()}), nullptr);
  // A shorter list is another key: ValueListKeyEq compares sizes before elements.
  EXPECT_EQ(composite.lookup(ValueList{Value("Ada")}), nullptr);
}

TEST(ValueKeys, RangeIndexScansInValueOrder) {
  LayeredRangeIndex idx;
  for (int v : {5, 1, 3}) (*idx.posting_mut(Value(v)))->push_back(static_cast<std::uint32_t>(v));
  (*idx.posting_mut(Value("text")))->push_back(9);
  using B = LayeredRangeIndex::Bound;
  std::vector<std::uint32_t> nodes;
  // No key 2 exists, so the scan starts at the next one, 3, and ends with 5 included. The text key
  // lies outside these bounds but is counted below.
  for (auto [k, list] : idx.range_entries(B::included(Value(2)), B::included(Value(5)))) nodes.push_back(list->at(0));
  EXPECT_EQ(nodes, (std::vector<std::uint32_t>{3, 5}));
  EXPECT_EQ(idx.visible_len(), 4u);
}

TEST(GraphIndexes, CopyThenWriteThenDropReturnsToOneLevelPerIndex) {
  GraphIndexes g;
  (*g.property[{"P", "name"}].posting_mut(Value("a")))->push_back(1);
  (*g.property[{"P", "name"}].posting_mut(Value("b")))->push_back(2);
  (*g.range[{"P", "age"}].posting_mut(Value(30)))->push_back(1);
  (*g.composite[{"P", {"a", "b"}}].posting_mut(ValueList{Value(1), Value(2)}))->push_back(1);

  std::optional<GraphIndexes> other = g;  // a snapshot shares every level
  ASSERT_TRUE(g.property.at({"P", "name"}).remove_key(Value("a")).ok());
  (*g.range.at({"P", "age"}).posting_mut(Value(31)))->push_back(2);
  (*other->composite.at({"P", {"a", "b"}}).posting_mut(ValueList{Value(3), Value(4)}))->push_back(5);
  EXPECT_EQ(g.property.at({"P", "name"}).level_count(), 2u);
  ASSERT_TRUE(compact_index_tails(g).ok());
  // The tombstone for "a" must stay in its own level while the snapshot holds the level beneath.
  EXPECT_EQ(g.property.at({"P", "name"}).level_count(), 2u);  // still shared below

  // Ending the snapshot leaves g the sole holder of its levels, so the next compaction can reach
  // the bottom ones.
  other.reset();
  ASSERT_TRUE(compact_index_tails(g).ok());
  EXPECT_TRUE(g.property.at({"P", "name"}).is_flat());
  EXPECT_TRUE(g.range.at({"P", "age"}).is_flat());
  EXPECT_TRUE(g.composite.at({"P", {"a", "b"}}).is_flat());
  EXPECT_EQ(g.property.at({"P", "name"}).lookup(Value("a")), nullptr);  // the removal holds
  EXPECT_EQ(g.property.at({"P", "name"}).visible_len(), 1u);
  EXPECT_EQ(g.range.at({"P", "age"}).visible_len(), 2u);
  // The second composite key was written through the snapshot and went with it, so g has its first
  // key only.
  EXPECT_EQ(g.composite.at({"P", {"a", "b"}}).visible_len(), 1u);
}

}  // namespace
}  // namespace tessel
