/*
 * Checks the record format from both sides. Most tests build records by hand with entry, le32,
 * le64 and record, so that they can hold skipped tags, wrong lengths and cut-off payloads that the
 * encoder would not write; the others encode values and read them back. Two rules run through
 * them: the first entry with a known tag decides a lookup, and damage yields none or a shorter
 * list, not an error.
 */
#include "graph/storage/overflow/overflow_record.h"

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "graph/storage/test_values.h"

namespace tessel::storage {
namespace {

using testing::same;
using testing::show;

// A raw entry: key, tag, then payload bytes as given.
std::string entry(std::uint64_t key, std::uint8_t tag, std::string payload) {
  // The payload is not checked against the tag, which lets a test pair a tag with a length or
  // contents that do not belong to it.
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((key >> (8 * i)) & 0xFF));
  out.push_back(static_cast<char>(tag));
  return out + payload;
}
// Copies the integer as it lies in memory, which matches the record format on a little-endian
// host.
std::string le32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string le64(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
// The count is given by the caller and not derived from the entries, so the two can disagree.
std::string record(std::uint16_t count, const std::string& entries) {
  return std::string{static_cast<char>(count & 0xFF), static_cast<char>(count >> 8)} + entries;
}

constexpr std::uint64_t K = 77;

TEST(OverflowRecordTest, SkippedTagIsPassedOverEvenWhenKeyMatches) {
  // The length field 3 lets the walk step over "abc" to the second entry, although nothing decodes
  // the first.
  std::string rec = record(2, entry(K, 8, le32(3) + "abc") + entry(K, 1, le64(42)));
  auto v = overflow_record_get(rec, InternedKey{K});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(same(*v, Value(42)));
  auto all = overflow_record_decode_all(rec);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(same(all[0].second, Value(42)));
}

TEST(OverflowRecordTest, FirstEntryWinsEvenWhenUndecodable) {
  std::string twice = record(2, entry(K, 1, le64(1)) + entry(K, 1, le64(2)));
  EXPECT_TRUE(same(*overflow_record_get(twice, InternedKey{K}), Value(1)));
  // A tag-11 payload of the wrong length decodes to none; the second entry is not consulted.
  std::string bad_first = record(2, entry(K, 11, le32(13) + std::string(13, '\0')) + entry(K, 1, le64(2)));
  EXPECT_FALSE(overflow_record_get(bad_first, InternedKey{K}).has_value());
  // The full decode stops at the bad first entry, so the good second one is not listed either.
  EXPECT_TRUE(overflow_record_decode_all(bad_first).empty());
}

TEST(OverflowRecordTest, MinimumLengthAndNull) {
  std::string rec = record(1, entry(K, 0, ""));
  // 2 bytes of count, 8 of key and 1 of tag, as a Null has no payload.
  ASSERT_EQ(rec.size(), 11u);
  auto v = overflow_record_get(rec, InternedKey{K});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->is_null());
  ASSERT_EQ(overflow_record_decode_all(rec).size(), 1u);
  // Cutting the tag byte leaves 8 bytes after the count, one short of the 9 that the walk needs to
  // begin an entry.
  std::string shorter = rec.substr(0, 10);
  EXPECT_FALSE(overflow_record_get(shorter, InternedKey{K}).has_value());
  EXPECT_TRUE(overflow_record_decode_all(shorter).empty());
}

TEST(OverflowRecordTest, TimestampForms) {
  // Tag 11: 23:59:59 of day 0 with a leap-second nanosecond count.
  std::string leap = record(1, entry(K, 11, le32(12) + le64(86399) + le32(1'000'000'000)));
  auto v = overflow_record_get(leap, InternedKey{K});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(same(*v, Value(Timestamp{Date{0}, 86399, 1'000'000'000})));
  // The same nanosecond count at 12:00:00 is refused, because 43200 is not the last second of a
  // minute.
  std::string noon = record(1, entry(K, 11, le32(12) + le64(43200) + le32(1'000'000'000)));
  EXPECT_FALSE(overflow_record_get(noon, InternedKey{K}).has_value());
  // Tag 7: -1 seconds is 1969-12-31T23:59:59.
  std::string before = record(1, entry(K, 7, le64(static_cast<std::uint64_t>(-1))));
  // Rounding down gives day -1, and the remainder is lifted to 86399.
  EXPECT_TRUE(same(*overflow_record_get(before, InternedKey{K}), Value(Timestamp{Date{-1}, 86399, 0})));
  // Tag 11 takes any seconds: the ends of the 64-bit range name no instant.
  for (std::int64_t secs : {INT64_MIN, INT64_MIN + 1, INT64_MAX}) {
    std::string far = record(1, entry(K, 11, le32(12) + le64(static_cast<std::uint64_t>(secs)) + le32(0)));
    EXPECT_FALSE(overflow_record_get(far, InternedKey{K}).has_value()) << secs;
  }
}

TEST(OverflowRecordTest, DecodeAllStopsAtDamageKeepingEarlierEntries) {
  // The third entry is a Float64 with fewer than 8 payload bytes, so the walk ends before it while
  // the count still says 3.
  std::string rec = record(3, entry(1, 6, le32(2) + "hi") + entry(2, 4, "\x01") + entry(3, 2, "\x00\x00"));
  auto all = overflow_record_decode_all(rec);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(same(all[0].second, Value("hi")));
  EXPECT_TRUE(same(all[1].second, Value(true)));
  // Invalid UTF-8 in a string becomes U+FFFD.
  std::string bad = record(1, entry(K, 6, le32(2) + "a\xFF"));
  EXPECT_TRUE(same(*overflow_record_get(bad, InternedKey{K}), Value("a\xEF\xBF\xBD")));
}

TEST(OverflowRecordTest, EncodeRoundTripAndRowRecords) {
  std::vector<KeyValue> entries{
      {InternedKey{1}, Value(5)},           {InternedKey{2}, Value(2.5)},
      {InternedKey{3}, Value(UniqueId{9})}, {InternedKey{4}, Value(Date{-3})},
      {InternedKey{5}, Value("txt")},       {InternedKey{6}, Value(Timestamp{Date{2}, 5, 7})}};
  std::string rec = overflow_encode_record(entries);
  auto back = overflow_record_decode_all(rec);
  // Entries come back in the order they were written, so the loop can compare them by position.
  ASSERT_EQ(back.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    EXPECT_TRUE(same(back[i].second, entries[i].second)) << show(back[i].second);

  // Four offsets make three rows: row 0 is empty, row 1 is the whole record, and row 2 ends 100
  // bytes past the data. Row 3 has a start but no end.
  std::string offsets = le64(0) + le64(0) + le64(rec.size()) + le64(rec.size() + 100);
  EXPECT_FALSE(overflow_row_record(offsets, rec, 0).has_value());
  EXPECT_EQ(overflow_row_record(offsets, rec, 1).value(), rec);
  EXPECT_FALSE(overflow_row_record(offsets, rec, 2).has_value()) << "an end past the data is no record";
  EXPECT_FALSE(overflow_row_record(offsets, rec, 3).has_value());
}

}  // namespace
}  // namespace tessel::storage

namespace tessel::storage {
namespace {

TEST(OverflowRecordTest, ListAndMapPayloads) {
  auto map = std::make_shared<PropMap>();
  map->entries = {{"a", Value(1)}, {"b", Value("x")}};
  std::vector<KeyValue> entries{{InternedKey{1}, Value(ValueList{Value(1), Value("two")})},
                                {InternedKey{2}, Value(map)}};
  // Lists and maps take the postcard path, where each item carries its own encoding inside the
  // length-prefixed payload.
  std::string rec = overflow_encode_record(entries);
  auto back = overflow_record_decode_all(rec);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_TRUE(back[0].second == entries[0].second);
  EXPECT_TRUE(back[1].second == entries[1].second);
  // A list payload with a byte left over decodes to none.
  std::string padded = record(1, entry(K, 9, le32(2) + std::string("\x00\x00", 2)));
  EXPECT_FALSE(overflow_record_get(padded, InternedKey{K}).has_value());
  // A single zero byte is a count of 0 with nothing left over, so it is a valid empty list. The
  // explicit length is needed because a plain literal would end at the zero byte.
  std::string empty_list = record(1, entry(K, 9, le32(1) + std::string("\x00", 1)));
  ASSERT_TRUE(overflow_record_get(empty_list, InternedKey{K}).has_value());
}

}  // namespace
}  // namespace tessel::storage
