#include "graph/io/file/column_buffers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "graph/io/file/packed_columns.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "graph/storage/test_values.h"
#include "graph/storage/utf8.h"
#include "platform/file_system.h"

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
      // Every row with a value: written from the column's own buffer.
      {storage::ColumnType::Int64,
       {Value(std::numeric_limits<std::int64_t>::max()), Value(0), Value(std::numeric_limits<std::int64_t>::max())},
       "int64"},
      {storage::ColumnType::Int64, {Value(5), Value(6), Value(-7), Value(5)}, "int64d"},
      {storage::ColumnType::Float64, {Value(-0.0), Value(1e300), Value(0.5)}, "float64"},
      {storage::ColumnType::Bool, {Value(true), Value(false), Value(true)}, "bool"},
      {storage::ColumnType::UniqueId, {std::nullopt, Value(UniqueId{9})}, "uniqueid"},
      {storage::ColumnType::Date, {Value(Date{-3}), std::nullopt}, "date"},
      {storage::ColumnType::Bool, {Value(true), std::nullopt, Value(false)}, "bool"},
      {storage::ColumnType::String, {Value("héllo"), std::nullopt, Value(""), Value("x")}, "string"},
      // Integer titles beside text ones; read back cell by cell.
      {storage::ColumnType::Mixed, {Value(7), std::nullopt, Value("Person_7"), Value(-1), Value(0.5)}, "mixed"},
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
    EXPECT_EQ(entry->bytes(), cells);
    // Gathered rows (some left out, some twice) give the bytes of those cells.
    std::vector<std::uint32_t> picked;
    ColumnRows picked_cells;
    for (std::uint32_t r = rows; r-- > 0;)
      for (int twice = 0; twice < (r % 2 == 0 ? 2 : r == 1 && rows > 2 ? 0 : 1); ++twice) {
        picked.push_back(r);
        picked_cells.push_back(c.rows[r]);
      }
    auto gathered = entry_from_column_rows(col, rows, picked);
    ASSERT_TRUE(gathered.has_value());
    std::string gathered_cells;
    if (gathered->word == "int64d")
      ASSERT_TRUE(encode_int64_delta(picked_cells, gathered_cells));
    else
      put_column_data(gathered_cells, gathered->word, picked_cells);
    EXPECT_EQ(gathered->logical, packed_word_for(picked_cells));
    EXPECT_EQ(gathered->bytes(), gathered_cells);
    if (c.type == storage::ColumnType::Mixed) continue;
    auto back = column_from_entry(entry->word, entry->bytes(), rows);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(rows_text(*back, rows), rows_text(col, rows));
  }
  // Columns without a value are not written; kinds without a buffer form go cell by cell.
  EXPECT_FALSE(entry_from_column(pushed(storage::ColumnType::Int64, {std::nullopt}), 1)->any);
  // A Mixed column whose rows hold one narrow kind is narrowed cell by cell.
  EXPECT_FALSE(entry_from_column(pushed(storage::ColumnType::Mixed, {Value(1)}), 1).has_value());
  EXPECT_FALSE(entry_from_column_rows(pushed(storage::ColumnType::Mixed, {Value(1), Value("a")}), 2,
                                      std::vector<std::uint32_t>{1, 1})
                   .has_value());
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

TEST(ColumnBuffersTest, EntriesWrittenToFilesReadAsOnTheHeapAndRefusedOnesLeaveNoFile) {
  auto scratch = storage::ScratchDir::create("tessel_entry_files_").value();
  auto files = [&] { return platform::file_system().list_dir(scratch.path()).value().size(); };
  // More rows than one buffer of the writer holds, with gaps and a value of
  // each sign, so that every chunk boundary is crossed.
  ColumnRows counting, many;
  for (std::int64_t i = 0; i < 70000; ++i) {
    counting.push_back(i % 7 == 3 ? std::nullopt : std::optional<Value>(i * (i % 2 == 0 ? 3 : -5)));
    many.push_back(i % 5 == 1 ? std::nullopt : std::optional<Value>(static_cast<double>(i) / 4));
  }
  struct Case {
    std::string_view word;
    ColumnRows rows;
  };
  const std::vector<Case> cases = {
      {"int64", {Value(std::numeric_limits<std::int64_t>::min()), std::nullopt, Value(std::int64_t{7})}},
      {"int64d", counting},
      {"float64", many},
      {"uniqueid", {std::nullopt, Value(UniqueId{9}), Value(UniqueId{4000000000u})}},
      {"date", {Value(Date{-3}), std::nullopt}},
      {"bool", {Value(true), std::nullopt, Value(false)}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.word);
    const auto rows = static_cast<std::uint32_t>(c.rows.size());
    std::string cells;
    if (c.word == "int64d")
      ASSERT_TRUE(encode_int64_delta(c.rows, cells));
    else
      put_column_data(cells, c.word, c.rows);
    auto heap = column_from_entry(c.word, cells, rows);
    auto filed = column_from_entry_in_files(c.word, cells, rows, scratch.file("entry_" + std::to_string(i)));
    ASSERT_TRUE(heap.has_value() && filed.has_value());
    EXPECT_EQ(filed->type(), heap->type());
    EXPECT_EQ(rows_text(*filed, rows), rows_text(*heap, rows));
    EXPECT_EQ(files(), 2 * (i + 1)) << "its values and null bytes";
  }
  // The file form takes fixed-width and delta entries only; an entry the
  // heap reader refuses is refused here too, and its files are gone.
  std::string text;
  put_column_data(text, "string", {Value("ab")});
  EXPECT_FALSE(column_from_entry_in_files("string", text, 1, scratch.file("text")).has_value());
  std::string flag_two;
  put_column_data(flag_two, "int64", {Value(1), Value(2)});
  flag_two.back() = 2;
  std::string cut_delta, long_delta;
  ASSERT_TRUE(encode_int64_delta(counting, cut_delta));
  long_delta = cut_delta;
  cut_delta.erase(cut_delta.size() - counting.size() - 1, 1);  // the last varint loses its last byte
  long_delta.insert(0, 1, '\x02');                             // one delta more than rows
  const std::vector<std::pair<std::string_view, std::string>> refused = {
      {"int64", flag_two}, {"float64", "short"}, {"int64d", cut_delta}, {"int64d", long_delta}};
  for (const auto& [word, data] : refused) {
    const auto rows = static_cast<std::uint32_t>(word == "int64d" ? counting.size() : 2);
    EXPECT_FALSE(column_from_entry(word, data, rows).has_value()) << word;
    EXPECT_FALSE(column_from_entry_in_files(word, data, rows, scratch.file("refused")).has_value()) << word;
  }
  EXPECT_EQ(files(), 2 * cases.size()) << "no file is left by a refused entry";
}

// A string entry from its offsets, its text and its flags.
std::string string_entry_bytes(const std::vector<std::uint64_t>& offsets, std::string_view text, std::string flags) {
  std::string out(offsets.size() * 8, '\0');
  std::memcpy(out.data(), offsets.data(), out.size());
  return out + std::string(text) + flags;
}

TEST(ColumnBuffersTest, StringRowsAreJudgedAsTextsOfTheirOwn) {
  // Long ASCII runs around multi-byte characters read back whole.
  ColumnRows rows = {Value(std::string(37, 'a') + "é"), Value("東京" + std::string(9, 'z')), std::nullopt, Value("🌍"),
                     Value(std::string(16, 'q'))};
  std::string cells;
  put_column_data(cells, "string", rows);
  auto back = column_from_entry("string", cells, 5);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(rows_text(*back, 5), rows_text(pushed(storage::ColumnType::String, rows), 5));
  // One valid text cut inside its character: each row alone is not UTF-8,
  // so the cell-by-cell reader judges the entry.
  const std::string split = string_entry_bytes({0, 1, 2}, "\xC3\xA9", "\x01\x01");
  EXPECT_FALSE(column_from_entry("string", split, 2).has_value());
  EXPECT_FALSE(read_column_data("s", "string", split, 2).ok());
  // An empty row inside a character, and a bad byte after an ASCII run.
  EXPECT_FALSE(
      column_from_entry("string", string_entry_bytes({0, 1, 1, 2}, "\xC3\xA9", "\x01\x01\x01"), 3).has_value());
  EXPECT_FALSE(
      column_from_entry("string", string_entry_bytes({0, 20}, std::string(19, 'a') + "\xFF", "\x01"), 1).has_value());
}

TEST(Utf8Check, FindsTheFirstFaultAfterAnyRunOfPlainText) {
  for (std::size_t run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    const std::string ascii(run, 'x');
    EXPECT_FALSE(storage::utf8_check(ascii + "é東🌍" + ascii).has_value());
    auto bad = storage::utf8_check(ascii + "\xC3(" + ascii);
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->valid_up_to, run);
    EXPECT_EQ(bad->error_len, 1u);
    auto cut = storage::utf8_check(ascii + "\xE6\x9D");
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->valid_up_to, run);
    EXPECT_FALSE(cut->error_len.has_value());
    auto surrogate = storage::utf8_check(ascii + "ab\xED\xA0\x80");
    ASSERT_TRUE(surrogate.has_value());
    EXPECT_EQ(surrogate->valid_up_to, run + 2);
  }
}

}  // namespace
}  // namespace tessel::graph_file
