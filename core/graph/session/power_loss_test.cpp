// Power loss at every step of a durable graph's life: the fault-injecting
// file system stops the machine after n changing calls (n = 0, 1, 2, ...),
// throws away whatever was not flushed, and the graph is opened again. What a
// commit or a checkpoint acknowledged must be there; nothing else may be.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tessel::session
