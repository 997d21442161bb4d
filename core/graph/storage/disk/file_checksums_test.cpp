/*
 * Checks the checksum record of a generation at three levels: its text form rendered and parsed in
 * memory, BlockChecksummer fed in pieces against checksum_bytes over the whole, and directories on
 * disk that are recorded and then checked. The directory tests share a fixture that lays out files
 * in a scratch directory. They record it with record_stage_checksums, then damage, replace, remove
 * or link a file and look at what the check functions and read_generation_checksums make of it.
 * Refusals are matched by message text too, since an error has to name the file concerned.
 */
#include "graph/storage/disk/file_checksums.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "graph/storage/disk/element_files.h"
#include "graph/storage/disk/generation_names.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "platform/file_system.h"
#include "tests/file_bytes.h"

namespace tessel::disk {
namespace {

namespace fsys = std::filesystem;

using test_support::message_of;
using test_support::slurp;
using test_support::spit;

// A view, not a copy: the string must outlive the span. A temporary such as
// `bytes_of(big_.substr(1))` is good only until the end of the call it is passed to.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The paths are laid out as "generations/gen_…", because the checks find the generation of a file
// from its path alone; under another parent directory they would have nothing to check.
class FileChecksumsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = storage::ScratchDir::create("tessel_checksums_test_");
    ASSERT_TRUE(made.ok());
    scratch_.emplace(std::move(made).value());
    gens_ = scratch_->file("graph/generations");
    fsys::create_directories(gens_);
  }
  // A generation directory holding a few files, one of them over two blocks.
  std::string make_generation(std::uint64_t n) {
    const std::string dir = gens_ + "/" + generation_dir_name(n);
    fsys::create_directories(dir + "/seg_000");
    // 2 * 65536 + 100 = 131172 bytes: two full blocks and a last one of 100 bytes, so the short
    // tail is covered as well.
    big_ = std::string(kChecksumBlockBytes * 2 + 100, '\0');
    for (std::size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>(i * 31 + 7);
    spit(dir + "/seg_000/big.bin", big_);
    // A file of no bytes has no block at all, and the record must still list it.
    spit(dir + "/seg_000/empty.bin", "");
    spit(dir + "/metadata.json", "{\"a\": 1}");
    return dir;
  }
  std::optional<storage::ScratchDir> scratch_;
  std::string gens_;
  // What make_generation wrote to big.bin, kept so that tests can check the true bytes or derive
  // damaged ones from them.
  std::string big_;
};

TEST(GenerationChecksumRecord, RoundTripsAndRefusesEveryDamagedByte) {
  GenerationChecksums record;
  // The checksums are made up: rendering and parsing deal with the record's form and never look at
  // the files it lists.
  record.files["metadata.json"] = FileChecksum{9, {0x01020304u}};
  record.files["seg_000/empty.bin"] = FileChecksum{0, {}};
  // One byte more than a block needs a second checksum, and the space in the name shows that a
  // name runs to the end of its line.
  record.files["seg_000/two blocks.bin"] = FileChecksum{kChecksumBlockBytes + 1, {0xdeadbeefu, 0x0badf00du}};
  const std::string text = render_generation_checksums(record);
  auto back = parse_generation_checksums(text, "r");
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, record);
  EXPECT_NE(text.find("file 0 - seg_000/empty.bin\n"), std::string::npos) << text;

  // One bit is flipped at every position, the "end" line included. A CRC-32 detects any single
  // flipped bit, so no position may get through.
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string damaged = text;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
    auto parsed = parse_generation_checksums(damaged, "gen/checksums.txt");
    ASSERT_FALSE(parsed.ok()) << "byte " << i;
    EXPECT_NE(message_of(parsed.error()).find("'gen/checksums.txt'"), std::string::npos);
  }
  // The cuts are an empty text, half a record, and a record lacking only its final newline.
  for (std::size_t cut : {std::size_t{0}, text.size() / 2, text.size() - 1})
    EXPECT_FALSE(parse_generation_checksums(text.substr(0, cut), "r").ok()) << cut;
}

// The record a publication keeps is the one its file holds; readers take
// it while the file is the one written, and read the file again once it is
// replaced.
TEST_F(FileChecksumsTest, AKeptRecordIsTheFilesOwnUntilTheFileChanges) {
  const std::string dir = make_generation(1);
  auto written = record_stage_checksums(dir, std::nullopt);
  ASSERT_TRUE(written.ok() && *written != nullptr);
  keep_published_checksums(dir, *written);
  auto text = platform::read_file(dir + "/checksums.txt");
  ASSERT_TRUE(text.ok());
  auto parsed = parse_generation_checksums(*text, "checksums.txt");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(**written, *parsed);
  auto kept = read_generation_checksums(dir);
  ASSERT_TRUE(kept.ok());
  // The same object, not merely an equal one: the kept record was handed out without parsing the
  // file again.
  EXPECT_EQ(kept->get(), written->get());

  // Another record in its place (another length) is read from the file.
  GenerationChecksums other = *parsed;
  // Dropping an entry shortens the text, so the replacement differs in length from the file noted,
  // whatever its inode and modification time turn out to be.
  other.files.erase("seg_000/big.bin");
  const std::string replaced = render_generation_checksums(other);
  ASSERT_TRUE(std::filesystem::remove(dir + "/checksums.txt"));
  ASSERT_TRUE(write_new_file(dir + "/checksums.txt", replaced.data(), replaced.size()).ok());
  auto reread = read_generation_checksums(dir);
  ASSERT_TRUE(reread.ok() && *reread != nullptr);
  EXPECT_EQ(**reread, other);
}

TEST_F(FileChecksumsTest, RecordsAStageAndRefusesWhatNoLongerMatches) {
  const std::string dir = make_generation(1);
  ASSERT_TRUE(record_stage_checksums(dir, std::nullopt).ok());
  auto record = read_generation_checksums(dir);
  ASSERT_TRUE(record.ok() && *record != nullptr);
  // big.bin, empty.bin and metadata.json; the record file does not list itself.
  ASSERT_EQ((*record)->files.size(), 3u);
  EXPECT_EQ((*record)->files.at("seg_000/big.bin").blocks.size(), 3u);

  const std::string big = dir + "/seg_000/big.bin";
  EXPECT_TRUE(check_generation_bytes(big, bytes_of(big_)).ok());
  EXPECT_TRUE(check_generation_file(big).ok());
  EXPECT_TRUE(check_generation_files_present(dir).ok());

  std::string flipped = big_;
  // Byte 65541 lies in the second block, so the refusal has to give the range 65536 to 131072 and
  // not the whole file.
  flipped[kChecksumBlockBytes + 5] ^= 0x40;
  auto refused = check_generation_bytes(big, bytes_of(flipped));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(
      message_of(refused.error())
          .find(fmt::format("'{}' is damaged: bytes {} to {}", big, kChecksumBlockBytes, 2 * kChecksumBlockBytes)),
      std::string::npos)
      << message_of(refused.error());
  // One byte less is refused for its length, with a message of its own that names no block.
  auto shorter = check_generation_bytes(big, bytes_of(big_.substr(1)));
  ASSERT_FALSE(shorter.ok());
  EXPECT_NE(message_of(shorter.error()).find("but its generation recorded"), std::string::npos);

  // A file the record does not list, and a listed file gone.
  spit(dir + "/planted.bin", "x");
  EXPECT_FALSE(check_generation_file(dir + "/planted.bin").ok());
  // A missing file is an error only when the record lists it; never.bin was not recorded, so its
  // absence is fine.
  EXPECT_TRUE(check_generation_file_absent(dir + "/never.bin").ok());
  // Even a file without content must be reported once it is gone: its entry has no checksum, but
  // it is still an entry.
  fsys::remove(dir + "/seg_000/empty.bin");
  auto absent = check_generation_file_absent(dir + "/seg_000/empty.bin");
  ASSERT_FALSE(absent.ok());
  EXPECT_NE(message_of(absent.error()).find("empty.bin' is missing"), std::string::npos);
  auto present = check_generation_files_present(dir);
  ASSERT_FALSE(present.ok());
  EXPECT_NE(message_of(present.error()).find("empty.bin"), std::string::npos);

  // Outside a generation (a stage, a scratch copy) nothing is checked.
  EXPECT_TRUE(check_generation_bytes(gens_ + "/.stage-1-2/seg_000/big.bin", bytes_of(flipped)).ok());
}

// With 64-byte blocks the input is 5 * 64 + 17 = 337 bytes, which gives six checksums, the last
// over 17 bytes.
TEST(BlockChecksummer, PiecesOfAnySizeGiveTheChecksumOfTheWholeFile) {
  constexpr std::uint64_t kBlock = 64;
  std::string whole(kBlock * 5 + 17, '\0');
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>(i * 131 + 5);
  const FileChecksum want = checksum_bytes(bytes_of(whole), kBlock);
  // Cuts inside a block, on a boundary, and a piece spanning several blocks.
  for (const std::vector<std::size_t>& cuts :
       std::vector<std::vector<std::size_t>>{{}, {1}, {64}, {63, 65}, {10, 200, 201}, {whole.size() - 1}}) {
    BlockChecksummer sum(kBlock);
    std::size_t at = 0;
    // Cuts are positions, not lengths: {10, 200, 201} feeds pieces of 10, 190, 1 and 136 bytes.
    // The 190-byte piece completes the first block, covers the next two and leaves 8 bytes in the
    // fourth.
    for (std::size_t cut : cuts) {
      sum.add(std::string_view(whole).substr(at, cut - at));
      at = cut;
    }
    sum.add(std::string_view(whole).substr(at));
    // `finish` takes an rvalue, so the checksummer is used up here and each list of cuts gets a
    // new one.
    EXPECT_EQ(std::move(sum).finish(), want) << cuts.size();
  }
  // Leading whole blocks copied from a file take that file's checksums.
  for (std::size_t taken : {0, 1, 5}) {
    BlockChecksummer sum(kBlock);
    sum.take_blocks(std::span<const std::uint32_t>(want.blocks).first(taken));
    // Adding resumes right after the blocks taken over. With 5 taken, only the 17-byte tail is
    // actually summed.
    sum.add(std::string_view(whole).substr(taken * kBlock));
    EXPECT_EQ(std::move(sum).finish(), want) << taken;
  }
}

TEST_F(FileChecksumsTest, AStageRecordTakesTheChecksumAWriterNotedWhileTheFileIsTheOneNoted) {
  const std::string stage = gens_ + "/.stage-1-2";
  fsys::create_directories(stage + "/seg_000");
  spit(stage + "/metadata.json", "{}");
  spit(stage + "/seg_000/kept.bin", "written");
  spit(stage + "/seg_000/changed.bin", "written");
  // Noted checksums unlike the files' own: only a note still naming the
  // file as it lies is taken, unread.
  const FileChecksum noted{7, {0x12345678u}};
  note_written_checksum(stage + "/seg_000/kept.bin", noted);
  note_written_checksum(stage + "/seg_000/changed.bin", noted);
  // Removed and written anew with 13 bytes instead of 7, so the note no longer describes the file
  // even if the inode number is used again.
  fsys::remove(stage + "/seg_000/changed.bin");
  spit(stage + "/seg_000/changed.bin", "written again");
  // Nothing is kept for a file outside a stage.
  const std::string elsewhere = scratch_->file("graph/kept.bin");
  spit(elsewhere, "written");
  note_written_checksum(elsewhere, noted);
  ASSERT_TRUE(record_stage_checksums(stage, std::nullopt).ok());
  auto record = read_generation_checksums(stage);
  ASSERT_TRUE(record.ok() && *record != nullptr);
  // The made-up checksum ends up in the record, which proves that the file was not read for it.
  EXPECT_EQ((*record)->files.at("seg_000/kept.bin"), noted);
  EXPECT_EQ((*record)->files.at("seg_000/changed.bin"), checksum_bytes(bytes_of("written again")));
  EXPECT_TRUE(in_generation_stage(stage + "/seg_000/kept.bin"));
  EXPECT_FALSE(in_generation_stage(elsewhere));
}

TEST_F(FileChecksumsTest, AGenerationWithoutARecordIsReadUnchecked) {
  const std::string dir = make_generation(1);
  // A missing record is a successful result holding null, distinct from the error a damaged record
  // gives.
  EXPECT_EQ(*read_generation_checksums(dir), nullptr);
  EXPECT_TRUE(check_generation_bytes(dir + "/seg_000/big.bin", bytes_of("anything")).ok());
  EXPECT_TRUE(check_generation_file_absent(dir + "/seg_000/gone.bin").ok());
  EXPECT_TRUE(check_generation_files_present(dir).ok());
}

TEST_F(FileChecksumsTest, ALinkedFileKeepsTheChecksumItWasWrittenWith) {
  const std::string previous = make_generation(1);
  ASSERT_TRUE(record_stage_checksums(previous, std::nullopt).ok());
  // The previous record says what big.bin held when written; here it holds
  // something else (damaged after its generation was checked).
  std::string damaged = big_;
  damaged[3] ^= 0x01;
  {
    // Opened for reading and writing, which does not truncate: one byte changes in place and the
    // file keeps its inode.
    std::fstream f(previous + "/seg_000/big.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3);
    f.put(damaged[3]);
  }
  // Named as a published generation rather than ".stage-…", because check_generation_file below
  // checks nothing for a path in a stage.
  const std::string stage = gens_ + "/" + generation_dir_name(2);
  fsys::create_directories(stage + "/seg_000");
  // A hard link shares device and inode with the previous generation's file, and that is how its
  // recorded entry is recognised.
  fsys::create_hard_link(previous + "/seg_000/big.bin", stage + "/seg_000/big.bin");
  spit(stage + "/metadata.json", "{}");
  ASSERT_TRUE(record_stage_checksums(stage, previous).ok());
  // The new generation does not take the damage for what was written.
  EXPECT_EQ((*read_generation_checksums(stage))->files.at("seg_000/big.bin"),
            (*read_generation_checksums(previous))->files.at("seg_000/big.bin"));
  // The entry carried over describes the bytes before the damage, so the linked file fails its
  // check. Had it been read again, the damaged bytes would have been recorded as right.
  EXPECT_FALSE(check_generation_file(stage + "/seg_000/big.bin").ok());
  EXPECT_TRUE(check_generation_file(stage + "/metadata.json").ok());
}

TEST_F(FileChecksumsTest, ADamagedOrReplacedRecordIsReadAgain) {
  const std::string dir = make_generation(1);
  ASSERT_TRUE(record_stage_checksums(dir, std::nullopt).ok());
  // A first check that succeeds, so the good record has been read once before it is replaced.
  ASSERT_TRUE(check_generation_file(dir + "/metadata.json").ok());
  const std::string path = dir + "/" + std::string(kChecksumsFile);
  std::string text = slurp(path);
  text[text.size() / 2] ^= 0x01;
  fsys::remove(path);
  spit(path, text);
  // metadata.json itself is intact; the check fails because its record can't be relied on, and the
  // error names the record file.
  auto refused = check_generation_file(dir + "/metadata.json");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(message_of(refused.error()).find("checksums.txt"), std::string::npos);
}

}  // namespace
}  // namespace tessel::disk
