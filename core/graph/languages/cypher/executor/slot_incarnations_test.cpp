#include "graph/languages/cypher/executor/slot_incarnations.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

namespace tessel::cypher::exec {
namespace {

constexpr std::uint64_t kKnows = 41;
constexpr std::uint64_t kLikes = 42;

// A slot retired while the maps hold it keeps its incarnation and type when
// a later, dense retirement moves it into the flat array, and a second
// retirement of the same slot keeps both types apart.
TEST(SlotIncarnations, KeepsEveryRetirementAcrossTheFlatArray) {
  SlotIncarnations slots;
  ASSERT_TRUE(slots.retire(5, kKnows));
  ASSERT_TRUE(slots.retire(900, kLikes));
  EXPECT_EQ(slots.of(5), 1u);
  EXPECT_EQ(slots.of(6), 0u);

  std::vector<std::uint32_t> dense(10);
  std::iota(dense.begin(), dense.end(), 0u);
  slots.reserve_for(dense);
  EXPECT_EQ(slots.of(5), 1u);
  EXPECT_EQ(slots.retired_type(5, 0), kKnows);
  for (std::uint32_t s : dense)
    if (s != 5) ASSERT_TRUE(slots.retire(s, s % 2 == 0 ? std::optional<std::uint64_t>(kLikes) : std::nullopt));
  ASSERT_TRUE(slots.retire(5, kLikes));

  struct Case {
    std::uint32_t slot, incarnation;
    std::optional<std::uint64_t> type;
  };
  const Case cases[] = {
      {5, 0, kKnows},         {5, 1, kLikes},        {5, 2, std::nullopt},
      {4, 0, kLikes},         {3, 0, std::nullopt},  {900, 0, kLikes},
      {900, 1, std::nullopt}, {10, 0, std::nullopt}, {123456, 0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(slots.retired_type(c.slot, c.incarnation), c.type) << c.slot;
  EXPECT_EQ(slots.of(5), 2u);
  EXPECT_EQ(slots.of(3), 1u);
  EXPECT_EQ(slots.of(900), 1u);
  EXPECT_EQ(slots.of(10), 0u);
}

// Few slots far apart stay in the maps: no array over every slot below the
// highest.
TEST(SlotIncarnations, SparseSlotsAnswerAsDenseOnes) {
  SlotIncarnations slots;
  const std::vector<std::uint32_t> sparse{7, 4'000'000'000u};
  slots.reserve_for(sparse);
  for (std::uint32_t s : sparse) ASSERT_TRUE(slots.retire(s, kKnows));
  EXPECT_EQ(slots.of(4'000'000'000u), 1u);
  EXPECT_EQ(slots.retired_type(4'000'000'000u, 0), kKnows);
  EXPECT_EQ(slots.of(8), 0u);
}

}  // namespace
}  // namespace tessel::cypher::exec
