#include "graph/io/file/column_buffers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "datatypes/utf8.h"
#include "graph/io/file/packed_columns.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "graph/storage/mapped/spill_columns.h"
#include "graph/storage/test_values.h"
#include "platform/fault_injection.h"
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

// The message and kind of a file error.
std::pair<std::string, IoErrorKind> io_of(const GraphError& e) {
  const auto* io = e.as<GraphError::FileIo>();
  return io != nullptr ? std::pair{io->error.message, io->error.kind} : std::pair{e.to_string(), IoErrorKind::Other};
}

std::string entry_of(std::string_view word, const ColumnRows& rows) {
  std::string cells;
  if (word == "int64d")
    EXPECT_TRUE(encode_int64_delta(rows, cells));
  else
    put_column_data(cells, word, rows);
  return cells;
}

TEST(SpilledColumnsTest, SpilledEntriesReadAsOnTheHeapAndRefusedOnesLeaveNoFile) {
  auto scratch = storage::ScratchDir::create("tessel_entry_files_").value();
  const std::string dir = scratch.file("type_0");
  auto files = [&] {
    auto names = platform::file_system().list_dir(dir);
    return names.ok() ? names->size() : 0;
  };
  // Enough rows that every array of each kind, a boolean's included, is at
  // least the threshold, with gaps and a value of each sign, so that every
  // chunk of the writer is crossed.
  constexpr std::int64_t kRows = 270000;
  ColumnRows counting, many, ids, days, flags, texts;
  for (std::int64_t i = 0; i < kRows; ++i) {
    const bool gap = i % 7 == 3;
    counting.push_back(gap ? std::nullopt : std::optional<Value>(i * (i % 2 == 0 ? 3 : -5)));
    many.push_back(gap ? std::nullopt : std::optional<Value>(static_cast<double>(i) / 4));
    ids.push_back(gap ? std::nullopt : std::optional<Value>(UniqueId{static_cast<std::uint32_t>(i)}));
    days.push_back(gap ? std::nullopt : std::optional<Value>(Date{static_cast<std::int32_t>(i - 1000)}));
    flags.push_back(gap ? std::nullopt : std::optional<Value>(i % 3 == 0));
    texts.push_back(gap ? std::nullopt : std::optional<Value>(i % 11 == 0 ? "é" + std::to_string(i) : "t"));
  }
  struct Case {
    std::string_view word;
    const ColumnRows& rows;
    std::vector<std::string> suffixes;
  };
  const std::vector<Case> cases = {
      {"int64", counting, {"i64", "null"}},      {"int64d", counting, {"i64", "null"}},
      {"float64", many, {"f64", "null"}},        {"uniqueid", ids, {"u32", "null"}},
      {"date", days, {"i32", "null"}},           {"bool", flags, {"bool", "null"}},
      {"string", texts, {"off", "str", "null"}},
  };
  std::size_t made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const auto rows = static_cast<std::uint32_t>(c.rows.size());
    const std::string cells = entry_of(c.word, c.rows);
    auto heap = column_from_entry(c.word, cells, rows);
    auto spilled = column_from_entry_spilled(c.word, cells, rows, dir);
    ASSERT_TRUE(spilled.ok()) << spilled.error().to_string();
    ASSERT_TRUE(heap.has_value() && spilled->has_value());
    EXPECT_EQ((*spilled)->type(), heap->type());
    EXPECT_EQ(rows_text(**spilled, rows), rows_text(*heap, rows));
    // One file per array, named by the array it holds.
    auto listed = platform::file_system().list_dir(dir).value();
    EXPECT_EQ(listed.size(), made + c.suffixes.size());
    made = listed.size();
    std::vector<std::string> suffixes;
    for (const auto& name : listed) {
      ASSERT_EQ(name.rfind("column_", 0), 0u) << name;
      suffixes.push_back(name.substr(name.find('.') + 1));
    }
    for (const auto& s : c.suffixes) EXPECT_NE(std::find(suffixes.begin(), suffixes.end(), s), suffixes.end()) << s;
  }
  // An entry the heap reader refuses is refused here too, and leaves no file.
  std::string flag_two = entry_of("int64", counting);
  flag_two.back() = 2;
  std::string cut_delta = entry_of("int64d", counting), long_delta = cut_delta;
  cut_delta.erase(cut_delta.size() - counting.size() - 1, 1);  // the last varint loses its last byte
  long_delta.insert(0, 1, '\x02');                             // one delta more than rows
  const std::vector<std::pair<std::string_view, std::string>> refused = {
      {"int64", flag_two}, {"float64", "short"}, {"int64d", cut_delta}, {"int64d", long_delta}};
  for (const auto& [word, data] : refused) {
    const auto rows = static_cast<std::uint32_t>(kRows);
    EXPECT_FALSE(column_from_entry(word, data, rows).has_value()) << word;
    auto spilled = column_from_entry_spilled(word, data, rows, dir);
    ASSERT_TRUE(spilled.ok()) << word;
    EXPECT_FALSE(spilled->has_value()) << word;
  }
  EXPECT_EQ(files(), made) << "no file is left by a refused entry";
}

std::string file_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The file name an array was spilled to, or "" for a heap array.
template <class A>
std::string spilled_name(const A& array) {
  return array.is_mapped() ? file_name(array.path()) : std::string();
}

TEST(SpilledColumnsTest, ArraysSpillFromTheThresholdOnInFilesNumberedInTurn) {
  auto scratch = storage::ScratchDir::create("tessel_spill_edge_").value();
  const std::string dir = scratch.file("type_3");
  ColumnRows flags(262144, Value(true)), floats(32768, Value(0.5));
  // A boolean column of 262,143 rows: no array reaches the threshold, and the
  // heap reader takes it.
  ColumnRows short_flags(flags.begin(), flags.end() - 1);
  auto below = column_from_entry_spilled("bool", entry_of("bool", short_flags), 262143, dir);
  ASSERT_TRUE(below.ok());
  EXPECT_FALSE(below->has_value());
  EXPECT_FALSE(platform::file_system().stat(dir).ok()) << "no directory is made for arrays that stay on the heap";
  // 262,144 rows: values and null bytes each in a file, numbered as they took
  // the counter.
  const std::uint64_t n = storage::spill_file_counter.load();
  auto at = column_from_entry_spilled("bool", entry_of("bool", flags), 262144, dir);
  ASSERT_TRUE(at.ok() && at->has_value());
  const auto& b = std::get<storage::BoolColumn>((*at)->data);
  EXPECT_EQ(spilled_name(b.data), fmt::format("column_{}.bool", n));
  EXPECT_EQ(spilled_name(b.nulls), fmt::format("column_{}.null", n + 1));
  EXPECT_EQ(platform::file_system().stat(b.data.path()).value().size, 262144u) << "exactly the array's bytes";
  EXPECT_EQ(b.data.capacity(), 262144u);
  // A float column of 32,768 rows: its values reach the threshold, its
  // 32,768 null bytes stay on the heap; one row fewer stays on the heap whole.
  auto f = column_from_entry_spilled("float64", entry_of("float64", floats), 32768, dir);
  ASSERT_TRUE(f.ok() && f->has_value());
  const auto& fc = std::get<storage::Float64Column>((*f)->data);
  EXPECT_EQ(spilled_name(fc.data), fmt::format("column_{}.f64", n + 2));
  EXPECT_EQ(spilled_name(fc.nulls), "");
  ColumnRows fewer(floats.begin(), floats.end() - 1);
  auto f2 = column_from_entry_spilled("float64", entry_of("float64", fewer), 32767, dir);
  ASSERT_TRUE(f2.ok());
  EXPECT_FALSE(f2->has_value());
  // A string column of one row whose text is 262,144 bytes: the text alone.
  auto s = column_from_entry_spilled("string", entry_of("string", {Value(std::string(262144, 'x'))}), 1, dir);
  ASSERT_TRUE(s.ok() && s->has_value());
  const auto& sc = std::get<storage::StringColumn>((*s)->data);
  EXPECT_EQ(sc.bytes.is_mapped(), true);
  EXPECT_EQ(file_name(sc.bytes.path()), fmt::format("column_{}.str", n + 3));
  EXPECT_FALSE(sc.offsets.is_mapped());
  EXPECT_FALSE(sc.nulls.is_mapped());
  EXPECT_EQ(rows_text(**s, 1),
            rows_text(*column_from_entry("string", entry_of("string", {Value(std::string(262144, 'x'))}), 1), 1));
  // Without a spill directory nothing spills, whatever the size.
  auto none = column_from_entry_spilled("bool", entry_of("bool", flags), 262144, "");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // A spilled array grows in its file like any mapped array.
  storage::TypedColumn grown = std::move(**at);
  ASSERT_TRUE(storage::typed_column_push(grown, Value(false)).value());
  auto last = storage::typed_column_get(grown, 262144);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(show(*last), show(Value(false)));
}

TEST(SpilledColumnsTest, ScratchCopyPathsAreNumberedByTheirOwnCounter) {
  const std::uint64_t spills = storage::spill_file_counter.load();
  const std::uint64_t n = storage::copy_dir_counter.load();
  auto handle = std::make_shared<int>(7);
  storage::ScratchCopyPath first = storage::unique_temp_name({handle});
  storage::ScratchCopyPath second = storage::unique_temp_name({});
  EXPECT_EQ(first.path, platform::path_join(storage::temp_dir(), fmt::format("tessel_copy_{}_{}", ::getpid(), n)));
  EXPECT_EQ(second.path, platform::path_join(storage::temp_dir(), fmt::format("tessel_copy_{}_{}", ::getpid(), n + 1)));
  ASSERT_EQ(first.handles.size(), 1u);
  EXPECT_EQ(first.handles[0].get(), handle.get());
  EXPECT_FALSE(platform::file_system().lstat(first.path).ok()) << "nothing is created";
  EXPECT_EQ(storage::spill_file_counter.load(), spills) << "spill files keep their own numbers";
}

TEST(SpilledColumnsTest, SpillFailuresSayWhatWasBeingDoneAndKeepTheirKind) {
  auto scratch = storage::ScratchDir::create("tessel_spill_fail_").value();
  const ColumnRows flags(262144, Value(false));
  const std::string entry = entry_of("bool", flags);
  // A spill directory whose path names a regular file.
  const std::string file = scratch.file("taken");
  platform::File taken(platform::file_system().open(file, O_WRONLY | O_CREAT, 0600).value());
  auto r = column_from_entry_spilled("bool", entry, 262144, file);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(io_of(r.error()).first.rfind("creating the spill directory '" + file + "': ", 0), 0u)
      << io_of(r.error()).first;
  const std::string dir = scratch.file("type_0");
  {
    // A write that fails: the kind of the system error, and no file left.
    platform::FaultInjectingFileSystem fs;
    platform::ScopedFileSystem scoped(fs);
    fs.fail(platform::FsOp::Write, ENOSPC, 0);
    auto w = column_from_entry_spilled("bool", entry, 262144, dir);
    ASSERT_FALSE(w.ok());
    const auto [message, kind] = io_of(w.error());
    EXPECT_EQ(message.rfind("writing a 262144-byte spill column '" + dir + "/column_", 0), 0u) << message;
    EXPECT_NE(message.find(".bool': No space left on device"), std::string::npos) << message;
    EXPECT_EQ(kind, IoError::from_errno(ENOSPC).kind);
    EXPECT_TRUE(platform::file_system().list_dir(dir).value().empty());
  }
  {
    platform::FaultInjectingFileSystem fs;
    platform::ScopedFileSystem scoped(fs);
    fs.fail(platform::FsOp::Map, ENOMEM, 0);
    auto m = column_from_entry_spilled("bool", entry, 262144, dir);
    ASSERT_FALSE(m.ok());
    const auto [message, kind] = io_of(m.error());
    EXPECT_EQ(message.rfind("memory-mapping the spill column '" + dir + "/column_", 0), 0u) << message;
    EXPECT_EQ(kind, IoError::from_errno(ENOMEM).kind);
  }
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
