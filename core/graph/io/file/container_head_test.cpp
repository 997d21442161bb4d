#include "graph/io/file/container_head.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "graph/io/file/load_estimate.h"
#include "graph/io/file/metadata_head.h"

namespace tessel::graph_file {
namespace {

namespace fsys = std::filesystem;

std::string message_of(const GraphError& e) {
  const auto* io = e.as<GraphError::FileIo>();
  return io != nullptr ? io->error.message : e.to_string();
}

// A container whose head is the given record; sections are filler bytes of
// the recorded sizes.
std::string container_for(const metadata::FileMetadata& m, std::uint32_t header_core_version) {
  ContainerPieces p;
  p.core_data_version = header_core_version;
  p.head = metadata::write_file_metadata_head(m);
  p.topology.assign(m.topology_compressed_size, 't');
  if (m.edge_embeddings_compressed_size != 0) p.optional_sections[1].assign(m.edge_embeddings_compressed_size, 'e');
  return assemble_container(p).value();
}

metadata::FileMetadata small_head() {
  metadata::FileMetadata m;
  m.core_data_version = 3;
  m.topology_compressed_size = 8;
  m.section_digests["topology"] = section_crc32("tttttttt");
  return m;
}

TEST(ContainerHead, ChecksBeforeTheFirstSection) {
  auto error_of = [](const std::string& bytes, const LoadOptions& options = {}) {
    auto plan = begin_container_read(bytes, "v7", options);
    return plan.ok() ? std::string("ok") : message_of(plan.error());
  };
  metadata::FileMetadata m = small_head();
  std::string good = container_for(m, 3);
  auto plan = begin_container_read(good, "v7", {});
  ASSERT_TRUE(plan.ok()) << plan.error().to_string();
  EXPECT_EQ(plan->head, m);
  EXPECT_EQ(plan->target_mode, StorageMode::Memory);
  EXPECT_EQ(plan->cursor.take(8, "topology").value(), "tttttttt");

  // The head's digests travel with the cursor.
  std::string flipped = good;
  flipped[flipped.size() - 1] = 'x';
  auto corrupt = begin_container_read(flipped, "v7", {});
  ASSERT_TRUE(corrupt.ok());
  auto section = corrupt->cursor.take(8, "topology");
  ASSERT_FALSE(section.ok());
  EXPECT_NE(message_of(section.error()).find("the 'topology' section of this .tqz file is corrupt"), std::string::npos);

  EXPECT_EQ(error_of(container_for(m, 4)), "portable header and metadata core-data versions disagree");
  metadata::FileMetadata v4 = m;
  v4.core_data_version = 4;
  EXPECT_EQ(error_of(container_for(v4, 4)), "core data version 4 requires a non-empty edge_embeddings section");
  v4.edge_embeddings_compressed_size = 3;
  EXPECT_EQ(error_of(container_for(v4, 4)), "ok");
  metadata::FileMetadata v3 = m;
  v3.edge_embeddings_compressed_size = 3;
  EXPECT_EQ(error_of(container_for(v3, 3)), "edge_embeddings section requires core data version 4");

  std::string bad_json = encode_header(3, 3) + "{x}";
  EXPECT_TRUE(error_of(bad_json).starts_with("failed to parse v7 metadata: ")) << error_of(bad_json);
}

TEST(ContainerHead, StorageModes) {
  metadata::FileMetadata m = small_head();
  m.storage_mode = "mapped";
  std::string mapped = container_for(m, 3);
  EXPECT_EQ(begin_container_read(mapped, "v7", {})->target_mode, StorageMode::Mapped);
  LoadOptions to_memory;
  to_memory.storage_mode = StorageMode::Memory;
  EXPECT_EQ(begin_container_read(mapped, "v7", to_memory)->target_mode, StorageMode::Memory);
  LoadOptions to_disk;
  to_disk.storage_mode = StorageMode::Disk;
  auto refused = begin_container_read(mapped, "v7", to_disk);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().as<GraphError::FileIo>()->error.kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(message_of(refused.error()),
            "a 'mapped' graph cannot be converted to disk mode in place: a disk graph is a directory, not a file. "
            "Call `enable_disk_mode()` on the opened graph and save it to a directory path, or create the directory "
            "graph directly.");
  m.storage_mode = "default";
  EXPECT_TRUE(
      message_of(begin_container_read(container_for(m, 3), "v7", to_disk).error()).starts_with("a 'memory' graph"));

  m.storage_mode = "disk";
  EXPECT_EQ(message_of(begin_container_read(container_for(m, 3), "v7", {}).error()),
            "portable .tqz metadata records storage mode 'disk', but a disk-mode graph is a directory, never a "
            "portable file. Refusing to load it as one \xe2\x80\x94 open the disk graph's directory instead, or "
            "rebuild the file from its source.");
  m.storage_mode = "tape";
  EXPECT_EQ(message_of(begin_container_read(container_for(m, 3), "v7", {}).error()),
            "graph metadata records storage mode 'tape', which this build does not recognise (known modes: "
            "'memory', 'mapped', 'disk'). The graph was probably written by a newer tessel \xe2\x80\x94 upgrade "
            "tessel, or rebuild the graph from its source.");
}

metadata::FileMetadata estimate_head() {
  metadata::FileMetadata m;
  m.core_data_version = 3;
  m.topology_compressed_size = 5000;
  metadata::PortableColumnSection s;
  s.type_name = "Person";
  s.compressed_size = 20000;
  s.row_count = 1000;
  s.columns = {{"a", "int64"}, {"b", "string"}};
  m.column_sections.push_back(s);
  return m;
}

TEST(LoadEstimateFromHead, TermsAndIndexes) {
  metadata::FileMetadata m = estimate_head();
  LoadEstimate e = compute_load_estimate(m);
  EXPECT_EQ(e.section_heap_bytes, 120000u);
  EXPECT_EQ(e.transient_peak_bytes, 90000u);
  EXPECT_EQ(e.node_rows, 1000u);
  EXPECT_EQ(e.index_rebuild_bytes, 0u);

  m.property_index_keys = {{"Person", "a"}};
  e = compute_load_estimate(m);
  EXPECT_EQ(e.index_rebuild_bytes, 10000u);
  EXPECT_EQ(e.declared_indexes, 1u);
  m.unique_constraint_keys = {{"Person", {"b"}}};
  m.range_index_keys = {{"Ghost", "x"}};  // no section: counted, no bytes
  m.composite_index_keys = {{"Person", {"a", "b"}}};
  e = compute_load_estimate(m);
  EXPECT_EQ(e.index_rebuild_bytes, 10000u + 1000u * (72 + 48) + 1000u * 19);
  EXPECT_EQ(e.declared_indexes, 4u);

  std::span<const metadata::PortableColumnSection> sections(m.column_sections);
  std::vector<std::string> one_int{"a"}, one_string{"b"}, pair{"a", "b"}, unknown{"zzz"};
  EXPECT_EQ(index_row_bytes(sections, "Person", one_int), 10u);
  EXPECT_EQ(index_row_bytes(sections, "Person", one_string), 14u);
  EXPECT_EQ(index_row_bytes(sections, "Person", pair), 19u);
  EXPECT_EQ(index_row_bytes(sections, "Person", unknown), 14u);

  // The ceiling refuses before anything is decompressed.
  std::string bytes = container_for(
      [] {
        metadata::FileMetadata h = estimate_head();
        h.topology_compressed_size = 0;
        return h;
      }(),
      3);
  LoadOptions tight;
  tight.max_load_bytes = 1000;
  auto refused = begin_container_read(bytes, "v7", tight);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().as<GraphError::FileIo>()->error.kind, IoErrorKind::OutOfMemory);
  tight.max_load_bytes = 210000;  // heap 120000 + peak 90000
  auto fits = begin_container_read(bytes, "v7", tight);
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->ceiling, std::make_pair(std::uint64_t{210000}, std::uint64_t{210000}));
}

class HeadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessel_headfile_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fsys::remove_all(dir_); }
  std::string dir_;
};

TEST_F(HeadFileTest, ReadingHeadsOfFilesAndDirectories) {
  metadata::FileMetadata m = estimate_head();
  m.checkpoint_lsn = 42;
  std::string file = dir_ + "/g.tqz";
  std::ofstream(file, std::ios::binary) << container_for(m, 3).substr(
      0, 13 + metadata::write_file_metadata_head(m).size());
  auto head = read_metadata_head(file);
  ASSERT_TRUE(head.ok()) << head.error().to_string();
  EXPECT_EQ(head->checkpoint_lsn, 42u);
  auto estimate = estimate_load_memory_file(file);  // sections are never read
  ASSERT_TRUE(estimate.ok());
  EXPECT_EQ(estimate->section_heap_bytes, 120000u);

  std::string disk = dir_ + "/disk";
  fsys::create_directory(disk);
  std::ofstream(disk + "/metadata.json") << metadata::write_file_metadata_json(m);
  EXPECT_EQ(read_metadata_head(disk)->checkpoint_lsn, 42u);
  auto refused = estimate_load_memory_file(disk);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().as<GraphError::FileIo>()->error.kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(message_of(refused.error()),
            "'" + disk +
                "' is a disk-mode graph directory, not a portable .tqz. Load memory is estimated from a "
                ".tqz's metadata head; a disk graph keeps its columns and indexes on disk and never rebuilds them at "
                "load, so the terms this reports would not describe it.");
  std::ofstream(disk + "/metadata.json") << "{";
  auto broken = read_metadata_head(disk);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().as<GraphError::FileIo>()->error.kind, IoErrorKind::InvalidData);

  std::string short_file = dir_ + "/short.tqz";
  std::ofstream(short_file, std::ios::binary) << std::string("RGF\x07\x02\x03\x00\x00\x00\x05", 10);
  EXPECT_EQ(message_of(estimate_load_memory_file(short_file).error()),
            "v7 file is truncated \xe2\x80\x94 header incomplete");
  std::string zero = dir_ + "/zero.tqz";
  std::ofstream(zero, std::ios::binary) << encode_header(3, 0) << "{}";
  EXPECT_TRUE(message_of(read_metadata_head(zero).error()).starts_with("failed to parse v7 metadata: "));
  auto missing = read_metadata_head(dir_ + "/none.tqz");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().as<GraphError::FileIo>()->error.kind, IoErrorKind::NotFound);
}

}  // namespace
}  // namespace tessel::graph_file

namespace tessel::graph_file {
namespace {

TEST(LoadOptionsFromEnv, CeilingAndDeferral) {
  struct Case {
    const char* mb;
    const char* defer;
    std::optional<std::uint64_t> ceiling;
    bool deferred;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, std::nullopt, false, ""},
      {" 512 ", " YES ", 536870912u, true, ""},
      {"+0", "off", 0u, false, ""},
      {"", "", std::nullopt, false, ""},
      {"17592186044415", "1", 17592186044415ull * 1048576, true, ""},
      {"17592186044416", "On", UINT64_MAX, true, ""},
      {"-1", nullptr, std::nullopt, false,
       "tessel: ignoring TESSEL_MAX_LOAD_MB=\"-1\" \xe2\x80\x94 expected a whole number of megabytes; loading with "
       "NO memory ceiling\n"},
      {"1.5", nullptr, std::nullopt, false,
       "tessel: ignoring TESSEL_MAX_LOAD_MB=\"1.5\" \xe2\x80\x94 expected a whole number of megabytes; loading with "
       "NO memory ceiling\n"},
      {"+", "Maybe", std::nullopt, false,
       "tessel: ignoring TESSEL_DEFER_INDEX_REBUILD=\"maybe\" \xe2\x80\x94 expected one of 1/true/yes/on or "
       "0/false/no/off; loading with indexes built\ntessel: ignoring TESSEL_MAX_LOAD_MB=\"+\" \xe2\x80\x94 expected "
       "a whole number of megabytes; loading with NO memory ceiling\n"},
      {"99999999999999999999", nullptr, std::nullopt, false,
       "tessel: ignoring TESSEL_MAX_LOAD_MB=\"99999999999999999999\" \xe2\x80\x94 expected a whole number of "
       "megabytes; loading with NO memory ceiling\n"},
  };
  for (const Case& c : cases) {
    c.mb ? ::setenv("TESSEL_MAX_LOAD_MB", c.mb, 1) : ::unsetenv("TESSEL_MAX_LOAD_MB");
    c.defer ? ::setenv("TESSEL_DEFER_INDEX_REBUILD", c.defer, 1) : ::unsetenv("TESSEL_DEFER_INDEX_REBUILD");
    testing::internal::CaptureStderr();
    LoadOptions options = load_options_from_env();
    std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_EQ(options.max_load_bytes, c.ceiling) << (c.mb ? c.mb : "unset");
    EXPECT_EQ(options.defer_index_rebuild, c.deferred) << (c.defer ? c.defer : "unset");
    EXPECT_FALSE(options.storage_mode.has_value());
    EXPECT_EQ(warning, c.warning);
  }
  ::unsetenv("TESSEL_MAX_LOAD_MB");
  ::unsetenv("TESSEL_DEFER_INDEX_REBUILD");
}

}  // namespace
}  // namespace tessel::graph_file
