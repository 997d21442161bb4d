/*
 * Exercises saving by temporary file and rename against a real scratch directory, checking both
 * the target's bytes and the directory's full listing after each save. Failures are injected by
 * swapping in a file system that can refuse a chosen operation, so each stage before and after the
 * rename can be seen to fail on its own. Other tests plant names in advance, age leftovers for the
 * sweep, or stream frames from several threads into one writer. Call counts of the injected file
 * system show when flushes happen, so those tests compare against a count taken just beforehand.
 */
#include "platform/replace_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "graph/io/file/frame_stream.h"
#include "platform/fault_injection.h"
#include "platform/process_probe.h"
#include "platform/temp_files.h"

namespace tessel::graph_file {
namespace {

namespace fsys = std::filesystem;

// Gives each test its own empty directory, so a listing of it shows the target and anything a save
// left behind.
class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template has to be a writable array
    // rather than a literal.
    char tmpl[] = "/tmp/tessel_replace_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    target_ = dir_ + "/g.tqz";
  }
  void TearDown() override { fsys::remove_all(dir_); }

  // Reads and writes here go through standard streams, not platform::file_system(), so injected
  // faults hit only the code under test.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  // Directory iteration has no set order; sorting lets the result be compared with a fixed list.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string pid() const { return std::to_string(disk_workspace::own_pid()); }

  std::string dir_;
  std::string target_;
};

TEST_F(ReplaceFileTest, PiecesAreWrittenInOrderThroughATemporaryName) {
  std::atomic<std::uint64_t> counter{0};
  std::string big(20000, 'x');
  // The pieces take different paths through the 8192-byte buffer: "RGF" is held, the 20000 bytes
  // force it out and are then written directly, the empty piece adds nothing, and "tail" waits for
  // the last flush.
  std::vector<std::string_view> pieces = {"RGF", big, "", "tail"};
  ReplaceOptions options;
  options.counter = &counter;
  spit(target_, "old");
  auto size = replace_file(target_, pieces, options);
  ASSERT_TRUE(size.ok()) << size.error().to_string();
  // 3 + 20000 + 0 + 4 = 20007 bytes, taken from fstat of the temporary file before it is closed.
  EXPECT_EQ(*size, 3 + big.size() + 4);
  EXPECT_EQ(slurp(target_), "RGF" + big + "tail");
  EXPECT_EQ(counter.load(), 1u);
  EXPECT_EQ(names(), std::vector<std::string>{"g.tqz"});
  EXPECT_EQ(temp_file_path(target_, 0), dir_ + "/g.tqz.tmp." + pid() + ".0");
  EXPECT_EQ(temp_file_path("g.tqz", 3), "g.tqz.tmp." + pid() + ".3");
  // A trailing slash is dropped from the target name, and a target with no name left falls back to
  // graph.tqz.
  EXPECT_EQ(temp_file_prefix("out/"), "out.tmp.");
  EXPECT_EQ(temp_file_prefix("/"), "graph.tqz.tmp.");
}

TEST_F(ReplaceFileTest, FailuresBeforeTheRenameLeaveTheTargetAndNoTemporaryFile) {
  platform::FaultInjectingFileSystem faults;
  platform::ScopedFileSystem scoped(faults);
  std::vector<std::string_view> pieces = {"new bytes"};
  // Nine bytes fit the buffer, so the write fails in the final flush. Write and fsync failures are
  // cleaned up by the branch after write_all, while a rename failure has its own unlink.
  for (platform::FsOp op : {platform::FsOp::Write, platform::FsOp::Fsync, platform::FsOp::Rename}) {
    spit(target_, "old");
    faults.fail(op, EIO);
    auto size = replace_file(target_, pieces);
    ASSERT_FALSE(size.ok()) << static_cast<int>(op);
    const auto* io = size.error().as<GraphError::FileIo>();
    ASSERT_NE(io, nullptr);
    EXPECT_NE(io->error.message.find("os error 5"), std::string::npos) << io->error.message;
    // A failed buffered write is reported as kind "other".
    if (op == platform::FsOp::Write) {
      EXPECT_EQ(io->error.kind, IoErrorKind::Other);
    }
    EXPECT_EQ(slurp(target_), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"g.tqz"});
    faults.clear();
  }
  // The file is flushed before the rename, even when no directory flush is asked for.
  ReplaceOptions quick;
  // The file flush is skipped only when both options are off, so turning off durable alone still
  // leaves one fsync. The file is far below 8 MiB, so no background flush adds to the count.
  quick.durable = false;
  std::uint64_t before = faults.calls(platform::FsOp::Fsync);
  ASSERT_TRUE(replace_file(target_, pieces, quick).ok());
  EXPECT_EQ(faults.calls(platform::FsOp::Fsync), before + 1);
  // The total is still zero because the earlier durable saves all failed before reaching the
  // directory flush.
  EXPECT_EQ(faults.calls(platform::FsOp::SyncDir), 0u);
  // A record kept only for its writer's lifetime is written without a flush.
  ReplaceOptions unflushed;
  unflushed.durable = false;
  unflushed.flush_file = false;
  ASSERT_TRUE(replace_file(target_, std::vector<std::string_view>{"unflushed"}, unflushed).ok());
  EXPECT_EQ(faults.calls(platform::FsOp::Fsync), before + 1);
  EXPECT_EQ(faults.calls(platform::FsOp::SyncDir), 0u);
  EXPECT_EQ(slurp(target_), "unflushed");

  // A failed directory flush is reported, though the new file is in place.
  faults.fail(platform::FsOp::SyncDir, EIO);
  auto size = replace_file(target_, std::vector<std::string_view>{"newer"});
  ASSERT_FALSE(size.ok());
  EXPECT_NE(size.error().to_string().find("flushing the directory of '" + target_ + "'"), std::string::npos);
  EXPECT_EQ(slurp(target_), "newer");
}

TEST_F(ReplaceFileTest, PlantedTemporaryNamesAreNeitherFollowedNorReused) {
  std::atomic<std::uint64_t> counter{0};
  std::string victim = dir_ + "/victim";
  spit(victim, "keep");
  // O_CREAT with O_EXCL reports EEXIST for a symbolic link too, without looking at what it points
  // to.
  fsys::create_symlink(victim, temp_file_path(target_, 0));
  spit(temp_file_path(target_, 1), "someone else's");
  ReplaceOptions options;
  options.counter = &counter;
  ASSERT_TRUE(replace_file(target_, std::vector<std::string_view>{"data"}, options).ok());
  EXPECT_EQ(slurp(target_), "data");
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(slurp(temp_file_path(target_, 1)), "someone else's");
  // Values 0 and 1 were taken by planted names and 2 succeeded, so the next value to hand out is
  // 3.
  EXPECT_EQ(counter.load(), 3u);
}

TEST_F(ReplaceFileTest, OpenRegularFileRefusesLinksAndDirectories) {
  spit(dir_ + "/plain", "x");
  fsys::create_symlink(dir_ + "/plain", dir_ + "/link");
  fsys::create_directory(dir_ + "/sub");
  EXPECT_TRUE(open_regular_file(dir_ + "/plain", O_RDONLY).ok());
  auto link = open_regular_file(dir_ + "/link", O_RDONLY);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().as<GraphError::FileIo>()->error.os_code, ELOOP);
  // A directory can be opened read-only, so the open itself succeeds and the fstat check is what
  // refuses it.
  auto sub = open_regular_file(dir_ + "/sub", O_RDONLY);
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error().to_string(), "File I/O error: '" + dir_ + "/sub' is not a regular file");
}

TEST_F(ReplaceFileTest, SweepRemovesOnlyTemporaryFilesOfDeadWriters) {
  // 999999999 is above any kernel's pid limit, so it names no process.
  const std::vector<std::string> removed = {"g.tqz.tmp.999999999.3", "g.tqz.tmp.+999999999.+0"};
  // These are as old as the removed ones, so age alone must not condemn them. They cover a live
  // writer, pid 0, a pid that is no number or exceeds 32 bits, a missing or malformed counter, and
  // another target's prefix.
  const std::vector<std::string> kept = {"g.tqz",
                                         "g.tqz.tmp." + pid() + ".0",
                                         "g.tqz.tmp.0.1",
                                         "g.tqz.tmp.abc.1",
                                         "g.tqz.tmp.999999999.",
                                         "g.tqz.tmp.999999999.x",
                                         "g.tqz.tmp.99999999999.1",
                                         "h.tqz.tmp.999999999.1",
                                         "g.tqz.tmp.999999999"};
  // A fresh file of a writer this process cannot see whose lock is still
  // held (a writer alive in another process namespace) stays; a fresh one
  // whose lock is gone was left by a writer that died (a killed save).
  const std::string held = "g.tqz.tmp.999999999.7", left = "g.tqz.tmp.999999999.8";
  auto two_hours_ago = fsys::file_time_type::clock::now() - std::chrono::hours(2);
  for (const auto& n : removed) {
    spit(dir_ + "/" + n, "");
    fsys::last_write_time(dir_ + "/" + n, two_hours_ago);
  }
  for (const auto& n : kept) {
    spit(dir_ + "/" + n, "");
    fsys::last_write_time(dir_ + "/" + n, two_hours_ago);
  }
  spit(dir_ + "/" + held, "half a graph");
  spit(dir_ + "/" + left, "half a graph");
  // A flock belongs to the open file description, so this lock conflicts with the sweep's own open
  // even within one process.
  const int writer = ::open((dir_ + "/" + held).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
  sweep_stale_temp_files(target_);
  ::close(writer);
  std::vector<std::string> expected = kept;
  expected.push_back(held);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
  sweep_stale_temp_files(dir_ + "/missing-dir/g.tqz");  // an unlistable directory is no failure
}

TEST_F(ReplaceFileTest, ReplacedFileKeepsItsPermissionBits) {
  spit(target_, "old");
  // A new temporary file starts from mode 0666 less the umask, so 0600 survives only if the old
  // bits are copied before the rename.
  fsys::permissions(target_, fsys::perms::owner_read | fsys::perms::owner_write);
  std::vector<std::string_view> pieces = {"new"};
  ASSERT_TRUE(replace_file(target_, pieces).ok());
  EXPECT_EQ(slurp(target_), "new");
  EXPECT_EQ(fsys::status(target_).permissions() & fsys::perms::all, fsys::perms::owner_read | fsys::perms::owner_write);
}

TEST_F(ReplaceFileTest, StreamedFramesGoOutInOrderBehindRoomFilledLast) {
  constexpr std::size_t kFrames = 64;
  std::vector<std::string> frames;
  std::string expected_frames;
  for (std::size_t i = 0; i < kFrames; ++i) {
    // Some frames larger than the writer's buffer, some empty.
    frames.push_back(std::string(i % 7 == 0 ? 9000 + i : i % 5, static_cast<char>('a' + i % 26)));
    expected_frames += frames.back();
  }
  std::vector<std::size_t> order(kFrames);
  // 37 and 64 share no factor, so this visits each index once: 0, 37, 10, 47 and so on.
  for (std::size_t i = 0; i < kFrames; ++i) order[i] = (i * 37) % kFrames;  // scrambled
  spit(target_, "old");
  std::uint64_t stored = 0;
  auto size = replace_file_with(target_, [&](ReplacementWriter& writer) -> Result<void> {
    TESSEL_TRY(writer.append("....head"));
    FrameStream stream;
    // The 3 reserves room ahead of the frames for "MAP", which is supplied only after the workers
    // finish.
    stream.expect(kFrames, 3);
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        // Each worker takes each fourth position from its own start, so no frame is deposited
        // twice.
        for (std::size_t k = w; k < kFrames; k += 4) stream.deposit(order[k], frames[order[k]]);
      });
    }
    // Opened while the workers deposit: what they made before waits.
    stream.open(writer);
    // The join must come before finish(), which fails if a frame is absent.
    for (auto& t : workers) t.join();
    stream.set_leading("MAP");
    stored = TESSEL_TRY(stream.finish());
    TESSEL_TRY(writer.append("seal"));
    // Overwrites the four dots appended first. write_at flushes the buffer before it writes, so
    // buffered bytes cannot land later over the patch.
    return writer.write_at(0, "HEAD");
  });
  ASSERT_TRUE(size.ok()) << size.error().to_string();
  // The count covers the frames and the leading "MAP", not the "....head" and "seal" appended
  // around the stream.
  EXPECT_EQ(stored, expected_frames.size() + 3);
  EXPECT_EQ(slurp(target_), "HEAD" + std::string("head") + "MAP" + expected_frames + "seal");
  EXPECT_EQ(names(), std::vector<std::string>{"g.tqz"});
}

TEST_F(ReplaceFileTest, AStreamMissingAFrameOrAFailedFillKeepsTheOldFile) {
  spit(target_, "old");
  auto missing = replace_file_with(target_, [&](ReplacementWriter& writer) -> Result<void> {
    FrameStream stream;
    stream.expect(3, 0);
    stream.deposit(0, "zero");
    stream.deposit(2, "two");  // frame 1 never came: its encoding failed
    stream.open(writer);
    TESSEL_TRY(stream.finish());
    return ok();
  });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), GraphErrorKind::Internal);
  auto failed = replace_file_with(target_, [&](ReplacementWriter& writer) -> Result<void> {
    // More than the buffer holds, so bytes have already reached the temporary file when the fill
    // fails.
    TESSEL_TRY(writer.append(std::string(100000, 'x')));
    return GraphError::execution("the encoding failed");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), GraphError::execution("the encoding failed").to_string());
  EXPECT_EQ(slurp(target_), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"g.tqz"});
}

TEST_F(ReplaceFileTest, ALargeFileIsFlushedWhileItIsWrittenAndAFailedFlushFailsTheReplacement) {
  platform::FaultInjectingFileSystem faults;
  platform::ScopedFileSystem scoped(faults);
  // Each 1 MiB chunk bypasses the buffer, so written bytes cross the thresholds at exactly 8 and
  // 16 MiB; the last 4 MiB ask for no further background flush.
  const std::string chunk(std::size_t{1} << 20, 'x');
  auto fill = [&](ReplacementWriter& writer) -> Result<void> {
    for (int i = 0; i < 20; ++i) TESSEL_TRY(writer.append(chunk));
    return ok();
  };
  // 20 MiB: flushes asked for at 8 and 16 MiB (the second joins the first
  // when that one has not begun yet), and the last at the end.
  spit(target_, "old");
  const std::uint64_t before = faults.calls(platform::FsOp::Fsync);
  auto size = replace_file_with(target_, fill);
  ASSERT_TRUE(size.ok()) << size.error().to_string();
  EXPECT_EQ(*size, 20 * chunk.size());
  EXPECT_GE(faults.calls(platform::FsOp::Fsync), before + 2);
  // Two background flushes plus the final one make three, or two when the requests merge. The
  // writer waits for its flush thread before the final fsync, so the count is settled here.
  EXPECT_LE(faults.calls(platform::FsOp::Fsync), before + 3);
  // A flush begun while writing that fails fails the replacement, though the
  // flush at the end would not see the failure again.
  spit(target_, "old");
  // The first flush of the save is a background one, so it takes the single failure. The flusher
  // keeps that error and settle() returns it before the rename.
  faults.fail(platform::FsOp::Fsync, EIO, 1);
  auto failed = replace_file_with(target_, fill);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().to_string().find("os error 5"), std::string::npos) << failed.error().to_string();
  EXPECT_NE(failed.error().to_string().find("flushing"), std::string::npos) << failed.error().to_string();
  EXPECT_EQ(slurp(target_), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"g.tqz"});
  // A record kept only for its writer's lifetime is not flushed at all.
  faults.clear();
  ReplaceOptions unflushed;
  unflushed.durable = false;
  unflushed.flush_file = false;
  const std::uint64_t unflushed_before = faults.calls(platform::FsOp::Fsync);
  ASSERT_TRUE(replace_file_with(target_, fill, unflushed).ok());
  // With both options off the writer is told not to flush as it goes, so passing 8 MiB starts no
  // flush thread.
  EXPECT_EQ(faults.calls(platform::FsOp::Fsync), unflushed_before);
}

}  // namespace
}  // namespace tessel::graph_file
