/*
 * Builds General payloads byte by byte and checks that the text probe either answers straight from
 * them or declines to serve. Each payload comes from payload_of, goes through build_text_id_probe
 * with the count its entry would claim, and is then handed to text_probe_lookup again, since the
 * table holds offsets and no text.
 */
#include "graph/indexes/id_index_text_probe.h"

#include <gtest/gtest.h>

#include "datatypes/postcard.h"
#include "datatypes/value_binary.h"

namespace tessel::indexes {
namespace {

// A General payload as the writer lays it out: the count, then each key
// and node.
std::vector<std::uint8_t> payload_of(const std::vector<std::pair<Value, NodeIndex>>& items,
                                     std::optional<std::uint64_t> count = std::nullopt) {
  std::vector<std::uint8_t> bytes;
  PostcardWriter out(bytes);
  // A caller may pass a count that differs from the items written, to make a header that lies.
  out.write_varint_u64(count.value_or(items.size()));
  for (const auto& [key, node] : items) {
    encode_value_binary(key, out);
    // Written as 64 bits and read back as 32: an unsigned varint has the same bytes at either
    // width.
    out.write_varint_u64(node);
  }
  return bytes;
}

TEST(TextIdProbe, AnswersEveryTextInPlace) {
  std::vector<std::pair<Value, NodeIndex>> items;
  for (std::uint32_t i = 0; i < 5000; ++i) items.emplace_back(Value("k" + std::to_string(i)), i * 3 + 1);
  items.emplace_back(Value(""), 99999);
  // 300 bytes need a length varint of two bytes, and node 1 << 30 needs one of five, the longest a
  // 32-bit node takes.
  items.emplace_back(Value(std::string(300, 'x')), 1u << 30);
  const std::vector<std::uint8_t> bytes = payload_of(items);
  const TextIdProbe probe = build_text_id_probe(bytes, items.size());
  ASSERT_TRUE(probe.serves);
  EXPECT_EQ(probe.slots.size(), items.size());
  for (const auto& [key, node] : items) EXPECT_EQ(text_probe_lookup(probe, bytes, key), node);
  // Absent texts, and keys of other kinds (no text has a numeric alias).
  for (const Value& missing :
       {Value("k5000"), Value("K1"), Value("k"), Value(std::int64_t{1}), Value(UniqueId{1}), Value(1.0), Value::null()})
    EXPECT_EQ(text_probe_lookup(probe, bytes, missing), std::nullopt);
}

TEST(TextIdProbe, LeavesOtherPayloadsToTheDecodedMap) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    // The count the index entry claims, kept apart from the one at the head of the bytes so that
    // the two can disagree.
    std::uint64_t count;
  };
  const std::vector<std::uint8_t> two = payload_of({{Value("a"), 1}, {Value("b"), 2}});
  std::vector<std::uint8_t> trailing = two;
  trailing.push_back(0);
  std::vector<std::uint8_t> cut = two;
  // Takes off b's node, so its text still reads but the element does not.
  cut.pop_back();
  // In the last case 4 bytes follow the count, room for 4 / 3 = 1 element, so 1000 is turned down
  // before slots are reserved.
  const std::vector<Case> cases = {
      {"a key of another kind", payload_of({{Value("a"), 1}, {Value(std::int64_t{9}), 2}}), 2},
      {"a text listed twice", payload_of({{Value("a"), 1}, {Value("a"), 2}}), 2},
      {"a count other than the entry's", two, 3},
      {"bytes after the last element", trailing, 2},
      {"a cut element", cut, 2},
      {"a count the bytes cannot hold", payload_of({{Value("a"), 1}}, 1000), 1000},
  };
  for (const Case& c : cases) {
    const TextIdProbe probe = build_text_id_probe(c.bytes, c.count);
    EXPECT_FALSE(probe.serves) << c.what;
    // The text a does stand in these payloads; the lookup finds nothing because a probe that does
    // not serve is never searched.
    EXPECT_EQ(text_probe_lookup(probe, c.bytes, Value("a")), std::nullopt) << c.what;
  }
  // No ids at all: served, and nothing found.
  const std::vector<std::uint8_t> none = payload_of({});
  // The payload is the single count byte 0: no element is read and the end is reached at once,
  // which meets the rule for serving.
  const TextIdProbe empty = build_text_id_probe(none, 0);
  EXPECT_TRUE(empty.serves);
  EXPECT_EQ(text_probe_lookup(empty, none, Value("a")), std::nullopt);
}

}  // namespace
}  // namespace tessel::indexes
