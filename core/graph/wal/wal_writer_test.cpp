/*
 * Drives the log writer against real files in a test directory and compares the file's bytes with
 * expected header and frame bytes after each step. Faults come from a file system object installed
 * for one scope, so a writer is usually opened and filled first, then hit by a failure, then
 * examined once the real file system is back. The checks pair what the call returned with what is
 * left on disk and whether the writer is poisoned, since these three must agree for a later append
 * to land at a frame boundary. The tracing file system adds the order of operations, which bytes
 * alone cannot show.
 */
#include "graph/wal/wal_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/wal_checkpoint.h"
#include "graph/wal/wal_open.h"
#include "graph/wal/wal_test_util.h"
#include "platform/fault_injection.h"

namespace tessel::wal {
namespace {

using platform::FaultInjectingFileSystem;
using platform::FsOp;
using platform::ScopedFileSystem;
using testing::Bytes;
using testing::concat;
using testing::frame_for;
using testing::header;

// Fails what it is told to and remembers the order of opens, flushes,
// directory flushes and renames by file name.
class TracingFileSystem : public FaultInjectingFileSystem {
 public:
  // The event is recorded whether or not the open succeeds, but a name is kept only for a real
  // descriptor. The system reuses descriptor numbers, so a later open overwrites the name an
  // earlier file left under the same number.
  Result<int> open(const std::string& path, int flags, mode_t mode) override {
    auto r = FaultInjectingFileSystem::open(path, flags, mode);
    if (r.ok()) names_[r.value()] = base(path);
    events.push_back("open " + base(path));
    return r;
  }
  // Recorded before the call is passed on, so a flush that is made to fail still shows up. A
  // descriptor opened before this object was installed has no name here and appears as "fsync "
  // with nothing behind it.
  Result<void> fsync(int fd) override {
    events.push_back("fsync " + names_[fd]);
    return FaultInjectingFileSystem::fsync(fd);
  }
  Result<void> sync_dir(const std::string& path) override {
    events.push_back("sync_dir");
    return FaultInjectingFileSystem::sync_dir(path);
  }
  // Named by the source, because the target of a log rewrite is the log itself while the source
  // tells a trim from a reset.
  Result<void> rename(const std::string& from, const std::string& to) override {
    events.push_back("rename " + base(from));
    return FaultInjectingFileSystem::rename(from, to);
  }
  // Index of the first event equal to `e`, or -1.
  int index_of(const std::string& e) const {
    // Only the first match counts, so a test that looks at a second operation has to clear the
    // events before it.
    for (std::size_t i = 0; i < events.size(); ++i)
      if (events[i] == e) return static_cast<int>(i);
    return -1;
  }
  std::vector<std::string> events;

 private:
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is kept.
  static std::string base(const std::string& p) { return p.substr(p.find_last_of('/') + 1); }
  std::map<int, std::string> names_;
};

// Writes the first half of a buffer, then fails with ENOSPC: a frame torn by
// a full disk.
class HalfWriteFileSystem : public FaultInjectingFileSystem {
 public:
  // Half of the bytes really reach the file, so the writer has a torn frame to remove and not
  // merely an error to report. Disarming comes first, which limits the fault to one write and lets
  // a retry through the same object succeed.
  Result<void> write_all(int fd, const void* data, std::size_t size) override {
    if (armed) {
      armed = false;
      (void)FaultInjectingFileSystem::write_all(fd, data, size / 2);
      return GraphError::file_io(IoError::from_errno(ENOSPC));
    }
    return FaultInjectingFileSystem::write_all(fd, data, size);
  }
  bool armed = true;
};

// The sequence number doubles as the id of the removed node, so frames of different commits differ
// in their payload too and a kept, lost or reordered frame shows in a byte comparison.
std::vector<WalRecord> records_for(std::uint64_t lsn) {
  return {WalRecord{RemoveNode{"T", Value(static_cast<std::int64_t>(lsn))}}};
}

class WalWriterTest : public testing::WalDirTest {
 protected:
  // The first call in a test creates the log; a later call opens whatever the earlier writer left
  // at the same path. EXPECT is used because the ASSERT macros return without a value and cannot
  // stand in a function that returns one.
  WalWriter open_writer(bool skip_barrier = false) {
    auto w = open_log_for_append(log_, skip_barrier, CreateIfMissing{});
    EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().to_string());
    return std::move(w).value();
  }
  // A failed ASSERT leaves only this helper, so the calling test records the failure and carries
  // on.
  static void append(WalWriter& w, std::uint64_t lsn) {
    auto r = append_records(w, lsn, records_for(lsn));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  // Success maps to "ok", so comparing with an error text also proves that the call failed.
  static std::string message(const Result<void>& r) { return r.ok() ? "ok" : error_message(r.error()); }
};

TEST_F(WalWriterTest, FramesLandAfterTheHeaderAndAgainAfterAReset) {
  WalWriter w = open_writer();
  // The header is 5 bytes, so the first frame starts at offset 5.
  EXPECT_EQ(w.length, 5u);
  EXPECT_EQ(read_bytes(log_), header());
  append(w, 1);
  append(w, 2);
  EXPECT_EQ(read_bytes(log_), concat({header(), frame_for(1), frame_for(2)}));
  EXPECT_EQ(w.length, read_bytes(log_).size());

  ASSERT_TRUE(reset_log(w).ok());
  EXPECT_EQ(read_bytes(log_), header());
  EXPECT_EQ(w.generation, 1u);
  EXPECT_EQ(w.length, 5u);
  append(w, 3);
  EXPECT_EQ(read_bytes(log_), concat({header(), frame_for(3)}));
  // The reset's temporary sibling was renamed over the log, so nothing may remain beside it.
  EXPECT_TRUE(siblings().empty());
}

TEST_F(WalWriterTest, SequenceNumbersNeverGoBackwards) {
  WalWriter w = open_writer();
  append(w, 5);
  const std::string refusal =
      "WAL sequence number 5 does not follow the last logged sequence number 5; refusing to append";
  EXPECT_EQ(message(append_records(w, 5, records_for(5))), refusal);
  EXPECT_FALSE(append_records(w, 4, records_for(4)).ok());
  ASSERT_TRUE(reset_log(w).ok());
  // The log is empty now, yet 3 is still refused because the floor of 5 lives in the writer and
  // outlasts the file's frames.
  EXPECT_FALSE(append_records(w, 3, records_for(3)).ok());  // a reset does not forget
  append(w, 6);
  EXPECT_EQ(read_bytes(log_), concat({header(), frame_for(6)}));
  // Drops the first writer, so that the next one can know the number 6 only from the file.
  w = WalWriter{};

  // A writer opened over a log learns its highest sequence number; a
  // checkpoint's raises the floor further.
  WalWriter again = open_writer();
  // The log holds frame 6 alone, so 6 is refused as a repeat. Raising the floor to 9 then refuses
  // 8, which the frames by themselves would have allowed, and 10 is the first number tried that
  // passes.
  EXPECT_FALSE(append_records(again, 6, records_for(6)).ok());
  note_logged_lsn(again, 9);
  EXPECT_FALSE(append_records(again, 8, records_for(8)).ok());
  append(again, 10);
}

TEST_F(WalWriterTest, NormalDurabilitySkipsTheBarrierUntilSync) {
  WalWriter w = open_writer(/*skip_barrier=*/true);
  // Installed after the writer was opened, so flushes made while opening do not enter the count.
  FaultInjectingFileSystem fs;
  ScopedFileSystem scoped(fs);
  append(w, 1);
  EXPECT_EQ(fs.calls(FsOp::Fsync), 0u);
  ASSERT_TRUE(sync(w).ok());
  EXPECT_EQ(fs.calls(FsOp::Fsync), 1u);

  WalWriter full = WalWriter{};
  full = open_writer(false);
  // Opening happens under the counting file system this time, so the count is taken afterwards and
  // the append is judged by the difference alone.
  const auto before = fs.calls(FsOp::Fsync);
  append(full, 2);
  EXPECT_EQ(fs.calls(FsOp::Fsync), before + 1);
}

// A write that fails halfway must leave no trace: the file returns to the last complete frame and
// sequence number 2 stays free, so the same commit can be tried again.
TEST_F(WalWriterTest, FailedWriteIsCutBackAndTheWriterStaysHealthy) {
  WalWriter w = open_writer();
  append(w, 1);
  const Bytes before = read_bytes(log_);
  HalfWriteFileSystem fs;
  ScopedFileSystem scoped(fs);
  EXPECT_EQ(message(append_records(w, 2, records_for(2))), "No space left on device (os error 28)");
  EXPECT_EQ(read_bytes(log_), before);
  EXPECT_FALSE(w.poison.has_value());
  append(w, 2);
  EXPECT_EQ(read_bytes(log_), concat({before, frame_for(2)}));
}

// Two faults are needed here. The write fails, and then the open that cutting the log back relies
// on fails as well, so the end of the file can no longer be vouched for.
TEST_F(WalWriterTest, FailedWriteThatCannotBeCutBackPoisons) {
  WalWriter w = open_writer();
  append(w, 1);
  DirGraph graph = DirGraph::create();
  {
    FaultInjectingFileSystem fs;
    ScopedFileSystem scoped(fs);
    fs.fail(FsOp::Write, EIO);
    fs.fail(FsOp::Open, EACCES, 1, "g.tsl-wal");
    // The caller sees the write error that came first; the poison text carries both errors for the
    // calls that follow.
    EXPECT_EQ(message(append_records(w, 2, records_for(2))), "Input/output error (os error 5)");
  }
  const std::string poison =
      "WAL append failed (Input/output error (os error 5)) and the log could not be cut back to its last complete "
      "frame (Permission denied (os error 13)); refusing further appends until restart";
  ASSERT_EQ(w.poison, std::optional<std::string>(poison));
  EXPECT_EQ(message(append_records(w, 3, records_for(3))), poison);
  EXPECT_EQ(message(sync(w)), poison);
  // Offset 5 and generation 0 would both be acceptable for this writer, so only the poison can be
  // what refuses the trim.
  EXPECT_EQ(message(trim_log(w, 5, 0)), poison);
  EXPECT_EQ(message(prepare_checkpoint(w, 2, graph)), poison);
  ASSERT_TRUE(reset_log(w).ok());
  EXPECT_FALSE(w.poison.has_value());
  // The refused commits 2 and 3 never raised the floor, which is still 1, so 3 is accepted after
  // the reset.
  append(w, 3);
}

// Unlike a failed write, a failed flush poisons even though the frame could be cut off, because
// the state of the disk is unknown. The file must still lose the frame, or reopening would bring
// back a commit whose caller was told it failed.
TEST_F(WalWriterTest, FailedFlushPoisonsUntilTheLogIsReopened) {
  WalWriter w = open_writer();
  append(w, 1);
  const Bytes before = read_bytes(log_);
  {
    FaultInjectingFileSystem fs;
    ScopedFileSystem scoped(fs);
    fs.fail(FsOp::Fsync, EIO);
    EXPECT_EQ(message(append_records(w, 2, records_for(2))), "Input/output error (os error 5)");
  }
  // The unacknowledged frame is cut off, and nothing more is accepted.
  EXPECT_EQ(read_bytes(log_), before);
  EXPECT_EQ(w.length, before.size());
  const std::string poison =
      "WAL flush failed (Input/output error (os error 5)); what reached the disk is unknown, so the log refuses "
      "further appends until it is reopened";
  EXPECT_EQ(message(append_records(w, 2, records_for(2))), poison);
  EXPECT_EQ(message(sync(w)), poison);
  EXPECT_EQ(read_bytes(log_), before);

  // The same through sync() at durability "normal".
  WalWriter normal = open_writer(/*skip_barrier=*/true);
  append(normal, 2);
  {
    FaultInjectingFileSystem fs;
    ScopedFileSystem scoped(fs);
    fs.fail(FsOp::Fsync, EIO);
    EXPECT_FALSE(sync(normal).ok());
  }
  EXPECT_TRUE(normal.poison.has_value());
  EXPECT_FALSE(append_records(normal, 3, records_for(3)).ok());
  EXPECT_FALSE(sync(normal).ok());

  // Reopening the log (a reset puts a fresh file in place) clears it.
  ASSERT_TRUE(reset_log(w).ok());
  append(w, 3);
}

TEST_F(WalWriterTest, ResetIsAtomic) {
  struct Case {
    const char* name;
    FsOp op;
  };
  // Each case fails one step that comes before the new file takes the log's place, so the old log
  // must stay complete, the sibling must be removed and the writer must remain healthy.
  for (const Case& c : {Case{"flush of the new file", FsOp::Fsync}, Case{"rename", FsOp::Rename},
                        Case{"write of the new file", FsOp::Write}}) {
    WalWriter w = open_writer();
    ASSERT_TRUE(reset_log(w).ok());
    append(w, 100);
    const Bytes before = read_bytes(log_);
    {
      FaultInjectingFileSystem fs;
      ScopedFileSystem scoped(fs);
      fs.fail(c.op, EIO);
      EXPECT_FALSE(reset_log(w).ok()) << c.name;
    }
    EXPECT_EQ(read_bytes(log_), before) << c.name;
    EXPECT_TRUE(siblings().empty()) << c.name;
    EXPECT_FALSE(w.poison.has_value()) << c.name;
    EXPECT_EQ(w.length, before.size()) << c.name;
    append(w, 101);  // the old log is still the one appended to
    EXPECT_EQ(read_bytes(log_), concat({before, frame_for(101)})) << c.name;
    // Empties the log for the next case. A new writer learns its floor from the frames it finds,
    // so a leftover frame 101 would make the next append of 100 fail.
    ASSERT_TRUE(reset_log(w).ok());
  }

  // The rename happened but the directory entry was not flushed: appends
  // could vanish with it, so the writer refuses them.
  WalWriter w = open_writer();
  {
    FaultInjectingFileSystem fs;
    ScopedFileSystem scoped(fs);
    fs.fail(FsOp::SyncDir, EIO);
    EXPECT_FALSE(reset_log(w).ok());
  }
  EXPECT_EQ(read_bytes(log_), header());
  EXPECT_TRUE(w.poison.has_value());
  // 200 lies above every number used before, so the refusal comes from the poison and not from the
  // sequence check.
  EXPECT_FALSE(append_records(w, 200, records_for(200)).ok());
}

// A link left under the sibling's name must not be followed, or the new header would overwrite the
// file it points to. The victim keeps its content and the link itself is gone afterwards.
TEST_F(WalWriterTest, ResetNeverWritesThroughAStaleSymlink) {
  WalWriter w = open_writer();
  append(w, 1);
  const std::string victim = path("victim");
  write_bytes(victim, Bytes{'k', 'e', 'e', 'p'});
  ASSERT_EQ(::symlink(victim.c_str(), (log_ + ".reset").c_str()), 0);
  ASSERT_TRUE(reset_log(w).ok());
  EXPECT_EQ(read_bytes(victim), (Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(read_bytes(log_), header());
  EXPECT_EQ(siblings(), std::vector<std::string>{"victim"});
}

TEST_F(WalWriterTest, TrimKeepsLaterFramesByteForByte) {
  WalWriter w = open_writer();
  append(w, 1);
  append(w, 2);
  // The next number is 3, so the job covers up to 3 - 1 = 2, and its log length is the end of
  // frame 2. Frames 3 and 4 arrive while the checkpoint is still open and must survive the trim.
  auto job = capture_checkpoint_job(w, 3, path("g.tsl"), /*duplicate_handle=*/true);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->lsn, 2u);
  ASSERT_TRUE(job->log_fd.has_value());
  // Descriptors 0 to 2 are the standard streams, and the duplicate must not take one of their
  // places.
  EXPECT_GE(job->log_fd->fd(), 3);
  append(w, 3);
  append(w, 4);
  ASSERT_TRUE(trim_log(w, job->log_length, job->generation).ok());
  EXPECT_EQ(read_bytes(log_), concat({header(), frame_for(3), frame_for(4)}));
  EXPECT_EQ(w.generation, 1u);
  EXPECT_EQ(w.length, read_bytes(log_).size());
  append(w, 5);
  EXPECT_EQ(read_bytes(log_), concat({header(), frame_for(3), frame_for(4), frame_for(5)}));
  EXPECT_TRUE(siblings().empty());

  // The same job again: the log was rewritten since, so nothing is cut.
  const Bytes before = read_bytes(log_);
  // The job carries generation 0 and the writer is now at 1. Its offset was measured in the old
  // file and would fall at an arbitrary place in the new one.
  EXPECT_EQ(message(trim_log(w, job->log_length, job->generation)),
            "the write-ahead log was rewritten while a checkpoint was in flight; not trimming at a stale offset");
  EXPECT_EQ(read_bytes(log_), before);

  // A trim at the end is a reset.
  ASSERT_TRUE(trim_log(w, w.length, w.generation).ok());
  EXPECT_EQ(read_bytes(log_), header());
  EXPECT_EQ(w.generation, 2u);
}

TEST_F(WalWriterTest, TrimThatCannotReopenOrFlushTheNewLogPoisons) {
  WalWriter w = open_writer();
  append(w, 1);
  append(w, 2);
  const std::uint64_t offset = w.length;
  append(w, 3);
  {
    FaultInjectingFileSystem fs;
    ScopedFileSystem scoped(fs);
    // Opens: the log to read, the ".trim" sibling, then the new log.
    fs.fail(FsOp::Open, EMFILE, 3, "g.tsl-wal");
    EXPECT_FALSE(trim_log(w, offset, 0).ok());
  }
  EXPECT_EQ(read_bytes(log_), concat({header(), frame_for(3)}));
  EXPECT_EQ(w.poison, std::optional<std::string>("WAL trimmed but the new log could not be reopened (Too many open "
                                                 "files (os error 24)); refusing further appends until restart"));
  EXPECT_FALSE(append_records(w, 4, records_for(4)).ok());

  // A new writer on the trimmed log starts healthy, because the poison belongs to the writer and
  // not to the file. It reads frame 3 and goes on with 4.
  WalWriter other = open_writer();
  append(other, 4);
  const std::uint64_t at = other.length;
  append(other, 5);
  {
    FaultInjectingFileSystem fs;
    ScopedFileSystem scoped(fs);
    fs.fail(FsOp::SyncDir, EIO);
    EXPECT_FALSE(trim_log(other, at, other.generation).ok());
  }
  EXPECT_EQ(other.poison, std::optional<std::string>("WAL trimmed but its directory entry could not be flushed "
                                                     "(Input/output error (os error 5)); refusing further appends "
                                                     "until restart"));
}

TEST_F(WalWriterTest, CheckpointIsDurableBeforeTheLogShrinks) {
  const std::string checkpoint = path("g.tsl");
  write_bytes(checkpoint, Bytes{1, 2, 3});
  WalWriter w = open_writer();
  append(w, 1);
  append(w, 2);
  // Captured before frame 3 is appended, so the job's offset lies between frames 2 and 3.
  auto job = capture_checkpoint_job(w, 3, checkpoint, false);
  ASSERT_TRUE(job.ok());
  append(w, 3);

  // A checkpoint that cannot be flushed leaves the log whole.
  const Bytes before = read_bytes(log_);
  for (FsOp op : {FsOp::Fsync, FsOp::SyncDir}) {
    TracingFileSystem fs;
    ScopedFileSystem scoped(fs);
    // Armed once, this fault has to hit both calls below: each must stop while making the
    // checkpoint durable and leave the log untouched.
    fs.fail(op, EIO, 0);
    EXPECT_FALSE(finish_online_checkpoint(w, *job).ok());
    EXPECT_FALSE(finish_save(w, checkpoint).ok());
    EXPECT_EQ(fs.index_of("rename g.tsl-wal.trim"), -1);
    EXPECT_EQ(read_bytes(log_), before);
  }

  TracingFileSystem fs;
  ScopedFileSystem scoped(fs);
  ASSERT_TRUE(finish_online_checkpoint(w, *job).ok());
  EXPECT_EQ(read_bytes(log_), concat({header(), frame_for(3)}));
  // Checkpoint flushed, then its directory, and only then is the log rewritten.
  const int cp_flush = fs.index_of("fsync g.tsl");
  const int cp_dir = fs.index_of("sync_dir");
  const int trim_open = fs.index_of("open g.tsl-wal.trim");
  const int trim_flush = fs.index_of("fsync g.tsl-wal.trim");
  const int rename = fs.index_of("rename g.tsl-wal.trim");
  // A missing event has index -1, which would pass the first comparison. With this one known to be
  // present, the chain of comparisons below also proves that the later ones were found.
  ASSERT_GE(cp_flush, 0);
  EXPECT_LT(cp_flush, cp_dir);
  EXPECT_LT(cp_dir, trim_open);
  EXPECT_LT(trim_open, trim_flush);
  EXPECT_LT(trim_flush, rename);
  EXPECT_EQ(fs.events.back(), "sync_dir");  // the log's own directory entry

  // Lookups return the first match, so the events of the trim have to go before the save is
  // examined.
  fs.events.clear();
  ASSERT_TRUE(finish_save(w, checkpoint).ok());
  EXPECT_EQ(read_bytes(log_), header());
  EXPECT_LT(fs.index_of("fsync g.tsl"), fs.index_of("open g.tsl-wal.reset"));
  EXPECT_LT(fs.index_of("sync_dir"), fs.index_of("rename g.tsl-wal.reset"));
}

TEST_F(WalWriterTest, CommitFrameFromCapturedChanges) {
  WalWriter w = open_writer();
  DirGraph graph = DirGraph::create();
  // The change carries only the key of the type, and the encoder needs the graph to turn it back
  // into "T". Once it can, the frame equals the one built from a record directly.
  ASSERT_TRUE(intern_name(graph.interner, "T").ok());
  std::vector<CapturedChange> changes{{NodeRemoved{Value(std::int64_t{1}), name_key("T")}}};
  ASSERT_TRUE(append_frame(w, 1, changes, graph).ok());
  EXPECT_EQ(read_bytes(log_), concat({header(), frame_for(1)}));
  // A key the graph cannot name fails the commit and writes nothing.
  std::vector<CapturedChange> unnamed{{NodeRemoved{Value(std::int64_t{2}), InternedKey{7}}}};
  auto refused = append_frame(w, 2, unnamed, graph);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is<GraphError::Internal>());
  EXPECT_EQ(read_bytes(log_), concat({header(), frame_for(1)}));
  EXPECT_FALSE(w.poison.has_value());
}

TEST_F(WalWriterTest, PrepareCheckpointStampsTheLastLoggedSequenceNumber) {
  WalWriter w = open_writer();
  DirGraph graph = DirGraph::create();
  // A stale value, so that the 0 expected below must have been written by the call. Next number 0
  // yields 0 and does not wrap around, while 12 yields 11; the writer's empty log plays no part in
  // either.
  graph.checkpoint_lsn = 9;
  ASSERT_TRUE(prepare_checkpoint(w, 0, graph).ok());
  EXPECT_EQ(graph.checkpoint_lsn, 0u);
  ASSERT_TRUE(prepare_checkpoint(w, 12, graph).ok());
  EXPECT_EQ(graph.checkpoint_lsn, 11u);
}

}  // namespace
}  // namespace tessel::wal
