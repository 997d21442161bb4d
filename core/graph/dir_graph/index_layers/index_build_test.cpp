#include "graph/dir_graph/index_layers/index_build.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/value_text.h"
#include "graph/dir_graph/index_layers/index_upkeep.h"
#include "graph/dir_graph/node_write.h"

namespace tessel {
namespace {

// Two types written in turns, so that a type's nodes are not one run of
// indices. "x" is absent, null, an integer, a float of the same magnitude
// (a different key) or a text, with many nodes per key; "y" is distinct on
// every other node.
DirGraph mixed_graph(std::uint32_t nodes) {
  DirGraph g = DirGraph::create();
  for (std::uint32_t i = 0; i < nodes; ++i) {
    NodeProperties props;
    if (i % 7 == 1) {
      props["x"] = Value::null();
    } else if (i % 7 != 0) {
      if (i % 3 == 0) props["x"] = Value(static_cast<std::int64_t>(i % 500));
      if (i % 3 == 1) props["x"] = Value(static_cast<double>(i % 500));
      if (i % 3 == 2) props["x"] = Value("k" + std::to_string(i % 700));
    }
    if (i % 2 == 0) props["y"] = Value("y" + std::to_string(i));
    EXPECT_TRUE(write_node_row(g, Value(static_cast<std::int64_t>(i)), Value::null(), "T", props).ok());
    if (i % 3 == 0) {
      EXPECT_TRUE(write_node_row(g, Value(static_cast<std::int64_t>(i)), Value::null(), "U", std::move(props)).ok());
    }
  }
  return g;
}

std::vector<std::uint32_t> type_nodes(const DirGraph& g, std::string_view type) {
  return g.type_index.nodes_of_type(type)->to_vector();
}

// What entering the nodes one by one in type order gives: the first node's
// value as the key, the nodes in type order.
std::map<Value, PostingList, ValueKeyLess> entered_one_by_one(const DirGraph& g, std::string_view property) {
  std::map<Value, PostingList, ValueKeyLess> out;
  for (std::uint32_t n : type_nodes(g, "T"))
    if (auto v = indexed_value(g, "T", n, property)) out[*v].push_back(n);
  return out;
}

TEST(IndexBuildTest, ALargeBuildHoldsWhatNodeByNodeEntryGives) {
  // Above the size where the reads and the ordering run on the worker pool.
  DirGraph g = mixed_graph(60000);
  for (const char* property : {"x", "y"}) {
    SCOPED_TRACE(property);
    const auto expected = entered_one_by_one(g, property);
    ASSERT_GT(expected.size(), 100u);

    ASSERT_TRUE(rebuild_property_index(g, "T", property).ok());
    const PropertyIndex& equality = g.indexes.property.at({"T", property});
    EXPECT_TRUE(equality.is_flat());
    EXPECT_EQ(equality.visible_len(), expected.size());
    for (const auto& [key, list] : expected) {
      const PostingList* held = equality.lookup(key);
      ASSERT_NE(held, nullptr) << value_display_string(key);
      EXPECT_EQ(*held, list) << value_display_string(key);
    }

    ASSERT_TRUE(rebuild_range_index(g, "T", property).ok());
    const LayeredRangeIndex& range = g.indexes.range.at({"T", property});
    const auto entries =
        range.range_entries(LayeredRangeIndex::Bound::unbounded(), LayeredRangeIndex::Bound::unbounded());
    ASSERT_EQ(entries.size(), expected.size());
    auto want = expected.begin();
    for (const auto& [key, list] : entries) {
      EXPECT_EQ(key->tag(), want->first.tag());
      EXPECT_TRUE(value_equals(*key, want->first)) << value_display_string(*key);
      EXPECT_EQ(*list, want->second) << value_display_string(*key);
      ++want;
    }
  }

  absl::flat_hash_map<ValueList, PostingList, ValueListKeyHash, ValueListKeyEq> composite_expected;
  for (std::uint32_t n : type_nodes(g, "T"))
    if (auto values = composite_indexed_values(g, "T", n, {"x", "y"})) composite_expected[*values].push_back(n);
  ASSERT_TRUE(rebuild_composite_index(g, "T", {"x", "y"}).ok());
  const CompositeIndex& composite = g.indexes.composite.at({"T", {"x", "y"}});
  EXPECT_EQ(composite.visible_len(), composite_expected.size());
  for (const auto& [key, list] : composite_expected) {
    const PostingList* held = composite.lookup(key);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(*held, list);
  }
}

TEST(IndexBuildTest, ALargeTypeWithoutTheValueLeavesNoIndexLevel) {
  DirGraph g = mixed_graph(20000);
  ASSERT_TRUE(rebuild_property_index(g, "T", "absent").ok());
  ASSERT_TRUE(rebuild_range_index(g, "T", "absent").ok());
  EXPECT_TRUE(g.indexes.property.at({"T", "absent"}).empty());
  EXPECT_TRUE(g.indexes.range.at({"T", "absent"}).empty());
  EXPECT_EQ(g.property_index_keys, (std::vector<std::pair<std::string, std::string>>{{"T", "absent"}}));
}

}  // namespace
}  // namespace tessel
