/*
 * Tests the record codec and the value scanner on bytes built by the encoder and on hand-written
 * ones. Records must survive encoding and decoding, while surplus bytes and impossible counts must
 * fail; the varint readers are tried at and just past their limits. The scanner is checked for its
 * verdict and, in the table of cases, for having consumed the whole value when it decides.
 */
#include "graph/storage/disk/property_record_codec.h"

#include <gtest/gtest.h>

#include "datatypes/postcard.h"
#include "datatypes/value_binary.h"

namespace tessel::disk {
namespace {

std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string encoded(const Value& v) {
  std::vector<std::uint8_t> out;
  encode_value_binary(v, out);
  return {out.begin(), out.end()};
}

TEST(PropertyRecordCodec, RoundTripsAndRefusesTrailingBytesAndShortCounts) {
  std::string empty;
  ASSERT_TRUE(encode_property_record({}, empty).ok());
  EXPECT_EQ(empty, std::string(1, '\0'));
  EXPECT_TRUE(decode_property_record(empty)->empty());

  std::string bytes;
  const std::vector<storage::KeyValue> entries = {{InternedKey{7}, Value(std::string("x"))},
                                                  {InternedKey{~std::uint64_t{0}}, Value(std::int64_t{-3})}};
  ASSERT_TRUE(encode_property_record(entries, bytes).ok());
  auto back = decode_property_record(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, entries);

  auto trailing = decode_property_record(bytes + "\x01");
  ASSERT_FALSE(trailing.ok());
  EXPECT_NE(trailing.error().to_string().find("payload has 1 trailing bytes"), std::string::npos);
  // A count far past the bytes that follow fails before anything is reserved.
  auto huge = decode_property_record(std::string("\xff\xff\xff\xff\x0f\x01", 6));
  // The five count bytes decode to 4294967295 and one byte follows, so at most 1 / 2 = 0 entries
  // could fit.
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().to_string().find("postcard-v1 decode failed"), std::string::npos);
}

TEST(PropertyRecordCodec, VarintLimits) {
  // Nine FF bytes give 63 set bits and the tenth adds the last one; a tenth byte of 2 would set
  // bit 64, past the type.
  std::string max = std::string(9, '\xff') + '\x01';
  auto c = span_of(max);
  EXPECT_EQ(read_varint_u64(c), ~std::uint64_t{0});
  EXPECT_TRUE(c.empty());
  std::string over = std::string(9, '\xff') + '\x02';
  c = span_of(over);
  EXPECT_FALSE(read_varint_u64(c).has_value());
  std::string u32_over = std::string(4, '\xff') + '\x10';
  c = span_of(u32_over);
  EXPECT_FALSE(read_varint_u32(c).has_value());
  std::string cut = "\x80";
  c = span_of(cut);
  EXPECT_FALSE(read_varint_u64(c).has_value());
  EXPECT_EQ(c.size(), 1u);  // nothing consumed on failure
}

TEST(PropertyRecordCodec, ScannerFindsNodeReferencesAndGivesUpOnDates) {
  // Puts the value in a map inside a list, so a verdict has to come up through two levels of
  // recursion.
  auto list_of = [](Value inner) {
    auto map = std::make_shared<PropMap>();
    map->entries.emplace_back("k", std::move(inner));
    return Value(ValueList{Value(SharedPropMap(map))});
  };
  struct Case {
    Value value;
    ValueScan want;
  };
  const std::vector<Case> cases = {
      {Value(std::string("plain")), ValueScan::Clean},
      {Value(std::int64_t{42}), ValueScan::Clean},
      {Value::null(), ValueScan::Clean},
      {list_of(Value(NodeRef{3})), ValueScan::HasNodeRef},
      {list_of(Value(Date{})), ValueScan::Undecided},
  };
  for (const Case& c : cases) {
    const std::string bytes = encoded(c.value);
    auto cursor = span_of(bytes);
    EXPECT_EQ(scan_encoded_value(cursor), c.want) << bytes.size();
    if (c.want != ValueScan::Undecided) {
      EXPECT_TRUE(cursor.empty());
    }
  }
  // 129 nested lists.
  std::string deep;
  // The outermost header is scanned at depth 0, so the 130th would be at depth 129, one past the
  // limit of 128.
  for (int i = 0; i < 130; ++i) deep += std::string("\x0d\x01", 2);
  deep += '\x07';
  auto cursor = span_of(deep);
  EXPECT_EQ(scan_encoded_value(cursor), ValueScan::Undecided);
  // The byte after the tag is 2, and the scanner takes only 0 or 1 for a boolean.
  std::string bad_bool = "\x04\x02";
  cursor = span_of(bad_bool);
  EXPECT_EQ(scan_encoded_value(cursor), ValueScan::Undecided);
}

}  // namespace
}  // namespace tessel::disk
