/*
 * Pins edge_group_digest to one fixed hash, so that a change to the byte stream shows up, then
 * checks which store orders it refuses and which differences alter the digest.
 */
#include "graph/storage/recording/wal_capture.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tessel::storage {
namespace {

std::string hex(const std::array<std::uint8_t, 32>& d) {
  std::string out;
  for (auto b : d) out += fmt::format("{:02x}", b);
  return out;
}

TEST(EdgeGroupDigestTest, FixedBytesAndCanonicalStores) {
  // 47 bytes are hashed here: 30 of tag, the zero byte and two 8-byte counts.
  auto empty = edge_group_digest({}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(hex(*empty), "3efce34f57b4e155091003852deb51c4e0379de4f2a2387b3c5dd35911e1698a")
      << "tag, zero byte, two zero counts";
  std::vector<StoreEntries> unordered{{"b", {}}, {"a", {}}};
  auto bad = edge_group_digest({}, unordered);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "borrowed relationship embedding stores are not canonical");
  // Equal names fail too, because the order check is strict.
  std::vector<StoreEntries> twice{{"a", {}}, {"a", {}}};
  EXPECT_FALSE(edge_group_digest({}, twice).ok());
  // Property order within an edge does not matter; values and stamps do.
  std::vector<PropertyPairs> e1{{{"x", Value(1)}, {"y", Value("v")}}};
  std::vector<PropertyPairs> e2{{{"y", Value("v")}, {"x", Value(1)}}};
  std::vector<PropertyPairs> e3{{{"y", Value("v")}, {"x", Value(2)}}};
  EXPECT_EQ(*edge_group_digest(e1, {}), *edge_group_digest(e2, {}));
  EXPECT_NE(*edge_group_digest(e1, {}), *edge_group_digest(e3, {}));
  // Only the stamp differs: s1 ends with byte 1 and then 7 as 8 bytes, s2 with a single byte 0.
  std::vector<StoreEntries> s1{{"c", {EmbeddingVector{{1.0f}, 7}}}};
  std::vector<StoreEntries> s2{{"c", {EmbeddingVector{{1.0f}, std::nullopt}}}};
  EXPECT_NE(*edge_group_digest({}, s1), *edge_group_digest({}, s2));
}

}  // namespace
}  // namespace tessel::storage
