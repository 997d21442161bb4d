/*
 * Checks the byte format of values, vector entries and their building blocks from both sides:
 * writers are compared with bytes written out by hand, readers with the values and error messages
 * they must give. The lower tests cover the integer, string and float primitives, and the later
 * ones build on them with whole values, where a tag byte comes first and the payload follows.
 * Malformed, cut and random input has to end in a failed result with a message, not in a crash or
 * an endless recursion. Each test makes its own buffers, and a reader or writer works on the
 * buffer it was given.
 */
#include "datatypes/value_binary.h"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "datatypes/date.h"
#include "datatypes/prop_map.h"
#include "datatypes/value_text.h"
#include "tests/small_stack.h"

namespace tessel {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encode(const Value& v) {
  Bytes out;
  encode_value_binary(v, out);
  return out;
}

// A varint holds seven bits per byte, lowest group first, with the top bit set while more bytes
// follow. 300 is 2 * 128 + 44, so it becomes 0x2C | 0x80 = 0xAC and then 0x02. The largest u64
// takes ten bytes: nine carry 63 bits and the tenth the last one.
TEST(PostcardTest, VarintsAndZigZag) {
  struct Case {
    std::uint64_t v;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {std::numeric_limits<std::uint64_t>::max(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const Case& c : cases) {
    Bytes out;
    PostcardWriter w(out);
    w.write_varint_u64(c.v);
    EXPECT_EQ(out, c.bytes);
    PostcardReader r(out);
    auto back = r.read_varint_u64();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.v);
    // The reader must stop exactly after the varint, or the next field in a record would be read
    // from the wrong place.
    EXPECT_TRUE(r.at_end());
  }
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1}, std::int64_t{-2},
                         std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(zigzag_decode64(zigzag_encode64(n)), n);
  }
  // Zigzag puts negative and positive numbers in turn, 0, -1, 1, -2 as 0, 1, 2, 3, so small
  // magnitudes stay short as varints whatever their sign. The smallest i32 lands on the largest
  // u32.
  EXPECT_EQ(zigzag_encode64(-1), 1u);
  EXPECT_EQ(zigzag_encode64(1), 2u);
  EXPECT_EQ(zigzag_encode32(std::numeric_limits<std::int32_t>::min()), 0xFFFFFFFFu);
  EXPECT_EQ(zigzag_decode32(0xFFFFFFFFu), std::numeric_limits<std::int32_t>::min());
}

TEST(PostcardTest, ReaderRefusesMalformedInput) {
  struct Case {
    Bytes bytes;
    int which;  // 0 u64, 1 u32, 2 bool, 3 str, 4 f64
    const char* message;
  };
  // Offsets in the messages name where the item began, not where reading stopped: the lone 0x80 is
  // reported at byte 0 although the missing byte is the second. The overflow cases sit just past
  // the limit. Nine bytes leave one bit for the tenth, so 0x02 is too much for 64 bits; four bytes
  // leave four bits for the fifth, so 0x10 is too much for 32.
  const Case cases[] = {
      {{0x80}, 0, "unexpected end of input at byte 0 reading a varint: 1 bytes needed, 1 left"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, 0, "varint at byte 0 overflows 64 bits"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x10}, 1, "varint at byte 0 overflows 32 bits"},
      {{0x02}, 2, "invalid bool byte 2 at byte 0"},
      {{0x05, 'a', 'b'}, 3, "length 5 at byte 0 runs past the end of the input (2 bytes left)"},
      {{1, 2, 3}, 4, "unexpected end of input at byte 0 reading an 8-byte float: 8 bytes needed, 3 left"},
  };
  for (const Case& c : cases) {
    PostcardReader r(c.bytes);
    std::string message;
    switch (c.which) {
      case 0: message = r.read_varint_u64().message(); break;
      case 1: message = r.read_varint_u32().message(); break;
      case 2: message = r.read_bool().message(); break;
      case 3: message = r.read_str().message(); break;
      case 4: message = r.read_f64().message(); break;
    }
    EXPECT_EQ(message, c.message);
  }
  // The largest u32 still reads.
  Bytes max32 = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  PostcardReader r(max32);
  EXPECT_EQ(*r.read_varint_u32(), 0xFFFFFFFFu);
}

TEST(ValueBinaryTest, ExactBytes) {
  // The two relationships differ only in the incarnation, which is not part of the binary form.
  // The check after the loop relies on this: both must give the same bytes.
  RelValue with_inc{1, 2, 3, "R", prop_map_from_entries({}), RelationshipIncarnation{9, 9}};
  RelValue without = with_inc;
  without.incarnation.reset();
  struct Case {
    const char* what;
    Value v;
    Bytes bytes;
  };
  // The first byte is the tag, then the payload. Int64 64 is 128 after zigzag, hence 0x80 0x01,
  // while the id 300 is unsigned and goes in without zigzag. String lengths count bytes, so "hé"
  // has length 3. Floats are little-endian, and dates are length-prefixed text, with a plus sign
  // for the year 10000. A null property map, as in the path's node, is written as a count of 0,
  // like an empty one.
  const Case cases[] = {
      {"Int64 -1", Value(-1), {1, 0x01}},
      {"Int64 64", Value(64), {1, 0x80, 0x01}},
      {"UniqueId 300", Value(UniqueId{300}), {0, 0xAC, 0x02}},
      {"Duration", Value(Duration{-1, 2, 0}), {9, 0x01, 0x04, 0x00}},
      {"Null", Value(), {7}},
      {"Boolean", Value(true), {4, 1}},
      {"String", Value("hé"), {3, 3, 'h', 0xC3, 0xA9}},
      {"Float64 1.0", Value(1.0), {2, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"Date", Value(*make_date(10000, 1, 1)), {5, 12, '+', '1', '0', '0', '0', '0', '-', '0', '1', '-', '0', '1'}},
      {"NodeRef", Value(NodeRef{5}), {8, 5}},
      {"List", Value(ValueList{1, Value()}), {13, 2, 1, 2, 7}},
      {"Map sorted", Value(prop_map_from_entries({{"b", 1}, {"a", 2}})), {14, 2, 1, 'a', 1, 4, 1, 'b', 1, 2}},
      {"Node", Value(NodeValue{3, {"A"}, prop_map_from_entries({})}), {10, 3, 1, 1, 'A', 0}},
      {"Relationship without incarnation", Value(with_inc), {11, 1, 2, 3, 1, 'R', 0}},
      {"Path", Value(PathValue{{NodeValue{1, {}, nullptr}}, {without}}), {12, 1, 1, 0, 0, 1, 1, 2, 3, 1, 'R', 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encode(c.v), c.bytes);
  }
  EXPECT_EQ(encode(Value(with_inc)), encode(Value(without)));
  // Only the size is fixed here, one tag byte and eight for the double, because the bit pattern of
  // a NaN may differ between platforms.
  Bytes nan = encode(Value(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(nan.size(), 9u);
}

TEST(ValueBinaryTest, RoundTripsEveryVariant) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  Value node = NodeValue{7, {"A", "B"}, prop_map_from_entries({{"k", ValueList{1, "x"}}})};
  RelValue rel{1, 2, 3, "R", prop_map_from_entries({{"w", 0.5}}), std::nullopt};
  // Mostly the ends of each range: the smallest and largest integers and dates, empty strings,
  // lists and maps, and a map with an empty key. Two timestamps carry a nanosecond part of a full
  // second or more, which must survive the trip through text.
  const Value values[] = {
      Value(UniqueId{0xFFFFFFFF}),
      Value(std::numeric_limits<std::int64_t>::min()),
      Value(std::numeric_limits<std::int64_t>::max()),
      Value(kNaN),
      Value(-0.0),
      Value(""),
      Value(false),
      Value(Date{std::numeric_limits<std::int32_t>::min()}),
      Value(Date{std::numeric_limits<std::int32_t>::max()}),
      Value(Point{-90, kNaN}),
      Value(),
      Value(NodeRef{0xFFFFFFFF}),
      Value(Duration{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                     std::numeric_limits<std::int64_t>::min()}),
      node,
      Value(rel),
      Value(PathValue{{*node.as_node(), NodeValue{}}, {rel}}),
      Value(ValueList{ValueList{}, Value(prop_map_from_entries({}))}),
      Value(prop_map_from_entries({{"", 1}, {"z", node}})),
      Value(Timestamp{Date{-1}, 86'399, 1'999'999'999}),
      Value(Timestamp{*make_date(2024, 1, 2), 59, 1'000'000'001}),
      Value(Timestamp{Date{0}, 0, 0}),
  };
  for (const Value& v : values) {
    Bytes bytes = encode(v);
    auto back = decode_value_binary(bytes);
    ASSERT_TRUE(back.ok()) << back.message();
    // value_equals has to count a NaN as equal to a NaN here, unlike ==, or the two values holding
    // one would fail. The tag is printed to tell which value broke.
    EXPECT_TRUE(value_equals(*back, v)) << static_cast<int>(v.tag());
  }
}

TEST(ValueBinaryTest, RefusesTruncatedAndMalformedInput) {
  // Nests a timestamp and a node inside a map inside a list, with text, floats and varints beside
  // them, so that cuts and flips land in many kinds of payload.
  Value sample = ValueList{
      Value(prop_map_from_entries({{"a", Value(Timestamp{Date{3}, 5, 7})}, {"b", NodeValue{1, {"L"}, nullptr}}})),
      Value(*make_date(2024, 5, 6)), Value("text"), Value(Point{1, 2}), Value(Duration{1, 2, 3})};
  Bytes bytes = encode(sample);
  // Every proper prefix is refused, never read past.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    // The outer list states its count up front, so no prefix can pass for a shorter complete list.
    // A length of 0 is tried too: empty input is not a Null.
    auto r = decode_value_binary(std::span(bytes.data(), n));
    EXPECT_FALSE(r.ok()) << n;
  }
  // Flipping any single byte never crashes; the reader answers either way.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    Bytes flipped = bytes;
    // Flipping all eight bits also flips the continuation bit of a varint, so lengths and counts
    // change their size as well as their value. The result is dropped, since some flips still give
    // a valid value.
    flipped[i] ^= 0xFF;
    (void)decode_value_binary(flipped);
  }

  struct Case {
    Bytes bytes;
    const char* message;
  };
  // Tags run from 0 to 15, so 16 is the first unknown one. A bad text is reported at its length
  // byte, hence byte 1 right after the tag. The claimed 4294967295 list elements are refused by
  // comparing the count with the one byte left, before elements are read.
  const Case cases[] = {
      {{16}, "unknown value tag 16 at byte 0"},
      {{7, 7}, "1 unexpected bytes after the end of the record at byte 1"},
      {{4, 2}, "invalid bool byte 2 at byte 1"},
      {{5, 3, 'a', 'b', 'c'}, "invalid date text 'abc' at byte 1"},
      {{15, 10, '2', '0', '2', '4', '-', '0', '1', '-', '0', '1'}, "invalid timestamp text '2024-01-01' at byte 1"},
      {{13, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 7},
       "sequence of 4294967295 elements at byte 1 cannot fit in the 1 bytes left"},
      {{9, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0, 0}, "varint at byte 1 overflows 32 bits"},
  };
  for (const Case& c : cases) {
    auto r = decode_value_binary(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.message);
  }
}

// Map entries out of key order (as another writer may leave them) are sorted
// by key; of equal keys the last one read stays. The same holds for the
// properties of a node.
TEST(ValueBinaryTest, MapEntriesOutOfOrderAreSortedAndTheLastOfEqualKeysKept) {
  // {b: 1, a: 2, b: 3}
  const Bytes unsorted = {14, 3, 1, 'b', 1, 2, 1, 'a', 1, 4, 1, 'b', 1, 6};
  auto r = decode_value_binary(unsorted);
  ASSERT_TRUE(r.ok()) << r.message();
  // The reference points into the map owned by the result, so r has to stay alive while the
  // entries are checked.
  const PropMap& map = *std::get<SharedPropMap>(r->data());
  ASSERT_EQ(map.entries.size(), 2u);
  EXPECT_EQ(map.entries[0].first, "a");
  EXPECT_TRUE(value_equals(map.entries[0].second, Value(std::int64_t{2})));
  EXPECT_EQ(map.entries[1].first, "b");
  EXPECT_TRUE(value_equals(map.entries[1].second, Value(std::int64_t{3})));
  // Read back in order, the map writes sorted bytes.
  EXPECT_EQ(encode(*r), (Bytes{14, 2, 1, 'a', 1, 4, 1, 'b', 1, 6}));

  // A node (id 1, no labels) whose properties repeat a key.
  auto node = decode_value_binary(Bytes{10, 1, 0, 2, 1, 'k', 1, 2, 1, 'k', 7});
  ASSERT_TRUE(node.ok()) << node.message();
  const NodeValue& n = *node->as_node();
  ASSERT_EQ(n.properties->entries.size(), 1u);
  EXPECT_TRUE(n.properties->entries[0].second.is_null());
}

TEST(ValueBinaryTest, RandomInputIsReadOrRefusedWithinBounds) {
  // Bytes biased toward small numbers, so tags, lengths and counts are often
  // plausible and the reader goes deep into payloads before it fails.
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> small(0, 20);
  std::uniform_int_distribution<int> any(0, 255);
  int accepted = 0;
  for (int round = 0; round < 20'000; ++round) {
    Bytes bytes(static_cast<std::size_t>(small(rng)) * 2);
    // About 200 of 256 bytes are drawn from 0 to 20, the rest from the whole byte range. Buffers
    // hold 0 to 40 bytes.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(any(rng) < 200 ? small(rng) : any(rng));
    auto r = decode_value_binary(bytes);
    if (!r.ok()) continue;
    ++accepted;
    // Whatever is accepted writes and reads back as an equal value.
    Bytes again = encode(*r);
    auto twice = decode_value_binary(again);
    ASSERT_TRUE(twice.ok());
    EXPECT_TRUE(value_equals(*twice, *r));
  }
  // Without this the test would pass even if the reader refused everything and the round trip was
  // never tried.
  EXPECT_GT(accepted, 0);
}

// Also on a thread with the smallest stack the engine runs on: the limit
// must hold there too, and a value at the limit must read, compare, print
// and go away there.
TEST(ValueBinaryTest, RefusesNestingBeyondTheLimit) {
  // Each level is two bytes, tag 13 and count 1, so the value with d lists around it starts at
  // byte 2 * d. The one at byte 2000 has 1000 lists around it and is still allowed; the one at
  // byte 2002 is the first refused. The reader stops there and never descends through the other
  // 99,000 levels.
  auto body = [] {
    Bytes deep;
    for (int i = 0; i < 100'000; ++i) {
      deep.push_back(13);
      deep.push_back(1);
    }
    deep.push_back(7);
    auto r = decode_value_binary(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "value at byte 2002 is nested deeper than 1000 levels");

    Value ok = Value();
    // Wraps a Null in exactly as many lists as the limit permits, which puts it at the deepest
    // level that may still be read.
    for (int i = 0; i < kMaxDecodeDepth; ++i) {
      ValueList wrapper;  // not ValueList{...}: an initializer list would copy the whole value each time
      wrapper.push_back(std::move(ok));
      ok = Value(std::move(wrapper));
    }
    auto back = decode_value_binary(encode(ok));
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(value_equals(*back, ok));
    EXPECT_EQ(compare_values(*back, ok), std::weak_ordering::equivalent);
    EXPECT_EQ(value_hash(*back), value_hash(ok));
    EXPECT_EQ(value_to_text(*back).size(), value_to_text(ok).size());
  };
  // Runs on the normal stack first, so a plain logic error shows up before the run where stack
  // size matters.
  body();
  test_support::run_on_small_stack(body);
}

// Without a tag of their own, a list and a map start directly with the count; only their elements
// carry tags. Both go through one writer and come back through one reader, so the second read
// works only if the first stopped at the right byte.
TEST(ValueBinaryTest, ValueListsAndMapEntriesAlone) {
  Bytes out;
  PostcardWriter w(out);
  const ValueList list = {1, "a"};
  encode_value_list_binary(list, w);
  encode_prop_map_binary(*prop_map_from_entries({{"k", true}}), w);
  EXPECT_EQ(out, (Bytes{2, 1, 2, 3, 1, 'a', 1, 1, 'k', 4, 1}));
  PostcardReader r(out);
  auto back = decode_value_list_postcard(r);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(value_equals(Value(*back), Value(list)));
  auto map = decode_prop_map_postcard(r);
  ASSERT_TRUE(map.ok());
  EXPECT_TRUE(value_equals(Value(*map), Value(prop_map_from_entries({{"k", true}}))));
  EXPECT_TRUE(r.expect_end().ok());
}

TEST(VectorEntryTest, RoundTripsAndRefusesShortInput) {
  Bytes out;
  PostcardWriter w(out);
  const std::vector<float> vec = {1.0f, -2.5f};
  encode_vector_entry_binary(vec, 300, w);
  // The count 2, then 1.0f as 0x3F800000 and -2.5f as 0xC0200000 in little-endian order, then the
  // option byte 1 and 300 as a varint. An absent number is the option byte 0 with nothing behind
  // it.
  EXPECT_EQ(out, (Bytes{2, 0, 0, 0x80, 0x3F, 0, 0, 0x20, 0xC0, 1, 0xAC, 0x02}));
  PostcardReader r(out);
  auto back = decode_vector_entry_binary(r);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (VectorEntry{vec, 300}));
  EXPECT_TRUE(r.at_end());

  Bytes none;
  PostcardWriter w2(none);
  encode_vector_entry_binary({}, std::nullopt, w2);
  EXPECT_EQ(none, (Bytes{0, 0}));

  // Among the cuts are the one right after the floats, where the option byte is missing, and the
  // one after 0xAC, where the varint announces a further byte.
  for (std::size_t n = 0; n < out.size(); ++n) {
    PostcardReader cut(std::span(out.data(), n));
    EXPECT_FALSE(decode_vector_entry_binary(cut).ok()) << n;
  }
  Bytes bad_option = {0, 2};
  PostcardReader r3(bad_option);
  EXPECT_EQ(decode_vector_entry_binary(r3).message(), "invalid option byte 2 at byte 1");
  // A huge claimed count with no floats behind it fails without reserving it.
  Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  PostcardReader r4(huge);
  EXPECT_FALSE(decode_vector_entry_binary(r4).ok());
}

}  // namespace
}  // namespace tessel
