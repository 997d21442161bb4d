/*
 * Checks how a store's columns are copied before a write and how single cells are read and hidden.
 * A column with two holders is cloned, with growth room when the value is accepted, while a sole
 * holder is written in place. The second case follows one small store through overlay truncation,
 * raw reads, a row removal and two edits that must change nothing.
 */
#include <gtest/gtest.h>

#include "graph/storage/column_store/column_store.h"

namespace tessel::storage {
namespace {

TEST(NullOverlayTest, ColumnForWriteCopiesSharedColumnsWithRoom) {
  TypedColumn f = typed_column_new("float64");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(*typed_column_push(f, Value(i * 1.0)));
  SharedColumn holder = make_cow<TypedColumn>(std::move(f));
  SharedColumn snapshot = holder;
  // Both holders share ten rows, so the write must clone. Integer 3 is exact as a float, and the
  // clone gets room for 2 * 10 = 20 elements and 20 null bytes.
  TypedColumn* w = column_for_write(holder, Value(3)).value();
  EXPECT_FALSE(holder.same(snapshot));
  EXPECT_EQ(std::get<Float64Column>(w->data).data.capacity(), 20u);
  EXPECT_EQ(std::get<Float64Column>(w->data).nulls.capacity(), 20u);

  SharedColumn holder2 = snapshot;
  TypedColumn* plain = column_for_write(holder2, Value("text")).value();
  EXPECT_EQ(std::get<Float64Column>(plain->data).data.capacity(), 10u) << "a refused value takes the plain clone";
  EXPECT_EQ(column_for_write(holder2, Value(1)).value(), plain) << "a sole holder writes in place";
}

TEST(NullOverlayTest, TruncateAndRawReads) {
  ColumnStore s = column_store_new(make_cow<KeySlots>(), TypeWordMap{}, StringInterner{}).value();
  const InternedKey k = name_key("id32");
  ASSERT_TRUE(column_store_push_row(s, std::vector<KeyValue>{{k, Value(UniqueId{5})}}).ok());
  ASSERT_TRUE(column_store_push_row(s, std::vector<KeyValue>{{k, Value::null()}}).ok());
  s.null_overlay = make_cow<NullOverlay>();
  s.null_overlay.make_mut().cells.insert(NullOverlay::cell(1, 0));
  null_overlay_truncate(s, 2, 1);
  EXPECT_TRUE(static_cast<bool>(s.null_overlay));
  // Once no cell is left the overlay itself is dropped, not kept empty.
  null_overlay_truncate(s, 0, 1);
  EXPECT_FALSE(static_cast<bool>(s.null_overlay));

  const TypedColumn& col = *s.columns[0];
  EXPECT_EQ(column_u32_at(s, col, 0), 5u);
  // Row 1 is a stored null and row 2 is past the end; both read as no value, not as 0.
  EXPECT_FALSE(column_u32_at(s, col, 1).has_value());
  EXPECT_FALSE(column_u32_at(s, col, 2).has_value());
  mark_row_removed(s, 0);
  EXPECT_FALSE(column_u32_at(s, col, 0).has_value());

  // Restoring a property entry without a saved column changes nothing.
  SharedColumn before = s.columns[0];
  restore_displaced(s, DisplacedColumn{SharedColumn{}, DisplacedWhich::Property, 0, false});
  EXPECT_TRUE(s.columns[0].same(before));
  EXPECT_FALSE(replace_column(s, 7, before).ok());
}

}  // namespace
}  // namespace tessel::storage
