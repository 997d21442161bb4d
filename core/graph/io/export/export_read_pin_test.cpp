#include "graph/io/export/export_read_pin.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/io/export/rdf_export.h"

namespace tessel::exports {
namespace {

TEST(RdfFormatWordTest, KnowsTheFourWordsInAnyCaseAndNothingElse) {
  const std::vector<std::pair<std::string, std::optional<RdfFormat>>> cases = {
      {"nq", RdfFormat::NQuads},     {"NQ", RdfFormat::NQuads},
      {"NQuads", RdfFormat::NQuads}, {"N-Quads", RdfFormat::NQuads},
      {"TRIG", RdfFormat::TriG},     {"trig", RdfFormat::TriG},
      {" nq", std::nullopt},         {"ttl", std::nullopt},
      {"nt", std::nullopt},          {"", std::nullopt},
      {"trig ", std::nullopt},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(parse_rdf_format(word), want) << "'" << word << "'";
}

// The export's guard is one of the arena's guards: renewed every batch, it
// frees what the rows before read, and it is never held twice.
TEST(ExportReadPinTest, ADiskStorageRenewsItsGuardEveryBatchAndAMemoryOneHoldsNone) {
  ASSERT_EQ(setenv("TESSEL_EXPORT_BATCH_ROWS", "3", 1), 0);
  storage::GraphBackend disk{storage::DiskStorage{}};
  storage::RecordArena& arena = *disk.disk()->arena;
  auto active = [&arena] {
    MutexLock lock(arena.guard_mu);
    return arena.active.size();
  };
  {
    ExportReadPin reading = start_export_read_pin(disk);
    ASSERT_FALSE(reading.pin.empty());
    std::vector<std::uint64_t> held;
    std::vector<std::size_t> placed;
    for (int row = 1; row <= 7; ++row) {
      (void)storage::pin_materialized_node(arena, storage::NodeRecord{});
      advance_export_row(reading);
      ASSERT_FALSE(reading.pin.empty());
      held.push_back(reading.pin.epoch());
      placed.push_back(arena.nodes.size());
      EXPECT_EQ(active(), 1u) << "one guard at a time";
    }
    // Renewed after rows 3 and 6, and never in between; each renewal frees
    // the records the rows before it placed.
    EXPECT_EQ(held[0], held[1]);
    EXPECT_NE(held[2], held[1]);
    EXPECT_EQ(held[2], held[3]);
    EXPECT_EQ(held[3], held[4]);
    EXPECT_NE(held[5], held[4]);
    EXPECT_EQ(held[5], held[6]);
    EXPECT_EQ(placed, (std::vector<std::size_t>{1, 2, 0, 1, 2, 0, 1}));
  }
  EXPECT_EQ(active(), 0u) << "the export's end lets its guard go";
  EXPECT_EQ(arena.nodes.size(), 0u);

  // Under an older guard (a caller's), a renewal frees nothing that guard
  // may still use.
  {
    const storage::ArenaGuard outer = storage::begin_arena_guard(disk);
    ExportReadPin reading = start_export_read_pin(disk);
    for (int row = 1; row <= 3; ++row) {
      (void)storage::pin_materialized_node(arena, storage::NodeRecord{});
      advance_export_row(reading);
    }
    EXPECT_EQ(arena.nodes.size(), 3u);
    EXPECT_EQ(active(), 2u);
  }
  EXPECT_EQ(arena.nodes.size(), 0u);

  // A copy of the storage has an arena of its own.
  const storage::GraphBackend copy = storage::clone_backend(disk);
  const storage::ArenaGuard on_copy = storage::begin_arena_guard(copy);
  EXPECT_EQ(active(), 0u);

  storage::GraphBackend memory = storage::GraphBackend::memory();
  ExportReadPin reading = start_export_read_pin(memory);
  for (int row = 0; row < 7; ++row) advance_export_row(reading);
  EXPECT_TRUE(reading.pin.empty());
  ASSERT_EQ(unsetenv("TESSEL_EXPORT_BATCH_ROWS"), 0);
}

}  // namespace
}  // namespace tessel::exports
