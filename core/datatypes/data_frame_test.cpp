/*
 * Tests building data frames from rows of values, adding columns, rewriting node references and
 * filling constant columns. The tests read cells back through frame_cell_value or table_cell and
 * compare them by value or by text. Several tests replace or fill the column vectors directly,
 * which relies on a cell vector's position in FrameCells being its ColumnKind number. Refusals are
 * checked by their exact message and, in the tests of adding columns, by the frame keeping its
 * column count.
 */
#include "datatypes/data_frame.h"
#include "datatypes/frame_table.h"

#include <gtest/gtest.h>

#include "datatypes/date.h"
#include "datatypes/prop_map.h"
#include "datatypes/value_text.h"

namespace tessel::data_frame_test {
namespace {

// The column's cells as values (Null for an absent cell).
ValueList cells_of(const FrameColumn& column) {
  // Writing a Null for an absent cell keeps one entry per row, so a whole column can be compared
  // with an expected list in a single value_equals call.
  ValueList out;
  for (std::size_t r = 0; r < column.size(); ++r) out.push_back(frame_cell_value(column, r).value_or(Value()));
  return out;
}

TEST(DataFrameTest, ColumnKindsFollowTheValues) {
  const Date day = *make_date(2024, 2, 29);
  struct Case {
    const char* what;
    ValueList values;
    ColumnKind kind;
    ValueList cells;
  };
  // Each case is one column. 9007199254740993 is 2^53 + 1, which no double holds exactly, so
  // pairing it with 2.5 gives strings where 1 and 2.5 give floats. A unique id stays one beside 8
  // but becomes an integer beside -1, which an unsigned 32-bit cell cannot hold. A point's text
  // puts its second member first. A lone NodeRef gives a null cell in an Int64 column, the same
  // kind as a column of nulls.
  const Case cases[] = {
      {"ints and null", {1, 2, Value()}, ColumnKind::Int64, {1, 2, Value()}},
      {"nulls only", {Value(), Value()}, ColumnKind::Int64, {Value(), Value()}},
      {"int and float", {1, 2.5}, ColumnKind::Float64, {1.0, 2.5}},
      {"inexact int and float", {std::int64_t{9007199254740993}, 2.5}, ColumnKind::String, {"9007199254740993", "2.5"}},
      {"unique id and negative int", {UniqueId{7}, -1}, ColumnKind::Int64, {7, -1}},
      {"unique id and small int", {UniqueId{7}, 8}, ColumnKind::UniqueId, {UniqueId{7}, UniqueId{8}}},
      {"date and timestamp",
       {day, Timestamp{day, 5, 0}},
       ColumnKind::Timestamp,
       {Timestamp{day, 0, 0}, Timestamp{day, 5, 0}}},
      {"list and string", {ValueList{1}, "x"}, ColumnKind::List, {ValueList{1}, ValueList{"x"}}},
      {"bool and string", {true, "yes"}, ColumnKind::String, {"true", "yes"}},
      {"point", {Point{59.9, 10.75}}, ColumnKind::String, {"POINT(10.75 59.9)"}},
      {"node refs only", {NodeRef{3}}, ColumnKind::Int64, {Value()}},
      {"durations", {Duration{1, 2, 3}}, ColumnKind::Duration, {Duration{1, 2, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<Value>> rows;
    // Each value becomes a row of one cell, so row r of the column is value r of the case.
    for (const Value& v : c.values) rows.push_back({v});
    auto frame = frame_from_rows({"c"}, std::move(rows));
    ASSERT_TRUE(frame.ok());
    // The kind found by name and the kind of the stored cells must agree, so both are checked.
    EXPECT_EQ(frame_column_kind(*frame, "c"), c.kind);
    EXPECT_EQ(frame->columns[0].data.kind(), c.kind);
    EXPECT_TRUE(value_equals(Value(cells_of(frame->columns[0].data)), Value(c.cells)))
        << value_to_text(Value(cells_of(frame->columns[0].data)));
  }
  // Rows count from 0 in the message: the second row, with two values for three names, is row 1.
  auto ragged = frame_from_rows({"a", "b", "c"}, {{1, 2, 3}, {1, 2}});
  ASSERT_FALSE(ragged.ok());
  EXPECT_EQ(ragged.message(), "Row 1 has 2 values but expected 3 columns");
  // With a repeated name the lookup answers for the later column: "x" makes it String, while the
  // first value, 1, would have given Int64.
  auto repeated = frame_from_rows({"a", "a"}, {{1, "x"}});
  EXPECT_EQ(frame_column_kind(*repeated, "a"), ColumnKind::String);
}

TEST(DataFrameTest, AddingColumnsChecksNameKindAndLength) {
  DataFrame frame;
  // Builds an Int64 column of n ones. std::get<1> is the Int64 alternative, and asking for another
  // index than the one held would throw.
  auto ints = [](std::size_t n) {
    FrameColumn c = FrameColumn::of_kind(ColumnKind::Int64);
    std::get<1>(c.cells).assign(n, std::int64_t{1});
    return c;
  };
  ASSERT_TRUE(frame_add_column(frame, "a", ColumnKind::Int64, ints(5)).ok());
  EXPECT_EQ(frame.row_count(), 5u);
  // This call breaks all three rules at once: the name is taken, the data are not Float64 and 3
  // rows do not match 5. The message therefore proves that the name is checked first. The next two
  // calls each break a single rule.
  EXPECT_EQ(frame_add_column(frame, "a", ColumnKind::Float64, ints(3)).message(), "Column a already exists");
  EXPECT_EQ(frame_add_column(frame, "b", ColumnKind::Float64, ints(5)).message(), "Data type mismatch for column b");
  EXPECT_EQ(frame_add_column(frame, "b", ColumnKind::Int64, ints(3)).message(),
            "Column b has 3 rows but the DataFrame has 5 rows");
  EXPECT_EQ(frame.columns.size(), 1u);

  FrameColumn bools = FrameColumn::of_kind(ColumnKind::Boolean);
  // Row 0 holds false, which is a value, row 1 is null and row 2 is past the end. The last two
  // both read as nothing, so only size() can tell them apart.
  std::get<4>(bools.cells) = {false, std::nullopt};
  EXPECT_EQ(frame_cell_value(bools, 0), Value(false));
  EXPECT_FALSE(frame_cell_value(bools, 1).has_value());
  EXPECT_FALSE(frame_cell_value(bools, 2).has_value());

  FrameColumn maps = FrameColumn::of_kind(ColumnKind::Map);
  std::get<8>(maps.cells).push_back(prop_map_from_entries({{"k", 1}}));
  EXPECT_EQ(frame_cell_value(maps, 0)->as_map(), frame_cell_value(maps, 0)->as_map()) << "map cells are shared";
}

TEST(DataFrameTest, RemapsNodeRefsOutsideSkippedColumns) {
  // One row covers four situations: a reference nested inside a list, a column to be skipped, a
  // reference inside a map and a list without references.
  auto frame = frame_from_rows({"refs", "kept", "props", "plain"},
                               {{ValueList{NodeRef{1}, ValueList{NodeRef{2}}}, ValueList{NodeRef{1}},
                                 Value(prop_map_from_entries({{"n", NodeRef{2}}})), ValueList{5}}})
                   .value();
  const std::vector<std::string> skip{"kept"};
  // The mapping names node 1, so only the skip list keeps the reference in "kept" at 1. In "refs"
  // the outer 1 becomes 10 and the 2 one level down becomes 20.
  frame_remap_node_refs(frame, NodeIndexMap{{1, 10}, {2, 20}}, skip);
  EXPECT_EQ(value_to_text(*frame_cell_value(frame.columns[0].data, 0)),
            value_to_text(ValueList{NodeRef{10}, ValueList{NodeRef{20}}}));
  EXPECT_EQ(value_to_text(*frame_cell_value(frame.columns[1].data, 0)), value_to_text(ValueList{NodeRef{1}}));
  EXPECT_TRUE(
      value_equals(*frame_cell_value(frame.columns[2].data, 0), Value(prop_map_from_entries({{"n", NodeRef{20}}}))));
  EXPECT_TRUE(value_equals(*frame_cell_value(frame.columns[3].data, 0), Value(ValueList{5})));
}

TEST(FrameTableTest, ConstantColumns) {
  const Date day = *make_date(2024, 2, 29);
  struct Case {
    const char* what;
    Value value;
    ColumnKind kind;
    Value cell;
  };
  // Points and timestamps are stored as text here, although a frame has a Timestamp kind, while a
  // date keeps its own kind. 3661 seconds is 1 hour, 1 minute and 1 second, hence 01:01:01. A
  // whole coordinate is written without a decimal point.
  const Case cases[] = {
      {"id", Value(UniqueId{7}), ColumnKind::UniqueId, Value(UniqueId{7})},
      {"int", Value(5), ColumnKind::Int64, Value(5)},
      {"float", Value(2.5), ColumnKind::Float64, Value(2.5)},
      {"text", Value("a"), ColumnKind::String, Value("a")},
      {"bool", Value(true), ColumnKind::Boolean, Value(true)},
      {"date", Value(day), ColumnKind::Date, Value(day)},
      {"point", Value(Point{59.9, 10.75}), ColumnKind::String, Value("POINT(10.75 59.9)")},
      {"whole point", Value(Point{60, 10}), ColumnKind::String, Value("POINT(10 60)")},
      {"whole second", Value(Timestamp{day, 3661, 0}), ColumnKind::String, Value("2024-02-29T01:01:01")},
      {"milliseconds", Value(Timestamp{day, 3661, 250'000'000}), ColumnKind::String, Value("2024-02-29T01:01:01.250")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DataFrame frame = table_with_columns({{"a", ColumnKind::Int64}});
    // The frame starts without rows, so "a" is given two cells, 1 and null. The null still counts
    // as a row, and the constant must therefore appear in both.
    frame.columns[0].data = FrameColumn{FrameCells{std::vector<std::optional<std::int64_t>>{1, std::nullopt}}};
    ASSERT_TRUE(add_constant_column(frame, "c", c.value).ok());
    ASSERT_EQ(frame.columns.size(), 2u);
    EXPECT_EQ(frame.columns[1].name, "c");
    EXPECT_EQ(frame.columns[1].declared, c.kind);
    for (std::size_t row : {0, 1}) EXPECT_TRUE(value_equals(*table_cell(frame, row, "c"), c.cell));
  }

  DataFrame empty;
  ASSERT_TRUE(add_constant_column(empty, "c", Value(1)).ok());
  EXPECT_EQ(empty.row_count(), 0u) << "a frame without columns gives a column of no rows";
}

TEST(FrameTableTest, RefusedConstantsLeaveTheFrameUnchanged) {
  const char* collections =
      "Cannot add a constant column with List/Map/Node/Relationship/Path value — collection and graph-entity "
      "variants are query-result-time values, not column types";
  // Each value is added under the name "a", which is already taken. The first four still report
  // their kind, so the value is checked before the name, and only the supported value 1 gets as
  // far as the name check.
  const std::pair<Value, std::string> cases[] = {
      {Value(), "Cannot add a constant column with Null value"},
      {Value(NodeRef{3}), "Cannot add a constant column with NodeRef value"},
      {Value(Duration{0, 1, 0}),
       "Cannot add a constant column with Duration value — durations are query-time-only (0.9.0 Cluster 2)"},
      {Value(ValueList{1}), collections},
      {Value(1), "Column a already exists"},
  };
  for (const auto& [value, message] : cases) {
    SCOPED_TRACE(message);
    DataFrame frame = table_with_columns({{"a", ColumnKind::Int64}});
    auto added = add_constant_column(frame, "a", value);
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.message(), message);
    EXPECT_EQ(frame.columns.size(), 1u);
  }
}

TEST(FrameTableTest, EmptyFramesAndCellMisses) {
  DataFrame frame = table_with_columns({{"x", ColumnKind::String}, {"n", ColumnKind::Float64}});
  ASSERT_EQ(frame.columns.size(), 2u);
  EXPECT_EQ(frame.columns[1].name, "n");
  EXPECT_EQ(frame.columns[1].data.kind(), ColumnKind::Float64);
  // positions holds the index into columns, so "n", added second, maps to 1.
  EXPECT_EQ(frame.positions.at("n"), 1u);
  EXPECT_EQ(frame.row_count(), 0u);
  // Row 0 is null and row 1 holds "b". The null cell, row 2 past the end and an unknown column
  // name all read as nothing.
  frame.columns[0].data = FrameColumn{FrameCells{std::vector<std::optional<std::string>>{std::nullopt, "b"}}};
  EXPECT_FALSE(table_cell(frame, 0, "x").has_value()) << "an empty cell is absent, not Null";
  EXPECT_TRUE(value_equals(*table_cell(frame, 1, "x"), Value("b")));
  EXPECT_FALSE(table_cell(frame, 2, "x").has_value());
  EXPECT_FALSE(table_cell(frame, 0, "missing").has_value());
}

}  // namespace
}  // namespace tessel::data_frame_test
