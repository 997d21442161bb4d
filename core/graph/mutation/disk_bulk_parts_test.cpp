// A disk graph built in parts through the bulk node and relationship loads:
// what its reads leave behind, where its new slots live, and that it saves
// and reopens as the same calls leave an in-memory graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "graph/dir_graph/disk_mutation_lease.h"
#include "graph/dir_graph/edge_run_journal.h"
#include "graph/dir_graph/node_run_writer.h"
#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/statement_snapshot.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/io/file/disk_directory.h"
#include "graph/mutation/bulk_connection_write.h"
#include "graph/mutation/bulk_node_write.h"
#include "graph/mutation/connection_batch.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/disk/disk_storage.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "graph/storage/undo_journal.h"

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

// Every person by id: its age, and the ids and weights of its outgoing
// relationships, sorted.
std::vector<std::string> answers(const DirGraph& g, int persons_count) {
  // Read under a guard, as the engine's readers do: a read outside one is
  // noted as a fault on this thread, where a later test would find it.
  const storage::ArenaGuard guard = storage::begin_arena_guard(g.backend);
  std::vector<std::string> out;
  for (int i = 0; i < persons_count; ++i) {
    const std::optional<NodeIndex> n = indexes::lookup_node_by_id(g, "P", Value(std::int64_t{i}));
    if (!n) {
      out.push_back(std::to_string(i) + " missing");
      continue;
    }
    const auto age = storage::node_property_by_index(g.backend, *n, name_key("age"));
    std::string line = std::to_string(i) + " age " + (age && age->as_int() ? std::to_string(*age->as_int()) : "-");
    std::vector<std::string> hops;
    auto it = storage::backend_edges_directed(g.backend, *n, storage::Direction::Outgoing);
    while (auto e = it.next()) {
      const auto to = storage::backend_node_id(g.backend, e->target);
      const auto w = storage::backend_edge_property(g.backend, e->index, name_key("w"));
      hops.push_back((to && to->as_int() ? std::to_string(*to->as_int()) : "?") + ":" +
                     (w && w->as_int() ? std::to_string(*w->as_int()) : "-"));
    }
    std::sort(hops.begin(), hops.end());
    for (const std::string& h : hops) line += " " + h;
    out.push_back(std::move(line));
  }
  return out;
}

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

TEST(DiskBulkParts, APartsSlotsLiveInTheWorkingDirectoryAndReopenAsInMemory) {
  DiskGraph d;
  DirGraph memory = DirGraph::create();
  auto both = [&](auto&& step) {
    step(memory);
    step(d.g);
  };
  both([](DirGraph& g) { ASSERT_TRUE(add_nodes_batch(g, persons(0, 1'500), {"P", "id"}).ok()); });
  const std::string segment = disk::disk_working_segment(d.g);
  ASSERT_FALSE(segment.empty());
  EXPECT_TRUE(d.slots().slots.is_mapped());
  EXPECT_EQ(d.slots().slots.path(), disk::appended_node_slots_path(d.g));
  both([](DirGraph& g) { ASSERT_TRUE(add_connections_batch(g, knows(1'500, 4'000, 0), kKnows).ok()); });
  both([](DirGraph& g) { ASSERT_TRUE(add_nodes_batch(g, persons(1'000, 3'000), {"P", "id"}).ok()); });
  both([](DirGraph& g) { ASSERT_TRUE(add_connections_batch(g, knows(3'000, 5'000, 1), kKnows).ok()); });
  EXPECT_EQ(storage::disk_storage_slot_node_count(d.disk()), 3'000u);
  EXPECT_TRUE(d.slots().slots.is_mapped());
  const std::vector<std::string> want = answers(memory, 3'000);
  EXPECT_EQ(answers(d.g, 3'000), want);

  // A snapshot keeps reading the slots it shares while the next part
  // moves the owner's onto a fresh file.
  const SharedDirGraph snapshot = d.made.graph;
  DirGraph& owner = dir_graph_make_mut(d.made.graph);
  ASSERT_TRUE(add_nodes_batch(owner, persons(3'000, 3'100), {"P", "id"}).ok());
  ASSERT_TRUE(add_nodes_batch(memory, persons(3'000, 3'100), {"P", "id"}).ok());
  EXPECT_EQ(answers(*snapshot, 3'000), want);
  EXPECT_EQ(answers(owner, 3'100), answers(memory, 3'100));

  ASSERT_TRUE(graph_file::save_disk_generation(*d.made.disk, owner, d.root).ok());
  auto back = graph_file::load_disk_directory(d.root);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(answers(*back->graph, 3'100), answers(memory, 3'100));
}

// Whether the newest layer of the type's store holds its ids and every
// column in files under `dir` (the persons' columns are all integers).
bool columns_filed_under(const DirGraph& g, std::string_view type, const std::string& dir) {
  const storage::SharedColumnStore* shared = storage::column_store_for_type(g.backend, name_key(type));
  if (shared == nullptr || dir.empty()) return false;
  const storage::ColumnStore* layer = shared->get();
  while (layer->tail) layer = layer->tail.get();
  auto filed = [&](const storage::SharedColumn& c) {
    const auto* ints = c ? std::get_if<storage::Int64Column>(&c->data) : nullptr;
    return ints != nullptr && ints->data.is_mapped() && ints->nulls.is_mapped() &&
           ints->data.path().starts_with(dir + "/");
  };
  return !layer->columns.empty() && filed(layer->id_column) &&
         std::all_of(layer->columns.begin(), layer->columns.end(), filed);
}

TEST(DiskBulkParts, HeapSlotsAndNewColumnsMoveIntoTheWorkingDirectory) {
  DiskGraph d;
  DirGraph memory = DirGraph::create();
  auto both = [&](auto&& step) {
    step(memory);
    step(d.g);
  };
  // One node written with no file named (as a single CREATE writes it)
  // starts a heap array of slots; the first part moves it into the file.
  both([](DirGraph& g) {
    ASSERT_TRUE(write_node_row(g, Value(std::int64_t{5'000}), Value::null(), "P",
                               NodeProperties{{"age", Value(std::int64_t{1})}})
                    .ok());
  });
  ASSERT_TRUE(d.disk().nodes->slot_nodes);
  EXPECT_FALSE(d.slots().slots.is_mapped());
  both([](DirGraph& g) { ASSERT_TRUE(add_nodes_batch(g, persons(0, 1'000), {"P", "id"}).ok()); });
  EXPECT_TRUE(d.slots().slots.is_mapped());
  EXPECT_EQ(d.slots().slots.path(), disk::appended_node_slots_path(d.g));
  EXPECT_TRUE(columns_filed_under(d.g, "P", disk::appended_node_columns_dir(d.g)));
  both([](DirGraph& g) { ASSERT_TRUE(add_connections_batch(g, knows(1'000, 3'000, 0), kKnows).ok()); });
  ASSERT_TRUE(graph_file::save_disk_generation(*d.made.disk, d.g, d.root).ok());

  // After the save the next part's rows grow in the new working directory.
  both([](DirGraph& g) { ASSERT_TRUE(add_nodes_batch(g, persons(1'000, 1'600), {"P", "id"}).ok()); });
  EXPECT_TRUE(columns_filed_under(d.g, "P", disk::appended_node_columns_dir(d.g)));
  both([](DirGraph& g) { ASSERT_TRUE(add_connections_batch(g, knows(1'600, 2'000, 3), kKnows).ok()); });
  const std::vector<std::string> want = answers(memory, 1'600);
  EXPECT_EQ(answers(d.g, 1'600), want);
  EXPECT_EQ(indexes::lookup_node_by_id(d.g, "P", Value(std::int64_t{5'000})), std::optional<NodeIndex>(0u));

  // A part rolled back cuts the filed columns and slots back; the next
  // part's rows land where the memory graph's do.
  StatementSnapshot snap = begin_statement_snapshot(d.g);
  ASSERT_TRUE(add_nodes_batch(d.g, persons(1'600, 2'400), {"P", "id"}).ok());
  ASSERT_TRUE(rollback_statement_snapshot(std::move(snap), d.g).ok());
  EXPECT_EQ(answers(d.g, 1'600), want);
  EXPECT_EQ(answers(d.g, 1'601)[1'600], "1600 missing");
  both([](DirGraph& g) { ASSERT_TRUE(add_nodes_batch(g, persons(1'600, 1'700), {"P", "id"}).ok()); });
  EXPECT_EQ(answers(d.g, 1'700), answers(memory, 1'700));

  // A snapshot shares the filed columns while the owner appends.
  const SharedDirGraph snapshot = d.made.graph;
  DirGraph& owner = dir_graph_make_mut(d.made.graph);
  ASSERT_TRUE(add_nodes_batch(owner, persons(1'700, 1'900), {"P", "id"}).ok());
  ASSERT_TRUE(add_nodes_batch(memory, persons(1'700, 1'900), {"P", "id"}).ok());
  EXPECT_TRUE(columns_filed_under(owner, "P", disk::appended_node_columns_dir(owner)));
  EXPECT_EQ(answers(*snapshot, 1'900).back(), "1899 missing");
  EXPECT_EQ(answers(*snapshot, 1'700), answers(memory, 1'700));
  EXPECT_EQ(answers(owner, 1'900), answers(memory, 1'900));

  ASSERT_TRUE(graph_file::save_disk_generation(*d.made.disk, owner, d.root).ok());
  auto back = graph_file::load_disk_directory(d.root);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(answers(*back->graph, 1'900), answers(memory, 1'900));
  EXPECT_EQ(indexes::lookup_node_by_id(*back->graph, "P", Value(std::int64_t{5'000})),
            indexes::lookup_node_by_id(memory, "P", Value(std::int64_t{5'000})));
}

TEST(DiskBulkParts, AStatementsNewNodesAreRunsAndRollBack) {
  DiskGraph d;
  ASSERT_TRUE(add_nodes_batch(d.g, persons(0, 500), {"P", "id"}).ok());
  StatementSnapshot snap = begin_statement_snapshot(d.g);
  {
    NodeRunWriter writer(d.g, "P", {"age"}, 1'000);
    for (int i = 500; i < 1'500; ++i) {
      Value age(std::int64_t{2 * i});
      ASSERT_TRUE(writer.write(Value(std::int64_t{i}), Value::null(), std::span<Value>(&age, 1)).ok());
    }
  }
  const UndoJournal* journal = d.g.backend.journal();
  ASSERT_NE(journal, nullptr);
  for (const UndoRecord& r : journal->records) EXPECT_EQ(r.as<undo::NodeAdded>(), nullptr);
  EXPECT_TRUE(journal->created_nodes.empty());
  const std::vector<NodeRun> runs = node_runs_of(*journal);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, 500u);
  EXPECT_EQ(runs[0].end, 1'500u);
  EXPECT_EQ(answers(d.g, 1'500)[1'200], "1200 age 2400");

  ASSERT_TRUE(rollback_statement_snapshot(std::move(snap), d.g).ok());
  EXPECT_EQ(storage::backend_node_count(d.g.backend), 500u);
  EXPECT_EQ(d.g.type_index.nodes_of_type("P")->size(), 500u);
  EXPECT_EQ(answers(d.g, 501)[500], "500 missing");
  // The slots handed back are the next ones handed out.
  ASSERT_TRUE(add_nodes_batch(d.g, persons(2'000, 2'001), {"P", "id"}).ok());
  EXPECT_EQ(indexes::lookup_node_by_id(d.g, "P", Value(std::int64_t{2'000})), std::optional<NodeIndex>(500u));
}

}  // namespace
}  // namespace tessel::mutation
