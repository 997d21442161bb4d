/*
 * Checks that a view decodes rows exactly as the column's own read does, and that the two raw
 * arrays alone decide whether a row is present. The first test pushes values through column_of and
 * compares both reads for each column type listed. The second writes numbers and flags straight
 * into a timestamp column, which lets it build arrays of unequal length.
 */
#include "graph/storage/column_store/column_view.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "datatypes/value_text.h"

namespace tessel::storage {
namespace {

// A push that fails or yields false is reported with its value but does not stop the test, so
// later checks still run on the shorter column.
TypedColumn column_of(ColumnType type, const std::vector<Value>& rows) {
  TypedColumn col = typed_column_new(type);
  for (const Value& v : rows) {
    auto pushed = typed_column_push(col, v);
    EXPECT_TRUE(pushed.ok() && *pushed) << value_debug_string(v);
  }
  return col;
}

// Every kind reads back what the column holds, the same as the column's own
// read, and a null row or a row past the arrays reads as none.
TEST(ColumnView, ReadsEachKindAsTheColumnDoes) {
  // The last field is in nanoseconds; 123000 is a whole 123 microseconds, so storing it as
  // microseconds loses nothing.
  const Timestamp noon{Date{19000}, 43200, 123000};
  const struct {
    ColumnType type;
    ColumnView::Kind kind;
    std::vector<Value> rows;
  } cases[] = {
      {ColumnType::Int64, ColumnView::Kind::Int64, {Value(-7), Value::null(), Value(INT64_MAX)}},
      {ColumnType::Float64, ColumnView::Kind::Float64, {Value(-0.5), Value::null(), Value(1e300)}},
      {ColumnType::UniqueId,
       ColumnView::Kind::UniqueId,
       {Value(UniqueId{0}), Value::null(), Value(UniqueId{UINT32_MAX})}},
      {ColumnType::Bool, ColumnView::Kind::Bool, {Value(true), Value::null(), Value(false)}},
      {ColumnType::Timestamp, ColumnView::Kind::Timestamp, {Value(noon), Value::null(), Value(Timestamp{})}},
      {ColumnType::Date, ColumnView::Kind::NotViewable, {Value(Date{-3}), Value::null(), Value(Date{20000})}},
      {ColumnType::String, ColumnView::Kind::NotViewable, {Value("a"), Value::null(), Value("")}},
      {ColumnType::Mixed, ColumnView::Kind::NotViewable, {Value("a"), Value::null(), Value(3)}},
  };
  for (const auto& c : cases) {
    const TypedColumn col = column_of(c.type, c.rows);
    const ColumnView view = column_view_of(col);
    EXPECT_EQ(view.kind, c.kind) << column_type_word(c.type);
    // Each case has three rows, so row 3 probes one past the end.
    for (std::uint32_t row = 0; row < 4; ++row) {
      const std::optional<Value> got = column_view_value(view, row);
      const std::optional<Value> want = typed_column_get(col, row);
      // Must be fatal: the next line dereferences `want` after testing only `got`.
      ASSERT_EQ(got.has_value(), want.has_value()) << column_type_word(c.type) << " row " << row;
      if (got) EXPECT_EQ(value_debug_string(*got), value_debug_string(*want)) << column_type_word(c.type);
    }
    // Row 1 is the null in every case. Checking it outright catches an error that both reads would
    // share.
    EXPECT_FALSE(column_view_value(view, 1).has_value()) << column_type_word(c.type);
  }
  const TypedColumn ids = column_of(ColumnType::UniqueId, {Value(UniqueId{9})});
  // One id takes 4 bytes, which shows the span covers the stored width and not 8 bytes a row.
  EXPECT_EQ(column_view_of(ids).values.size(), 4u);
}

TEST(ColumnView, RawArraysDecidePresenceAndTimestampsFloorBeforeTheEpoch) {
  TypedColumn col = typed_column_new(ColumnType::Timestamp);
  auto& ts = std::get<TimestampColumn>(col.data);
  ASSERT_TRUE(ts.data.push(-1).ok());
  ASSERT_TRUE(ts.nulls.push(0).ok());
  // a set null flag hides the number under it
  ASSERT_TRUE(ts.data.push(5).ok());
  ASSERT_TRUE(ts.nulls.push(1).ok());
  // a null flag of 0 without a value behind it
  ASSERT_TRUE(ts.nulls.push(0).ok());
  const ColumnView view = column_view_of(col);
  const std::optional<Value> before = column_view_value(view, 0);
  ASSERT_TRUE(before.has_value());
  // One microsecond before the epoch is the last one of day -1: second 86399 plus 999999
  // microseconds, or 999999000 nanoseconds.
  const Timestamp want{Date{-1}, 86399, 999999000};
  EXPECT_EQ(std::get<Timestamp>(before->data()), want);
  EXPECT_FALSE(column_view_value(view, 1).has_value());
  // Three flags but 16 value bytes: 16 / 8 = 2, so only the values bound turns row 2 away.
  EXPECT_FALSE(column_view_value(view, 2).has_value());
  EXPECT_FALSE(column_view_value(ColumnView{}, 0).has_value());
}

}  // namespace
}  // namespace tessel::storage
