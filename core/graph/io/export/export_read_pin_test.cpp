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

TEST(ExportReadPinTest, ADiskStorageRenewsItsPinEveryBatchAndAMemoryOneHoldsNone) {
  ASSERT_EQ(setenv("TESSEL_EXPORT_BATCH_ROWS", "3", 1), 0);
  storage::GraphBackend disk{storage::DiskStorage{}};
  const std::shared_ptr<storage::ReaderRegistry> readers = disk.disk()->readers;
  {
    ExportReadPin reading = start_export_read_pin(disk);
    ASSERT_TRUE(reading.pin.has_value());
    std::vector<std::uint64_t> held;
    for (int row = 1; row <= 7; ++row) {
      advance_export_row(reading);
      ASSERT_TRUE(reading.pin.has_value());
      held.push_back(reading.pin->sequence());
      EXPECT_EQ(readers->count(), 1u) << "one registration at a time";
    }
    // Renewed after rows 3 and 6, and never in between.
    EXPECT_EQ(held[0], held[1]);
    EXPECT_NE(held[2], held[1]);
    EXPECT_EQ(held[2], held[3]);
    EXPECT_EQ(held[3], held[4]);
    EXPECT_NE(held[5], held[4]);
    EXPECT_EQ(held[5], held[6]);
    EXPECT_EQ(readers->oldest(), held[6]);
  }
  EXPECT_EQ(readers->count(), 0u) << "the export's end lets its pin go";
  // A copy of the storage registers its readers in the same registry.
  const storage::GraphBackend copy = storage::clone_backend(disk);
  std::optional<storage::ReaderPin> on_copy = storage::pin_storage_reader(copy);
  EXPECT_EQ(readers->count(), 1u);

  storage::GraphBackend memory = storage::GraphBackend::memory();
  ExportReadPin reading = start_export_read_pin(memory);
  for (int row = 0; row < 7; ++row) advance_export_row(reading);
  EXPECT_FALSE(reading.pin.has_value());
  ASSERT_EQ(unsetenv("TESSEL_EXPORT_BATCH_ROWS"), 0);
}

}  // namespace
}  // namespace tessel::exports
