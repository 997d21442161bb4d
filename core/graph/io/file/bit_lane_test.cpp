#include "graph/io/file/bit_lane.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace tessel::graph_file {
namespace {

// Every width from none to the widest, at counts that end mid-word, on a
// word's end and past it, reads back each value above its base; the lane
// takes exactly lane_bytes and its bytes past the last value are zero.
TEST(BitLaneTest, PackedValuesReadBackAtEveryWidth) {
  std::mt19937_64 rng(7);
  const std::uint64_t base = 1000;
  for (unsigned width : {0u, 1u, 3u, 7u, 8u, 13u, 31u, 32u, 33u, 56u, 57u}) {
    for (std::size_t count : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{65}, std::size_t{1000}}) {
      const std::uint64_t mask = width == 0 ? 0 : (std::uint64_t{1} << width) - 1;
      std::vector<std::uint64_t> values(count);
      for (std::size_t i = 0; i < count; ++i) values[i] = base + (i % 5 == 0 ? mask : rng() & mask);
      const std::size_t bytes = lane_bytes(count, width);
      std::vector<std::uint8_t> lane(bytes + 8, 0xAB);  // past its end: left alone
      pack_lane(std::span<const std::uint64_t>(values), base, width, lane.data());
      BitLaneReader r(lane.data(), count, base, width);
      for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t v = 0;
        ASSERT_TRUE(r.next(v)) << width << " bits, " << count;
        ASSERT_EQ(v, values[i]) << width << " bits, value " << i << " of " << count;
      }
      std::uint64_t past = 0;
      EXPECT_FALSE(r.next(past));
      EXPECT_TRUE(r.at_end());
      // Taken in batches, after one value read alone: the same values.
      BitLaneReader batches(lane.data(), count, base, width);
      std::vector<std::uint64_t> taken(count);
      ASSERT_TRUE(batches.next(taken[0]));
      for (std::size_t at = 1; at < count; at += 300)
        batches.take(taken.data() + at, std::min<std::size_t>(300, count - at));
      EXPECT_EQ(taken, values) << width << " bits, " << count;
      EXPECT_EQ(batches.left(), 0u);
      const std::size_t used = (count * width + 7) / 8;
      for (std::size_t i = used; i < bytes; ++i) EXPECT_EQ(lane[i], 0) << width << " bits, byte " << i;
      for (std::size_t i = bytes; i < lane.size(); ++i) EXPECT_EQ(lane[i], 0xAB) << width << " bits, byte " << i;
    }
  }
  EXPECT_EQ(lane_bytes(0, 17), 0u);
  EXPECT_EQ(lane_bytes(5, 0), 0u);
  EXPECT_EQ(lane_width_for(0), 0u);
  EXPECT_EQ(lane_width_for(1), 1u);
  EXPECT_EQ(lane_width_for(69999), 17u);
}

}  // namespace
}  // namespace tessel::graph_file
