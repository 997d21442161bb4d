/*
 * Checks the staging table's replace-in-place rule, the skipping of cells without a value, and the
 * text of the traversal refusal.
 */
#include "graph/mutation/bulk_row_staging.h"

#include <gtest/gtest.h>

namespace tessel::mutation {
namespace {

StagedRowKey named(std::string name, Value v) { return NamedRowKey{std::move(name), std::move(v)}; }

TEST(BulkRowStaging, LastRowForAKeyWinsAtTheFirstPosition) {
  StagedRows<std::string> t;
  stage_update_row(t, named("id", Value(std::int64_t{1})), std::string("a1"));
  stage_update_row(t, named("id", Value(std::int64_t{2})), std::string("b"));
  // The key id=1 already sits at position 0, so this call replaces "a1" there and leaves "b"
  // second.
  stage_update_row(t, named("id", Value(std::int64_t{1})), std::string("a3"));
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0].second, "a3");
  EXPECT_EQ(t.rows[1].second, "b");
  // A node key never folds into a named key, even for the same node; names
  // are compared bytewise and values by value equality.
  stage_update_row(t, StagedRowKey(NodeIndex{1}), std::string("n"));
  stage_update_row(t, named("ID", Value(std::int64_t{1})), std::string("other name"));
  stage_update_row(t, named("id", Value("1")), std::string("text one"));
  stage_update_row(t, StagedRowKey(NodeIndex{1}), std::string("n2"));
  // Seven calls under five keys: id=1, id=2, node 1, ID=1 and id="1". The integer 1 and the text
  // "1" are different keys.
  ASSERT_EQ(t.rows.size(), 5u);
  // Node 1 took position 2 when first staged, and its second row replaced the first there.
  EXPECT_EQ(t.rows[2].second, "n2");
}

TEST(BulkRowStaging, RowPropertyValuesSkipEmptyNullAndOutOfRangeColumns) {
  ColumnFrame f;
  f.columns.push_back({"w", ColumnKind::Int64, {Value(std::int64_t{5}), Value()}});
  f.columns.push_back({"tag", ColumnKind::String, {Value(), Value()}});
  // Position 7 lies past the frame's two columns, so "x" is dropped without a cell being read;
  // "tag" exists but is Null in both rows.
  const std::vector<PropertyColumn> cols = {
      {"w", name_key("w"), 0}, {"tag", name_key("tag"), 1}, {"x", name_key("x"), 7}};
  auto first = row_property_values(cols, f, 0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].first, name_key("w"));
  EXPECT_TRUE(row_property_values(cols, f, 1).empty());
}

TEST(BulkRowStaging, TraversalTargetErrorListsTheChainInItsOrder) {
  EXPECT_EQ(traversal_target_error("Film", {"Person", "City"}),
            "target_type 'Film' not found in traversal chain. Available: [\"Person\", \"City\"]");
  EXPECT_EQ(traversal_target_error("Film", {}), "target_type 'Film' not found in traversal chain. Available: []");
}

}  // namespace
}  // namespace tessel::mutation
