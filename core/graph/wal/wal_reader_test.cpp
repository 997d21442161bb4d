/*
 * These tests check how the log reader splits a file into an intact prefix and a stop point. They
 * build logs from a five-byte header and hand-made frames, write them to log_, and read them back
 * through scan(), which exposes the whole report, or through the functions that open the log by
 * path. Flipped, cut, zeroed or reordered frames must leave the frames before them readable, while
 * a bad header must be an error. Whether a stop counts as damage depends partly on what follows
 * it, so some cases differ only in their trailing bytes.
 */
#include "graph/wal/wal_reader.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "graph/wal/wal_test_util.h"

namespace tessel::wal {
namespace {

using testing::Bytes;
using testing::concat;
using testing::frame_for;
using testing::header;

// Both helpers open log_ afresh on each call, so a test can overwrite the file and scan again with
// no reader state carried over.
class WalReaderTest : public testing::WalDirTest {
 protected:
  // Scans the log file as the append open does.
  ScanReport scan() {
    auto file = platform::File::open(log_, O_RDONLY);
    EXPECT_TRUE(file.ok());
    BufferedLogReader reader(file->fd());
    // The length comes from a second read of the whole file, so it matches the descriptor only
    // while nothing writes in between. The reader starts at offset 0 because the file was just
    // opened.
    auto report = scan_log(reader, read_bytes(log_).size());
    // EXPECT is needed here because the ASSERT macros return void and cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(report.ok()) << (report.ok() ? "" : report.error().to_string());
    return report.ok() ? report.value() : ScanReport{};
  }
  // Goes through read_log_frames, which prints the stop warning to standard error, so tests on
  // damaged logs capture that stream around the call.
  std::vector<std::uint64_t> lsns() {
    auto frames = read_log_frames(log_);
    EXPECT_TRUE(frames.ok());
    std::vector<std::uint64_t> out;
    if (frames.ok())
      for (auto& f : frames.value()) out.push_back(f.lsn);
    return out;
  }
};

// Pins the byte layout: length and checksum are little-endian, so 2 becomes 02 00 00 00 and
// 0x41D912FF becomes FF 12 D9 41, eight bytes in front of the payload.
TEST_F(WalReaderTest, FrameBytes) {
  // A frame of the payload 00 00 (sequence 0, no records): len 2, CRC-32 0x41D912FF, payload.
  EXPECT_EQ(build_frame(Bytes{0x00, 0x00}), (Bytes{0x02, 0x00, 0x00, 0x00, 0xFF, 0x12, 0xD9, 0x41, 0x00, 0x00}));
  // 0xCBF43926 is the standard check value of CRC-32 for the digits 1 to 9, so a different
  // polynomial or bit order would fail here.
  EXPECT_EQ(frame_checksum(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xCBF43926u);
}

TEST_F(WalReaderTest, HeaderOnlyAndIntactFrames) {
  write_bytes(log_, header());
  ScanReport r = scan();
  EXPECT_EQ(r.frames, 0u);
  // With no frames the stop point is just past the header, where the first frame would start.
  EXPECT_EQ(r.stop_offset, 5u);
  EXPECT_FALSE(r.warning.has_value());

  write_bytes(log_, concat({header(), frame_for(1), frame_for(2), frame_for(3)}));
  r = scan();
  EXPECT_EQ(r.frames, 3u);
  EXPECT_EQ(r.highest_lsn, 3u);
  EXPECT_EQ(r.stop_offset, r.file_length);
  EXPECT_FALSE(r.damaged);
  EXPECT_EQ(lsns(), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST_F(WalReaderTest, FlippedByteInAMiddleFrameKeepsThePrefixAndCountsLaterFrames) {
  Bytes f1 = frame_for(1), f2 = frame_for(2), f3 = frame_for(3);
  Bytes log = concat({header(), f1, f2, f3});
  const std::size_t stop = 5 + f1.size();
  // Skipping 8 bytes leaves the length and checksum fields alone. The length still leads to the
  // start of frame 3, which is how that frame can be counted as a later one.
  log[stop + 8] ^= 0x01;  // first payload byte of frame 2
  write_bytes(log_, log);
  ScanReport r = scan();
  EXPECT_EQ(r.frames, 1u);
  EXPECT_EQ(r.stop_offset, stop);
  EXPECT_TRUE(r.damaged);
  EXPECT_EQ(r.later_frames, 1u);
  ASSERT_TRUE(r.warning.has_value());
  EXPECT_EQ(
      *r.warning,
      fmt::format("[tessel] WAL recovery stopped at a corrupt frame at byte offset {0} (of {1}); recovered 1 intact "
                  "frame(s) before it. At least 1 later frame(s) still decode cleanly, and all {2} byte(s) from the "
                  "stop point to the end of the file are left out of the recovered state (a writer's open keeps them "
                  "whole in a `.quarantine-` copy): a frame's effect depends on every frame before it, so the log "
                  "cannot be trusted past the corruption. This looks like mid-file damage rather than a crash tail "
                  "\u2014 committed work is being dropped. Check the storage this log lives on, and treat the last "
                  "checkpoint plus the 1 recovered frame(s) as the surviving state.",
                  stop, log.size(), log.size() - stop));
  ::testing::internal::CaptureStderr();
  // The comparison is exact: reading by path must print the same text the scan returned, plus one
  // newline, and nothing else.
  EXPECT_EQ(lsns(), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), *r.warning + "\n");
}

// Flips the lowest bit of each byte in turn, so length, checksum and payload bytes are all
// covered. The second frame uses a longer type name to vary the frame size.
TEST_F(WalReaderTest, AnyFlippedByteDropsItsFrameAndEverythingAfter) {
  const std::vector<Bytes> frames = {frame_for(1), frame_for(2, "Person"), frame_for(3)};
  const Bytes log = concat({header(), frames[0], frames[1], frames[2]});
  std::size_t frame_start = 5;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    for (std::size_t i = 0; i < frames[k].size(); ++i) {
      Bytes damaged = log;
      damaged[frame_start + i] ^= 0x01;
      write_bytes(log_, damaged);
      ::testing::internal::CaptureStderr();
      std::vector<std::uint64_t> kept = lsns();
      (void)::testing::internal::GetCapturedStderr();
      std::vector<std::uint64_t> expected;
      // k counts from 0 but sequence numbers from 1: damage in frames[2] leaves 1 and 2, damage in
      // frames[0] leaves nothing.
      for (std::size_t j = 0; j < k; ++j) expected.push_back(j + 1);
      EXPECT_EQ(kept, expected) << "frame " << k << " byte " << i;
    }
    frame_start += frames[k].size();
  }
}

TEST_F(WalReaderTest, CorruptLastFrameIsATornTail) {
  Bytes log = concat({header(), frame_for(1), frame_for(2)});
  // The length is untouched, so the frame is read whole and only its checksum fails. With nothing
  // after it, that still counts as a torn tail.
  log.back() ^= 0x40;
  write_bytes(log_, log);
  ScanReport r = scan();
  EXPECT_EQ(r.frames, 1u);
  EXPECT_FALSE(r.damaged);
  EXPECT_EQ(r.later_frames, 0u);
  EXPECT_EQ(*r.warning,
            fmt::format("[tessel] WAL recovery stopped at a torn/corrupt frame at byte offset {} (of {}); recovered 1 "
                        "intact frame(s) before it. This is expected after a crash mid-commit; the torn tail is "
                        "discarded from recovered state. A writer repairs only a trailing frame before appending; "
                        "damage with bytes after it is quarantined instead.",
                        r.stop_offset, log.size()));
  // A corrupt frame followed only by zeros is not damage either.
  log.insert(log.end(), 32, 0);
  write_bytes(log_, log);
  EXPECT_FALSE(scan().damaged);
}

TEST_F(WalReaderTest, TornFrames) {
  Bytes f1 = frame_for(1), f2 = frame_for(2);
  struct Case {
    const char* name;
    Bytes log;
  };
  Bytes long_len = f2;
  long_len[0] = 0xFF;  // len beyond the bytes left, even though bytes follow
  std::vector<Case> cases = {
      {"3 bytes into the length", concat({header(), f1, Bytes(f2.begin(), f2.begin() + 3)})},
      {"inside the checksum", concat({header(), f1, Bytes(f2.begin(), f2.begin() + 6)})},
      {"inside the payload", concat({header(), f1, Bytes(f2.begin(), f2.end() - 1)})},
      {"length past the end", concat({header(), f1, long_len, frame_for(3)})},
  };
  for (const auto& c : cases) {
    write_bytes(log_, c.log);
    ScanReport r = scan();
    EXPECT_EQ(r.frames, 1u) << c.name;
    // The stop is the start of the second frame, not the byte where the file ran out, so the
    // offset marks the end of the intact prefix.
    EXPECT_EQ(r.stop_offset, 5 + f1.size()) << c.name;
    // This holds for the oversized length too: without a usable length the reader cannot find the
    // intact frame 3 behind it, so the stop is reported as torn.
    EXPECT_FALSE(r.damaged) << c.name;
    ASSERT_TRUE(r.warning.has_value()) << c.name;
    EXPECT_TRUE(r.warning->starts_with("[tessel] WAL recovery stopped at a torn/corrupt frame")) << c.name;
  }
}

TEST_F(WalReaderTest, ZeroLengthFrames) {
  Bytes zero_frame(8, 0);
  write_bytes(log_, concat({header(), frame_for(1), zero_frame, Bytes(20, 0)}));
  EXPECT_FALSE(scan().damaged);
  Bytes crc_set = zero_frame;
  // Byte 4 is the first checksum byte. A zero length with a non-zero checksum is damage even when
  // the file ends right there.
  crc_set[4] = 1;
  write_bytes(log_, concat({header(), frame_for(1), crc_set}));
  EXPECT_TRUE(scan().damaged);
  // The trailing bytes are too few for a frame, yet the single non-zero byte among them is enough
  // to turn the zero frame into damage.
  write_bytes(log_, concat({header(), frame_for(1), zero_frame, Bytes{0, 0, 3}}));
  ScanReport r = scan();
  EXPECT_TRUE(r.damaged);
  EXPECT_EQ(r.frames, 1u);
  // The text is still the one for a torn frame although damaged is set, so callers must decide by
  // the flag and not by the wording.
  EXPECT_TRUE(r.warning->starts_with("[tessel] WAL recovery stopped at a torn/corrupt frame"));
}

TEST_F(WalReaderTest, SequenceNumbersThatGoBackwardsEndTheLog) {
  // Frame 4 is well formed and fails only on order. The later frame is compared with 6, the last
  // intact number, not with the rejected 4.
  write_bytes(log_, concat({header(), frame_for(5), frame_for(6), frame_for(4), frame_for(7)}));
  ScanReport r = scan();
  EXPECT_EQ(r.frames, 2u);
  EXPECT_EQ(r.highest_lsn, 6u);
  EXPECT_TRUE(r.damaged);
  EXPECT_EQ(r.later_frames, 1u);  // frame 7 follows 6 cleanly
  // An equal number is refused as well: the sequence must strictly rise.
  write_bytes(log_, concat({header(), frame_for(5), frame_for(5)}));
  EXPECT_EQ(scan().frames, 1u);
}

TEST_F(WalReaderTest, HeaderVersions) {
  // 2 and 10 are the two ends of the accepted range.
  for (std::uint8_t v : {2, 9, 10}) {
    write_bytes(log_, concat({header(v), frame_for(1)}));
    EXPECT_EQ(scan().version, v);
    EXPECT_EQ(lsns(), (std::vector<std::uint64_t>{1}));
  }
  write_bytes(log_, concat({header(1), frame_for(1)}));
  auto retired = read_log_frames(log_);
  ASSERT_FALSE(retired.ok());
  EXPECT_EQ(retired.error().to_string(),
            "File I/O error: Unsupported pre-0.14 bincode persistence: WAL format v1. This build reads Postcard "
            "persistence only. Open the artifact with tessel 0.13.4 and re-save or re-export it, then retry; "
            "alternatively rebuild it from the original source.");
  // The values just outside the range that have no message of their own, unlike version 1.
  for (std::uint8_t v : {0, 11}) {
    write_bytes(log_, concat({header(v), frame_for(1)}));
    auto refused = read_log_frames(log_);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(),
              fmt::format("File I/O error: unsupported WAL format version {} (this build reads v2-v10). A WAL newer "
                          "than the binary cannot be replayed safely: open the graph with a matching tessel build to "
                          "recover it, or delete the '-wal' sidecar to discard work committed since the last save() "
                          "checkpoint.",
                          v));
  }
  // Seven bytes, so the rule for tiny files does not apply, and the version byte is acceptable,
  // which leaves the magic as the only reason to refuse.
  write_bytes(log_, Bytes{'T', 'W', 'A', 'X', 10, 0, 0});
  auto magic = read_log_frames(log_);
  ASSERT_FALSE(magic.ok());
  EXPECT_EQ(magic.error().to_string(), "File I/O error: not a tessel WAL file (bad magic)");
  auto summary = read_log_summary(log_);
  ASSERT_FALSE(summary.ok());
  // The summary's message names the path and drops the "File I/O error: " prefix that the frame
  // reader's error carries.
  EXPECT_EQ(summary.message(),
            "failed to read the write-ahead log at '" + log_ + "': not a tessel WAL file (bad magic)");
}

TEST_F(WalReaderTest, TinyFilesOfZerosOrAHeaderPrefixAreEmptyLogs) {
  for (const Bytes& tiny : {Bytes{}, Bytes{0}, Bytes{0, 0, 0, 0, 0}, Bytes{'T', 'W'}, Bytes{'T', 'W', 'A', 'L'}}) {
    write_bytes(log_, tiny);
    auto frames = read_log_frames(log_);
    ASSERT_TRUE(frames.ok()) << tiny.size();
    EXPECT_TRUE(frames.value().empty());
    auto summary = read_log_summary(log_);
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(summary.value().frames, 0u);
  }
  // Short files that are still refused: a byte that does not begin the magic, a complete header
  // with an unsupported version, and zeros ending in a non-zero byte.
  for (const Bytes& junk : {Bytes{'X'}, Bytes{'T', 'W', 'A', 'L', 11}, Bytes{0, 0, 0, 0, 1}}) {
    write_bytes(log_, junk);
    EXPECT_FALSE(read_log_frames(log_).ok()) << junk.size();
  }
}

TEST_F(WalReaderTest, SummaryAndPendingLogBeside) {
  // log_ is this path plus "-wal", which is where pending_wal_beside looks.
  const std::string graph = path("g.tsl");
  auto none = pending_wal_beside(graph, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());  // no log at all

  write_bytes(log_, concat({header(), frame_for(3), frame_for(4)}));
  auto summary = read_log_summary(log_);
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary.value().frames, 2u);
  EXPECT_EQ(summary.value().highest_lsn, 4u);
  // A checkpoint at 4 already covers both frames, so nothing is pending; at 3, frame 4 is still
  // missing from it.
  EXPECT_FALSE(pending_wal_beside(graph, 4).value().has_value());
  EXPECT_EQ(pending_wal_beside(graph, 3).value(), std::optional<std::string>(log_));
}

}  // namespace
}  // namespace tessel::wal
