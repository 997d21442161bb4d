// A disk graph built in parts through the bulk node and relationship loads:
// what its reads leave behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/io/file/disk_directory.h"
#include "graph/mutation/bulk_connection_write.h"
#include "graph/mutation/bulk_node_write.h"
#include "graph/mutation/connection_batch.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/disk/disk_storage.h"
#include "graph/storage/mapped/scratch_dir.h"

namespace tessel::mutation {
namespace {

using storage::NodeIndex;

// Persons [lo, hi): an id and an age of 2 * id.
ColumnFrame persons(int lo, int hi) {
  FrameColumn id{"id", ColumnKind::Int64, {}};
  FrameColumn age{"age", ColumnKind::Int64, {}};
  for (int i = lo; i < hi; ++i) {
    id.cells.emplace_back(std::int64_t{i});
    age.cells.emplace_back(std::int64_t{2 * i});
  }
  return ColumnFrame{{std::move(id), std::move(age)}};
}

// `rows` relationships among the persons [0, among), with a weight.
ColumnFrame knows(int among, int rows, int salt) {
  FrameColumn s{"s", ColumnKind::Int64, {}};
  FrameColumn t{"t", ColumnKind::Int64, {}};
  FrameColumn w{"w", ColumnKind::Int64, {}};
  for (int i = 0; i < rows; ++i) {
    s.cells.emplace_back(std::int64_t{(i * 13 + salt) % among});
    t.cells.emplace_back(std::int64_t{(i * 7 + 3 * salt) % among});
    w.cells.emplace_back(std::int64_t{i});
  }
  return ColumnFrame{{std::move(s), std::move(t), std::move(w)}};
}

const ConnectionLoadSpec kKnows{"KNOWS", "P", "s", "P", "t"};

struct DiskGraph {
  storage::ScratchDir scratch = storage::ScratchDir::create("tessel_disk_parts_test_").value();
  std::string root = scratch.file("graph");
  graph_file::LoadedGraph made = graph_file::create_disk_directory(root).value();
  DirGraph& g = dir_graph_make_mut(made.graph);

  const storage::DiskStorage& disk() const { return *g.backend.disk(); }
  const storage::DiskSlotNodes& slots() const { return *disk().nodes->slot_nodes; }
  std::size_t slot_records() const {
    const storage::DiskSlotNodes& a = slots();
    MutexLock lock(a.mu);
    return a.chunks.size();
  }
};

TEST(DiskBulkParts, RelationshipPartsMakeNoRecordForTheirEndpoints) {
  DiskGraph d;
  ASSERT_TRUE(add_nodes_batch(d.g, persons(0, 2'000), {"P", "id"}).ok());
  ASSERT_GT(storage::disk_storage_slot_node_count(d.disk()), 0u);
  // The call that keeps the slots' records, under an older guard that
  // keeps what the call places in the arena: a record read of each
  // endpoint would leave one behind for every node it met.
  {
    const storage::ArenaGuard outer = storage::begin_arena_guard(d.g.backend);
    ASSERT_TRUE(add_connections_batch(d.g, knows(2'000, 6'000, 0), kKnows).ok());
    ASSERT_TRUE(add_connections_batch(d.g, knows(2'000, 3'000, 5), kKnows).ok());
    EXPECT_EQ(d.disk().arena->nodes.size(), 0u);
    EXPECT_EQ(d.slot_records(), 0u);
  }

  // A row naming a removed or unknown node is still refused by name.
  ASSERT_TRUE(storage::backend_remove_node(d.g.backend, 7).ok());
  struct Case {
    NodeIndex source, target;
    std::string message;
  };
  const Case cases[] = {
      {7, 1, "the source node 7 of a relationship row does not exist"},
      {1, 7, "the target node 7 of a relationship row does not exist"},
      {1, 90'000, "the target node 90000 of a relationship row does not exist"},
  };
  for (const Case& c : cases) {
    ConnectionBatch batch = new_connection_batch(1);
    auto pushed = push_connection_row(batch, d.g, "KNOWS", c.source, c.target, {});
    ASSERT_FALSE(pushed.ok());
    EXPECT_NE(pushed.error().to_string().find(c.message), std::string::npos) << pushed.error().to_string();
  }
}

TEST(DiskBulkParts, SlotNodeReadsUnderAGuardLiveInTheArena) {
  DiskGraph d;
  ASSERT_TRUE(add_nodes_batch(d.g, persons(0, 100), {"P", "id"}).ok());
  const storage::RecordArena& arena = *d.disk().arena;
  {
    const storage::ArenaGuard guard = storage::begin_arena_guard(d.g.backend);
    for (NodeIndex n = 0; n < 100; ++n) {
      const storage::NodeRecord* rec = storage::backend_node_record(d.g.backend, n);
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->node_type, name_key("P"));
      EXPECT_EQ(rec->row(), std::optional<std::uint32_t>(n));
    }
    EXPECT_EQ(arena.nodes.size(), 100u);
    EXPECT_EQ(d.slot_records(), 0u);
  }
  EXPECT_EQ(arena.nodes.size(), 0u) << "the guard's end frees them";

  // A scratch read makes nothing anywhere; a read outside any guard is
  // kept with the slots until they are dropped.
  storage::NodeRecord scratch;
  const storage::NodeRecord* into = storage::backend_node_record_into(d.g.backend, 5, scratch);
  EXPECT_EQ(into, &scratch);
  EXPECT_EQ(scratch.row(), std::optional<std::uint32_t>(5u));
  ASSERT_NE(storage::backend_node_record(d.g.backend, 5), nullptr);
  EXPECT_EQ(arena.nodes.size(), 0u);
  EXPECT_EQ(d.slot_records(), 1u);
  // A removed slot node reads as none by every road.
  ASSERT_TRUE(storage::backend_remove_node(d.g.backend, 6).ok());
  const storage::ArenaGuard guard = storage::begin_arena_guard(d.g.backend);
  EXPECT_EQ(storage::backend_node_record(d.g.backend, 6), nullptr);
  EXPECT_EQ(storage::backend_node_record_into(d.g.backend, 6, scratch), nullptr);
  EXPECT_FALSE(storage::backend_node_type(d.g.backend, 6).has_value());
}

}  // namespace
}  // namespace tessel::mutation
