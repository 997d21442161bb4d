/*
 * Checks opening for append by writing log bytes by hand, opening the log, and comparing the
 * resulting bytes, the writer's reports and the siblings left beside it. Failures of the copy step
 * are forced through a fault-injecting file system that replaces the normal one for the rest of
 * the test. Several expected offsets follow from a 5-byte header and a 15-byte first frame, which
 * puts the second frame at offset 20.
 */
#include "graph/wal/wal_open.h"

#include <fcntl.h>

#include <cerrno>
#include <regex>

#include <fmt/format.h>

#include "graph/wal/wal_test_util.h"
#include "platform/fault_injection.h"

namespace tessel::wal {
namespace {

using testing::Bytes;
using testing::concat;
using testing::frame_for;
using testing::header;

class WalOpenTest : public testing::WalDirTest {
 protected:
  // Defaults to the mode that needs no earlier recovery read, and leaves barriers switched on so
  // flush failures can show up.
  Result<WalWriter> open(RecoveredScan identity = CreateIfMissing{}) {
    return open_log_for_append(log_, false, std::move(identity));
  }
  // A recovery read of the log as the durable open does it.
  RecoveredScan recover() {
    // The file moves into the returned record still open, because the append open compares its
    // inode with the one it finds at the path.
    auto file = platform::File::open(log_, O_RDONLY);
    EXPECT_TRUE(file.ok());
    BufferedLogReader reader(file->fd());
    auto report = scan_log(reader, read_bytes(log_).size());
    EXPECT_TRUE(report.ok());
    auto scan = recovered_scan(std::move(report).value(), std::move(file).value());
    EXPECT_TRUE(scan.ok());
    return std::move(scan).value();
  }
};

// Covers a missing file, an existing empty file, and a file that exists although the caller
// requires a new one.
TEST_F(WalOpenTest, MissingOrEmptyFileGetsAHeader) {
  auto w = open();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->length, 5u);
  EXPECT_EQ(read_bytes(log_), header());
  // Drops the first writer before the test rewrites the file under it.
  w = Result<WalWriter>(WalWriter{});

  write_bytes(log_, {});
  w = open();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->length, 5u);
  EXPECT_EQ(read_bytes(log_), header());

  // The log now exists, so exclusive creation has to fail rather than adopt it.
  auto fresh = open_log_for_append(log_, false, CreateNew{});
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(error_kind(fresh.error()), IoErrorKind::AlreadyExists);
}

TEST_F(WalOpenTest, TornHeaders) {
  // Prefixes of the header and runs of zeros are what an interrupted header write can leave, so
  // they are replaced without a sibling or a report.
  for (const Bytes& torn : {Bytes{'T', 'W', 'A'}, Bytes{0, 0, 0}, Bytes{'T', 'W', 'A', 'L'}, Bytes{0, 0, 0, 0, 0}}) {
    write_bytes(log_, torn);
    auto w = open();
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(read_bytes(log_), header());
    EXPECT_FALSE(w->saved_tail.has_value());
    EXPECT_TRUE(siblings().empty());
  }
  // Three other bytes are saved aside, then the header is written.
  write_bytes(log_, Bytes{'x', 'y', 'z'});
  ::testing::internal::CaptureStderr();
  auto w = open();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(read_bytes(log_), header());
  ASSERT_TRUE(w->saved_tail.has_value());
  // The whole 3-byte file counts as the tail, hence offset 0 here and "-at-0" in the sibling's
  // name.
  EXPECT_EQ(w->saved_tail->offset, 0u);
  EXPECT_EQ(w->saved_tail->bytes, 3u);
  auto names = siblings();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(g\.tsl-wal\.torn-\d{8}T\d{6}Z-at-0)"))) << names[0];
  EXPECT_EQ(read_bytes(path(names[0])), (Bytes{'x', 'y', 'z'}));
  EXPECT_EQ(err,
            "[tessel] WARN the write-ahead log ended in 3 non-empty byte(s) at offset 0 that are not a complete "
            "frame; they were cut off and saved unchanged at '" +
                path(names[0]) +
                "'. A crash mid-append leaves such a tail, and an unacknowledged commit is not in the served "
                "graph.\n");
}

TEST_F(WalOpenTest, ForeignFileIsRefusedUntouched) {
  // Ten bytes is past the five-byte limit for a torn header, so the file is refused instead of
  // being saved aside and replaced.
  const Bytes foreign{'n', 'o', 't', ' ', 'a', ' ', 'l', 'o', 'g', '!'};
  write_bytes(log_, foreign);
  auto w = open();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(error_message(w.error()), log_ +
                                          " is not a tessel WAL file (bad magic) and is not empty; refusing to "
                                          "overwrite it. Move the file aside if it is stale.");
  EXPECT_EQ(read_bytes(log_), foreign);
}

// Only the version byte may differ after the open. The append that follows shows that the writer
// continues directly behind frame 2 with a higher sequence number.
TEST_F(WalOpenTest, OlderVersionIsRewrittenWithItsFrames) {
  write_bytes(log_, concat({header(9), frame_for(1), frame_for(2)}));
  auto w = open();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(read_bytes(log_), concat({header(10), frame_for(1), frame_for(2)}));
  EXPECT_EQ(w->last_lsn, std::optional<std::uint64_t>(2));
  EXPECT_EQ(w->length, read_bytes(log_).size());
  ASSERT_TRUE(append_records(*w, 3, std::vector<WalRecord>{{RemoveNode{"T", Value(std::int64_t{3})}}}).ok());
  EXPECT_EQ(read_bytes(log_), concat({header(), frame_for(1), frame_for(2), frame_for(3)}));
}

TEST_F(WalOpenTest, TornTails) {
  const Bytes good = concat({header(), frame_for(1)});
  // The first eight zeros read as a frame header with length 0 and checksum 0, and the other three
  // are zero as well, so the tail is cut without a copy.
  write_bytes(log_, concat({good, Bytes(11, 0)}));
  auto w = open();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(read_bytes(log_), good);
  EXPECT_FALSE(w->saved_tail.has_value());
  EXPECT_TRUE(siblings().empty());
  w = Result<WalWriter>(WalWriter{});

  Bytes f2 = frame_for(2);
  // Losing two bytes makes the length field claim more than the file still holds, which is a torn
  // frame. Its bytes are not all zero, so they must turn up in a sibling.
  const Bytes tail(f2.begin(), f2.end() - 2);
  write_bytes(log_, concat({good, tail}));
  ::testing::internal::CaptureStderr();
  w = open();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(read_bytes(log_), good);
  ASSERT_TRUE(w->saved_tail.has_value());
  EXPECT_EQ(w->saved_tail->offset, good.size());
  EXPECT_EQ(w->saved_tail->bytes, tail.size());
  EXPECT_EQ(read_bytes(w->saved_tail->copy_path), tail);
  EXPECT_EQ(w->length, good.size());
}

TEST_F(WalOpenTest, DamageWithDataAfterItIsQuarantined) {
  Bytes f2 = frame_for(2);
  // Offset 9 is the second payload byte, after four bytes of length and four of checksum. The
  // checksum fails but the length stays intact, so the reader can step over this frame and find
  // frames 3 and 4.
  f2[9] ^= 0xFF;
  const Bytes damaged = concat({header(), frame_for(1), f2, frame_for(3), frame_for(4)});
  // 5 header bytes plus the 15 of frame 1 give 20, where the damaged frame starts.
  const std::uint64_t stop = 5 + frame_for(1).size();
  std::vector<std::string> copies;
  // The second round repeats the same damage while the first copy is still there, to show that a
  // new copy does not replace an older one.
  for (int round = 0; round < 2; ++round) {
    write_bytes(log_, damaged);
    ::testing::internal::CaptureStderr();
    auto w = open();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->quarantine.has_value());
    EXPECT_EQ(w->quarantine->offset, stop);
    // The reported count starts at the damage, while the copy checked below holds the log from its
    // first byte.
    EXPECT_EQ(w->quarantine->bytes, damaged.size() - stop);
    EXPECT_EQ(w->quarantine->later_frames, 2u);
    EXPECT_EQ(read_bytes(w->quarantine->copy_path), damaged);
    EXPECT_EQ(read_bytes(log_), concat({header(), frame_for(1)}));
    EXPECT_EQ(err, fmt::format("[tessel] ERROR the write-ahead log held damage at byte offset {} with data after it; "
                               "{} byte(s) (at least 2 later frame(s)) were set aside, and the log continues from its "
                               "valid prefix. The original log is preserved unchanged at '{}'. Commits in the "
                               "set-aside bytes are not part of the served graph.\n",
                               stop, damaged.size() - stop, w->quarantine->copy_path));
    copies.push_back(w->quarantine->copy_path);
  }
  // Only the first name is matched: the second may carry "-1" if both rounds fell in the same
  // second, or a later stamp if not. They differ in both cases.
  EXPECT_TRUE(std::regex_match(copies[0], std::regex(R"(.*/g\.tsl-wal\.quarantine-\d{8}T\d{6}Z)"))) << copies[0];
  EXPECT_NE(copies[0], copies[1]);
}

TEST_F(WalOpenTest, CopiesTakeTheNextFreeName) {
  write_bytes(log_, concat({header(), frame_for(1)}));
  auto file = platform::File::open(log_, O_RDONLY);
  ASSERT_TRUE(file.ok());
  for (const char* expected : {"g.tsl-wal.quarantine-X", "g.tsl-wal.quarantine-X-1", "g.tsl-wal.quarantine-X-2"}) {
    // Bytes 2 to 6 are the last two letters of the magic, the version 10, and the low two bytes of
    // frame 1's length, 7 and 0.
    auto copy = copy_log_range(file->fd(), log_, "quarantine-X", 2, 5);
    ASSERT_TRUE(copy.ok());
    EXPECT_EQ(copy.value(), path(expected));
    EXPECT_EQ(read_bytes(copy.value()), (Bytes{'A', 'L', 10, 7, 0}));
  }
  // The log is 20 bytes long, so from offset 10 just 10 of the 100 requested bytes exist.
  auto short_copy = copy_log_range(file->fd(), log_, "torn", 10, 100);
  ASSERT_FALSE(short_copy.ok());
  EXPECT_EQ(error_message(short_copy.error()), "copied 10 of 100 bytes");
  EXPECT_EQ(siblings().size(), 3u);  // the partial copy was removed
}

TEST_F(WalOpenTest, QuarantineThatCannotBeWrittenRefusesAndKeepsTheLog) {
  Bytes f2 = frame_for(2);
  f2[9] ^= 0xFF;
  const Bytes damaged = concat({header(), frame_for(1), f2, frame_for(3)});
  write_bytes(log_, damaged);
  platform::FaultInjectingFileSystem fs;
  platform::ScopedFileSystem scoped(fs);
  // The name filter lets the log itself open and fails the creation of its copy. A full disk is
  // not a taken name, so no further suffix is tried.
  fs.fail(platform::FsOp::Open, ENOSPC, 0, "quarantine-");
  auto w = open();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(error_message(w.error()),
            "WAL '" + log_ +
                "' has damage at byte offset 20 with data after it, and the original could not be quarantined "
                "(creating the copy: No space left on device (os error 28)); refusing to open rather than drop it. "
                "Free space or fix the directory and retry, or move the log aside explicitly.");
  // The copy comes before the cut, so a failed copy must leave the damaged log byte for byte.
  EXPECT_EQ(read_bytes(log_), damaged);
  EXPECT_TRUE(siblings().empty());
}

TEST_F(WalOpenTest, TornTailThatCannotBeSavedRefuses) {
  // Three bytes are too few for a length field, so the tail starts at offset 20 and is torn.
  const Bytes log = concat({header(), frame_for(1), Bytes{1, 2, 3}});
  write_bytes(log_, log);
  platform::FaultInjectingFileSystem fs;
  platform::ScopedFileSystem scoped(fs);
  // The log already has a current header, so the first flush is that of the copy. It fails after
  // the bytes were written, which exercises the removal of a partial copy.
  fs.fail(platform::FsOp::Fsync, EIO, 0);
  auto w = open();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(error_message(w.error()),
            "WAL '" + log_ +
                "' ends in 3 non-empty byte(s) at offset 20 that are not a complete frame, and they could not be saved "
                "(Input/output error (os error 5)); refusing to open rather than drop them. Free space or fix the "
                "directory and retry, or move the log aside explicitly.");
  EXPECT_EQ(read_bytes(log_), log);
  EXPECT_TRUE(siblings().empty());  // the partial copy was removed
}

TEST_F(WalOpenTest, AfterRecoveryTheFileMustBeTheOneRead) {
  write_bytes(log_, concat({header(), frame_for(1)}));
  RecoveredScan scan = recover();
  // Another process appends meanwhile.
  write_bytes(log_, concat({header(), frame_for(1), frame_for(2)}));
  auto w = open(std::move(scan));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(error_message(w.error()), "WAL identity or contents changed after recovery; refusing to append");

  // This time nothing changes between recovery and open, so recovery's scan is reused: it stops at
  // offset 20 and the two stray bytes are cut off.
  write_bytes(log_, concat({header(), frame_for(1), Bytes{9, 9}}));
  ::testing::internal::CaptureStderr();
  auto ok = open(recover());
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(read_bytes(log_), concat({header(), frame_for(1)}));
  EXPECT_EQ(ok->last_lsn, std::optional<std::uint64_t>(1));
}

}  // namespace
}  // namespace tessel::wal
