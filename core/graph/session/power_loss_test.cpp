// Power loss at every step of a durable graph's life: the fault-injecting
// file system stops the machine after n changing calls (n = 0, 1, 2, ...),
// throws away whatever was not flushed, and the graph is opened again. What a
// commit or a checkpoint acknowledged must be there; nothing else may be.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "graph/io/file/graph_file_io.h"
#include "graph/session/session_test_util.h"
#include "graph/storage/backend/backend_iter.h"
#include "platform/fault_injection.h"

namespace tessel::session {
namespace {

using testing::commit_person;
using testing::committed;
using testing::find_person;

// Every file of a directory by name, with its bytes.
std::map<std::string, std::string> files_in(const std::string& dir) {
  std::map<std::string, std::string> out;
  const std::vector<std::string> names = platform::file_system().list_dir(dir).value();
  for (const std::string& name : names) {
    out[name] = platform::read_file(platform::path_join(dir, name)).value();
  }
  return out;
}

void put_files(const std::string& dir, const std::map<std::string, std::string>& files) {
  (void)std::system(("rm -rf '" + dir + "'/*").c_str());
  for (const auto& [name, bytes] : files) {
    std::ofstream(platform::path_join(dir, name), std::ios::binary) << bytes;
  }
}

// Start offsets of the frames of a log, from their length fields.
std::vector<std::size_t> frame_offsets(std::string_view log) {
  std::vector<std::size_t> out;
  for (std::size_t at = 5; at + 8 <= log.size();) {
    out.push_back(at);
    std::uint32_t len = 0;
    for (int i = 3; i >= 0; --i) len = len << 8 | static_cast<std::uint8_t>(log[at + i]);
    at += 8 + len;
  }
  return out;
}

// What the workload got acknowledged before the machine stopped.
struct Acknowledged {
  std::set<std::int64_t> durable;    // must survive a power loss
  std::set<std::int64_t> attempted;  // may survive
};

// Commits persons 1..7 with two checkpoints in between; stops at the first
// refusal. At "normal" a commit is durable only once a checkpoint or a sync
// has followed it.
void run_workload(const std::string& path, Durability level, Acknowledged& ack) {
  auto opened = open_session(path, level);
  if (!opened.ok()) return;
  Session& s = *opened.value();
  std::set<std::int64_t> pending;
  auto settle = [&] {
    ack.durable.insert(pending.begin(), pending.end());
    pending.clear();
  };
  for (std::int64_t id = 1; id <= 7; ++id) {
    ack.attempted.insert(id);
    if (!committed(commit_person(s, id, id * 10))) return;
    pending.insert(id);
    if (level == Durability::Full) settle();
    if (id == 3 || id == 5) {
      if (!s.checkpoint().ok()) return;
      settle();
    }
  }
  if (s.sync().ok()) settle();
}

class DurableLossTest : public testing::SessionDirTest, public ::testing::WithParamInterface<Durability> {};

TEST_P(DurableLossTest, EveryStepOfCommitsAndCheckpointsRecovers) {
  const Durability level = GetParam();
  platform::FaultInjectingFileSystem fs;
  platform::ScopedFileSystem scoped(fs);
  std::uint64_t steps = 0;
  for (;; ++steps) {
    ASSERT_LT(steps, 2000u) << "the workload never finished";
    (void)std::system(("rm -rf '" + dir_ + "'/*").c_str());
    fs.track_durability();
    fs.halt_after(steps);
    Acknowledged ack;
    run_workload(graph_path_, level, ack);
    const bool finished = !fs.halted();
    ASSERT_TRUE(fs.lose_unsynced_writes().ok());

    auto reopened = open_session(graph_path_, level);
    ASSERT_TRUE(reopened.ok()) << "after a loss at step " << steps << ": " << reopened.error().to_string();
    SharedDirGraph g = reopened.value()->current_snapshot();
    std::set<std::int64_t> present;
    for (std::int64_t id = 1; id <= 7; ++id) {
      if (find_person(*g, id).has_value()) present.insert(id);
    }
    for (std::int64_t id : ack.durable) {
      EXPECT_TRUE(present.contains(id)) << "acknowledged commit " << id << " lost at step " << steps;
    }
    for (std::int64_t id : present) {
      EXPECT_TRUE(ack.attempted.contains(id)) << "commit " << id << " appeared from nowhere at step " << steps;
    }
    EXPECT_EQ(storage::backend_node_count(g->backend), present.size());
    // Sequence numbers go on after the survivors: one more commit lands.
    ASSERT_TRUE(committed(commit_person(*reopened.value(), 100, 1))) << "at step " << steps;
    reopened.value().reset();
    if (::testing::Test::HasFailure() || finished) break;
  }
  EXPECT_GT(steps, 20u) << "the workload should take many changing calls";
}

INSTANTIATE_TEST_SUITE_P(Levels, DurableLossTest, ::testing::Values(Durability::Full, Durability::Normal),
                         [](const auto& info) { return info.param == Durability::Full ? "Full" : "Normal"; });

// A plain save over an existing graph file: after a loss at any step the
// path holds the old graph or the new one, whole.
class SaveLossTest : public testing::SessionDirTest {};

TEST_F(SaveLossTest, SaveOverAFileLeavesTheOldOrTheNewGraph) {
  platform::FaultInjectingFileSystem fs;
  platform::ScopedFileSystem scoped(fs);
  auto graph_with = [](std::int64_t persons) {
    SharedDirGraph g = make_cow<DirGraph>(DirGraph::create());
    for (std::int64_t id = 1; id <= persons; ++id) testing::add_person(dir_graph_make_mut(g), id, id);
    return g;
  };
  for (bool fsync : {true, false}) {
    for (std::uint64_t steps = 0;; ++steps) {
      ASSERT_LT(steps, 200u);
      (void)std::system(("rm -rf '" + dir_ + "'/*").c_str());
      SharedDirGraph old_graph = graph_with(2);
      ASSERT_TRUE(graph_file::save_graph(old_graph, graph_path_, true).ok());
      fs.track_durability();
      fs.halt_after(steps);
      SharedDirGraph new_graph = graph_with(3);
      const bool saved = graph_file::save_graph(new_graph, graph_path_, fsync).ok();
      const bool finished = !fs.halted();
      ASSERT_TRUE(fs.lose_unsynced_writes().ok());
      auto loaded = graph_file::load_graph_file(graph_path_);
      ASSERT_TRUE(loaded.ok()) << "fsync=" << fsync << " step " << steps << ": " << loaded.error().to_string();
      const std::uint64_t nodes = storage::backend_node_count(loaded->graph->backend);
      EXPECT_TRUE(nodes == 2 || nodes == 3) << nodes;
      if (saved && fsync) {
        EXPECT_EQ(nodes, 3u) << "a durable save was acknowledged at step " << steps;
      }
      if (finished) break;
    }
  }
}

// Recovery cut by a power loss: a log with a torn tail, and one with damage
// in a middle frame, are opened with the machine stopped at every step of the
// repair. Whatever the loss leaves, the next open recovers the intact commits,
// and the bytes the repair sets aside are never lost: the log that cut them
// off is only durable once a flushed copy of them is.
class RecoveryLossTest : public testing::SessionDirTest {};

TEST_F(RecoveryLossTest, ARepairCutAtAnyStepLosesNothing) {
  platform::FaultInjectingFileSystem fs;
  platform::ScopedFileSystem scoped(fs);
  for (const bool torn_tail : {true, false}) {
    SCOPED_TRACE(torn_tail ? "torn tail" : "damaged middle frame");
    put_files(dir_, {});
    {
      auto s = open();
      ASSERT_TRUE(s);
      for (std::int64_t id = 1; id <= 3; ++id) ASSERT_TRUE(committed(commit_person(*s, id, id)));
    }
    std::map<std::string, std::string> before = files_in(dir_);
    std::string& log = before.at("g.tqz-wal");
    std::string set_aside;
    std::set<std::int64_t> survivors;
    if (torn_tail) {
      set_aside = std::string("\xc8\0\0\0\1\2\3\4\x09\x09\x09", 11);  // length 200, 3 payload bytes
      log += set_aside;
      survivors = {1, 2, 3};
    } else {
      const std::vector<std::size_t> frames = frame_offsets(log);
      ASSERT_EQ(frames.size(), 3u);
      log[frames[1] + 10] ^= 0x40;
      set_aside = log;  // the whole log is kept as it was
      survivors = {1};
    }
    for (std::uint64_t steps = 0;; ++steps) {
      ASSERT_LT(steps, 200u);
      put_files(dir_, before);
      fs.track_durability();
      fs.halt_after(steps);
      ::testing::internal::CaptureStderr();
      (void)open_session(graph_path_, Durability::Full);
      const bool finished = !fs.halted();
      ASSERT_TRUE(fs.lose_unsynced_writes().ok());
      auto reopened = open_session(graph_path_, Durability::Full);
      (void)::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(reopened.ok()) << "after a loss at step " << steps << ": " << reopened.error().to_string();
      SharedDirGraph g = reopened.value()->current_snapshot();
      for (std::int64_t id = 1; id <= 3; ++id) {
        EXPECT_EQ(find_person(*g, id).has_value(), survivors.contains(id)) << "person " << id << ", step " << steps;
      }
      reopened.value().reset();
      std::size_t copies = 0;
      for (const auto& [name, bytes] : files_in(dir_)) {
        if (name != "g.tqz-wal" && bytes == set_aside) ++copies;
      }
      EXPECT_GE(copies, 1u) << "the set-aside bytes are gone after a loss at step " << steps;
      if (::testing::Test::HasFailure() || finished) break;
    }
  }
}

}  // namespace
}  // namespace tessel::session
