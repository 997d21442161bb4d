/*
 * Runs the packed column codec at two levels: single column entries through put_column_data,
 * encode_int64_delta and read_column_data, and compressed sections through
 * load_packed_column_sections against a graph with one node. Good rows are encoded, read back and
 * compared value by value. Broken input is mostly spelled out in bytes, and io_message takes the
 * text out of the error so that its wording is compared. A reworded message in the reader
 * therefore fails here.
 */
#include "graph/io/file/packed_columns.h"

#include <gtest/gtest.h>

#include "graph/dir_graph/node_write.h"
#include "graph/io/file/graph_sections.h"
#include "graph/storage/test_values.h"

namespace tessel::graph_file::packed_columns_test {
namespace {

using storage::testing::same;

// An error of another kind yields a fixed text and not a null dereference, so the comparison fails
// and shows it.
std::string io_message(const GraphError& e) {
  const auto* io = e.as<GraphError::FileIo>();
  return io == nullptr ? "<not an I/O error>" : io->error.message;
}

TEST(PackedColumnsTest, EachWordRoundTripsWithTheDocumentedSizes) {
  struct Case {
    ColumnRows rows;
    std::string_view word;
    std::size_t size;  // for two rows, one of them empty
  };
  std::vector<Case> cases = {
      {{Value(-5), std::nullopt}, "int64", 18},
      {{Value(0.25), std::nullopt}, "float64", 18},
      {{Value(UniqueId{9}), std::nullopt}, "uniqueid", 10},
      {{Value(Date{-3}), std::nullopt}, "date", 10},
      {{Value(true), std::nullopt}, "bool", 4},
      {{Value("héllo"), std::nullopt}, "string", 3 * 8 + 6 + 2},
      {{Value(1), Value("x")}, "mixed", 0},
      {{Value(Timestamp{Date{2}, 5, 7}), std::nullopt}, "mixed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(packed_word_for(c.rows), c.word);
    std::string data;
    put_column_data(data, c.word, c.rows);
    // Two int64 rows take 2 * 8 value bytes and 2 flags, so 18. The string case has 24 offset
    // bytes, 6 text bytes because é takes two, and 2 flags. A size of 0 marks a case whose length
    // is not checked.
    if (c.size != 0) EXPECT_EQ(data.size(), c.size);
    auto back = read_column_data("p", c.word, data, 2);
    ASSERT_TRUE(back.ok()) << io_message(back.error());
    ASSERT_EQ(back->size(), 2u);
    for (std::size_t r = 0; r < 2; ++r) {
      ASSERT_EQ((*back)[r].has_value(), c.rows[r].has_value());
      if (c.rows[r]) EXPECT_TRUE(same(*(*back)[r], *c.rows[r]));
    }
  }
  // Aliases, and a timestamp column as nanoseconds since the epoch.
  std::string one;
  put_column_data(one, "bool", {Value(true)});
  EXPECT_TRUE(same(*read_column_data("b", "boolean", one, 1).value()[0], Value(true)));
  std::string ts;
  // int64 and timestamp share one layout, so the same bytes read under either word. One nanosecond
  // before the epoch is day -1, second 86399, which shows that the split rounds down and not
  // towards zero.
  put_column_data(ts, "int64", {Value(std::int64_t{-1})});
  EXPECT_TRUE(
      same(*read_column_data("t", "timestamp", ts, 1).value()[0], Value(Timestamp{Date{-1}, 86399, 999999999})));
}

TEST(PackedColumnsTest, DamagedDataIsRefused) {
  std::string data;
  put_column_data(data, "int64", {Value(1)});
  // One row needs 8 value bytes and 1 flag byte. Cutting the flag leaves 8 of 9, and an extra byte
  // leaves two flags for one row.
  EXPECT_EQ(io_message(read_column_data("n", "int64", data.substr(0, 8), 1).error()),
            "column 'n' (int64): blob too small (8 < 9)");
  EXPECT_EQ(io_message(read_column_data("n", "int64", data + "\x01", 1).error()),
            "packed column 'n.null' has 2 bytes; expected 1");
  data.back() = 2;
  EXPECT_EQ(io_message(read_column_data("n", "int64", data, 1).error()), "packed column 'n' has flag byte 2 at row 0");
  // Any other word is read as the value form.
  EXPECT_EQ(io_message(read_column_data("n", "int128", std::string("\x01\x7f", 2), 1).error())
                .rfind("invalid packed column store: codec error for 'n': ", 0),
            0u);

  // Strings: offsets 0, 3, 2 of three rows over the text "abc"; offsets
  // ending inside the two-byte "é"; the sizes; the text itself.
  const auto strings = [](std::vector<std::uint64_t> offsets, std::string text, std::size_t rows) {
    std::string out;
    for (std::uint64_t o : offsets) out.append(reinterpret_cast<const char*>(&o), 8);
    return out + text + std::string(rows, '\x01');
  };
  // In order: an offset that falls from 3 to 2, one between the two bytes of é, a first offset
  // other than 0, 12 bytes where two offsets need 16, one byte beyond 3 of text and 1 flag, and a
  // text byte that is not UTF-8.
  const struct {
    std::string data;
    std::uint32_t rows;
    std::string message;
  } broken[] = {
      {strings({0, 3, 2, 3}, "abc", 3), 3, "column 's' has invalid string offset at index 2"},
      {strings({0, 2, 3}, "a\xc3\xa9", 2), 2, "column 's' has invalid string offset at index 1"},
      {strings({1, 3}, "abc", 1), 1, "column 's' has invalid string offset at index 0"},
      {strings({0, 3}, "abc", 1).substr(0, 12), 1, "column 's' (string): blob too small for offsets (12 < 16)"},
      {strings({0, 3}, "abc", 1) + "x", 1, "column 's' (string): data+nulls has 5 bytes; expected 4"},
      {strings({0, 2}, "a\xff", 1), 1,
       "column 's' contains invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(io_message(read_column_data("s", "string", c.data, c.rows).error()), c.message);
  }
  ASSERT_TRUE(read_column_data("s", "string", strings({0, 1, 3}, "a\xc3\xa9", 2), 2).ok());
}

TEST(PackedColumnsTest, SectionFrameChecks) {
  // Topology: one node of type T at slot 0.
  DirGraph source = DirGraph::create();
  ASSERT_TRUE(write_node_row(source, Value("x"), Value::null(), "T", {}).ok());
  DirGraph g = decode_topology_payload(decompress_section(encode_topology_section(source).value()).value()).value();
  // Wraps a payload as the one compressed section of type T. The lambda holds g by reference, so
  // the calls below work on the same graph.
  auto load = [&](std::string payload, std::uint32_t rows, metadata::StringMap declared = {}) {
    std::string stored = compress_section(payload).value();
    SectionCursor cursor(stored, 0);
    metadata::PortableColumnSection d{"T", stored.size(), rows, std::move(declared)};
    return load_packed_column_sections(g, cursor, {d}, "");
  };
  EXPECT_EQ(io_message(load(std::string(4, '\0'), 3).error()),
            "column section 0 for 'T' declares 3 rows; topology has 1");
  // A payload is a 4-byte column count, then per column a 2-byte length and the name, a 2-byte
  // length and the type word, an 8-byte data length and the data. The cuts fall in the count, the
  // name length and the type word. The explicit sizes keep the zero bytes, at which a C string
  // would end.
  for (std::string cut : {std::string("\x01\x00", 2), std::string("\x01\x00\x00\x00\x01", 5),
                          std::string("\x01\x00\x00\x00\x01\x00z\x05\x00mix", 12)})
    EXPECT_EQ(io_message(load(cut, 1).error()), "invalid packed column store: failed to fill whole buffer");
  EXPECT_EQ(
      io_message(
          load(std::string("\x01\x00\x00\x00\x01\x00z\x01\x00\xff\x00\x00\x00\x00\x00\x00\x00\x00", 18), 1).error()),
      "invalid type tag: invalid utf-8 sequence of 1 bytes from index 0");
  // The decoder's own words: a sequence cut by the end of the name, a bad byte after ASCII letters.
  EXPECT_EQ(io_message(load(std::string("\x01\x00\x00\x00\x03\x00"
                                        "ab\xc3\x05\x00mixed",
                                        16) +
                                std::string(8, '\0'),
                            1)
                           .error()),
            "invalid column name: incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(
      io_message(load(std::string("\x01\x00\x00\x00\x01\x00z\x05\x00mixe\xff", 14) + std::string(8, '\0'), 1).error()),
      "invalid type tag: invalid utf-8 sequence of 1 bytes from index 4");
  // The bytes give a count of 0x0f4241, or 1000001. It is refused as too large although no entry
  // follows, so the count is checked before the entries are read.
  EXPECT_EQ(io_message(load(std::string("\x41\x42\x0f\x00", 4), 1).error()),
            "packed column store declares too many columns");
  std::string truncated("\x01\x00\x00\x00\x01\x00z\x05\x00mixed\x09\x00\x00\x00\x00\x00\x00\x00\x01", 23);
  EXPECT_EQ(io_message(load(truncated, 1).error()), "packed column 'z' is truncated");
  // A data length of 2^64 - 1 added to the offset 22 would wrap to 21 and pass a plain end check.
  std::string wraps("\x01\x00\x00\x00\x01\x00z\x05\x00mixed\xff\xff\xff\xff\xff\xff\xff\xff", 22);
  EXPECT_EQ(io_message(load(wraps, 1).error()), "packed column offset overflow");
  // No entries at all: the declared columns alone get their keys.
  ASSERT_TRUE(load(std::string(4, '\0'), 1, {{"b", "int64"}, {"a", "string"}}).ok());
  EXPECT_TRUE(g.interner->contains(name_key("a")));
  EXPECT_TRUE(g.interner->contains(name_key("b")));
}

}  // namespace
}  // namespace tessel::graph_file::packed_columns_test

namespace tessel::graph_file::packed_columns_test {
namespace {

TEST(PackedColumnsTest, Int64DeltaFormRoundTripsAndRefusesBrokenVarints) {
  // Values 5 and 3, both present: zigzag 10 and -2 -> 3, then two flags.
  std::string delta;
  ASSERT_TRUE(encode_int64_delta({Value(5), Value(3)}, delta));
  EXPECT_EQ(delta, std::string("\x0a\x03\x01\x01", 4));
  ColumnRows rows = {Value(std::int64_t{INT64_MIN}), std::nullopt, Value(std::int64_t{INT64_MAX}), Value(-1)};
  ColumnRows wide;
  for (int i = 0; i < 100; ++i) wide.push_back(Value(std::int64_t{1000000} + i));
  // The first delta, 1000000, maps to 2000000 and takes 3 bytes; the other 99 deltas map to 2 and
  // take one each, so 102 bytes stand against 800. The string still holds the earlier result,
  // which the encoder has to replace for the read below to work.
  ASSERT_TRUE(encode_int64_delta(wide, delta));
  auto back = read_column_data("a", "int64d", delta, 100);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(same(*(*back)[i], *wide[i]));
  // Extremes: the plain form is smaller, so no delta form is offered.
  EXPECT_FALSE(encode_int64_delta(rows, delta));

  EXPECT_EQ(io_message(read_column_data("a", "int64d", std::string("\x80\x80", 2), 1).error()),
            "delta-varint column ends mid-value");
  // The tenth byte still has its continuation bit set, so the varint runs past the limit of 10.
  EXPECT_EQ(io_message(read_column_data("a", "int64d", std::string(10, '\xff') + "\x01\x01", 1).error()),
            "delta-varint column has an over-long varint");
  EXPECT_EQ(io_message(read_column_data("a", "int64d", std::string("\x02\x01\x01", 3), 1).error()),
            "delta-varint column has 2 trailing null bytes; expected 1");
  // A row takes at least one varint byte and one flag byte, so two rows cannot fit in 3 bytes.
  EXPECT_EQ(io_message(read_column_data("a", "int64d", std::string("\x02\x01\x01", 3), 2).error()),
            "delta-varint column has 3 bytes; 2 rows need at least 4");
}

}  // namespace
}  // namespace tessel::graph_file::packed_columns_test
