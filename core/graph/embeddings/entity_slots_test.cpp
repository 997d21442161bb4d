#include "graph/embeddings/entity_slots.h"

#include <random>

#include <absl/container/flat_hash_map.h>
#include <gtest/gtest.h>

#include "graph/embeddings/embedding_store.h"

namespace tessel::embeddings {
namespace {

// The map answers as a plain hash map does under any run of inserts,
// overwrites and removals, whether it stays in order or not.
TEST(EntitySlotsTest, AnswersAsAHashMapUnderAnyRunOfChanges) {
  for (unsigned seed = 0; seed < 40; ++seed) {
    std::mt19937 rng(seed);
    EntitySlots slots;
    absl::flat_hash_map<std::uint64_t, std::uint64_t> model;
    // Mostly in-order appends at first, then any change, so both forms and
    // the spill between them are reached.
    for (int step = 0; step < 300; ++step) {
      const std::uint64_t entity = rng() % 64;
      const std::uint64_t next = model.size();
      switch (step < 100 ? 0 : rng() % 4) {
        case 0: EXPECT_EQ(slots.insert(next, next), model.emplace(next, next).second); break;
        case 1: {
          const std::uint64_t slot = rng() % 3 == 0 ? entity : rng() % 64;
          EXPECT_EQ(slots.insert(entity, slot), model.emplace(entity, slot).second);
          break;
        }
        case 2: {
          const std::uint64_t slot = rng() % 2 == 0 ? entity : rng() % 64;
          slots.assign(entity, slot);
          model.insert_or_assign(entity, slot);
          break;
        }
        default: EXPECT_EQ(slots.erase(entity), model.erase(entity) > 0);
      }
      ASSERT_EQ(slots.size(), model.size()) << "seed " << seed << " step " << step;
    }
    for (std::uint64_t e = 0; e < 80; ++e) {
      auto it = model.find(e);
      EXPECT_EQ(slots.slot_of(e), it == model.end() ? std::nullopt : std::optional<std::uint64_t>(it->second))
          << "seed " << seed << " entity " << e;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> want(model.begin(), model.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(slots.sorted_pairs(), want);
  }
}

TEST(EntitySlotsTest, StaysIdentityUntilARowIsOutOfOrder) {
  EntitySlots a;
  for (std::uint64_t e = 0; e < 5; ++e) EXPECT_TRUE(a.insert(e, e));
  EXPECT_TRUE(a.is_identity());
  EXPECT_FALSE(a.insert(2, 7)) << "an entity with a row keeps it";
  EXPECT_EQ(a.slot_of(2), 2u);
  EXPECT_EQ(a.slot_of(5), std::nullopt);
  EXPECT_TRUE(a.erase(4)) << "the last of the run leaves it without a spill";
  EXPECT_TRUE(a.is_identity());
  a.assign(1, 1);
  EXPECT_TRUE(a.is_identity()) << "putting an entity on its own row changes nothing";

  EntitySlots b = a;
  b.assign(3, 0);  // out of order: the run moves into the hash map
  EXPECT_FALSE(b.is_identity());
  EXPECT_EQ(b.slot_of(3), 0u);
  EXPECT_EQ(b.slot_of(0), 0u);
  EXPECT_FALSE(a == b);
  b.assign(3, 3);
  EXPECT_TRUE(a == b) << "equality is of the pairs, not of the form";
}

// A store whose middle entity goes: the last row moves into its place, the
// map leaves its identity form, and the reinsert (a rolled-back delete) puts
// every entity back on its old row.
TEST(EntitySlotsTest, AStoreKeepsItsRowsThroughARemovalAndItsUndo) {
  EmbeddingStore s = embedding_store_new_with_metric(1, std::nullopt);
  for (std::uint64_t e = 0; e < 4; ++e) ASSERT_EQ(embedding_store_set(s, e, std::vector<float>{float(e)}).value(), e);
  EXPECT_TRUE(s.entity_to_slot.is_identity());

  std::optional<RemovedVector> removed = embedding_store_remove(s, 1);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(s.entity_to_slot.size(), 3u);
  EXPECT_EQ(s.entity_to_slot.slot_of(3), 1u);
  EXPECT_EQ(s.entity_to_slot.slot_of(1), std::nullopt);
  EXPECT_EQ(embedding_store_get(s, 3)->vector, std::vector<float>{3});
  EXPECT_EQ(embedding_store_get(s, 2)->vector, std::vector<float>{2});

  embedding_store_reinsert(s, 1, std::move(*removed));
  for (std::uint64_t e = 0; e < 4; ++e) {
    EXPECT_EQ(s.entity_to_slot.slot_of(e), e);
    EXPECT_EQ(s.slot_to_entity[e], e);
    EXPECT_EQ(embedding_store_get(s, e)->vector, std::vector<float>{float(e)});
  }

  // Entities set out of order sit on the rows they were given.
  EmbeddingStore t = embedding_store_new_with_metric(1, std::nullopt);
  for (std::uint64_t e : {5u, 0u, 1u}) ASSERT_TRUE(embedding_store_set(t, e, std::vector<float>{float(e)}).ok());
  EXPECT_EQ(t.entity_to_slot.slot_of(5), 0u);
  EXPECT_EQ(t.entity_to_slot.slot_of(0), 1u);
  EXPECT_EQ(t.entity_to_slot.slot_of(1), 2u);
  EXPECT_EQ(embedding_store_get(t, 5)->vector, std::vector<float>{5});
}

}  // namespace
}  // namespace tessel::embeddings
