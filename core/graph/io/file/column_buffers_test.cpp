#include "graph/io/file/column_buffers.h"

#include <gtest/gtest.h>

#include <limits>

#include "graph/io/file/packed_columns.h"
#include "graph/storage/test_values.h"

namespace tessel::graph_file {
namespace {

using storage::testing::show;

storage::TypedColumn pushed(storage::ColumnType type, const ColumnRows& rows) {
  storage::TypedColumn col = storage::typed_column_new(type);
  for (const auto& v : rows) EXPECT_TRUE(storage::typed_column_push(col, v.value_or(Value::null())).value());
  return col;
}

std::string rows_text(const storage::TypedColumn& col, std::uint32_t rows) {
  std::string out = std::string(storage::column_type_word(col.type())) + ":";
  for (std::uint32_t r = 0; r < rows; ++r) {
    auto v = storage::typed_column_get(col, r);
    out += " " + (v ? show(*v) : std::string("-"));
  }
  return out;
}

TEST(ColumnBuffersTest, EntriesAreTheCellByCellBytesAndReadBackIntoTheSameColumn) {
  struct Case {
    storage::ColumnType type;
    ColumnRows rows;
    std::string_view word;
  };
  ColumnRows counting;
  for (std::int64_t i = 0; i < 40; ++i) counting.push_back(i % 9 == 4 ? std::nullopt : std::optional<Value>(i));
  const std::vector<Case> cases = {
      // Deltas this far apart take more room than the plain values.
      {storage::ColumnType::Int64,
       {Value(std::numeric_limits<std::int64_t>::min() + 1), std::nullopt,
        Value(std::numeric_limits<std::int64_t>::max())},
       "int64"},
      {storage::ColumnType::Int64, counting, "int64d"},
      {storage::ColumnType::Float64, {Value(0.25), std::nullopt, Value(-0.0)}, "float64"},
      {storage::ColumnType::UniqueId, {std::nullopt, Value(UniqueId{9})}, "uniqueid"},
      {storage::ColumnType::Date, {Value(Date{-3}), std::nullopt}, "date"},
      {storage::ColumnType::Bool, {Value(true), std::nullopt, Value(false)}, "bool"},
      {storage::ColumnType::String, {Value("héllo"), std::nullopt, Value(""), Value("x")}, "string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const auto rows = static_cast<std::uint32_t>(c.rows.size());
    const storage::TypedColumn col = pushed(c.type, c.rows);
    auto entry = entry_from_column(col, rows);
    ASSERT_TRUE(entry.has_value());
    EXPECT_TRUE(entry->any);
    EXPECT_EQ(entry->word, c.word);
    EXPECT_EQ(entry->logical, packed_word_for(c.rows));
    std::string cells;
    if (c.word == "int64d")
      ASSERT_TRUE(encode_int64_delta(c.rows, cells));
    else
      put_column_data(cells, c.word, c.rows);
    EXPECT_EQ(entry->data, cells);
    auto back = column_from_entry(entry->word, entry->data, rows);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(rows_text(*back, rows), rows_text(col, rows));
  }
  // Columns without a value are not written; kinds without a buffer form go cell by cell.
  EXPECT_FALSE(entry_from_column(pushed(storage::ColumnType::Int64, {std::nullopt}), 1)->any);
  EXPECT_FALSE(entry_from_column(pushed(storage::ColumnType::Mixed, {Value(1)}), 1).has_value());
  EXPECT_FALSE(entry_from_column(pushed(storage::ColumnType::Int64, {Value(1)}), 2).has_value()) << "row count";
  // Entries the cell-by-cell reader must judge: text kept by a row without a
  // value, a flag byte of 2, a short entry.
  std::string text_in_gap;
  put_column_data(text_in_gap, "string", {Value("ab"), std::nullopt});
  text_in_gap[8] = 1;  // row 1 starts inside row 0's text
  EXPECT_FALSE(column_from_entry("string", text_in_gap, 2).has_value());
  std::string flag_two;
  put_column_data(flag_two, "int64", {Value(1)});
  flag_two.back() = 2;
  EXPECT_FALSE(column_from_entry("int64", flag_two, 1).has_value());
  EXPECT_FALSE(column_from_entry("float64", "short", 1).has_value());
  EXPECT_FALSE(column_from_entry("mixed", "", 0).has_value());
}

}  // namespace
}  // namespace tessel::graph_file
