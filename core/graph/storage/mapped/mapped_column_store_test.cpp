/*
 * Builds small and multi-megabyte column files as byte strings, describes their parts as regions
 * of offset and length, and checks how the mapped store reads and validates them. Most tests lay
 * the bytes out first, record the regions, and attach the finished bytes as the store's file last.
 * The validation tests compare whole error messages, so they fix both the wording and which of
 * several faults is reported. The last test puts a ColumnStore over a mapped base and checks that
 * writes land in heap structures while untouched cells still read through.
 */
#include "graph/storage/mapped/mapped_column_store.h"

#include <fcntl.h>

#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "datatypes/utf8.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "graph/storage/test_values.h"
#include "platform/file_system.h"

namespace tessel::storage::mapped_column_store_test {
namespace {

using testing::same;
using testing::show;

const InternedKey kCity = name_key("city");
const InternedKey kScore = name_key("score");
const InternedKey kNote = name_key("note");

// Copies the value's bytes as they lie in memory, so the result is little-endian only on a
// little-endian host.
template <class T>
std::string le(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof(T));
}

// Builds a column file for three rows and the store that describes it.
class MappedStoreBuilder {
 public:
  // The region is taken before the bytes are appended, so its offset is the file size so far and
  // regions lie back to back.
  ColumnRegion add(const std::string& bytes) {
    ColumnRegion r{file_.size(), bytes.size()};
    file_ += bytes;
    return r;
  }
  std::string file_;
};

// The pieces of each TextRegions are added in the order data, end offsets, nulls, because a braced
// list is evaluated left to right. A null byte of 1 marks a null row. The overflow offsets are
// added last, and the layout and short-file tests rely on their end being the end of the file.
MappedColumnStore three_rows(std::string* file_out = nullptr) {
  MappedStoreBuilder b;
  MappedColumnStore s;
  s.row_count = 3;
  // Text ids "a", "", "bc" with end offsets 1, 1, 3.
  TextRegions id{b.add("abc"), b.add(le<std::uint64_t>(1) + le<std::uint64_t>(1) + le<std::uint64_t>(3)),
                 b.add(std::string(3, '\0'))};
  s.id_is_text = true;
  s.id_text = id;
  // Integer titles 10, 20, null.
  s.title = TextRegions{b.add(le<std::int64_t>(10) + le<std::int64_t>(20) + le<std::int64_t>(0)), ColumnRegion{},
                        b.add(std::string("\0\0\1", 3))};
  // city: string column; row 1 null.
  s.string_columns.push_back(TextRegions{b.add("OsloRome"),
                                         b.add(le<std::uint64_t>(4) + le<std::uint64_t>(4) + le<std::uint64_t>(8)),
                                         b.add(std::string("\0\1\0", 3))});
  // The 0 is an index into string_columns; fixed_columns is counted separately, so score below
  // also has index 0.
  s.add_column(kCity, {MappedColumnRef::Kind::String, 0});
  // score: int64 column, row 2 null.
  s.fixed_columns.push_back(FixedColumnRef{b.add(le<std::int64_t>(5) + le<std::int64_t>(6) + le<std::int64_t>(0)),
                                           b.add(std::string("\0\0\1", 3)), FixedCode::Int64});
  s.add_column(kScore, {MappedColumnRef::Kind::Fixed, 0});
  // Overflow: row 1 has city "Paris" and note "n"; row 2 has score 99.
  std::string r1 = overflow_encode_record({{kCity, Value("Paris")}, {kNote, Value("n")}});
  // Row 2's score is null in its column, so a read has to fall through to this record to find 99.
  std::string r2 = overflow_encode_record({{kScore, Value(99)}});
  s.has_overflow = true;
  s.overflow_data = b.add(r1 + r2);
  // Three rows need four offsets, since row i's record runs from entry i to entry i + 1. Row 0
  // spans 0 to 0 and has no record, row 1 spans r1, and row 2 spans r2.
  s.overflow_offsets = b.add(le<std::uint64_t>(0) + le<std::uint64_t>(0) + le<std::uint64_t>(r1.size()) +
                             le<std::uint64_t>(r1.size() + r2.size()));
  if (file_out != nullptr) *file_out = b.file_;
  // Attached only after the last add, as the regions point into the complete byte string.
  s.file = MappedFile::from_bytes(b.file_);
  return s;
}

// Two absent values count as equal. The ASSERT leaves only this helper, which is enough to keep
// the dereferences below from touching an empty optional.
void expect_value(const std::optional<Value>& got, const std::optional<Value>& want) {
  ASSERT_EQ(got.has_value(), want.has_value()) << (got ? show(*got) : "none");
  if (want) {
    EXPECT_TRUE(same(*got, *want)) << show(*got) << " vs " << show(*want);
  }
}

TEST(MappedColumnStoreTest, ReadsColumnsIdsTitlesAndOverflow) {
  MappedColumnStore s = three_rows();
  ASSERT_TRUE(validate_mapped_column_store(s, "Place").ok());
  // Row 1 starts at row 0's end, 1, and also ends at 1: an empty string, which is a present value
  // and not a null.
  expect_value(mapped_id_at(s, 1), Value(""));
  expect_value(mapped_id_at(s, 2), Value("bc"));
  EXPECT_EQ(mapped_id_str_at(s, 0).text(), "a");
  expect_value(mapped_title_at(s, 0), Value(10));
  expect_value(mapped_title_at(s, 2), std::nullopt);
  // The title at row 1 is the integer 20, so the string reader answers with a kind and not with
  // text.
  EXPECT_EQ(mapped_title_str_at(s, 1).kind, StoreText::Kind::NotString);
  expect_value(mapped_get(s, 0, kCity), Value("Oslo"));
  expect_value(mapped_get(s, 1, kCity), Value("Paris"));  // null in its column, present in the record
  expect_value(mapped_get(s, 2, kScore), Value(99));
  expect_value(mapped_get(s, 1, kNote), Value("n"));
  // Rows are 0 to 2, so row 3 is past the end and reads as absent.
  expect_value(mapped_get(s, 3, kCity), std::nullopt);
  EXPECT_EQ(mapped_get_str(s, 1, kScore).kind, StoreText::Kind::NotString);
  // This text comes out of row 1's overflow record and not from the column's text region, hence
  // the Owned kind.
  EXPECT_EQ(mapped_get_str(s, 1, kCity).kind, StoreText::Kind::Owned);
  // Keys from columns come first, then those of the record in its order. City is null in its
  // column, so it is listed once, after score.
  EXPECT_EQ(mapped_row_keys(s, 1), (std::vector<InternedKey>{kScore, kCity, kNote}));
  // Row 0 has city "Oslo" and score 5, and its overflow record is empty.
  EXPECT_EQ(mapped_row_values(s, 0).size(), 2u);
}

TEST(MappedColumnStoreTest, ValidationRefusesDamagedStringColumns) {
  // Twenty-two bytes: text at 0 to 3, two end offsets at 4 to 19, nulls at 20 and 21. The ends are
  // 2 then 1, so row 1 goes back.
  std::string file = "ab\xC3\xA9" + le<std::uint64_t>(2) + le<std::uint64_t>(1) + std::string(2, '\0');
  auto regions = [&](std::uint64_t offs_len) {
    return TextRegions{ColumnRegion{0, 4}, ColumnRegion{4, offs_len}, ColumnRegion{20, 2}};
  };
  auto check = [&](const std::string& f, const TextRegions& t, std::uint32_t rows) {
    auto r = validate_mapped_string_column(f, rows, t, "Person", "str_col[0]");
    return r.ok() ? std::string("ok") : r.error().as<GraphError::FileIo>()->error.message;
  };
  const std::string prefix = "columns.bin string column 'Person.str_col[0]' is corrupt: ";
  const std::string suffix = " (refusing to load — rebuild the graph or restore the file from backup)";
  EXPECT_EQ(check(file, regions(16), 2), prefix + "non-monotonic or out-of-range offset at row 1" + suffix);
  // Eight bytes hold one end offset, but two rows need sixteen. The size is refused before the bad
  // end at row 1 can be reported.
  EXPECT_EQ(check(file, regions(8), 2), prefix + "offsets region too small for the row count" + suffix);
  // The two-byte character occupies bytes 2 and 3, so an end of 3 falls between them although the
  // ends 3 and 4 are in order and in range.
  std::string split = "ab\xC3\xA9" + le<std::uint64_t>(3) + le<std::uint64_t>(4) + std::string(2, '\0');
  EXPECT_EQ(check(split, regions(16), 2), prefix + "offset at row 0 splits a UTF-8 code point" + suffix);
  // The nulls would end at 20 + 9 = 29, beyond the 22 bytes of the file.
  EXPECT_EQ(check(file, TextRegions{ColumnRegion{0, 4}, ColumnRegion{4, 16}, ColumnRegion{20, 9}}, 2),
            prefix + "nulls region extends past the file" + suffix);
  // Offset plus length wraps around 64 bits here, so a plain comparison of the sum with the file
  // size would let the region through.
  EXPECT_EQ(check(file, TextRegions{ColumnRegion{UINT64_MAX, 4}, ColumnRegion{}, ColumnRegion{}}, 0),
            prefix + "data region overflows usize" + suffix);
  // The byte after C3 is an ordinary parenthesis and not a continuation byte. Both ends are valid,
  // so only the text is at fault.
  std::string bad_utf8 = "ab\xC3(" + le<std::uint64_t>(2) + le<std::uint64_t>(4) + std::string(2, '\0');
  EXPECT_EQ(check(bad_utf8, regions(16), 2).find(prefix + "invalid UTF-8: "), 0u);
  // A column with no regions at all passes whatever the row count; the size check for five rows
  // does not apply to it.
  EXPECT_EQ(check(file, TextRegions{}, 5), "ok");
}

// A text column of several pieces of the validation, a two-byte character
// across each boundary between them: the first fault is the one a pass from
// the start meets, wherever the pieces cut.
TEST(MappedColumnStoreTest, ValidationOfLongTextReportsTheFirstFault) {
  // 4 MiB, or 4,194,304 bytes. The text is 10,485,756 bytes long, so it covers two full pieces and
  // part of a third.
  constexpr std::uint64_t kPiece = std::uint64_t{4} << 20;
  constexpr std::uint32_t kRows = 1'747'626;  // six bytes a row; no row ends at a piece boundary
  const std::uint64_t size = std::uint64_t{6} * kRows;
  std::string data(size, 'a');
  // Each character takes the last byte of one piece and the first byte of the next. Two bytes
  // replace two, so the length and all row ends stay valid.
  for (std::uint64_t at : {kPiece, 2 * kPiece}) data.replace(at - 1, 2, "\xC3\xA9");
  std::string offsets;
  // Ends are stored, not starts: the first entry is 6 and the last equals the text size.
  for (std::uint32_t r = 0; r < kRows; ++r) offsets += le<std::uint64_t>(std::uint64_t{6} * (r + 1));
  auto set_end = [](std::string& offs, std::uint32_t row, std::uint64_t end) {
    offs.replace(std::size_t{row} * 8, 8, le<std::uint64_t>(end));
  };
  auto check = [&](const std::string& text, const std::string& offs) {
    // The offsets begin at byte 10,485,756, which is not a multiple of 8, so they are unaligned
    // within the file.
    const std::string f = text + offs + std::string(kRows, '\0');
    const TextRegions t{ColumnRegion{0, size}, ColumnRegion{size, offs.size()},
                        ColumnRegion{size + offs.size(), kRows}};
    auto r = validate_mapped_string_column(f, kRows, t, "P", "str_col[0]");
    return r.ok() ? std::string("ok") : r.error().as<GraphError::FileIo>()->error.message;
  };
  auto reason = [](const std::string& why) {
    return "columns.bin string column 'P.str_col[0]' is corrupt: " + why +
           " (refusing to load — rebuild the graph or restore the file from backup)";
  };
  // The expected wording comes from one check over the whole text, so a check made in pieces must
  // give the same index and description. The text passed in must be faulty, as the result is
  // dereferenced.
  auto utf8_reason = [&](const std::string& text) { return reason("invalid UTF-8: " + utf8_check(text)->to_string()); };
  EXPECT_EQ(check(data, offsets), "ok");

  std::string two_bad = data;
  // The two bad bytes lie in different pieces. The earlier one must win, and its index must count
  // from the start of the text (4,194,354) and not from its piece (50).
  two_bad[kPiece + 50] = '\xFF';
  two_bad[2 * kPiece + 100] = '\xFF';
  EXPECT_EQ(check(two_bad, offsets), utf8_reason(two_bad));
  EXPECT_NE(check(two_bad, offsets).find(fmt::format("from index {}", kPiece + 50)), std::string::npos);

  // A character cut short just before a boundary, a whole one after it: a
  // pass from the start meets a bad sequence, not an unfinished one.
  std::string cut = data;
  // E2 82 opens a three-byte character and ends the first piece; C3 A9 opens the second. Looked at
  // alone, the first piece merely seems unfinished, yet the next byte shows that the sequence is
  // invalid. Four bytes replace four, including the old character at the boundary.
  cut.replace(kPiece - 2, 4, "\xE2\x82\xC3\xA9");
  EXPECT_EQ(check(cut, offsets), utf8_reason(cut));
  EXPECT_NE(check(cut, offsets).find(fmt::format("sequence of 2 bytes from index {}", kPiece - 2)), std::string::npos);

  // End offsets: a row ending inside the character at the first boundary,
  // and a later row going back; the earlier row is the one reported.
  const std::uint32_t inside = static_cast<std::uint32_t>(kPiece / 6);
  std::string faults = offsets;
  set_end(faults, inside, kPiece);
  // The row before ends at 9,600,000, so an end of 5 goes back.
  set_end(faults, 1'600'000, 5);
  EXPECT_EQ(check(data, faults), reason(fmt::format("offset at row {} splits a UTF-8 code point", inside)));
  std::string back = offsets;
  set_end(back, 1'600'000, 5);
  EXPECT_EQ(check(data, back), reason("non-monotonic or out-of-range offset at row 1600000"));
  std::string past = offsets;
  // The last end still increases, so only the upper bound can refuse it.
  set_end(past, kRows - 1, size + 1);
  EXPECT_EQ(check(data, past), reason(fmt::format("non-monotonic or out-of-range offset at row {}", kRows - 1)));
}

// The string columns of a store are read together, in pieces side by side;
// the refusal is the one a check column by column in order gives: the
// first faulty column's first fault, a column's text before a later
// column's regions, and no column read past a region that fails.
TEST(MappedColumnStoreTest, TheStoresTextIsReadTogetherAndTheFirstFaultyColumnIsReported) {
  constexpr std::uint32_t kRows = 1'000'000;  // six bytes a row, two pieces a column
  constexpr std::uint64_t kPiece = std::uint64_t{4} << 20;
  struct Column {
    std::string text, offsets, nulls;
  };
  auto column = [&]() {
    // The three-byte character put in below fills bytes 4,194,303 to 4,194,305, and row 699,050
    // ends at 4,194,306, right after it, so no end splits it.
    Column c{std::string(std::size_t{6} * kRows, 'a'), std::string(), std::string(kRows, '\0')};
    // A three-byte character across the piece boundary: whole, it passes.
    c.text.replace(kPiece - 1, 3, "\xE2\x82\xAC");
    for (std::uint32_t r = 0; r < kRows; ++r) c.offsets += le<std::uint64_t>(std::uint64_t{6} * (r + 1));
    return c;
  };
  auto validate = [&](const std::vector<Column>& columns, const Column& title) {
    MappedStoreBuilder b;
    MappedColumnStore s;
    s.row_count = kRows;
    s.title = TextRegions{b.add(title.text), b.add(title.offsets), b.add(title.nulls)};
    // No key is registered for these columns. Validation reaches them through string_columns and
    // labels them by index, as in str_col[1].
    for (const Column& c : columns)
      s.string_columns.push_back(TextRegions{b.add(c.text), b.add(c.offsets), b.add(c.nulls)});
    s.file = MappedFile::from_bytes(b.file_);
    auto r = validate_mapped_column_store(s, "P");
    return r.ok() ? std::string("ok") : r.error().as<GraphError::FileIo>()->error.message;
  };
  auto reason = [](const std::string& label, const std::string& why) {
    return "columns.bin string column 'P." + label + "' is corrupt: " + why +
           " (refusing to load — rebuild the graph or restore the file from backup)";
  };
  const Column good = column();
  EXPECT_EQ(validate({good, good, good}, good), "ok");

  Column bad_text = good;
  // Past the boundary, so the fault sits in the column's second piece.
  bad_text.text[kPiece + 100] = '\xFF';
  Column bad_offset = good;
  bad_offset.offsets.replace(std::size_t{900'000} * 8, 8, le<std::uint64_t>(7));
  Column short_nulls = good;
  // One null byte fewer than there are rows. This is a fault of the region's size, and its message
  // names the node type but not the column.
  short_nulls.nulls.resize(kRows - 1);
  const std::string text_reason = "invalid UTF-8: " + utf8_check(bad_text.text)->to_string();
  const std::string offset_reason = "non-monotonic or out-of-range offset at row 900000";
  const std::string too_short = "columns.bin is shorter than the column regions of node type 'P'";
  // This call and the next swap the two faults: the lower column index decides, not the kind of
  // fault.
  EXPECT_EQ(validate({good, bad_text, bad_offset}, good), reason("str_col[1]", text_reason));
  EXPECT_EQ(validate({good, bad_offset, bad_text}, good), reason("str_col[1]", offset_reason));
  // The title is checked ahead of the string columns, so its bad text hides the bad offset in
  // column 2.
  EXPECT_EQ(validate({good, good, bad_offset}, bad_text), reason("__title__", text_reason));
  // Column 1's short region stops the check, so column 2's bad text is never reported.
  EXPECT_EQ(validate({good, short_nulls, bad_text}, good), too_short);
  // The reverse order: column 0's text fault comes before column 1's region fault, so a region
  // check over all columns must not report first.
  EXPECT_EQ(validate({bad_text, short_nulls, good}, good), reason("str_col[0]", text_reason));
  EXPECT_EQ(validate({short_nulls, good, good}, bad_offset), reason("__title__", offset_reason));
}

// A column whose text is all ASCII has its end offsets checked for order
// and range alone (no character to split); a column beside it with wider
// characters is still checked for splits, and the faults are reported as
// a pass column by column finds them.
TEST(MappedColumnStoreTest, EndOffsetsOfAsciiAndWiderColumnsAreCheckedAlike) {
  constexpr std::uint32_t kRows = 1'200'000;  // three pieces of rows, two of text
  struct Column {
    std::string text, offsets, nulls;
  };
  // The wide character takes bytes 7,199,942 and 7,199,943, inside row 1,199,990, which starts at
  // 7,199,940. Everything before it is ASCII.
  auto column = [&](bool wide) {
    Column c{std::string(std::size_t{6} * kRows, 'a'), std::string(), std::string(kRows, '\0')};
    // One two-byte character in the last rows: rows 1,199,990 and on.
    if (wide) c.text.replace(std::size_t{6} * 1'199'990 + 2, 2, "\xC3\xA9");
    for (std::uint32_t r = 0; r < kRows; ++r) c.offsets += le<std::uint64_t>(std::uint64_t{6} * (r + 1));
    return c;
  };
  // Takes the column by value, so the shared ascii and wide columns stay intact from case to case.
  auto set_end = [](Column c, std::uint32_t row, std::uint64_t end) {
    c.offsets.replace(std::size_t{row} * 8, 8, le<std::uint64_t>(end));
    return c;
  };
  auto validate = [&](const std::vector<Column>& columns) {
    MappedStoreBuilder b;
    MappedColumnStore s;
    s.row_count = kRows;
    for (const Column& c : columns)
      s.string_columns.push_back(TextRegions{b.add(c.text), b.add(c.offsets), b.add(c.nulls)});
    s.file = MappedFile::from_bytes(b.file_);
    auto r = validate_mapped_column_store(s, "P");
    return r.ok() ? std::string("ok") : r.error().as<GraphError::FileIo>()->error.message;
  };
  auto reason = [](const std::string& label, const std::string& why) {
    return "columns.bin string column 'P." + label + "' is corrupt: " + why +
           " (refusing to load — rebuild the graph or restore the file from backup)";
  };
  const Column ascii = column(false), wide = column(true);
  const std::uint64_t size = ascii.text.size();
  const std::string back = "non-monotonic or out-of-range offset at row 1100000";
  struct Case {
    const char* what;
    std::vector<Column> columns;
    std::string want;
  };
  // Each fault isolates one check. An end of 7 at row 1,100,000 follows 6,600,000 and breaks the
  // order. Row 0 has no row before it, so its end of 7,200,001 must be caught by range, and before
  // row 1 looks like a step back. The end 7,199,943 is in order and in range and fails only
  // because it splits a character.
  const Case cases[] = {
      {"whole columns pass", {ascii, wide}, "ok"},
      {"an ASCII row going back in the last piece of rows",
       {set_end(ascii, 1'100'000, 7), wide},
       reason("str_col[0]", back)},
      {"the first row ending past the text",
       {set_end(ascii, 0, size + 1)},
       reason("str_col[0]", "non-monotonic or out-of-range offset at row 0")},
      {"an ASCII last row past the text",
       {set_end(ascii, kRows - 1, size + 1)},
       reason("str_col[0]", fmt::format("non-monotonic or out-of-range offset at row {}", kRows - 1))},
      {"an end inside the wide character",
       {ascii, set_end(wide, 1'199'990, std::uint64_t{6} * 1'199'990 + 3)},
       reason("str_col[1]", "offset at row 1199990 splits a UTF-8 code point")},
  };
  for (const Case& c : cases) EXPECT_EQ(validate(c.columns), c.want) << c.what;
}

TEST(MappedColumnStoreTest, LayoutEndIsTheLargestRegionEndAndSaturates) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    // A plain function pointer suffices because the lambdas below capture nothing.
    void (*shape)(MappedColumnStore&);
    std::uint64_t want;
  };
  // The end is the maximum of offset plus length over the regions, for example 4000 + 96 = 4096.
  // In the overflow cases kMax - 1 + 2 would wrap to 0 and look like a tiny layout; saturating at
  // kMax keeps it larger than a real file.
  const Case cases[] = {
      {"no regions", [](MappedColumnStore&) {}, 0},
      {"a fixed column's nulls end last",
       [](MappedColumnStore& s) {
         s.id_fixed_data = {0, 400};
         s.fixed_columns.push_back({{400, 3000}, {4000, 96}, FixedCode::Int64});
         s.string_columns.push_back({{10, 20}, {30, 40}, {70, 8}});
       },
       4096},
      {"the title offsets end last",
       [](MappedColumnStore& s) {
         s.title = {{0, 8}, {4088, 8}, {8, 1}};
         s.overflow_data = {100, 100};
       },
       4096},
      {"an empty region still counts its offset",
       [](MappedColumnStore& s) {
         s.overflow_offsets = {4096, 0};
       },
       4096},
      {"a text id's data overflows",
       [](MappedColumnStore& s) {
         s.id_text = TextRegions{{kMax - 1, 2}, {}, {}};
       },
       kMax},
      {"a string column's nulls overflow",
       [](MappedColumnStore& s) {
         s.string_columns.push_back({{}, {}, {kMax, kMax}});
       },
       kMax},
  };
  for (const Case& c : cases) {
    // A fresh store for each case, so no region carries over to the next.
    MappedColumnStore s;
    c.shape(s);
    EXPECT_EQ(mapped_layout_end(s), c.want) << c.what;
  }
  std::string whole;
  const MappedColumnStore built = three_rows(&whole);
  EXPECT_EQ(mapped_layout_end(built), whole.size());  // its last region ends the file
}

TEST(MappedColumnStoreTest, AFileShorterThanItsLayoutIsRefused) {
  std::string bytes;
  MappedColumnStore s = three_rows(&bytes);
  auto dir = ScratchDir::create("tessel_mapped_test_").value();
  const std::string path = dir.file("columns.bin");
  // A failed ASSERT returns from this lambda only, not from the test.
  auto write = [&](std::string_view content) {
    auto f = platform::File::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600).value();
    ASSERT_TRUE(platform::file_system().write_all(f.fd(), content.data(), content.size()).ok());
  };
  // Drops the last byte of the overflow offsets, the region that ends the file.
  write(std::string_view(bytes).substr(0, bytes.size() - 1));
  // The regions still describe the full length; only the file behind them is shorter.
  s.file = MappedFile::open(path).value();
  auto refused = validate_mapped_column_store(s, "Place");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().as<GraphError::FileIo>()->error.message,
            fmt::format("column file '{}' holds {} bytes but the metadata for type 'Place' needs {}", path,
                        bytes.size() - 1, bytes.size()));

  // Bytes held in memory are named by the file's usual name; the full length passes.
  s.file = MappedFile::from_bytes(bytes.substr(0, 8));
  EXPECT_NE(
      validate_mapped_column_store(s, "Place").error().to_string().find("column file 'columns.bin' holds 8 bytes"),
      std::string::npos);
  // The store holds in-memory bytes by now, so truncating the file does not pull pages from under
  // its earlier mapping.
  write(bytes);
  s.file = MappedFile::open(path).value();
  EXPECT_TRUE(validate_mapped_column_store(s, "Place").ok());
}

TEST(MappedColumnStoreTest, FixedValuesAndUnreachableStringCode) {
  std::string f = le<std::int64_t>(-1) + le<std::int64_t>(INT64_MAX);
  // The value counts microseconds, and the day is rounded down: -1 becomes day -1 at 86,399
  // seconds and 999,999,000 nanoseconds, not day 0 with a negative time.
  expect_value(*mapped_fixed_value(f, 0, FixedCode::Timestamp, 0), Value(Timestamp{Date{-1}, 86399, 999999000}));
  // Row 1 reads the second eight bytes. Only success is required here: the largest count must
  // decode without an error.
  auto far = mapped_fixed_value(f, 0, FixedCode::Timestamp, 1);
  ASSERT_TRUE(far.ok());
  std::string d = le<std::int32_t>(-2);
  expect_value(*mapped_fixed_value(d, 0, FixedCode::Date, 0), Value(Date{-2}));
  // A string has no fixed width, so this code yields an Internal error and not a value.
  auto str = mapped_fixed_value(f, 0, FixedCode::String, 0);
  ASSERT_FALSE(str.ok());
  EXPECT_EQ(str.error().kind(), GraphErrorKind::Internal);
}

TEST(MappedColumnStoreTest, StoreOverMappedBaseReadsThroughAndAppendsToHeapTail) {
  std::string bytes;
  MappedColumnStore base = three_rows(&bytes);
  // Through a real read-only mapping of a file.
  auto dir = ScratchDir::create("tessel_mapped_test_").value();
  {
    auto f = platform::File::open(dir.file("columns.bin"), O_WRONLY | O_CREAT | O_EXCL, 0600).value();
    ASSERT_TRUE(platform::file_system().write_all(f.fd(), bytes.data(), bytes.size()).ok());
  }
  base.file = MappedFile::open(dir.file("columns.bin")).value();
  ASSERT_EQ(base.file->bytes(), bytes);
  // The base is moved from here; everything below goes through s.
  ColumnStore s = column_store_over_mapped(make_cow<MappedColumnStore>(std::move(base)));
  EXPECT_EQ(s.row_count, 3u);
  // Copies the value out, so the result does not depend on the StoreValue, which ends with the
  // call.
  auto get = [&](std::uint32_t row, InternedKey k) {
    StoreValue v = column_store_get(s, row, k);
    return v.present() ? std::optional<Value>(*v.get()) : std::nullopt;
  };
  expect_value(get(0, kCity), Value("Oslo"));
  expect_value(get(1, kNote), Value("n"));
  EXPECT_EQ(column_store_id_type(s).value(), "string");
  EXPECT_EQ(column_store_title_type(s).value(), "int64");

  // Setting a null over a mapped cell hides it; the first new row goes to a heap tail.
  ASSERT_TRUE(column_store_set(s, 0, kCity, Value::null()).value());
  expect_value(get(0, kCity), std::nullopt);
  // The id is pushed before the row's properties. The row then gets index 3, the old row count.
  ASSERT_TRUE(column_store_push_id(s, Value(7)).ok());
  EXPECT_EQ(column_store_push_row(s, std::vector<KeyValue>{{kCity, Value("Bern")}}).value(), 3u);
  ASSERT_TRUE(static_cast<bool>(s.tail));
  expect_value(get(3, kCity), Value("Bern"));
  // An integer id now stands beside the base's string ids, so the type is no longer "string".
  EXPECT_EQ(column_store_id_type(s).value(), "mixed");

  // Setting a title materialises the base titles into a Mixed column first.
  ASSERT_TRUE(column_store_set_title(s, 2, Value("T")).value());
  ASSERT_TRUE(static_cast<bool>(s.title_column));
  EXPECT_EQ(s.title_column->type(), ColumnType::Mixed);
  // Three rows, though the store now has four: the pushed row has no title, and the column covers
  // the base rows.
  EXPECT_EQ(s.title_column->rows(), 3u);
  expect_value(typed_column_get(*s.title_column, 0), Value(10));
  expect_value(typed_column_get(*s.title_column, 2), Value("T"));

  auto parts = overflow_parts(s);
  ASSERT_TRUE(parts.has_value());
  // Four offsets of eight bytes, for the three base rows plus the closing end.
  EXPECT_EQ(parts->offsets.size(), 32u);
}

}  // namespace
}  // namespace tessel::storage::mapped_column_store_test
