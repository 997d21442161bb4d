#include "graph/storage/disk/disk_storage.h"

#include <stdlib.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/disk/element_files.h"

namespace tessel::storage {
namespace {

namespace dsfs = std::filesystem;

std::vector<std::tuple<EdgeIndex, NodeIndex, NodeIndex, std::uint64_t, std::size_t>> edge_list(EdgesIter it) {
  std::vector<std::tuple<EdgeIndex, NodeIndex, NodeIndex, std::uint64_t, std::size_t>> out;
  while (auto r = it.next())
    out.emplace_back(r->index, r->source, r->target, r->record->connection_type.value, r->record->properties.size());
  return out;
}

// A saved generation of a random graph (self-loops, parallel edges, a
// removed node, removed edges, relationships with and without properties)
// read as a disk storage; the oracle is the same graph as a mapped heap
// graph, read through the same dispatching operations.
class DiskStorageReads : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (dsfs::temp_directory_path() / "tessel_disk_storage_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    MemoryGraph& heap = oracle_.heap_mut();
    std::mt19937 rng(11);
    for (std::uint32_t n = 0; n < 30; ++n)
      ASSERT_TRUE(heap.graph.add_node(NodeRecord{Value::null(), Value::null(), InternedKey{n % 3 + 1}, {}}).ok());
    for (std::uint32_t e = 0; e < 200; ++e) {
      const std::uint32_t s = rng() % 30, t = e % 17 == 0 ? s : rng() % 30;
      EdgeRecord rec{{}, InternedKey{100 + e % 2}};
      if (e % 5 == 0) rec.properties = std::vector<KeyValue>{{InternedKey{9}, Value(std::int64_t{e})}};
      ASSERT_TRUE(heap.graph.add_edge(s, t, std::move(rec)).ok());
    }
    (void)heap.graph.remove_node(4);
    for (std::uint32_t e = 3; e < 200; e += 29) (void)heap.graph.remove_edge(e);
    disk::DiskArrays arrays = disk::build_disk_arrays(heap.graph, {}).value();
    ASSERT_TRUE(disk::write_disk_arrays(arrays, dir_.string()).ok());
    // The oracle as a rebuild of the same arrays lists edges by index, newest first.
    MemoryGraph rebuilt;
    rebuilt.graph.grow_slots(heap.graph.node_bound(), heap.graph.edge_bound());
    heap.graph.for_each_node([&](NodeIndex n, const NodeRecord& r) { rebuilt.graph.put_node(n, r); });
    heap.graph.for_each_edge([&](EdgeIndex e, NodeIndex s, NodeIndex t, const EdgeRecord& r) {
      ASSERT_TRUE(rebuilt.graph.put_edge(e, s, t, r));
    });
    rebuilt.graph.set_free_slots(arrays.free_node_slots, arrays.free_edge_slots);
    rebuilt.vacated_nodes = arrays.free_node_slots;
    rebuilt.vacated_edges = arrays.free_edge_slots;
    heap = std::move(rebuilt);

    auto maps = open_disk_generation_maps(dir_.string(), (dir_ / "expand").string());
    ASSERT_TRUE(maps.ok()) << failure_message(maps.error());
    ASSERT_TRUE(maps->has_value()) << "a freshly saved CSR lists every relationship";
    MemoryGraph nodes;
    install_disk_node_slots(***maps, nodes);
    disk_ = GraphBackend(DiskStorage{std::move(**maps), make_cow<MemoryGraph>(std::move(nodes)), {}, {}});
  }
  void TearDown() override { dsfs::remove_all(dir_); }

  dsfs::path dir_;
  GraphBackend oracle_ = GraphBackend::mapped();
  GraphBackend disk_ = GraphBackend::memory();
};

TEST_F(DiskStorageReads, AnswersAsTheRebuiltHeapGraph) {
  ASSERT_EQ(disk_.kind(), BackendKind::Disk);
  EXPECT_EQ(backend_node_count(disk_), backend_node_count(oracle_));
  EXPECT_EQ(backend_edge_count(disk_), backend_edge_count(oracle_));
  std::vector<NodeIndex> want_nodes, got_nodes;
  for (NodeIndexIter it = iter_node_indices(oracle_); auto n = it.next();) want_nodes.push_back(*n);
  for (NodeIndexIter it = iter_node_indices(disk_); auto n = it.next();) got_nodes.push_back(*n);
  EXPECT_EQ(got_nodes, want_nodes);
  std::vector<EdgeIndex> want_edges, got_edges;
  for (EdgeIndexIter it = iter_edge_indices(oracle_); auto e = it.next();) want_edges.push_back(*e);
  for (EdgeIndexIter it = iter_edge_indices(disk_); auto e = it.next();) got_edges.push_back(*e);
  EXPECT_EQ(got_edges, want_edges);

  for (NodeIndex n = 0; n < 32; ++n) {
    EXPECT_EQ(backend_node_type(disk_, n), backend_node_type(oracle_, n)) << n;
    for (Direction d : {Direction::Outgoing, Direction::Incoming})
      EXPECT_EQ(edge_list(backend_edges_directed(disk_, n, d)), edge_list(backend_edges_directed(oracle_, n, d)))
          << "node " << n << " in the same order";
    EXPECT_EQ(edge_list(backend_edges_connecting(disk_, n, (n * 7) % 30)),
              edge_list(backend_edges_connecting(oracle_, n, (n * 7) % 30)));
  }
  for (EdgeIndex e = 0; e < 205; ++e) {
    EXPECT_EQ(edge_endpoints_by_index(disk_, e), edge_endpoints_by_index(oracle_, e)) << e;
    const EdgeRecord* got = backend_edge_record(disk_, e);
    const EdgeRecord* want = backend_edge_record(oracle_, e);
    ASSERT_EQ(got == nullptr, want == nullptr) << e;
    if (got == nullptr) continue;
    EXPECT_EQ(got->connection_type, want->connection_type);
    EXPECT_EQ(backend_edge_property(disk_, e, InternedKey{9}), backend_edge_property(oracle_, e, InternedKey{9}));
  }
  EXPECT_TRUE(disk_storage_has_connection_type(*disk_.disk(), InternedKey{101}));
  EXPECT_FALSE(disk_storage_has_connection_type(*disk_.disk(), InternedKey{102}));
  EXPECT_FALSE(disk_.disk()->whole.built()) << "none of these reads needs a heap graph";
}

TEST_F(DiskStorageReads, WholeGraphReadersAndTheFirstWriteGetTheHeapGraph) {
  GraphBackend copy = disk_;
  ASSERT_EQ(copy.kind(), BackendKind::Disk) << "a copy shares the maps";
  const HeapGraph& whole = disk_.heap().graph;
  EXPECT_TRUE(disk_.disk()->whole.built());
  EXPECT_EQ(whole.edge_count(), oracle_.heap().graph.edge_count());
  EXPECT_EQ(whole.first_out(0), oracle_.heap().graph.first_out(0));

  // A write turns the storage into a mapped heap graph; the copy stays as it was.
  const EdgeRecord added{{}, InternedKey{100}};
  auto e = backend_add_edge(disk_, 0, 1, added);
  ASSERT_TRUE(e.ok());
  auto want = backend_add_edge(oracle_, 0, 1, added);
  EXPECT_EQ(*e, *want) << "the free slots are reused as the rebuilt graph reuses them";
  EXPECT_EQ(disk_.kind(), BackendKind::Mapped);
  EXPECT_EQ(backend_edge_count(disk_), backend_edge_count(oracle_));
  EXPECT_EQ(backend_edge_count(copy), backend_edge_count(oracle_) - 1);
  EXPECT_TRUE(backend_remove_node(copy, 0).ok());
  EXPECT_EQ(copy.kind(), BackendKind::Mapped);
  EXPECT_NE(backend_node_record(disk_, 0), nullptr);
}

TEST(DiskStorageOpen, RefusesArraysThatDisagree) {
  std::string tmpl = (dsfs::temp_directory_path() / "tessel_disk_storage_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const dsfs::path dir = tmpl;
  HeapGraph g;
  ASSERT_TRUE(g.add_node(NodeRecord{Value::null(), Value::null(), InternedKey{1}, {}}).ok());
  ASSERT_TRUE(g.add_node(NodeRecord{Value::null(), Value::null(), InternedKey{1}, {}}).ok());
  ASSERT_TRUE(g.add_edge(0, 1, EdgeRecord{{}, InternedKey{5}}).ok());
  disk::DiskArrays arrays = disk::build_disk_arrays(g, {}).value();
  arrays.node_slots[1].flags = 0;  // the edge now joins a vacant slot
  arrays.node_count = 1;
  ASSERT_TRUE(disk::write_disk_arrays(arrays, dir.string()).ok());
  auto maps = open_disk_generation_maps(dir.string(), (dir / "expand").string());
  ASSERT_FALSE(maps.ok());
  EXPECT_NE(failure_message(maps.error()).find("edge 0 joins a node slot that is not live"), std::string::npos)
      << failure_message(maps.error());
  dsfs::remove_all(dir);
}

}  // namespace
}  // namespace tessel::storage
