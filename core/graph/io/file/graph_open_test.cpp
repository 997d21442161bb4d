// Opening a graph path, the log beside a destination, and online backup.
#include "graph/io/file/graph_open.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "graph/dir_graph/node_write.h"
#include "graph/io/file/backup.h"
#include "graph/io/file/destination_wal.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/wal/wal_test_util.h"
#include "tests/file_bytes.h"

namespace tessel::graph_file::graph_open_test {
namespace {

namespace fsys = std::filesystem;
using wal::testing::Bytes;
using wal::testing::concat;
using wal::testing::frame_for;

using test_support::slurp;
// The temporary stream closes at the end of the statement, so the bytes are in the file before a
// test opens it. An existing log is replaced, not appended to, which lets a test call this twice
// on one path.
void write_log(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// Gives the bare text of file and argument errors, so that tests can compare it whole; other
// errors fall back to to_string().
std::string message(const GraphError& e) {
  if (const auto* io = e.as<GraphError::FileIo>()) return io->error.message;
  if (const auto* a = e.as<GraphError::Argument>()) return a->message;
  return e.to_string();
}
// An error that is not a file error also comes out as Other, so expecting Other would not tell the
// two apart.
IoErrorKind kind(const GraphError& e) {
  const auto* io = e.as<GraphError::FileIo>();
  return io == nullptr ? IoErrorKind::Other : io->error.kind;
}

// Two nodes and no edges, which the counts in the tests below rely on. Failures use EXPECT because
// gtest's ASSERT macros need a function returning void.
SharedDirGraph small_graph(std::uint64_t checkpoint_lsn = 0) {
  DirGraph g = DirGraph::create();
  EXPECT_TRUE(write_node_row(g, Value("a"), Value("A"), "Person", {{"age", Value(3)}}).ok());
  EXPECT_TRUE(write_node_row(g, Value("b"), Value("B"), "Person", {{"age", Value(4)}}).ok());
  g.checkpoint_lsn = checkpoint_lsn;
  return make_cow<DirGraph>(std::move(g));
}

// Each test gets a directory of its own, so the graph, the log beside it, links and copies all
// disappear together.
class GraphOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tessel_graph_open_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/g.tqz";
  }
  void TearDown() override { fsys::remove_all(dir_); }
  std::string dir_, path_;
};

// Takes one path through its states in order: missing, created but unsaved, saved, then reopened
// in other modes. Each step depends on what the previous one left on disk.
TEST_F(GraphOpenTest, OpenCreatesLoadsAndConverts) {
  auto missing = open_graph_path(path_, std::nullopt, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(kind(missing.error()), IoErrorKind::NotFound);
  EXPECT_EQ(message(missing.error()),
            fmt::format("graph path '{}' does not exist and no creation storage mode was provided", path_));

  auto created = open_graph_path(path_, StorageMode::Mapped, false);
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  EXPECT_TRUE(created->created);
  EXPECT_EQ(created->loaded.graph->backend.innermost().kind(), storage::BackendKind::Mapped);
  EXPECT_FALSE(fsys::exists(path_)) << "creating writes nothing until a save";

  SharedDirGraph g = small_graph();
  // The path is still missing here, so this save is what sends the following opens down the load
  // branch.
  ASSERT_TRUE(save_graph(g, path_, false).ok());
  auto opened = open_graph_path(path_, std::nullopt, false);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_FALSE(opened->created);
  EXPECT_FALSE(opened->converted_from.has_value());
  EXPECT_EQ(storage::backend_node_count(opened->loaded.graph->backend), 2u);
  EXPECT_TRUE(std::holds_alternative<disk_workspace::FingerprintFile>(opened->fingerprint));

  // The saved graph kept its default backend, which the file records as Memory, so a request for
  // Mapped reports Memory as the mode converted from.
  auto mapped = open_graph_path(path_, StorageMode::Mapped, false);
  ASSERT_TRUE(mapped.ok()) << mapped.error().to_string();
  EXPECT_EQ(mapped->converted_from, StorageMode::Memory);
  EXPECT_EQ(mapped->loaded.graph->backend.innermost().kind(), storage::BackendKind::Mapped);

  // Something exists at the path now, so Disk goes through the load instead of
  // create_disk_directory, and the load turns it down.
  auto disk = open_graph_path(path_, StorageMode::Disk, false);
  ASSERT_FALSE(disk.ok());
  EXPECT_EQ(kind(disk.error()), IoErrorKind::InvalidInput);
  EXPECT_NE(message(disk.error()).find("cannot be converted to disk mode in place"), std::string::npos);
}

TEST_F(GraphOpenTest, NonDurableOpenRefusesALogWithNewerCommits) {
  SharedDirGraph g = small_graph(2);
  ASSERT_TRUE(save_graph(g, path_, false).ok());
  const std::string log = path_ + "-wal";
  // The highest frame equals checkpoint 2, and only a greater one counts as newer, so this is the
  // last log that still passes.
  write_log(log, concat({wal::testing::header(), frame_for(1), frame_for(2)}));
  EXPECT_TRUE(open_graph_path(path_, std::nullopt, false).ok()) << "commits the checkpoint holds";

  // Frame 2 is already in the checkpoint, but 3 > 2, and the highest number alone decides.
  write_log(log, concat({wal::testing::header(), frame_for(2), frame_for(3)}));
  auto refused = open_graph_path(path_, std::nullopt, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(kind(refused.error()), IoErrorKind::InvalidData);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // message begins with this text; the advice after it is left unchecked.
  EXPECT_EQ(message(refused.error())
                .rfind(fmt::format("the write-ahead log at '{}' holds commits this checkpoint "
                                   "does not contain",
                                   log),
                       0),
            0u);
  // Same file and same log as the refused open: only the durable flag differs, and it skips the
  // check.
  EXPECT_TRUE(open_graph_path(path_, std::nullopt, true).ok()) << "a durable caller replays the log itself";

  // A missing graph with a log holding any commit is not created over it.
  fsys::remove(path_);
  // Frames 2 and 3 are still in the log. A mode is requested, so the refusal comes from the log
  // check and not from the "not found" branch.
  auto create = open_graph_path(path_, StorageMode::Memory, false);
  ASSERT_FALSE(create.ok());
  EXPECT_EQ(kind(create.error()), IoErrorKind::InvalidData);
}

// What counts is the checkpoint of the file already at the destination, not that of the graph
// being saved.
TEST_F(GraphOpenTest, SaveJudgesTheLogBesideItsTarget) {
  SharedDirGraph g = small_graph();
  const std::string log = path_ + "-wal";
  // Destination without a checkpoint: any frame is a commit it lacks.
  write_log(log, concat({wal::testing::header(), frame_for(1)}));
  auto refused = save_graph(g, path_, false);
  ASSERT_FALSE(refused.ok());
  // The save reports an argument error here, whereas an open reports a file error for a log that
  // is ahead.
  ASSERT_NE(refused.error().as<GraphError::Argument>(), nullptr);
  EXPECT_EQ(message(refused.error()),
            fmt::format("the write-ahead log at '{}' holds commits its destination checkpoint does not contain; open "
                        "that destination at level 'full' or 'normal' to recover them before save-as, or move the "
                        "sidecar aside first to deliberately discard those commits.",
                        log));
  EXPECT_FALSE(fsys::exists(path_));
  // The bare header takes 5 bytes, so header plus one frame shows that nothing was cut off.
  EXPECT_EQ(fsys::file_size(log), 5u + frame_for(1).size()) << "a refused log is kept whole";

  // A checkpoint that holds every frame: the log is emptied, then the save goes on.
  SharedDirGraph at1 = small_graph(1);
  // Puts a file with checkpoint 1 at the destination while the log still holds frame 1, so the
  // next save finds every frame covered.
  ASSERT_TRUE(write_portable_file(*at1, path_, false, 1).ok());
  // `g` itself has checkpoint 0, so this succeeds only because the destination's checkpoint is the
  // one compared.
  ASSERT_TRUE(save_graph(g, path_, false).ok());
  EXPECT_EQ(fsys::file_size(log), 5u);
  // No log and no frames: nothing is created.
  fsys::remove(log);
  ASSERT_TRUE(prepare_destination_wal(path_).ok());
  EXPECT_FALSE(fsys::exists(log));
}

// The graph holds 0 and the writer is given 41, so the 41 read back can only have come from the
// argument.
TEST_F(GraphOpenTest, CheckpointWriterRecordsItsSequenceNumber) {
  SharedDirGraph g = small_graph(0);
  ASSERT_TRUE(write_portable_file(*g, path_, true, 41).ok());
  auto loaded = load_graph_file(path_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->graph->checkpoint_lsn, 41u);
  EXPECT_EQ(g->checkpoint_lsn, 0u) << "the graph itself is not changed";
}

// Every destination in the table reaches the same file as the live path, whether by another
// spelling or through a link.
TEST_F(GraphOpenTest, BackupRefusesTheLiveGraphAndItsLinks) {
  SharedDirGraph g = small_graph();
  ASSERT_TRUE(save_graph(g, path_, false).ok());
  const std::string before = slurp(path_);
  fsys::create_symlink(path_, dir_ + "/sym.tqz");
  fsys::create_hard_link(path_, dir_ + "/hard.tqz");
  // Taken from the current directory, since that is what a relative path is resolved against.
  const std::string rel = fsys::relative(path_, fsys::current_path()).string();
  const std::string tail = "the live graph's checkpoint; a backup is an independent copy, so choose another path";
  // The expected text quotes the destination as the caller spelled it. Other spellings of the path
  // share one wording, while a symlink and a hard link are each named as such.
  struct Case {
    std::string destination;
    std::string expected;
  } cases[] = {
      {path_, fmt::format("backup destination '{}' is {}", path_, tail)},
      {dir_ + "/./g.tqz", fmt::format("backup destination '{}' is {}", dir_ + "/./g.tqz", tail)},
      {rel, fmt::format("backup destination '{}' is {}", rel, tail)},
      {dir_ + "/sym.tqz", fmt::format("backup destination '{}' is a symlink to {}", dir_ + "/sym.tqz", tail)},
      {dir_ + "/hard.tqz", fmt::format("backup destination '{}' is a hardlink to {}", dir_ + "/hard.tqz", tail)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    auto r = backup_graph(g, std::nullopt, c.destination, path_);
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().as<GraphError::Argument>(), nullptr) << r.error().to_string();
    EXPECT_EQ(message(r.error()), c.expected);
  }
  // A write through any of these names would have landed in this file, so equal bytes show that
  // each refusal came before writing.
  EXPECT_EQ(slurp(path_), before);
  // The byte 0xff cannot occur in UTF-8, so this name is not valid text; only the refusal is
  // checked, not its wording.
  EXPECT_FALSE(backup_graph(g, std::nullopt, std::string("bad\xff.tqz"), path_).ok());

  const std::string copy = dir_ + "/copy.tqz";
  // The graph's own checkpoint is 0, so the 9 found in both the report and the loaded copy comes
  // from this argument.
  auto report = backup_graph(g, 9, copy, path_);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->path, copy);
  EXPECT_EQ(report->bytes, fsys::file_size(copy));
  EXPECT_EQ(report->nodes, 2u);
  EXPECT_EQ(report->relationships, 0u);
  EXPECT_EQ(report->lsn, 9u);
  EXPECT_FALSE(report->prepared_copy);
  EXPECT_EQ(load_graph_file(copy)->graph->checkpoint_lsn, 9u);
}

// The counterpart of the previous test, where prepared_copy stayed false because the graph had no
// index keys to put in order.
TEST_F(GraphOpenTest, BackupPreparesAPrivateCopyAndLeavesTheLiveGraphAlone) {
  SharedDirGraph g = small_graph();
  // Deliberately out of order: "b" comes first in the live list, and the copy must come back with
  // "a" first.
  dir_graph_make_mut(g).property_index_keys = {{"Person", "b"}, {"Person", "a"}};
  const std::string copy = dir_ + "/copy.tqz";
  // Neither a sequence number nor a live path is given, so the report carries no lsn.
  auto report = backup_graph(g, std::nullopt, copy, std::nullopt);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_TRUE(report->prepared_copy);
  EXPECT_FALSE(report->lsn.has_value());
  // Read after the backup, so sorting the live list in place instead of a copy would fail here.
  EXPECT_EQ(g->property_index_keys.front().second, "b") << "the live lists stay as they were";
  auto loaded = load_graph_file(copy);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->graph->property_index_keys.front().second, "a");
}

}  // namespace
}  // namespace tessel::graph_file::graph_open_test
