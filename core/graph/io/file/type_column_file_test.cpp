// The column file written from a store's own buffers, read back through the
// map a load makes of it.
#include "graph/io/file/type_column_file.h"

#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "graph/io/file/column_metadata.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/interner/string_interner.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "platform/file_system.h"

namespace tessel::graph_file {
namespace {

using storage::ColumnStore;
using storage::KeyValue;

class StoreColumnFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = storage::make_private_dir(std::filesystem::temp_directory_path().string(), "scf_").value();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the store's file and maps it back as a load does (its text
  // checked); every row's id, title and properties must read as the
  // store's own.
  void expect_reads_back(const std::string& name, const ColumnStore& s, const std::vector<std::string>& keys) {
    const std::optional<BuiltColumnFile> built = build_store_column_file(name, s);
    ASSERT_TRUE(built);
    for (const ColumnFilePiece& piece : built->pieces) EXPECT_TRUE(piece.fill_count != 0 || !piece.bytes.empty());
    const std::string path = platform::path_join(dir_, name + ".bin");
    ASSERT_TRUE(write_column_file(path, built->pieces).ok());
    const auto out = mapped_store_from_meta(built->meta, storage::MappedFile::open(path).value(), true);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    ASSERT_EQ(out->row_count, s.row_count);
    for (std::uint32_t row = 0; row < s.row_count; ++row) {
      SCOPED_TRACE(row);
      EXPECT_EQ(storage::mapped_id_at(*out, row), storage::typed_column_get(*s.id_column, row));
      EXPECT_EQ(storage::mapped_title_at(*out, row), storage::typed_column_get(*s.title_column, row));
      for (const std::string& key : keys) {
        const storage::StoreValue want = storage::column_store_get(s, row, name_key(key));
        EXPECT_EQ(storage::mapped_get(*out, row, name_key(key)),
                  want.present() && !want.get()->is_null() ? std::optional(*want.get()) : std::nullopt)
            << key;
      }
    }
  }
  std::string dir_;
};

ColumnStore new_store() {
  return storage::column_store_new(make_cow<storage::KeySlots>(), storage::TypeWordMap{}, StringInterner{}).value();
}

void push(ColumnStore& s, const Value& id, const Value& title, std::vector<KeyValue> props) {
  ASSERT_TRUE(storage::column_store_push_id(s, id).ok());
  ASSERT_TRUE(storage::column_store_push_title(s, title).ok());
  ASSERT_TRUE(storage::column_store_push_row(s, props).ok());
}

// Every column kind, nulls, a column first met in a later row, a column of
// nulls only (left out) and a text longer than the writer's buffer, with
// characters of two and three bytes; then uniqueid ids with integer titles
// and text ids.
TEST_F(StoreColumnFile, EveryColumnKindReadsBackAsTheStoreReads) {
  std::string long_text = "\u00e9";
  for (int i = 0; i < 400000; ++i) long_text += "\u2603";
  ColumnStore s = new_store();
  for (std::int64_t i = 0; i < 40; ++i) {
    std::vector<KeyValue> props{{name_key("age"), i % 3 == 0 ? Value::null() : Value(i)},
                                {name_key("score"), Value(static_cast<double>(i) / 4)},
                                {name_key("name"), Value(i == 7 ? long_text : fmt::format("n\u00fc{}", i))},
                                {name_key("ok"), Value(i % 2 == 0)},
                                {name_key("born"), Value(Date{static_cast<std::int32_t>(i * 100)})},
                                {name_key("none"), Value::null()}};
    if (i >= 30) props.emplace_back(name_key("late"), Value(fmt::format("late {}", i)));
    push(s, Value(i * 11), Value(fmt::format("p{}", i)), std::move(props));
  }
  expect_reads_back("Person", s, {"age", "score", "name", "ok", "born", "late", "none"});
  const std::optional<BuiltColumnFile> built = build_store_column_file("Person", s);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->meta.col_map.size(), 6u) << "the column of nulls is left out";
  EXPECT_EQ(built->meta.id_data.len, 40u * 8);

  ColumnStore codes = new_store();
  for (std::uint32_t i = 0; i < 5; ++i) push(codes, Value(UniqueId{i + 1}), Value(std::int64_t{i}), {});
  expect_reads_back("Code", codes, {});
  EXPECT_EQ(build_store_column_file("Code", codes)->meta.id_data.len, 5u * 4);
  ColumnStore texts = new_store();
  for (int i = 0; i < 4; ++i) push(texts, Value(fmt::format("s\u00e9{}", i)), Value("t"), {{name_key("n"), Value(i)}});
  expect_reads_back("Text", texts, {"n"});
}

// A store holding what only a write from the rows reads is not taken.
TEST_F(StoreColumnFile, StoresBeyondOnePlainLayerAreLeftToTheRowWriter) {
  auto base = [] {
    ColumnStore s = new_store();
    for (std::int64_t i = 0; i < 4; ++i)
      push(s, Value(i), Value("t"), {{name_key("age"), Value(i)}, {name_key("name"), Value("x")}});
    return s;
  };
  ASSERT_TRUE(build_store_column_file("T", base()));
  struct Case {
    const char* what;
    std::function<void(ColumnStore&)> change;
  };
  const std::vector<Case> cases = {
      {"a removed row", [](ColumnStore& s) { storage::mark_row_removed(s, 1); }},
      {"a replaced text",
       [](ColumnStore& s) { ASSERT_TRUE(storage::column_store_set(s, 2, name_key("name"), Value("longer")).ok()); }},
      {"values of two kinds",
       [](ColumnStore& s) {
         push(s, Value(std::int64_t{9}), Value("t"), {{name_key("age"), Value("nine")}});
       }},
      {"a row without a title", [](ColumnStore& s) { push(s, Value(std::int64_t{9}), Value::null(), {}); }},
      {"a title of another kind", [](ColumnStore& s) { push(s, Value(std::int64_t{9}), Value(1.5), {}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ColumnStore s = base();
    c.change(s);
    EXPECT_FALSE(build_store_column_file("T", s));
  }
}

// Written from rows in two passes, each region through a buffer of a few
// bytes, so that every region's writes cross many buffer boundaries: every
// kind, nulls, texts longer than the buffer with characters of two and
// three bytes, ids of both integer kinds as one int64 column, a column of
// nulls only left out.
TEST_F(StoreColumnFile, RowsWrittenInTwoPassesReadBackThroughSmallBuffers) {
  StringInterner names;
  auto key = [&](const char* n) {
    names.insert_unchecked(name_key(n), n);
    return name_key(n);
  };
  const InternedKey age = key("age"), score = key("score"), name = key("name"), flag = key("ok"), born = key("born"),
                    at = key("at"), none = key("none");
  Timestamp when{};
  when.date = Date{19000};
  when.nanos = 5'000;
  std::vector<RowCells> rows;
  for (std::int64_t i = 0; i < 23; ++i) {
    RowCells c;
    c.id = i % 2 == 0 ? Value(UniqueId{static_cast<std::uint32_t>(i)}) : Value(i * 1000);
    c.title = i == 4 ? std::optional<Value>() : Value(fmt::format("t\u00e9{}", i));
    c.properties = {{age, i % 3 == 0 ? Value::null() : Value(i)},
                    {score, Value(static_cast<double>(i) / 8)},
                    {flag, Value(i % 2 == 0)},
                    {born, Value(Date{static_cast<std::int32_t>(-i)})},
                    {none, Value::null()}};
    if (i % 5 != 0) c.properties.emplace_back(name, Value(i == 9 ? std::string(40, 'x') + "\u2603" : "\u00fc"));
    if (i > 10) c.properties.emplace_back(at, Value(when));
    rows.push_back(std::move(c));
  }
  auto from = [&](const std::vector<RowCells>& table) {
    return [&table](std::uint32_t r, RowCells& c) -> Result<void> {
      c = table[r];
      return ok();
    };
  };
  const std::string path = platform::path_join(dir_, "rows.bin");
  const auto meta = write_rows_column_file(path, "T", 23, names, from(rows), 7);
  ASSERT_TRUE(meta.ok()) << meta.error().to_string();
  ASSERT_TRUE(*meta);
  EXPECT_EQ((*meta)->id_data.len, 23u * 8) << "one int64 id column";
  EXPECT_EQ((*meta)->col_map.size(), 6u) << "the column of nulls is left out";
  const auto out = mapped_store_from_meta(**meta, storage::MappedFile::open(path).value(), true);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  for (std::uint32_t r = 0; r < 23; ++r) {
    SCOPED_TRACE(r);
    const std::int64_t i = r;
    EXPECT_EQ(storage::mapped_id_at(*out, r), Value(i % 2 == 0 ? i : i * 1000));
    EXPECT_EQ(storage::mapped_title_at(*out, r), rows[r].title);
    for (const auto& [key, value] : rows[r].properties)
      EXPECT_EQ(storage::mapped_get(*out, r, key), value.is_null() ? std::nullopt : std::optional(value));
    if (i % 5 == 0) EXPECT_EQ(storage::mapped_get(*out, r, name), std::nullopt);
  }
  // Values of two kinds in one column: no file; rows that change between
  // the passes: an internal error.
  std::vector<RowCells> clash = rows;
  clash[3].properties.emplace_back(name, Value(std::int64_t{1}));
  const std::string other = platform::path_join(dir_, "clash.bin");
  const auto refused = write_rows_column_file(other, "T", 23, names, from(clash));
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(*refused);
  EXPECT_FALSE(std::filesystem::exists(other));
  int calls = 0;
  auto changing = [&](std::uint32_t r, RowCells& c) -> Result<void> {
    c = rows[r];
    if (++calls > 23 && r == 9) c.properties.back().second = Value("shorter");
    return ok();
  };
  const auto changed = write_rows_column_file(platform::path_join(dir_, "changed.bin"), "T", 23, names, changing);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().kind(), GraphErrorKind::Internal);
}

}  // namespace
}  // namespace tessel::graph_file
