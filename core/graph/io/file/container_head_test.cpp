/*
 * Builds small graph files in memory, alters one byte, length or field at a time, and pins which
 * check refuses the result and with what text. small_head and estimate_head supply metadata
 * records, and container_for turns a record into a sealed file with filler sections, so a test
 * edits the record before building or the bytes after. The fixture writes such bytes to a
 * temporary directory to exercise the readers that take a path. The last test changes process-wide
 * environment variables, so nothing else may read them concurrently.
 */
#include "graph/io/file/container_head.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "graph/io/file/load_estimate.h"
#include "graph/io/file/metadata_head.h"
#include "tests/file_bytes.h"

namespace tessel::graph_file {
namespace {

namespace fsys = std::filesystem;

using test_support::message_of;

// A container whose head is the given record; sections are filler bytes of
// the recorded sizes.
std::string container_for(const metadata::FileMetadata& m, std::uint32_t header_core_version) {
  // The header's version is a separate argument so that a test can make it disagree with the head.
  // Of the optional sections only edge_embeddings, at index 1, gets filler; a record that gives
  // another one a length yields a file lacking those bytes, which the overflow case relies on.
  ContainerPieces p;
  p.core_data_version = header_core_version;
  p.head = metadata::write_file_metadata_head(m);
  p.topology.assign(m.topology_compressed_size, 't');
  for (const auto& section : m.column_sections) p.column_sections.emplace_back(section.compressed_size, 'c');
  if (m.edge_embeddings_compressed_size != 0) p.optional_sections[1].assign(m.edge_embeddings_compressed_size, 'e');
  return assemble_container(p).value();
}

metadata::FileMetadata small_head() {
  metadata::FileMetadata m;
  m.core_data_version = 3;
  m.topology_compressed_size = 8;
  // The digest is that of the eight 't' bytes container_for writes for this length, so the two
  // lines must change together.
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
  // take hands back the stored bytes once they match the digest, and this also shows that the
  // cursor starts at the topology section.
  EXPECT_EQ(plan->cursor.take(8, "topology").value(), "tttttttt");

  // The head's digests travel with the cursor.
  std::string flipped = good;
  // The byte just before the seal is the last topology byte. The head is untouched, so its seal
  // still verifies and the open succeeds; the damage shows only when the section is taken.
  flipped[flipped.size() - 1 - kHeadSealSize] = 'x';
  auto corrupt = begin_container_read(flipped, "v7", {});
  ASSERT_TRUE(corrupt.ok());
  auto section = corrupt->cursor.take(8, "topology");
  ASSERT_FALSE(section.ok());
  EXPECT_NE(message_of(section.error()).find("the 'topology' section of this .tqz file is corrupt"), std::string::npos);

  // The header says 4 while the head says 3.
  EXPECT_EQ(error_of(container_for(m, 4)), "portable header and metadata core-data versions disagree");
  metadata::FileMetadata v4 = m;
  v4.core_data_version = 4;
  EXPECT_EQ(error_of(container_for(v4, 4)), "core data version 4 requires a non-empty edge_embeddings section");
  // With header and head both at 4, a three-byte section is enough to satisfy the rule.
  v4.edge_embeddings_compressed_size = 3;
  EXPECT_EQ(error_of(container_for(v4, 4)), "ok");
  metadata::FileMetadata v3 = m;
  v3.edge_embeddings_compressed_size = 3;
  EXPECT_EQ(error_of(container_for(v3, 3)), "edge_embeddings section requires core data version 4");

  // The header announces a three-byte head, the length of {x}. No seal follows, so the JSON error
  // itself is reported rather than a corrupt head.
  std::string bad_json = encode_header(3, 3) + "{x}";
  EXPECT_TRUE(error_of(bad_json).starts_with("failed to parse v7 metadata: ")) << error_of(bad_json);
}

// The container without its seal, as writers before the seal left it.
std::string unsealed(const std::string& sealed) { return sealed.substr(0, sealed.size() - kHeadSealSize); }

TEST(ContainerHead, TheHeadMustAccountForTheWholeFile) {
  auto error_of = [](const std::string& bytes) {
    auto plan = begin_container_read(bytes, "v7", {});
    return plan.ok() ? std::string("ok") : message_of(plan.error());
  };
  metadata::FileMetadata m = small_head();
  const std::string good = container_for(m, 3);
  // 13 is the size of the fixed header that precedes the JSON.
  const std::size_t head_end = 13 + metadata::write_file_metadata_head(m).size();
  ASSERT_EQ(good.size(), head_end + 8 + kHeadSealSize);
  EXPECT_EQ(good.substr(good.size() - kHeadSealSize, 4), "RGFH");
  EXPECT_EQ(error_of(good), "ok");
  EXPECT_EQ(error_of(unsealed(good)), "ok") << "files written before the seal still load";

  // Any change to the head breaks the seal, whatever it does
  // to the JSON; the message names both digests.
  const char* const kCorruptHead = "the metadata head of this .tqz file is corrupt";
  // At offset 13 the opening brace 0x7b becomes 0x7f, so the parse fails too; the expected text
  // shows that the seal mismatch takes precedence over the parse error.
  for (std::size_t at : {std::size_t{13}, std::size_t{14}, head_end - 2}) {
    std::string bad = good;
    bad[at] ^= 0x04;
    EXPECT_TRUE(error_of(bad).starts_with(kCorruptHead)) << at << ": " << error_of(bad);
  }
  std::string bad = good;
  bad[20] ^= 0x01;
  // The digest covers everything before head_end, header included, not just the JSON. The recorded
  // value can be recomputed from the unaltered bytes because the seal was written over them.
  const std::uint32_t computed = section_crc32(std::string_view(bad).substr(0, head_end));
  const std::uint32_t recorded = section_crc32(std::string_view(good).substr(0, head_end));
  EXPECT_EQ(error_of(bad),
            fmt::format("the metadata head of this .tqz file is corrupt \xe2\x80\x94 it does not match the CRC32 "
                        "digest recorded when the file was written (recorded 0x{:08x}, computed 0x{:08x}). Restore "
                        "the file from a backup or rebuild the graph from its source.",
                        recorded, computed));
  // A damaged seal is a damaged file too.
  std::string bad_seal = good;
  // The last byte belongs to the digest, so the tag still marks a seal, but one that does not
  // match. The topology ends eight bytes before the end of the file, which rules out the
  // older-file exception.
  bad_seal[bad_seal.size() - 1] ^= 0x80;
  EXPECT_TRUE(error_of(bad_seal).starts_with(kCorruptHead));
  bad_seal = good;
  bad_seal[bad_seal.size() - kHeadSealSize] = 'X';  // no longer a seal: eight bytes nobody accounts for
  EXPECT_TRUE(error_of(bad_seal).starts_with("this .tqz file holds 8 byte(s) after its last section"));
  // An older file whose last section happens to end like a seal still loads.
  metadata::FileMetadata lookalike = small_head();
  lookalike.section_digests.clear();
  std::string old_file = unsealed(container_for(lookalike, 3));
  // The replacement fills the whole eight-byte topology section. It looks like a seal with a wrong
  // digest, yet the recorded sections end exactly at the end of the file, so the head is accepted.
  old_file.replace(old_file.size() - 8, 8, "RGFH\x01\x02\x03\x04");
  EXPECT_EQ(error_of(old_file), "ok");

  // Bytes the head does not account for, and sections it names that the
  // file lacks, are refused with or without a seal.
  EXPECT_EQ(error_of(unsealed(good) + "junk!"),
            "this .tqz file holds 5 byte(s) after its last section that its metadata does not account for; the "
            "metadata is damaged or the file was altered after it was written. Restore the file from a backup or "
            "rebuild the graph from its source.");
  metadata::FileMetadata extra = small_head();
  // The digest value is arbitrary; the name alone triggers the refusal, since no column section
  // called Person exists.
  extra.section_digests["columns:Person"] = 7;
  for (const std::string& bytes : {container_for(extra, 3), unsealed(container_for(extra, 3))}) {
    EXPECT_EQ(error_of(bytes),
              "the metadata of this .tqz file records a CRC32 digest for a 'columns:Person' section that the file "
              "does not hold; the metadata is damaged. Restore the file from a backup or rebuild the graph from "
              "its source.");
  }
  // The cuts leave 7, 3 and 1 bytes of the seal. What is left still matches the start of the tag,
  // so all three are reported as truncation at the offset where the topology ends.
  for (std::size_t cut : {std::size_t{1}, std::size_t{5}, kHeadSealSize - 1}) {
    EXPECT_EQ(error_of(good.substr(0, good.size() - cut)),
              fmt::format("file is truncated \xe2\x80\x94 the head seal needs 8 bytes at offset {}", head_end + 8));
  }
  // Nine bytes are removed, the whole seal and one topology byte, so the topology has 7 of its 8
  // bytes and the walk fails there before any seal is considered.
  EXPECT_EQ(error_of(good.substr(0, good.size() - kHeadSealSize - 1)),
            fmt::format("file is truncated \xe2\x80\x94 topology section needs 8 bytes at offset {}", head_end));
  metadata::FileMetadata huge = small_head();
  // Adding this length to any offset above 4 exceeds 64 bits. The walk must report the overflow; a
  // wrapped sum would look like a small, valid end.
  huge.vector_index_compressed_size = UINT64_MAX - 4;
  EXPECT_EQ(error_of(container_for(huge, 3)), "vector_index section offset overflow");

  // Keys the record does not know are skipped, whatever their value: one
  // written by a newer writer, and one that differs from a known key only in
  // letter case (storage_mode written with a capital S).
  std::string extended = metadata::write_file_metadata_head(m);
  ASSERT_EQ(extended.front(), '{');
  // Inserted right after the opening brace, with a trailing comma so that the existing members
  // follow on. Were the capitalised key taken for storage_mode, the open would be refused as a
  // disk graph.
  extended.insert(1, R"("Storage_mode":"disk","zz_future":{"deep":[[1,2],{"x":null}]},)");
  // Assembled by hand because container_for writes its head from a record, which has no place for
  // unknown keys.
  ContainerPieces pieces;
  pieces.core_data_version = 3;
  pieces.head = extended;
  pieces.topology.assign(8, 't');
  auto skipped = begin_container_read(assemble_container(pieces).value(), "v7", {});
  ASSERT_TRUE(skipped.ok()) << message_of(skipped.error());
  EXPECT_EQ(skipped->head, m);
  EXPECT_EQ(skipped->target_mode, StorageMode::Memory);
}

TEST(ContainerHead, StorageModes) {
  metadata::FileMetadata m = small_head();
  m.storage_mode = "mapped";
  std::string mapped = container_for(m, 3);
  EXPECT_EQ(begin_container_read(mapped, "v7", {})->target_mode, StorageMode::Mapped);
  LoadOptions to_memory;
  to_memory.storage_mode = StorageMode::Memory;
  // A requested mode overrides the recorded one.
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
  // The recorded alias is turned into a mode and back into a name, so the message says 'memory'
  // and not 'default'.
  m.storage_mode = "default";
  EXPECT_TRUE(
      message_of(begin_container_read(container_for(m, 3), "v7", to_disk).error()).starts_with("a 'memory' graph"));

  m.storage_mode = "disk";
  // Refused without any storage mode being requested: the recorded mode alone decides.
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

// The expected byte counts in the tests below depend on these sizes, the row count and the column
// types; changing one means working them out again.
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

  // One index on the int64 column costs 10 bytes per row, so 1000 rows give 10000.
  m.property_index_keys = {{"Person", "a"}};
  e = compute_load_estimate(m);
  EXPECT_EQ(e.index_rebuild_bytes, 10000u);
  EXPECT_EQ(e.declared_indexes, 1u);
  m.unique_constraint_keys = {{"Person", {"b"}}};
  m.range_index_keys = {{"Ghost", "x"}};  // no section: counted, no bytes
  m.composite_index_keys = {{"Person", {"a", "b"}}};
  e = compute_load_estimate(m);
  // The terms are the property index at 10000, the unique constraint at 1000 * 120 = 120000 and
  // the composite index at 1000 * 19 = 19000, or 149000 in all. The Ghost index adds nothing here
  // but raises the count below to 4.
  EXPECT_EQ(e.index_rebuild_bytes, 10000u + 1000u * (72 + 48) + 1000u * 19);
  EXPECT_EQ(e.declared_indexes, 4u);

  std::span<const metadata::PortableColumnSection> sections(m.column_sections);
  std::vector<std::string> one_int{"a"}, one_string{"b"}, pair{"a", "b"}, unknown{"zzz"};
  EXPECT_EQ(index_row_bytes(sections, "Person", one_int), 10u);
  EXPECT_EQ(index_row_bytes(sections, "Person", one_string), 14u);
  // The pair costs 19, less than 10 + 14, so a composite index is not priced as the sum of its
  // single columns. The unknown column below is priced like the string one.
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
  // The estimate equals the ceiling exactly, which pins that a load is refused only above its
  // ceiling and not at it.
  tight.max_load_bytes = 210000;  // heap 120000 + peak 90000
  auto fits = begin_container_read(bytes, "v7", tight);
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->ceiling, std::make_pair(std::uint64_t{210000}, std::uint64_t{210000}));
}

class HeadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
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
  // Keeps the header and the head and drops the sections and the seal. The temporary stream is
  // destroyed at the end of the statement, which flushes the file before it is read back.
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
  // For a directory the reader takes the head from metadata.json, here plain JSON with no
  // container header or seal around it.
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
  // Opening the stream truncates the earlier file, leaving an unfinished object.
  std::ofstream(disk + "/metadata.json") << "{";
  auto broken = read_metadata_head(disk);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().as<GraphError::FileIo>()->error.kind, IoErrorKind::InvalidData);

  std::string short_file = dir_ + "/short.tqz";
  // The explicit length is needed because the text contains zero bytes, which would end it early.
  // Ten bytes are three short of the 13-byte header.
  std::ofstream(short_file, std::ios::binary) << std::string("RGF\x07\x02\x03\x00\x00\x00\x05", 10);
  EXPECT_EQ(message_of(estimate_load_memory_file(short_file).error()),
            "v7 file is truncated \xe2\x80\x94 header incomplete");
  // The head alone is read, but never believed when its seal disagrees.
  std::string sealed = dir_ + "/sealed.tqz";
  std::string bytes = container_for(m, 3);
  // Offset 20 lies inside the JSON. The seal keeps its old digest, so the path reader, the
  // estimate and the in-memory reader must all refuse the head.
  bytes[20] ^= 0x01;
  std::ofstream(sealed, std::ios::binary) << bytes;
  EXPECT_TRUE(message_of(read_metadata_head(sealed).error())
                  .starts_with("the metadata head of this .tqz file is "
                               "corrupt"));
  EXPECT_TRUE(message_of(estimate_load_memory_file(sealed).error()).starts_with("the metadata head of"));
  EXPECT_TRUE(message_of(read_metadata_head_bytes(bytes, "b").error()).starts_with("the metadata head of"));
  // The same XOR a second time restores the byte, proving that the flipped bit alone caused the
  // refusals.
  bytes[20] ^= 0x01;
  EXPECT_EQ(read_metadata_head_bytes(bytes, "b").value(), m);

  std::string zero = dir_ + "/zero.tqz";
  // The header declares a head of length zero, so the parser gets an empty text and the braces
  // count as bytes after the head. Two bytes cannot hold a seal, so the parse error comes through.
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
  // A null mb or defer means the variable is unset, which is distinct from an empty string even
  // though both leave the defaults.
  struct Case {
    const char* mb;
    const char* defer;
    std::optional<std::uint64_t> ceiling;
    bool deferred;
    std::string warning;
  };
  // 512 becomes 512 * 1048576 = 536870912. The two 14-digit rows sit on either side of the
  // saturation point, while the 20-digit number exceeds 64 bits and is rejected outright, leaving
  // no ceiling. The row with two bad values fixes the order of the warnings: deferral first, then
  // the ceiling.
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
    // Both variables are set or cleared in each round, so no value leaks from the previous case.
    c.mb ? ::setenv("TESSEL_MAX_LOAD_MB", c.mb, 1) : ::unsetenv("TESSEL_MAX_LOAD_MB");
    c.defer ? ::setenv("TESSEL_DEFER_INDEX_REBUILD", c.defer, 1) : ::unsetenv("TESSEL_DEFER_INDEX_REBUILD");
    // Capture has to begin before the call, because the warnings are written to stderr while the
    // variables are being read.
    testing::internal::CaptureStderr();
    LoadOptions options = load_options_from_env();
    std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_EQ(options.max_load_bytes, c.ceiling) << (c.mb ? c.mb : "unset");
    EXPECT_EQ(options.defer_index_rebuild, c.deferred) << (c.defer ? c.defer : "unset");
    EXPECT_FALSE(options.storage_mode.has_value());
    // Compares the whole output, so an empty string asserts that nothing was printed.
    EXPECT_EQ(warning, c.warning);
  }
  ::unsetenv("TESSEL_MAX_LOAD_MB");
  ::unsetenv("TESSEL_DEFER_INDEX_REBUILD");
}

}  // namespace
}  // namespace tessel::graph_file
