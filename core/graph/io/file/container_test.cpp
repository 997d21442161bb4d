/*
 * Tests the .tqz container layer in the order a reader meets the bytes: the version gate, the
 * 13-byte header and its head, the sections, the closing seal, and last the file on disk. Refusal
 * texts are pinned down along with the refusals, because they tell the user what to do next.
 * sample_pieces gives the section and file tests one small container; assemble_container turns it
 * into bytes, and read_back walks those with a SectionCursor, checking them against the CRC-32
 * values from digests_of. The file tests run in a temporary directory of their own.
 */
#include "graph/io/file/container.h"

#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/fault_injection.h"

namespace tessel::graph_file::container_test {
namespace {

// EXPECT_NE does not stop the test, so the null case must return before the pointer is used. Every
// refusal read through here is also checked to be of kind InvalidData, which callers therefore
// need not repeat.
std::string message_of(const GraphError& error) {
  const auto* io = error.as<GraphError::FileIo>();
  EXPECT_NE(io, nullptr);
  if (io == nullptr) return error.to_string();
  EXPECT_EQ(io->error.kind, IoErrorKind::InvalidData);
  return io->error.message;
}

// Returns an empty string when the gate accepts the bytes, so the caller's text comparison fails
// too and error() is not called on a success.
std::string gate_error(std::string_view bytes, std::string_view label = "'g.tqz'") {
  auto r = check_container_tag(bytes, label);
  EXPECT_FALSE(r.ok());
  return r.ok() ? std::string() : message_of(r.error());
}

// encode_header takes only the core data version and the head length, so version and codec are
// patched in afterwards at offsets 3 and 4, right behind the three magic bytes.
std::string header_bytes(std::uint8_t version, std::uint8_t codec, std::uint32_t core, std::uint32_t head_len) {
  std::string h = encode_header(core, head_len);
  h[3] = static_cast<char>(version);
  h[4] = static_cast<char>(codec);
  return h;
}

// Starts with a space because it is appended to a finished sentence. Versions 2 and 0 share it,
// while 3 and 4 have texts of their own.
const char* const kUpgradeTail =
    " This file was saved with an older version of tessel. Please rebuild the graph with the current version and "
    "save again. If you no longer have the original source but can still run the old binary, open the file there "
    "and export a portable copy with g.export_csv('backup/'), then rebuild here with "
    "tessel.from_blueprint('backup/blueprint.json').";

TEST(ContainerGate, VersionsAndTheirRefusals) {
  for (std::uint8_t v : {5, 6, 7, 8}) {
    auto label = check_container_tag(std::string("RGF") + static_cast<char>(v), "the byte buffer");
    ASSERT_TRUE(label.ok());
    EXPECT_EQ(*label, "v" + std::to_string(v));
  }
  EXPECT_EQ(gate_error(std::string("RGF\x04", 4)),
            "Unsupported pre-0.14 bincode persistence: .tqz container v4. This build reads Postcard persistence "
            "only. Open the artifact with tessel 0.13.4 and re-save or re-export it, then retry; alternatively "
            "rebuild it from the original source.");
  EXPECT_EQ(gate_error(std::string("RGF\x03", 4)),
            "tessel .tqz file format v3 is not supported by this binary. It predates the current RGF v5/Postcard "
            "container; the Value enum gained structured Node / Relationship / Path / List / Map variants, which "
            "changes the serialised property representation. Rebuild your graph from its original source (CSV, "
            "DataFrame, dataset loader) and save again, or downgrade tessel to the 0.9.x line if you need to read "
            "this file. If you no longer have the original source but can still run the old binary, open the file "
            "there and export a portable, format-stable copy with g.export_csv('backup/'), then rebuild here with "
            "tessel.from_blueprint('backup/blueprint.json').");
  EXPECT_EQ(gate_error(std::string("RGF\x02", 4)),
            std::string("Unrecognized .tqz container version 2 in 'g.tqz'.") + kUpgradeTail);
  // The explicit length 4 matters: built from the literal alone, the string would end at the zero
  // byte and the gate would see three bytes instead of version 0.
  EXPECT_EQ(gate_error(std::string("RGF\x00", 4), "the byte buffer"),
            std::string("Unrecognized .tqz container version 0 in the byte buffer.") + kUpgradeTail);
  // 11 is the first version above the supported 10, and 255 is the largest a byte can hold. Where
  // char is signed, 255 is stored as -1, so the expected text also proves that the byte is read
  // back as unsigned.
  for (int v : {11, 255}) {
    EXPECT_EQ(gate_error(std::string("RGF") + static_cast<char>(v)),
              "File uses .tqz container version " + std::to_string(v) +
                  ", but this library only supports up to version 10. Please upgrade tessel.");
  }
  // to_string() adds the "File I/O error: " prefix, which message_of leaves out of the texts
  // above.
  EXPECT_EQ(legacy_bincode_error("TQZCOLv1/raw column sidecar").to_string(),
            "File I/O error: Unsupported pre-0.14 bincode persistence: TQZCOLv1/raw column sidecar. This build "
            "reads Postcard persistence only. Open the artifact with tessel 0.13.4 and re-save or re-export it, "
            "then retry; alternatively rebuild it from the original source.");
}

TEST(ContainerGate, ForeignFilesAreDescribedByTheirFirstBytes) {
  const std::string tail =
      "). Check the path \xe2\x80\x94 a disk-mode graph is a directory, not a file inside it, and every .tqz tessel "
      "has ever written begins with RGF.";
  const std::string head =
      "'x' is not a tessel graph: it does not start with the .tqz container magic \"RGF\" (first bytes: ";
  // Eight bytes go in but only the first four are described. 03 and 04 are not printable, so the
  // quoted form is left out; "zzzz" in the next case is printable throughout and gets it.
  EXPECT_EQ(gate_error(std::string("PK\x03\x04rest", 8), "'x'"), head + "50 4b 03 04" + tail);
  EXPECT_EQ(gate_error("zzzz", "'x'"), head + "7a 7a 7a 7a = \"zzzz\"" + tail);
  EXPECT_EQ(gate_error(std::string("RG\x00\x7e", 4), "'x'"), head + "52 47 00 7e" + tail);
  // The magic is case sensitive: the fourth byte would be the accepted version 7, yet the
  // lower-case letters make this a foreign file.
  EXPECT_EQ(gate_error("rgf\x07", "'x'"), head + "72 67 66 07" + tail);
}

TEST(ContainerHeader, SizeLimitsAndReaderChecks) {
  auto error_of = [](const Result<ContainerHead>& r) { return r.ok() ? std::string("ok") : message_of(r.error()); };
  EXPECT_EQ(error_of(read_head_bytes("RGF", "the byte buffer")),
            "the byte buffer is too small to be a valid tessel graph.");
  // Length is judged before the magic, so three foreign bytes are called too small and not
  // described by their first bytes.
  EXPECT_EQ(error_of(read_head_bytes("PK\x03", "'p'")), "'p' is too small to be a valid tessel graph.");
  // Twelve bytes are one short of the header but already hold the version byte, so the message can
  // name v7.
  EXPECT_EQ(error_of(read_head_bytes(header_bytes(7, 2, 3, 0).substr(0, 12), "b")),
            "v7 file is truncated \xe2\x80\x94 header incomplete");
  // 67108864 is 64 MiB. No head bytes follow this header, so getting the limit message and not the
  // truncation one shows that the declared length is checked against the limit first.
  EXPECT_EQ(error_of(read_head_bytes(header_bytes(5, 2, 3, 67108865), "b")),
            "v5 metadata is 67108865 bytes; limit is 67108864");
  // The limit itself is accepted; the head is then simply missing.
  EXPECT_EQ(error_of(read_head_bytes(header_bytes(6, 2, 3, 67108864), "b")),
            "v6 file is truncated \xe2\x80\x94 metadata incomplete");
  EXPECT_EQ(error_of(read_head_bytes(header_bytes(7, 2, 3, 5) + "{}", "b")),
            "v7 file is truncated \xe2\x80\x94 metadata incomplete");

  // Codec tag and core data version are the reader's checks only.
  std::string odd = header_bytes(7, 9, 5, 2) + "{}";
  auto head = read_head_bytes(odd, "b");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->head, "{}");
  EXPECT_EQ(head->header.core_data_version, 5u);
  // odd carries both an unknown codec tag and a core data version that is too high. The codec is
  // what gets reported, so it is checked first; the next case uses codec 2 to reach the version
  // check.
  EXPECT_EQ(error_of(check_header(odd, "v7", true)),
            "v7 header has an invalid codec tag: unknown binary codec version 9");
  EXPECT_EQ(error_of(check_header(header_bytes(7, 2, 5, 2) + "{}", "v7", true)),
            "File uses core data version 5 but this library only supports up to version 4. Please upgrade tessel.");
  // Core data version 4 is the highest accepted. The declared head length of 2 must cut "{}tail"
  // down to "{}".
  std::string valid = header_bytes(7, 2, 4, 2) + "{}tail";
  auto good = check_header(valid, "v7", true);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->head, "{}");
  EXPECT_EQ(good->header.core_data_version, 4u);
}

// The head need not describe the sections, since read_back takes their lengths from these pieces.
// Filling only slots 1 and 7 leaves gaps, so absent optional sections are covered as well.
ContainerPieces sample_pieces() {
  ContainerPieces p;
  p.core_data_version = 4;
  p.head = R"({"opaque":"head"})";
  p.topology = "TOPOLOGY";
  p.column_sections = {"PERSON-COLS", "CITY"};
  p.optional_sections[1] = "EDGE-EMB";
  p.optional_sections[7] = "EDGE-TEXT";
  return p;
}

// Reads the sections back in container order, skipping absent optional ones.
Result<std::vector<std::string>> read_back(std::string_view bytes, const ContainerPieces& layout,
                                           std::map<std::string, std::uint32_t> digests) {
  ContainerHead head = TESSEL_TRY(read_head_bytes(bytes, "b"));
  // The first section starts right behind the head. Each take must use the order and size the
  // section was written with, because a wrong size shifts all later ones. The first take that
  // fails ends the function, and its error is what the tests inspect.
  SectionCursor cursor(bytes, kHeaderSize + head.head.size());
  cursor.set_digests(std::move(digests));
  std::vector<std::string> out{std::string(head.head)};
  out.emplace_back(TESSEL_TRY(cursor.take(layout.topology.size(), "topology")));
  for (std::size_t i = 0; i < layout.column_sections.size(); ++i) {
    // Only two names are provided for, so a third column section would need a name here and in
    // digests_of.
    std::string name = i == 0 ? "columns:Person" : "columns:City";
    out.emplace_back(TESSEL_TRY(cursor.take(layout.column_sections[i].size(), name)));
  }
  for (std::size_t i = 0; i < kOptionalSectionNames.size(); ++i) {
    if (layout.optional_sections[i].empty()) continue;
    out.emplace_back(TESSEL_TRY(cursor.take(layout.optional_sections[i].size(), kOptionalSectionNames[i])));
  }
  return out;
}

// The keys must equal the names read_back passes to take, because a section whose name has no
// digest is read unverified and a misspelt key would hide a mismatch.
std::map<std::string, std::uint32_t> digests_of(const ContainerPieces& p) {
  return {{"topology", section_crc32(p.topology)},
          {"columns:Person", section_crc32(p.column_sections[0])},
          {"columns:City", section_crc32(p.column_sections[1])},
          {"edge_embeddings", section_crc32(p.optional_sections[1])},
          {"edge_text_index", section_crc32(p.optional_sections[7])}};
}

TEST(ContainerSections, RoundTripWithDigests) {
  ContainerPieces p = sample_pieces();
  auto bytes = assemble_container(p);
  ASSERT_TRUE(bytes.ok());
  // The 13 bytes are the magic, version 7, codec 2, then two little-endian 32-bit numbers: core
  // data version 4 and head length 0x11, the 17 bytes of the sample head.
  EXPECT_EQ(bytes->substr(0, 13), std::string("RGF\x07\x02\x04\x00\x00\x00\x11\x00\x00\x00", 13));
  EXPECT_EQ(bytes->size(), 13 + p.head.size() + 8 + 11 + 4 + 8 + 9 + kHeadSealSize);
  // The seal closes the file: the tag, then the CRC-32 of header and head.
  std::string seal("RGFH");
  const std::uint32_t head_crc = section_crc32(bytes->substr(0, 13 + p.head.size()));
  // Appends the CRC lowest byte first, matching the little-endian numbers in the header.
  for (int i = 0; i < 4; ++i) seal.push_back(static_cast<char>((head_crc >> (8 * i)) & 0xff));
  EXPECT_EQ(bytes->substr(bytes->size() - kHeadSealSize), seal);
  // The cursor looks at nothing past the sections it is asked for.
  std::string with_tail = *bytes + "trailing junk";
  auto sections = read_back(with_tail, p, digests_of(p));
  ASSERT_TRUE(sections.ok()) << sections.error().to_string();
  EXPECT_EQ(*sections, (std::vector<std::string>{p.head, "TOPOLOGY", "PERSON-COLS", "CITY", "EDGE-EMB", "EDGE-TEXT"}));
  // 0xcbf43926 is the well-known check value of the standard CRC-32 for these nine digits, so a
  // different polynomial or bit order would show here.
  EXPECT_EQ(section_crc32("123456789"), 0xcbf43926u);
}

TEST(ContainerSections, ALargeSectionsDigestIsTheDigestOfItsWholeBytes) {
  // Slices digested apart and combined give the one-pass CRC-32, whatever
  // the length of the last slice.
  std::string bytes(std::size_t{40} << 20, '\0');
  // A fixed seed makes the data the same on every run. The top byte is used because the low bits
  // of such a generator repeat after short periods.
  std::uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  // The cuts leave 40 MiB, 40 MiB less one byte, 32 MiB plus 7 bytes and 17 MiB less 5 bytes, so
  // both round and uneven lengths are tried.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, (std::size_t{8} << 20) - 7, (std::size_t{23} << 20) + 5}) {
    const std::string_view part = std::string_view(bytes).substr(cut);
    const std::uint32_t whole = static_cast<std::uint32_t>(
        ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(part.data()), static_cast<uInt>(part.size())));
    EXPECT_EQ(section_crc32(part), whole) << cut;
  }
}

TEST(ContainerSections, CorruptionTruncationAndOverflow) {
  ContainerPieces p = sample_pieces();
  std::string bytes = assemble_container(p).value();
  std::string flipped = bytes;
  // Offset 2 is the P of "TOPOLOGY"; flipping its lowest bit turns it into Q while the length
  // stays 8, so only the digest can reveal the change.
  flipped[13 + p.head.size() + 2] ^= 0x01;  // inside the topology section
  auto bad = read_back(flipped, p, digests_of(p));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(message_of(bad.error()),
            fmt::format("the 'topology' section of this .tqz file is corrupt \xe2\x80\x94 it does not match the CRC32 "
                        "digest recorded when the file was written (recorded 0x{:08x}, computed 0x{:08x}). Restore "
                        "the file from a backup or rebuild the graph from its source.",
                        section_crc32("TOPOLOGY"), section_crc32(flipped.substr(13 + p.head.size(), 8))));
  // Without digests (or without that name) the section is read unverified.
  EXPECT_TRUE(read_back(flipped, p, {}).ok());
  auto partial = digests_of(p);
  partial.erase("topology");
  EXPECT_TRUE(read_back(flipped, p, partial).ok());

  // Leading zeros of the digests are kept.
  SectionCursor zero(bytes, 13 + p.head.size());
  // A made-up digest with five leading zeros forces a mismatch, so the message has to print it
  // padded to eight digits.
  zero.set_digests({{"topology", 0x00000abcu}});
  auto z = zero.take(8, "topology");
  ASSERT_FALSE(z.ok());
  EXPECT_NE(message_of(z.error()).find("(recorded 0x00000abc, computed 0x"), std::string::npos);

  // Drops the seal and one byte more, leaving 8 of the 9 bytes of edge_text_index. The expected
  // offset is where that section starts: 13 + 17 + 8 + 11 + 4 + 8 = 61.
  std::string cut = bytes.substr(0, bytes.size() - kHeadSealSize - 1);
  auto truncated = read_back(cut, p, {});
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(message_of(truncated.error()),
            fmt::format("file is truncated \xe2\x80\x94 edge_text_index section needs 9 bytes at offset {}",
                        bytes.size() - kHeadSealSize - 9));

  // In 64 bits, 13 + (UINT64_MAX - 5) wraps round to 7, which would pass a plain comparison with
  // the file size. The sum must therefore be recognised as an overflow.
  SectionCursor cursor(bytes, 13);
  auto overflow = cursor.take(UINT64_MAX - 5, "columns:Person");
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(message_of(overflow.error()), "columns:Person section offset overflow");
  EXPECT_EQ(cursor.offset(), 13u);  // a failed take does not move the cursor
}

class ContainerFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tessel_container_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ContainerFileTest, WrittenFileMatchesTheBytesAndFailuresKeepTheOldFile) {
  ContainerPieces p = sample_pieces();
  std::string path = dir_ + "/graph.tqz";
  auto size = write_container_file(path, p, true);
  ASSERT_TRUE(size.ok());
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), assemble_container(p).value());
  EXPECT_EQ(*size, ss.str().size());

  // Stays in force until the test ends, so the oversized write at the bottom also goes through it,
  // by then with no fault set.
  platform::FaultInjectingFileSystem faults;
  platform::ScopedFileSystem scoped(faults);
  ContainerPieces other = p;
  // Same length as "TOPOLOGY", so a wrongly replaced file would keep its size; only comparing the
  // contents can tell the two apart.
  other.topology = "CHANGED!";
  for (platform::FsOp op : {platform::FsOp::Fsync, platform::FsOp::Rename}) {
    faults.fail(op, EIO);
    ASSERT_FALSE(write_container_file(path, other, true).ok());
    faults.clear();
    std::ifstream again(path, std::ios::binary);
    std::stringstream now;
    now << again.rdbuf();
    EXPECT_EQ(now.str(), ss.str());
  }
  // The one entry is graph.tqz itself, so the failed writes left no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);

  // A head the reader would refuse is never written.
  ContainerPieces huge = p;
  // One byte over the limit. The refusal must come before the target appears on disk, which the
  // last check confirms.
  huge.head.assign(std::size_t{kMaxHeadBytes} + 1, ' ');
  auto refused = write_container_file(dir_ + "/huge.tqz", huge, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(message_of(refused.error()), "v7 metadata is 67108865 bytes; limit is 67108864");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/huge.tqz"));
}

}  // namespace
}  // namespace tessel::graph_file::container_test
