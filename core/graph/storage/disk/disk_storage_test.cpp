/*
 * Checks the disk storage against an oracle: one graph is held both as saved arrays read through
 * maps and as a heap graph, the same calls go to both, and the answers are compared. The fixture
 * saves a random graph, rebuilds the oracle from the saved arrays and opens the files as the disk
 * side. Tests edit both in step, then compare reads, arrays and written files. Once added
 * relationships are read back from new arrays, the oracle has to be rebuilt too, since lists then
 * come in index order. Two further tests need no fixture: the overflow encoding and damaged CSR
 * entries.
 */
#include "graph/storage/disk/disk_storage.h"

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "datatypes/value_text.h"
#include "graph/dir_graph/vacuum.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/disk/disk_adjacency.h"
#include "graph/storage/disk/disk_pending_edges.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "graph/storage/disk/element_files.h"
#include "graph/storage/disk/overflow_edges.h"

namespace tessel::storage {
namespace {

namespace dsfs = std::filesystem;

// Flattens an iterator into plain values in the order it yields them, so comparing two results
// also compares list order. The values are copied while each record is at hand, and nothing points
// into an arena afterwards. Of the properties only the number is kept; their values are compared
// through backend_edge_property.
std::vector<std::tuple<EdgeIndex, NodeIndex, NodeIndex, std::uint64_t, std::size_t>> edge_list(EdgesIter it) {
  std::vector<std::tuple<EdgeIndex, NodeIndex, NodeIndex, std::uint64_t, std::size_t>> out;
  while (auto r = it.next())
    out.emplace_back(r->index, r->source, r->target, r->record->connection_type.value, r->record->properties.size());
  return out;
}

// Every array and count of two array sets, byte for byte.
template <class T>
bool same_bytes(const std::vector<T>& x, const std::vector<T>& y) {
  // Sizes come first, and empty vectors skip memcmp, whose pointers must not be null even for zero
  // bytes.
  return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(T)) == 0);
}
// Uses non-fatal checks, so one run reports each array that differs, labelled with the step. The
// two sides are not interchangeable: got may come from a patch, so its endpoint records are
// fetched through endpoint_records and its peer counts are optional, while want has to be a plain
// build whose edge_endpoints vector is filled.
void expect_same_arrays(const disk::DiskArrays& got, const disk::DiskArrays& want, const std::string& what) {
  EXPECT_TRUE(same_bytes(got.node_slots, want.node_slots)) << what;
  EXPECT_TRUE(same_bytes(got.out_offsets, want.out_offsets)) << what;
  EXPECT_TRUE(same_bytes(got.in_offsets, want.in_offsets)) << what;
  EXPECT_TRUE(same_bytes(got.out_edges, want.out_edges)) << what;
  EXPECT_TRUE(same_bytes(got.in_edges, want.in_edges)) << what;
  EXPECT_TRUE(same_bytes(disk::endpoint_records(got), want.edge_endpoints)) << what;
  EXPECT_EQ(got.conn_types, want.conn_types) << what;
  EXPECT_EQ(got.conn_type_offsets, want.conn_type_offsets) << what;
  EXPECT_EQ(got.conn_type_sources, want.conn_type_sources) << what;
  EXPECT_EQ(got.edge_prop_offsets, want.edge_prop_offsets) << what;
  EXPECT_EQ(got.edge_prop_heap, want.edge_prop_heap) << what;
  EXPECT_EQ(got.free_node_slots, want.free_node_slots) << what;
  EXPECT_EQ(got.free_edge_slots, want.free_edge_slots) << what;
  EXPECT_EQ(got.node_count, want.node_count) << what;
  EXPECT_EQ(got.edge_count, want.edge_count) << what;
  if (got.peer_counts) {
    // A patched histogram equals one counted from the endpoint records.
    const disk::PeerCountArrays counted = disk::count_peer_histogram(want.edge_endpoints, want.edge_endpoints.size());
    EXPECT_EQ(got.peer_counts->types, counted.types) << what;
    EXPECT_EQ(got.peer_counts->offsets, counted.offsets) << what;
    EXPECT_EQ(got.peer_counts->entries, counted.entries) << what;
  }
}

// Whether a written array file holds exactly the records.
template <class T>
bool file_holds_records(const dsfs::path& file, const std::vector<T>& records) {
  // A file that cannot be opened reads as no bytes, so it matches only an empty record list. The
  // size has to be exact: the right records followed by one more byte do not pass.
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.size() == records.size() * sizeof(T) &&
         (records.empty() || std::memcmp(bytes.data(), records.data(), bytes.size()) == 0);
}

// The graph as a load of its saved arrays has it: edges linked by index
// (lists newest first), the free slots in the header's order.
MemoryGraph rebuilt_from(const HeapGraph& g, const disk::DiskArrays& arrays) {
  // The slots are made first so that each node and edge can be put back at its old index, gaps
  // included. Adding them one after another would close the gaps and renumber what follows.
  MemoryGraph rebuilt;
  rebuilt.graph.grow_slots(g.node_bound(), g.edge_bound());
  g.for_each_node([&](NodeIndex n, const NodeRecord& r) { rebuilt.graph.put_node(n, r); });
  g.for_each_edge([&](EdgeIndex e, NodeIndex s, NodeIndex t, const EdgeRecord& r) {
    EXPECT_TRUE(rebuilt.graph.put_edge(e, s, t, r));
  });
  // A later add takes its slot from these lists, so their order decides which index it gets.
  // Copying the order of the arrays lets tests demand equal indexes from both sides after
  // removals.
  rebuilt.graph.set_free_slots(arrays.free_node_slots, arrays.free_edge_slots);
  rebuilt.vacated_nodes = arrays.free_node_slots;
  rebuilt.vacated_edges = arrays.free_edge_slots;
  return rebuilt;
}

// A saved generation of a random graph (self-loops, parallel edges, a
// removed node, removed edges, relationships with and without properties)
// read as a disk storage; the oracle is the same graph as a mapped heap
// graph, read through the same dispatching operations.
class DiskStorageReads : public ::testing::Test {
 protected:
  // The order matters: the heap graph is filled and thinned out, saved, replaced by a rebuild from
  // those arrays, and only then are the files opened as disk_. The fixed seed gives each run the
  // same graph. Afterwards nodes 0 to 29 exist except 4, node n has type n % 3 + 1 and row n, and
  // relationships have types 100 and 101.
  void SetUp() override {
    std::string tmpl = (dsfs::temp_directory_path() / "tessel_disk_storage_XXXXXX").string();
    // mkdtemp writes the unique name over the X's in place, so tmpl is the directory's real path
    // only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    MemoryGraph& heap = oracle_.heap_mut();
    std::mt19937 rng(11);
    for (std::uint32_t n = 0; n < 30; ++n)
      ASSERT_TRUE(
          heap.graph.add_node(NodeRecord{Value::null(), Value::null(), InternedKey{n % 3 + 1}, ColumnarRow{n}}).ok());
    // Relationships 0, 17, 34 and so on are self-loops, and every fifth holds property 9 with its
    // own index as the value. For e = 85 both hold: a self-loop of type 101 with property 9 = 85.
    for (std::uint32_t e = 0; e < 200; ++e) {
      const std::uint32_t s = rng() % 30, t = e % 17 == 0 ? s : rng() % 30;
      EdgeRecord rec{{}, InternedKey{100 + e % 2}};
      if (e % 5 == 0) rec.properties = std::vector<KeyValue>{{InternedKey{9}, Value(std::int64_t{e})}};
      ASSERT_TRUE(heap.graph.add_edge(s, t, std::move(rec)).ok());
    }
    (void)heap.graph.remove_node(4);
    // Removes 3, 32, 61, 90, 119, 148 and 177. Some of them may already have gone with node 4, so
    // the result is not looked at. Later tests need these gaps, as they expect adds to fill freed
    // slots first.
    for (std::uint32_t e = 3; e < 200; e += 29) (void)heap.graph.remove_edge(e);
    disk::DiskArrays arrays = disk::build_disk_arrays(heap.graph, {}).value();
    ASSERT_TRUE(disk::write_disk_arrays(arrays, dir_.string()).ok());
    // The oracle as a rebuild of the same arrays lists edges by index, newest first.
    heap = rebuilt_from(heap.graph, arrays);

    auto maps = open_disk_generation_maps(dir_.string(), (dir_ / "expand").string());
    ASSERT_TRUE(maps.ok()) << failure_message(maps.error());
    ASSERT_TRUE(maps->has_value()) << "a freshly saved CSR lists every relationship";
    // The overlay is derived from the maps before the next line moves them into the storage; the
    // other way round it would read through a moved-from pointer. The three stars go through the
    // result, the optional and the pointer.
    auto nodes = make_cow<DiskNodes>(disk_nodes_of_maps(***maps));
    disk_ = GraphBackend(DiskStorage{std::move(**maps), std::move(nodes), {}, {}});
  }
  // These tests read the maps' records directly, many outside a guard: the
  // note such a read leaves on the thread is theirs, not the next test's.
  void TearDown() override {
    (void)take_unguarded_read_fault();
    dsfs::remove_all(dir_);
  }

  dsfs::path dir_;
  GraphBackend oracle_ = GraphBackend::mapped();
  GraphBackend disk_ = GraphBackend::memory();
};

// A node record as text: its index, type, id, title and properties.
std::string record_text(NodeIndex n, const NodeRecord* r) {
  // Text makes a mismatch print both records in full, and it makes vacancy comparable too: the
  // removed node reads "4 vacant". A columnar record shows its row number alone; others list their
  // inline properties in stored order, so the order of the keys counts.
  if (r == nullptr) return std::to_string(n) + " vacant";
  std::string out = std::to_string(n) + " type " + std::to_string(r->node_type.value) + " id " +
                    value_debug_string(r->id) + " title " + value_debug_string(r->title);
  if (auto row = r->row()) return out + " row " + std::to_string(*row);
  for (const auto& [k, v] : *r->inline_properties()) out += " " + std::to_string(k.value) + "=" + value_debug_string(v);
  return out;
}

// Reads an unedited storage, so the answers come from the maps. The loops run past the bounds on
// purpose, nodes to 31 with a bound of 30 and relationships to 204 with a bound of 200: both sides
// have to answer an index that does not exist in the same way.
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

  EXPECT_EQ(backend_node_bound(disk_), backend_node_bound(oracle_));
  std::vector<std::string> want_records, got_records;
  for_each_backend_node(oracle_, [&](NodeIndex n, const NodeRecord& r) { want_records.push_back(record_text(n, &r)); });
  for_each_backend_node(disk_, [&](NodeIndex n, const NodeRecord& r) { got_records.push_back(record_text(n, &r)); });
  EXPECT_EQ(got_records, want_records);
  for (NodeIndex n = 0; n < 32; ++n) {
    EXPECT_EQ(backend_node_type(disk_, n), backend_node_type(oracle_, n)) << n;
    EXPECT_EQ(record_text(n, backend_node_record(disk_, n)), record_text(n, backend_node_record(oracle_, n)));
    for (Direction d : {Direction::Outgoing, Direction::Incoming})
      EXPECT_EQ(edge_list(backend_edges_directed(disk_, n, d)), edge_list(backend_edges_directed(oracle_, n, d)))
          << "node " << n << " in the same order";
    // (n * 7) % 30 gives each node one partner without trying all pairs. Node 2 is asked about
    // node 14, and node 5 about itself, since 35 % 30 is 5, so the lookup is tried with equal ends
    // as well.
    EXPECT_EQ(edge_list(backend_edges_connecting(disk_, n, (n * 7) % 30)),
              edge_list(backend_edges_connecting(oracle_, n, (n * 7) % 30)));
  }
  for (EdgeIndex e = 0; e < 205; ++e) {
    EXPECT_EQ(edge_endpoints_by_index(disk_, e), edge_endpoints_by_index(oracle_, e)) << e;
    const EdgeRecord* got = backend_edge_record(disk_, e);
    const EdgeRecord* want = backend_edge_record(oracle_, e);
    // Whether there is a record is compared first, and a difference ends the test, because the
    // lines below read through both pointers.
    ASSERT_EQ(got == nullptr, want == nullptr) << e;
    if (got == nullptr) continue;
    EXPECT_EQ(got->connection_type, want->connection_type);
    EXPECT_EQ(backend_edge_property(disk_, e, InternedKey{9}), backend_edge_property(oracle_, e, InternedKey{9}));
  }
  // The saved types are 100 + e % 2, so 101 has live relationships and 102 has none. With no edits
  // made, the answer rests on the counts taken from the maps alone.
  EXPECT_TRUE(disk_storage_has_connection_type(*disk_.disk(), InternedKey{101}));
  EXPECT_FALSE(disk_storage_has_connection_type(*disk_.disk(), InternedKey{102}));
  EXPECT_FALSE(disk_.disk()->whole.built()) << "none of these reads needs a heap graph";
}

// Pins down how long a decoded record lives. Without a guard, reads keep their records apart from
// the arena; with one, they are placed in it and stay until the outer guard ends. The sizes are
// exact, so a read that decodes once more or once less than expected shows up.
TEST_F(DiskStorageReads, ReadsUnderAGuardLiveInTheArenaUntilItEnds) {
  const RecordArena& arena = *disk_.disk()->arena;
  std::vector<std::string> unguarded;
  for (NodeIndex n = 0; n < 30; ++n) unguarded.push_back(record_text(n, backend_node_record(disk_, n)));
  EXPECT_EQ(arena.nodes.size(), 0u) << "a thread without a guard keeps its records with the maps";
  std::size_t with_properties = 0;
  {
    ArenaGuard outer = begin_arena_guard(disk_);
    ASSERT_FALSE(outer.empty());
    std::vector<std::string> guarded;
    for (NodeIndex n = 0; n < 30; ++n) guarded.push_back(record_text(n, backend_node_record(disk_, n)));
    EXPECT_EQ(guarded, unguarded);
    // Thirty reads give 29 records: node 4 is vacant, and mapped_node_record returns null for it
    // before it places anything.
    EXPECT_EQ(arena.nodes.size(), 29u) << "one record per live node read";
    const EdgeRecord* kept = nullptr;
    // A relationship with properties is decoded twice here, once for its record and once for its
    // property, and each decode places a record of its own; hence the factor of two below. Those
    // without properties are skipped after the null check and add nothing, as their record comes
    // from plain_records.
    for (EdgeIndex e = 0; e < 200; ++e) {
      const EdgeRecord* got = backend_edge_record(disk_, e);
      const EdgeRecord* want = backend_edge_record(oracle_, e);
      ASSERT_EQ(got == nullptr, want == nullptr) << e;
      if (got == nullptr || got->properties.empty()) continue;
      ++with_properties;
      if (kept == nullptr) kept = got;
      EXPECT_EQ(backend_edge_property(disk_, e, InternedKey{9}), backend_edge_property(oracle_, e, InternedKey{9}));
    }
    // Relationships without properties share their type's record.
    EXPECT_EQ(arena.edges.size(), 2 * with_properties);
    {
      ArenaGuard inner = begin_arena_guard(disk_);
      (void)backend_node_record(disk_, 1);
    }
    // The 29 of the first pass and one more for node 1, since a second read of a node places a
    // second record. Had the end of the inner guard emptied the arena, kept would point at freed
    // memory in the check below.
    EXPECT_EQ(arena.nodes.size(), 30u) << "the older guard may still use what the younger placed";
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->properties.size(), 1u);
  }
  EXPECT_EQ(arena.nodes.size(), 0u);
  EXPECT_EQ(arena.edges.size(), 0u);
  // Without this, the arena counts above could agree at zero and prove nothing.
  EXPECT_GT(with_properties, 0u);

  // A copy of the storage reads into an arena of its own; other storages have none.
  GraphBackend copy = clone_backend(disk_);
  EXPECT_NE(copy.disk()->arena.get(), disk_.disk()->arena.get());
  EXPECT_EQ(copy.disk()->arena->nodes.capacity(), 0u);
  EXPECT_TRUE(begin_arena_guard(oracle_).empty());
}

TEST_F(DiskStorageReads, WholeGraphReadersGetTheHeapGraphAndWritesStayOverTheMaps) {
  // The copy is taken before anything is built or written and then serves as a witness: the add to
  // disk_ must not show in it, and the removal made in the copy must not show in disk_.
  GraphBackend copy = disk_;
  ASSERT_EQ(copy.kind(), BackendKind::Disk) << "a copy shares the maps";
  // heap() builds the whole-graph view on demand while the backend stays a disk storage. The
  // reference is good only up to the next write, which drops the view, so it is not used below the
  // two comparisons.
  const HeapGraph& whole = disk_.heap().graph;
  EXPECT_TRUE(disk_.disk()->whole.built());
  EXPECT_EQ(whole.edge_count(), oracle_.heap().graph.edge_count());
  EXPECT_EQ(whole.first_out(0), oracle_.heap().graph.first_out(0));

  // A write goes to the overlay; the copy stays as it was.
  const EdgeRecord added{{}, InternedKey{100}};
  auto e = backend_add_edge(disk_, 0, 1, added);
  ASSERT_TRUE(e.ok());
  auto want = backend_add_edge(oracle_, 0, 1, added);
  EXPECT_EQ(*e, *want) << "the free slots are reused as the rebuilt graph reuses them";
  EXPECT_EQ(disk_.kind(), BackendKind::Disk);
  EXPECT_FALSE(disk_.disk()->whole.built()) << "the write dropped the whole-graph view";
  EXPECT_EQ(backend_edge_count(disk_), backend_edge_count(oracle_));
  // The oracle got the new relationship as well, so the copy, taken before it, is one behind.
  EXPECT_EQ(backend_edge_count(copy), backend_edge_count(oracle_) - 1);
  EXPECT_TRUE(backend_remove_node(copy, 0).ok());
  EXPECT_EQ(copy.kind(), BackendKind::Disk);
  EXPECT_NE(backend_node_record(disk_, 0), nullptr);
  EXPECT_EQ(backend_node_record(copy, 0), nullptr);
  // A caller that writes the heap graph directly gets it whole.
  (void)disk_.heap_mut();
  // heap_mut() hands out a graph that can be changed without the overlay seeing it, so the backend
  // becomes a mapped heap graph. The relationship added to the overlay has to come along, which
  // the count shows.
  EXPECT_EQ(disk_.kind(), BackendKind::Mapped);
  EXPECT_EQ(backend_edge_count(disk_), backend_edge_count(oracle_));
}

// Every read of the rebuilt graph, compared.
void expect_same_graph(const GraphBackend& got, const GraphBackend& want, const std::string& when) {
  // The checks are fatal, since one early difference would repeat in the lists that follow. A
  // fatal failure leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop as well. The trace names the step at which the two sides parted.
  SCOPED_TRACE(when);
  ASSERT_EQ(backend_node_count(got), backend_node_count(want));
  ASSERT_EQ(backend_edge_count(got), backend_edge_count(want));
  std::vector<NodeIndex> want_nodes, got_nodes;
  for (NodeIndexIter it = iter_node_indices(want); auto n = it.next();) want_nodes.push_back(*n);
  for (NodeIndexIter it = iter_node_indices(got); auto n = it.next();) got_nodes.push_back(*n);
  ASSERT_EQ(got_nodes, want_nodes);
  std::vector<EdgeIndex> want_edges, got_edges;
  for (EdgeIndexIter it = iter_edge_indices(want); auto e = it.next();) want_edges.push_back(*e);
  for (EdgeIndexIter it = iter_edge_indices(got); auto e = it.next();) got_edges.push_back(*e);
  ASSERT_EQ(got_edges, want_edges);
  ASSERT_EQ(backend_node_bound(got), backend_node_bound(want));
  std::vector<std::string> want_records, got_records;
  for_each_backend_node(want, [&](NodeIndex n, const NodeRecord& r) { want_records.push_back(record_text(n, &r)); });
  for_each_backend_node(got, [&](NodeIndex n, const NodeRecord& r) { got_records.push_back(record_text(n, &r)); });
  ASSERT_EQ(got_records, want_records) << "the scan lists the same records";
  // The limits of 40 nodes and 260 relationships are fixed and start out past the bounds, so
  // absent indexes are asked for too. Where a test grows the graph beyond them, these single
  // lookups stop short while the scans above still cover the rest.
  for (NodeIndex n = 0; n < 40; ++n) {
    ASSERT_EQ(record_text(n, backend_node_record(got, n)), record_text(n, backend_node_record(want, n)));
    for (Direction d : {Direction::Outgoing, Direction::Incoming})
      ASSERT_EQ(edge_list(backend_edges_directed(got, n, d)), edge_list(backend_edges_directed(want, n, d)))
          << "node " << n;
  }
  for (EdgeIndex e = 0; e < 260; ++e) {
    ASSERT_EQ(edge_endpoints_by_index(got, e), edge_endpoints_by_index(want, e)) << e;
    ASSERT_EQ(backend_edge_property(got, e, InternedKey{9}), backend_edge_property(want, e, InternedKey{9})) << e;
  }
}

TEST_F(DiskStorageReads, EditsOverTheMapsAnswerAsTheHeapGraphAndSaveTheSameArrays) {
  // Random writes go to both sides in step. Of the eleven cases 0 to 3 add a relationship (0 with
  // a property), 4 and 5 remove one, 6 and 7 replace its properties, 8 removes a node, 9 adds one
  // and 10 sets a node property. Nodes are drawn up to 33 and relationships up to 239, past what
  // exists at first, so writes to absent targets have to be answered alike too.
  std::mt19937 rng(5);
  disk_.install_journal();
  oracle_.install_journal();
  for (int step = 0; step < 400; ++step) {
    const std::uint32_t op = rng() % 11;
    const NodeIndex a = rng() % 34, b = rng() % 34;
    const EdgeIndex e = rng() % 240;
    if (op < 4) {
      if (backend_node_record(oracle_, a) == nullptr || backend_node_record(oracle_, b) == nullptr) continue;
      // The type may be 102, which the saved arrays do not hold, so the patched list of types has
      // to gain an entry and not only change its counts.
      EdgeRecord rec{{}, InternedKey{100 + rng() % 3}};
      if (op == 0) rec.properties = std::vector<KeyValue>{{InternedKey{9}, Value(std::int64_t{step})}};
      auto got = backend_add_edge(disk_, a, b, rec);
      auto want = backend_add_edge(oracle_, a, b, rec);
      ASSERT_TRUE(got.ok() && want.ok());
      ASSERT_EQ(*got, *want) << "step " << step;
    } else if (op < 6) {
      ASSERT_EQ(backend_remove_edge(disk_, e).has_value(), backend_remove_edge(oracle_, e).has_value());
    } else if (op < 8) {
      EdgeRecord* got = backend_edge_record_mut(disk_, e);
      EdgeRecord* want = backend_edge_record_mut(oracle_, e);
      ASSERT_EQ(got == nullptr, want == nullptr);
      if (got != nullptr) {
        // The negative step tells a replaced property from one set by an add, which stores the
        // step itself: at step 7 an add gives 7 and a change gives -7.
        got->properties = std::vector<KeyValue>{{InternedKey{9}, Value(std::int64_t{-step})}};
        want->properties = got->properties;
      }
    } else if (op == 8) {
      auto got = backend_remove_node(disk_, a);
      auto want = backend_remove_node(oracle_, a);
      ASSERT_TRUE(got.ok() && want.ok());
      ASSERT_EQ(got->has_value(), want->has_value());
    } else if (op == 10) {
      // No column store here: the property goes to the node's own record.
      ASSERT_TRUE(backend_set_node_property(disk_, a, InternedKey{9}, Value(std::int64_t{step})).ok());
      ASSERT_TRUE(backend_set_node_property(oracle_, a, InternedKey{9}, Value(std::int64_t{step})).ok());
    } else {
      // This node has inline properties and no column row, so no slot can answer for it in full
      // and it keeps a record in the overlay. Nodes of this kind are counted in own near the end
      // of the test.
      NodeRecord rec{Value::null(), Value::null(), InternedKey{2}, std::vector<KeyValue>{}};
      auto got = backend_add_node(disk_, rec);
      auto want = backend_add_node(oracle_, rec);
      ASSERT_TRUE(got.ok() && want.ok());
      ASSERT_EQ(*got, *want);
    }
    if (step == 150) {
      // The journal takes back what a failed statement did.
      std::unique_ptr<UndoJournal> journal = disk_.take_journal();
      ASSERT_NE(journal, nullptr);
      ASSERT_TRUE(journal->created_edges.size() > 0);
      disk_.install_journal();
      oracle_.take_journal();
      oracle_.install_journal();
    }
    if (step % 50 == 0) {
      ASSERT_NO_FATAL_FAILURE(expect_same_graph(disk_, oracle_, "step " + std::to_string(step)));
      // Arrays patched from the maps and the edits, the relationships
      // added folded in, equal a build from the heap graph.
      auto patched = build_disk_arrays_over_maps(*disk_.disk(), {}, true);
      ASSERT_TRUE(patched.ok()) << failure_message(patched.error());
      // (With nothing added, the CSR arrays stay as built, removals and all.)
      if (patched->has_value() && !(*patched)->carried_csr)
        expect_same_arrays(**patched, disk::build_disk_arrays(oracle_.heap().graph, {}).value(),
                           "patched at step " + std::to_string(step));
    }
  }
  ASSERT_EQ(disk_.kind(), BackendKind::Disk);
  ASSERT_NO_FATAL_FAILURE(expect_same_graph(disk_, oracle_, "after every write"));
  // The whole-graph view holds the edits too.
  const HeapGraph& whole = disk_.heap().graph;
  // The head of each list is compared, not only its members: a view that linked the same
  // relationships in another order would start its walk elsewhere.
  for (NodeIndex n = 0; n < 34; ++n) {
    EXPECT_EQ(whole.first_out(n), oracle_.heap().graph.first_out(n)) << n;
    EXPECT_EQ(whole.first_in(n), oracle_.heap().graph.first_in(n)) << n;
  }

  // New arrays from the maps plus the overlay equal those of the heap graph;
  // the files the edits left alone are linked from the generation.
  const disk::DiskArrays got = disk::build_disk_arrays(disk_array_source(*disk_.disk()), {}).value();
  // One result is reached in three ways: want from the oracle, got from the storage through
  // disk_array_source, and patched from the mapped arrays with the edits worked in. The argument
  // true folds added relationships into a new CSR; without it the CSR can be carried over as it
  // was, and the arrays could not be compared one by one.
  const disk::DiskArrays want = disk::build_disk_arrays(oracle_.heap().graph, {}).value();
  expect_same_arrays(got, want, "built from the source");
  auto patched = build_disk_arrays_over_maps(*disk_.disk(), {}, true);
  ASSERT_TRUE(patched.ok() && patched->has_value());
  expect_same_arrays(**patched, want, "patched");
  // Folded by a save into its stage, through the CSR build of every
  // algorithm: the files the in-memory arrays give, byte for byte.
  const dsfs::path from_memory = dir_ / "from_memory";
  dsfs::create_directory(from_memory);
  ASSERT_TRUE(disk::write_disk_arrays(want, from_memory.string()).ok());
  auto file_bytes = [](const dsfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const char* algo : {"partitioned", "merge_sort"}) {
    SCOPED_TRACE(algo);
    ::setenv("TESSEL_CSR_ALGO", algo, 1);
    ::setenv("TESSEL_CSR_FORCE_CHUNKS", "3", 1);
    const dsfs::path folded = dir_ / (std::string("folded_") + algo);
    dsfs::create_directory(folded);
    auto built = build_disk_arrays_over_maps(*disk_.disk(), {}, true, folded.string());
    ::unsetenv("TESSEL_CSR_ALGO");
    ::unsetenv("TESSEL_CSR_FORCE_CHUNKS");
    ASSERT_TRUE(built.ok() && built->has_value());
    // Given a directory, the fold leaves its CSR there and reports it in built_csr, while the
    // vectors stay empty. write_disk_arrays then adds the remaining files around it, so both calls
    // have to name the same directory.
    ASSERT_TRUE((*built)->built_csr.has_value() && (*built)->out_edges.empty());
    auto written = disk::write_disk_arrays(**built, folded.string(), disk_storage_segment_dir(*disk_.disk()));
    ASSERT_TRUE(written.ok()) << failure_message(written.error());
    std::vector<std::string> names, folded_names;
    for (const auto& entry : dsfs::recursive_directory_iterator(from_memory))
      names.push_back(dsfs::relative(entry.path(), from_memory).string());
    for (const auto& entry : dsfs::recursive_directory_iterator(folded))
      folded_names.push_back(dsfs::relative(entry.path(), folded).string());
    // A directory iterator gives names in no fixed order, so both lists are sorted. Comparing them
    // before the contents also catches a file left over in folded, which the loop over names would
    // not look at.
    std::sort(names.begin(), names.end());
    std::sort(folded_names.begin(), folded_names.end());
    ASSERT_EQ(folded_names, names);
    for (const std::string& name : names)
      if (!dsfs::is_directory(from_memory / name))
        EXPECT_EQ(file_bytes(folded / name), file_bytes(from_memory / name)) << name;
  }
  // Left beside the built CSR, the added relationships read back the same
  // from the generation written with them.
  auto beside = build_disk_arrays_over_maps(*disk_.disk(), {});
  ASSERT_TRUE(beside.ok() && beside->has_value());
  // Without folding, the old CSR is carried over and the added relationships stand beside it in
  // overflow. Only the adjacency is split in this way: the endpoint records already name the added
  // relationships, so they equal those of the full build.
  ASSERT_TRUE((*beside)->carried_csr && (*beside)->overflow != nullptr);
  EXPECT_TRUE(same_bytes(disk::endpoint_records(**beside), want.edge_endpoints));
  const dsfs::path kept = dir_ / "kept";
  dsfs::create_directory(kept);
  ASSERT_TRUE(disk::write_disk_arrays(**beside, kept.string(), disk_storage_segment_dir(*disk_.disk())).ok());
  EXPECT_TRUE(dsfs::exists(kept / "overflow_edges.bin.zst"));
  EXPECT_TRUE(file_holds_records(kept / "seg_000" / "edge_endpoints.bin", want.edge_endpoints));
  auto kept_maps = open_disk_generation_maps(kept.string(), (dir_ / "expand3").string());
  ASSERT_TRUE(kept_maps.ok()) << failure_message(kept_maps.error());
  ASSERT_TRUE(kept_maps->has_value());
  const dsfs::path stage = dir_ / "stage";
  dsfs::create_directory(stage);
  ASSERT_TRUE(disk::write_disk_arrays(got, stage.string(), disk_storage_segment_dir(*disk_.disk())).ok());
  auto maps = open_disk_generation_maps(stage.string(), (dir_ / "expand2").string());
  ASSERT_TRUE(maps.ok() && maps->has_value());

  // Pointed at the arrays it wrote, the storage reads as a graph rebuilt
  // from them (adjacency by index, newest first); only the node records the
  // new slots do not answer stay in its overlay.
  ASSERT_TRUE(rebase_disk_storage(*disk_.disk_mut(), std::move(**maps)));
  const HeapGraph& edited = oracle_.heap().graph;
  // The oracle is rebuilt by index because edits list new relationships by age, even those that
  // took a low freed slot. Read from arrays, lists run by falling index instead: a relationship
  // added last into slot 3 headed its list before the rebase and stands behind slot 200 after it.
  MemoryGraph rebuilt;
  rebuilt.graph.grow_slots(edited.node_bound(), edited.edge_bound());
  edited.for_each_node([&](NodeIndex n, const NodeRecord& r) { rebuilt.graph.put_node(n, r); });
  edited.for_each_edge([&](EdgeIndex e, NodeIndex s, NodeIndex t, const EdgeRecord& r) {
    ASSERT_TRUE(rebuilt.graph.put_edge(e, s, t, r));
  });
  GraphBackend reread = GraphBackend::mapped();
  reread.heap_mut() = std::move(rebuilt);
  ASSERT_NO_FATAL_FAILURE(expect_same_graph(disk_, reread, "after the rebase"));
  auto kept_nodes = make_cow<DiskNodes>(disk_nodes_of_maps(***kept_maps));
  // Nodes with inline properties are not answered by the written slots, so their overlay records
  // are copied across; otherwise beside_csr would lose those properties. This is done after the
  // rebase, when the overlay holds only such records.
  for (const auto& [n, rec] : disk_.disk()->nodes->records) kept_nodes.make_mut().records.emplace(n, rec);
  GraphBackend beside_csr(DiskStorage{std::move(**kept_maps), std::move(kept_nodes), {}, {}});
  ASSERT_NO_FATAL_FAILURE(expect_same_graph(beside_csr, reread, "with the overflow relationships"));
  // Once the slots answer for each columnar node, only nodes without a row still need a record, so
  // the overlay has to have shrunk to exactly this number.
  std::size_t own = 0;
  for_each_backend_node(oracle_, [&](NodeIndex, const NodeRecord& r) { own += r.is_columnar() ? 0 : 1; });
  EXPECT_EQ(disk_.disk()->nodes->records.size(), own);
  const std::vector<std::uint32_t> no_rows;
  EXPECT_TRUE(disk_arrays_unchanged(*disk_.disk(), [&]() -> const std::vector<std::uint32_t>& { return no_rows; }))
      << "the slots are those just written";
}

TEST_F(DiskStorageReads, ARebaseAfterARemovalReadsTheHeldRowsWithoutNodeRecords) {
  // Node 2 goes: in the generation written next, every later node of its
  // type is one rank lower, while the rows the graph holds stay where they
  // are (node n at row n here).
  for (GraphBackend* b : {&disk_, &oracle_}) ASSERT_TRUE(backend_remove_node(*b, 2).ok());
  // Ranks count the live nodes of each type in node order. Type 3 has the nodes 2, 5, 8 and so on;
  // with 2 gone, node 5 gets rank 0 and node 8 rank 1, although their rows in the graph are still
  // 5 and 8.
  const std::vector<std::uint32_t> ranks = disk_storage_column_rows(*disk_.disk());
  auto patched = build_disk_arrays_over_maps(*disk_.disk(), ranks);
  ASSERT_TRUE(patched.ok() && patched->has_value());
  EXPECT_EQ((*patched)->node_slots[5].row, 0u) << "the file names ranks";
  const dsfs::path stage = dir_ / "stage";
  dsfs::create_directory(stage);
  ASSERT_TRUE(disk::write_disk_arrays(**patched, stage.string(), disk_storage_segment_dir(*disk_.disk())).ok());
  auto maps = open_disk_generation_maps(stage.string(), (dir_ / "expand2").string());
  ASSERT_TRUE(maps.ok() && maps->has_value());

  // The new file says 0 for node 5 while the graph holds it at row 5. The storage has to keep the
  // held rows apart from the ranks in the file. Overlay records for the moved nodes would read
  // correctly too, but would cost one record each, so the overlay is required to be empty.
  ASSERT_TRUE(rebase_disk_storage(*disk_.disk_mut(), std::move(**maps)));
  EXPECT_TRUE(disk_.disk()->nodes->records.empty()) << "no node keeps a record for its moved row";
  ASSERT_NO_FATAL_FAILURE(expect_same_graph(disk_, oracle_, "after the rebase"));
  EXPECT_EQ(backend_node_record(disk_, 5)->row(), std::optional<std::uint32_t>(5));
  // Ranks depend on which nodes are live and on their types, not on where their rows lie, so they
  // come out as before the rebase and match the slots just written.
  EXPECT_EQ(disk_storage_column_rows(*disk_.disk()), ranks);
  EXPECT_TRUE(disk_arrays_unchanged(*disk_.disk(), [&]() -> const std::vector<std::uint32_t>& { return ranks; }))
      << "a save without edits links what was just written";
}

// A bulk load's relationships go to a block of plain records in a file;
// every read, the whole-graph view and the saved arrays are those of the
// same relationships added one by one, through removals, property changes,
// adds between runs, a rollback and a copy sharing the block.
TEST_F(DiskStorageReads, PendingRelationshipsReadAsAddedOnesAndSaveTheSameArrays) {
  std::mt19937 rng(17);
  const std::string pending_path = (dir_ / "_pending_edges.bin").string();
  // Whether a node is live is asked of the oracle alone, so both sides skip the same draws and a
  // fault in the disk side cannot hide itself by skipping the add.
  auto live = [&](NodeIndex n) { return backend_node_record(oracle_, n) != nullptr; };
  auto add_plain_run = [&](int count) {
    for (int i = 0; i < count; ++i) {
      // Each thirteenth draw is a self-loop, which has to be listed at both ends of the same node.
      // Draws that hit a vacant node are passed over, so a run adds at most count relationships.
      const NodeIndex a = rng() % 30, b = i % 13 == 0 ? a : rng() % 30;
      if (!live(a) || !live(b)) continue;
      const InternedKey type{100 + rng() % 3};
      auto got = disk_storage_add_plain_edge(*disk_.disk_mut(), a, b, type, pending_path);
      auto want = backend_add_edge(oracle_, a, b, EdgeRecord{{}, type});
      ASSERT_TRUE(got.ok() && want.ok());
      ASSERT_EQ(*got, *want) << "freed slots first, then the next ones";
    }
  };
  ASSERT_NO_FATAL_FAILURE(add_plain_run(120));
  ASSERT_NE(disk_.disk()->edits->pending, nullptr);
  // The block holds one unbroken run of indexes from its first on, so relationships that fill
  // slots freed in SetUp cannot go there and land in added. The limits are loose because the exact
  // numbers hang on the draws: some of the 120 hit node 4, and how many slots it freed is random
  // too.
  EXPECT_GT(disk_.disk()->edits->pending_count, 80u);
  EXPECT_TRUE(disk_.disk()->edits->pending->records.is_mapped());
  EXPECT_TRUE(dsfs::exists(pending_path));
  EXPECT_TRUE(disk_.disk()->edits->added.size() < 20) << "only the freed slots went to the overlay";
  ASSERT_NO_FATAL_FAILURE(expect_same_graph(disk_, oracle_, "after the run"));

  // A copy keeps reading the block while the storage goes on appending.
  GraphBackend copy = disk_;
  // The storage goes on appending behind what the copy knows. The copy has to stop at the
  // relationships it had when it was taken, so its count is noted here and checked again after the
  // random writes.
  const std::uint64_t copied_edges = backend_edge_count(copy);
  ASSERT_NO_FATAL_FAILURE(add_plain_run(30));
  EXPECT_EQ(backend_edge_count(copy), copied_edges);

  disk_.install_journal();
  oracle_.install_journal();
  // Draws 0 and 1 remove a relationship, 2 and 3 give it a property, 4 adds one the ordinary way,
  // 5 adds a short plain run, 6 removes a node and 7 does nothing. The indexes from 150 to 349
  // cover the last saved relationships, up to 199, and those added behind them, so removals and
  // changes fall on mapped and pending ones alike.
  for (int step = 0; step < 200; ++step) {
    const std::uint32_t op = rng() % 8;
    const NodeIndex a = rng() % 30, b = rng() % 30;
    const EdgeIndex e = 150 + rng() % 200;
    if (op < 2) {
      ASSERT_EQ(backend_remove_edge(disk_, e).has_value(), backend_remove_edge(oracle_, e).has_value());
    } else if (op < 4) {
      EdgeRecord* got = backend_edge_record_mut(disk_, e);
      EdgeRecord* want = backend_edge_record_mut(oracle_, e);
      ASSERT_EQ(got == nullptr, want == nullptr);
      if (got != nullptr) {
        got->properties = std::vector<KeyValue>{{InternedKey{9}, Value(std::int64_t{step})}};
        want->properties = got->properties;
      }
    } else if (op == 4 && live(a) && live(b)) {
      auto got = backend_add_edge(disk_, a, b, EdgeRecord{{}, InternedKey{101}});
      auto want = backend_add_edge(oracle_, a, b, EdgeRecord{{}, InternedKey{101}});
      ASSERT_TRUE(got.ok() && want.ok());
      ASSERT_EQ(*got, *want);
    } else if (op == 5) {
      ASSERT_NO_FATAL_FAILURE(add_plain_run(3));
    } else if (op == 6) {
      ASSERT_TRUE(backend_remove_node(disk_, a).ok());
      ASSERT_TRUE(backend_remove_node(oracle_, a).ok());
    }
    if (step == 100) {
      ASSERT_NE(disk_.take_journal(), nullptr);
      disk_.install_journal();
      oracle_.take_journal();
      oracle_.install_journal();
    }
    if (step % 40 == 0) ASSERT_NO_FATAL_FAILURE(expect_same_graph(disk_, oracle_, "step " + std::to_string(step)));
  }
  ASSERT_NO_FATAL_FAILURE(expect_same_graph(disk_, oracle_, "after every write"));
  EXPECT_EQ(backend_edge_count(copy), copied_edges);
  const HeapGraph& whole = disk_.heap().graph;
  for (NodeIndex n = 0; n < 30; ++n) {
    EXPECT_EQ(whole.first_out(n), oracle_.heap().graph.first_out(n)) << n;
    EXPECT_EQ(whole.first_in(n), oracle_.heap().graph.first_in(n)) << n;
  }
  // Relationships now lie in the maps, in the block, in added and in changed. disk_array_source
  // has to find each index in the right one of them, and comparing whole arrays shows a single
  // wrong answer.
  const disk::DiskArrays want = disk::build_disk_arrays(oracle_.heap().graph, {}).value();
  expect_same_arrays(disk::build_disk_arrays(disk_array_source(*disk_.disk()), {}).value(), want,
                     "built from the source");
  // Written straight into files, the arrays are those the memory build writes.
  const dsfs::path built = dir_ / "built", through = dir_ / "through";
  dsfs::create_directory(built);
  dsfs::create_directory(through);
  ASSERT_TRUE(
      disk::write_disk_arrays(disk::build_disk_arrays(disk_array_source(*disk_.disk()), {}).value(), built.string())
          .ok());
  // Both directories are written from the same storage state with no row list, so a difference
  // between them can only come from the way the arrays reach their files.
  auto written = disk::write_disk_arrays_through_files(disk_array_source(*disk_.disk()), {}, through.string());
  ASSERT_TRUE(written.ok()) << failure_message(written.error());
  std::vector<std::string> names;
  for (const auto& entry : dsfs::recursive_directory_iterator(built))
    names.push_back(dsfs::relative(entry.path(), built).string());
  std::vector<std::string> through_names;
  for (const auto& entry : dsfs::recursive_directory_iterator(through))
    through_names.push_back(dsfs::relative(entry.path(), through).string());
  std::sort(names.begin(), names.end());
  std::sort(through_names.begin(), through_names.end());
  ASSERT_EQ(through_names, names);
  auto bytes = [](const dsfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const std::string& name : names)
    if (!dsfs::is_directory(built / name)) EXPECT_EQ(bytes(through / name), bytes(built / name)) << name;
}

TEST_F(DiskStorageReads, NodesWhoseRecordIsAColumnRowAloneTakeSlotsNotRecords) {
  // A node that is nothing but a type and a row needs only a slot. The freed slot 4 is handed out
  // first and becomes a record, because slot nodes form one run starting at the old bound; the
  // next four nodes take 30 to 33.
  auto add = [&](NodeRecord record) {
    auto got = backend_add_node(disk_, record);
    auto want = backend_add_node(oracle_, std::move(record));
    ASSERT_TRUE(got.ok() && want.ok());
    ASSERT_EQ(*got, *want);
  };
  auto row = [](std::uint32_t r) { return NodeRecord{Value::null(), Value::null(), InternedKey{2}, ColumnarRow{r}}; };
  ASSERT_NO_FATAL_FAILURE(add(row(40)));  // the freed slot 4 first: a record
  for (std::uint32_t r = 41; r < 45; ++r) ASSERT_NO_FATAL_FAILURE(add(row(r)));
  const DiskNodes& x = *disk_.disk()->nodes;
  ASSERT_NE(x.slot_nodes, nullptr);
  EXPECT_EQ(x.slot_nodes->first, 30u);
  EXPECT_EQ(x.slot_nodes->len(), 4u);
  EXPECT_EQ(x.records.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(expect_same_graph(disk_, oracle_, "slots"));
  // A record with an id keeps a record of its own, and so does a node after it
  // (the slots are one run at the end).
  ASSERT_NO_FATAL_FAILURE(add(NodeRecord{Value(std::int64_t{7}), Value::null(), InternedKey{2}, ColumnarRow{45}}));
  ASSERT_NO_FATAL_FAILURE(add(row(46)));
  // The three records are node 4, node 34 with its id, and node 35. By its content the last would
  // fit a slot, but node 34 broke the run, and a run finds its slots by the distance from its
  // first node.
  EXPECT_EQ(disk_.disk()->nodes->records.size(), 3u);
  ASSERT_NO_FATAL_FAILURE(expect_same_graph(disk_, oracle_, "records after the run"));
  // A slot node is removed as a record is.
  auto removed = backend_remove_node(disk_, 31);
  // Node 31 lies inside the run and the nodes behind it keep their indexes, so its place stays and
  // has to read as vacant.
  ASSERT_TRUE(removed.ok() && removed->has_value());
  ASSERT_TRUE(backend_remove_node(oracle_, 31).ok());
  ASSERT_NO_FATAL_FAILURE(expect_same_graph(disk_, oracle_, "a slot node removed"));
}

TEST_F(DiskStorageReads, SlotNodesReadAsAddedRecordsSaveTheSameArraysAndRebaseAway) {
  std::mt19937 rng(23);
  const std::string slots_path = (dir_ / "_node_slots.bin").string();
  // These nodes are added with a type alone, alternating between 7 and 8, and get their row later
  // through place. The oracle receives the matching record, so the two can be compared before any
  // row is known.
  auto add_slot_run = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const InternedKey type{7 + static_cast<std::uint64_t>(i % 2)};
      auto got = disk_storage_add_slot_node(*disk_.disk_mut(), type, slots_path);
      auto want = backend_add_node(oracle_, NodeRecord{Value::null(), Value::null(), type, {}});
      ASSERT_TRUE(got.ok() && want.ok());
      ASSERT_EQ(*got, *want) << "the freed slot first, then the next ones";
    }
  };
  // Sets the type and row of a node that exists already. The storage is expected to do so within
  // the slot; the oracle's record is changed by hand to match, and without a row its properties
  // stay as they are.
  auto place = [&](NodeIndex n, InternedKey type, std::optional<std::uint32_t> row) {
    ASSERT_TRUE(disk_storage_place_node(*disk_.disk_mut(), n, type, row));
    NodeRecord* want = backend_node_record_mut(oracle_, n);
    want->node_type = type;
    if (row) want->properties = ColumnarRow{*row};
  };
  ASSERT_NO_FATAL_FAILURE(add_slot_run(12));
  const DiskSlotNodes* held = disk_.disk()->nodes->slot_nodes.get();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->first, 30u) << "node 4 was handed out as a record";
  // Twelve nodes were added and the first took slot 4, which leaves eleven slots, 30 to 40.
  EXPECT_EQ(held->len(), 11u);
  EXPECT_TRUE(held->slots.is_mapped());
  EXPECT_EQ(disk_.disk()->nodes->records.size(), 1u) << "only the freed slot holds a record";
  ASSERT_NO_FATAL_FAILURE(expect_same_graph(disk_, oracle_, "added"));

  // Placed (renamed and given rows), read again from the slots.
  for (NodeIndex n = 30; n < 41; ++n) place(n, InternedKey{n % 3 == 0 ? 9u : 7u}, n - 30);
  // Placing made no records: the only one is still that of node 4. Node 33 now has type 9 and row
  // 3, node 34 type 7 and row 4.
  EXPECT_EQ(disk_.disk()->nodes->records.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(expect_same_graph(disk_, oracle_, "placed"));
  EXPECT_EQ(disk_storage_plain_row(*disk_.disk(), 33), std::optional<std::uint32_t>(3));
  std::vector<std::uint32_t> rows;
  // The nodes have to be given in rising order, as disk_storage_plain_rows returns false at a node
  // not above the one before it, a duplicate included. The list mixes both sources: node 1 gives
  // row 1 from the maps, 31 and 32 give rows 1 and 2 from their slots.
  EXPECT_TRUE(disk_storage_plain_rows(*disk_.disk(), std::vector<NodeIndex>{1, 31, 32}, rows));
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{backend_node_record(oracle_, 1)->row().value(), 1, 2}));

  // A copy keeps what it read while the storage changes and appends.
  GraphBackend copy = disk_;
  // The record is turned into text before the storage changes. Node 35 reads as type 7 with row 5
  // here and becomes type 8 with row 77 in the storage; the copy must not see the change through
  // slots the two may share.
  const std::string copied = record_text(35, backend_node_record(copy, 35));
  place(35, InternedKey{8}, 77);
  ASSERT_NO_FATAL_FAILURE(add_slot_run(3));
  EXPECT_EQ(record_text(35, backend_node_record(copy, 35)), copied);
  // Slot 4 is taken by now, so the three new nodes go to 41, 42 and 43 and the copy is exactly
  // three behind.
  EXPECT_EQ(backend_node_count(copy) + 3, backend_node_count(disk_));

  // Ordinary writes over them: removals, a record of its own, relationships.
  disk_.install_journal();
  oracle_.install_journal();
  ASSERT_TRUE(backend_remove_node(disk_, 36).ok());
  ASSERT_TRUE(backend_remove_node(oracle_, 36).ok());
  // A slot has no room for inline properties, so node 37 gets a record of its own. Reads ask the
  // overlay first, so that record hides the slot, which still exists.
  backend_node_record_mut(disk_, 37)->properties = std::vector<KeyValue>{{InternedKey{9}, Value(std::int64_t{5})}};
  backend_node_record_mut(oracle_, 37)->properties = std::vector<KeyValue>{{InternedKey{9}, Value(std::int64_t{5})}};
  ASSERT_NO_FATAL_FAILURE(add_slot_run(2));  // the freed slot 36 first, as a record
  for (int i = 0; i < 40; ++i) {
    // Sources are drawn from 30 to 45, mostly slot nodes. The last node is 44, as the two nodes
    // added just before took 36 and 44, so a draw of 45 finds no record and is skipped.
    const NodeIndex a = 30 + rng() % 16, b = rng() % 46;
    if (backend_node_record(oracle_, a) == nullptr || backend_node_record(oracle_, b) == nullptr) continue;
    auto got = disk_storage_add_plain_edge(*disk_.disk_mut(), a, b, InternedKey{101}, "");
    auto want = backend_add_edge(oracle_, a, b, EdgeRecord{{}, InternedKey{101}});
    ASSERT_TRUE(got.ok() && want.ok());
    ASSERT_EQ(*got, *want);
  }
  ASSERT_NO_FATAL_FAILURE(expect_same_graph(disk_, oracle_, "after ordinary writes"));
  // expect_same_graph looks up single nodes only as far as 39. This goes on through the last slot
  // nodes and past the bound of 45.
  for (NodeIndex n = 40; n < 50; ++n)
    ASSERT_EQ(record_text(n, backend_node_record(disk_, n)), record_text(n, backend_node_record(oracle_, n)));
  // Reads outside a guard made records a chunk at a time and kept them with the slots. Dropping
  // them forces the next reads to make them again from the slots, later changes included.
  disk_storage_drop_slot_records(*disk_.disk());
  ASSERT_NO_FATAL_FAILURE(expect_same_graph(disk_, oracle_, "records made again"));

  // Saved, the arrays are the heap graph's; rebased onto them, no slot node is left.
  const std::vector<std::uint32_t> disk_rows = disk_storage_column_rows(*disk_.disk());
  // A saved slot names a rank, not the row the graph holds, so the oracle's build is given the
  // storage's ranks; left to its own rows it would give other node slots.
  const disk::DiskArrays want = disk::build_disk_arrays(oracle_.heap().graph, disk_rows).value();
  const dsfs::path next = dir_ / "next";
  dsfs::create_directory(next);
  ASSERT_TRUE(disk::write_disk_arrays_through_files(disk_array_source(*disk_.disk()), disk_rows, next.string()).ok());
  EXPECT_TRUE(file_holds_records(next / "seg_000" / "node_slots.bin", want.node_slots));
  auto maps = open_written_generation_maps(next.string(), (dir_ / "expand_next").string());
  ASSERT_TRUE(maps.ok() && maps->has_value());
  ASSERT_TRUE(rebase_disk_storage(*disk_.disk_mut(), std::move(**maps)));
  // The new maps cover nodes 30 to 44 themselves, so the run of slots has nothing left to answer
  // and has to be gone.
  EXPECT_EQ(disk_.disk()->nodes->slot_nodes, nullptr);
  // Read from new arrays, relationships list as a rebuild of them lists them.
  MemoryGraph rebuilt = rebuilt_from(oracle_.heap().graph, want);
  oracle_.heap_mut() = std::move(rebuilt);
  ASSERT_NO_FATAL_FAILURE(expect_same_graph(disk_, oracle_, "rebased"));
}

TEST_F(DiskStorageReads, ArraysBuiltAheadAreCarriedUntilTheStorageIsWritten) {
  for (NodeIndex a = 0; a < 30; a += 3)
    if (backend_node_record(oracle_, a) != nullptr)
      ASSERT_TRUE(disk_storage_add_plain_edge(*disk_.disk_mut(), a, 1, InternedKey{101}, "").ok());
  const dsfs::path ahead = dir_ / "ahead", want = dir_ / "want", stage = dir_ / "stage", later = dir_ / "later";
  EXPECT_FALSE(carry_disk_arrays_ahead(*disk_.disk(), stage.string()).value()) << "nothing built yet";
  ASSERT_TRUE(build_disk_arrays_ahead(*disk_.disk_mut(), ahead.string()).ok());
  dsfs::create_directory(want);
  const std::vector<std::uint32_t> rows = disk_storage_column_rows(*disk_.disk());
  auto written = disk::write_disk_arrays_through_files(disk_array_source(*disk_.disk()), rows, want.string());
  ASSERT_TRUE(written.ok());
  dsfs::create_directory(stage);
  // Carrying hands the arrays built earlier to the save's stage. They are held against a build
  // made now from the same state and ranks, and the edge count in the result has to agree as well
  // as the files.
  auto carried = carry_disk_arrays_ahead(*disk_.disk(), stage.string());
  ASSERT_TRUE(carried.ok() && carried->has_value()) << (carried.ok() ? "none" : failure_message(carried.error()));
  EXPECT_EQ((*carried)->edge_count, written->edge_count);
  auto bytes = [](const dsfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::size_t files = 0;
  for (const auto& entry : dsfs::recursive_directory_iterator(want)) {
    if (!entry.is_regular_file()) continue;
    const dsfs::path name = dsfs::relative(entry.path(), want);
    EXPECT_EQ(bytes(stage / name), bytes(entry.path())) << name;
    ++files;
  }
  // An empty want directory would let the loop pass without a single comparison; the count rules
  // that out.
  EXPECT_GT(files, 5u);
  // A write since: the next save builds its own.
  ASSERT_TRUE(disk_storage_add_plain_edge(*disk_.disk_mut(), 2, 3, InternedKey{101}, "").ok());
  dsfs::create_directory(later);
  // The relationship just added is not in the arrays built ahead, and carrying them would drop it
  // from the save. The empty result, which is not an error, tells the caller to build anew.
  EXPECT_FALSE(carry_disk_arrays_ahead(*disk_.disk(), later.string()).value());
}

TEST_F(DiskStorageReads, ArraysBuiltAheadThatRemoveTheirDirectoryGoWithTheirLastHolder) {
  DiskStorage& s = *disk_.disk_mut();
  for (NodeIndex a = 0; a < 30; a += 3)
    if (backend_node_record(oracle_, a) != nullptr)
      ASSERT_TRUE(disk_storage_add_plain_edge(s, a, 1, InternedKey{101}, "").ok());
  const dsfs::path first = dir_ / "csr-0", second = dir_ / "csr-1", blocker = dir_ / "blocker";
  // The last argument ties the directory to the holders of the arrays: it is removed when the last
  // storage that refers to them lets go.
  ASSERT_TRUE(build_disk_arrays_ahead(s, first.string(), true).ok());
  ASSERT_TRUE(disk_storage_add_plain_edge(s, 2, 3, InternedKey{101}, "").ok());
  {
    // Building the second arrays makes s let go of the first, but the copy still refers to them,
    // so csr-0 has to stay. The closing brace ends the copy, and the directory goes with it.
    const DiskStorage copy = s;  // a reader's copy holds the first arrays
    ASSERT_TRUE(build_disk_arrays_ahead(s, second.string(), true).ok());
    EXPECT_TRUE(dsfs::exists(first)) << "a copy still holds them";
    EXPECT_EQ(copy.ahead->dir, first.string());
  }
  EXPECT_FALSE(dsfs::exists(first)) << "no holder left";
  EXPECT_TRUE(dsfs::exists(second / "seg_000"));
  // A build that fails keeps the arrays it would have replaced.
  std::ofstream(blocker).put('x');
  ASSERT_TRUE(disk_storage_add_plain_edge(s, 3, 2, InternedKey{101}, "").ok());
  // blocker is a regular file, so no directory can be made beneath it and the build has to fail.
  // The arrays in csr-1 must outlast the attempt, which means the old ones may be let go only
  // after a new build has succeeded.
  EXPECT_FALSE(build_disk_arrays_ahead(s, (blocker / "csr-2").string(), true).ok());
  ASSERT_NE(s.ahead, nullptr);
  EXPECT_EQ(s.ahead->dir, second.string());
  EXPECT_TRUE(dsfs::exists(second / "seg_000"));
  s.ahead.reset();
  EXPECT_FALSE(dsfs::exists(second));
}

TEST_F(DiskStorageReads, StorageUsageCountsTheSlotsWithoutAHeapGraph) {
  // Removals in the middle and at the top of both slot ranges: the
  // high-water marks step down over the vacant top slots only.
  for (GraphBackend* b : {&disk_, &oracle_}) {
    for (NodeIndex n : {29u, 28u, 10u}) ASSERT_TRUE(backend_remove_node(*b, n).ok());
    for (EdgeIndex e = 150; e < 205; ++e) (void)backend_remove_edge(*b, e);
  }
  const DirGraph on_disk = DirGraph::from_backend(disk_);
  const DirGraph in_heap = DirGraph::from_backend(oracle_);
  const StorageUsage got = storage_usage(on_disk);
  const StorageUsage want = storage_usage(in_heap);
  EXPECT_EQ(got.node_slots, want.node_slots);
  EXPECT_EQ(got.node_high_water, want.node_high_water);
  EXPECT_EQ(got.live_nodes, want.live_nodes);
  EXPECT_EQ(got.edge_slots, want.edge_slots);
  EXPECT_EQ(got.edge_high_water, want.edge_high_water);
  EXPECT_EQ(got.live_edges, want.live_edges);
  // Nodes 29 and 28 are vacant at the top and 27 is live, so the mark is 27 + 1 = 28; the vacant
  // node 10 does not move it. Of the relationships, 150 and above are gone, so their mark is at
  // most 150, lower if 149 was vacant already, while the 200 slots themselves still count.
  EXPECT_EQ(got.node_high_water, 28u);
  EXPECT_LE(got.edge_high_water, 150u);
  EXPECT_GE(got.edge_slots, 200u);
  EXPECT_EQ(node_capacity_and_count(on_disk), node_capacity_and_count(in_heap));
  EXPECT_FALSE(on_disk.backend.disk()->whole.built()) << "counting builds no whole-graph copy";
}

TEST_F(DiskStorageReads, UnchangedArraysAreLinkedFromThePublishedGeneration) {
  // Only node 7 gets a new relationship property: the endpoint records, the
  // CSR and the node slots stay, the property arrays change.
  EdgeIndex first = kNoIndex;
  // Takes the first live relationship the iterator gives. Which one it is does not matter, only
  // that its properties change while its ends and type stay the same.
  for (EdgeIndexIter it = iter_edge_indices(disk_); auto e = it.next();) {
    first = *e;
    break;
  }
  backend_edge_record_mut(disk_, first)->properties = std::vector<KeyValue>{{InternedKey{9}, Value("changed")}};
  const DiskStorage& s = *disk_.disk();
  const std::vector<std::uint32_t> no_rows;
  EXPECT_FALSE(disk_arrays_unchanged(s, [&]() -> const std::vector<std::uint32_t>& { return no_rows; }));
  const dsfs::path stage = dir_ / "stage";
  dsfs::create_directory(stage);
  const disk::DiskArrays arrays = disk::build_disk_arrays(disk_array_source(s), {}).value();
  ASSERT_TRUE(disk::write_disk_arrays(arrays, stage.string(), disk_storage_segment_dir(s)).ok());
  // A link count of 2 means that the file in the stage and the one in the published generation are
  // the same file on disk; 1 means it was written new.
  auto links = [&](const char* file) { return dsfs::hard_link_count(stage / "seg_000" / file); };
  EXPECT_EQ(links("edge_endpoints.bin"), 2u);
  EXPECT_EQ(links("out_edges.bin"), 2u);
  EXPECT_EQ(links("node_slots.bin"), 2u);
  EXPECT_EQ(links("peer_count_entries.bin"), 2u);
  EXPECT_EQ(links("edge_prop_heap.bin"), 1u) << "a changed array is written new";
}

TEST_F(DiskStorageReads, RemovalsKeepTheBuiltCsrUntilRelationshipsAreAdded) {
  // Removals only: relationships (one reused later), a node with its
  // relationships, and a node added past the nodes the CSR covers.
  for (EdgeIndex e : {0u, 7u, 8u, 61u})
    ASSERT_TRUE(backend_remove_edge(disk_, e).has_value() == backend_remove_edge(oracle_, e).has_value());
  ASSERT_TRUE(backend_remove_node(disk_, 11).ok() && backend_remove_node(oracle_, 11).ok());
  // Freed slots are handed out newest first: 11 was just removed, 4 has been free since SetUp, and
  // only then comes the new index 30.
  for (std::uint32_t slot : {11u, 4u, 30u}) {  // the freed slots again, then a new one
    const NodeRecord added{Value::null(), Value::null(), InternedKey{2}, ColumnarRow{slot}};
    ASSERT_EQ(backend_add_node(disk_, added).value(), slot);
    ASSERT_EQ(backend_add_node(oracle_, added).value(), slot);
  }
  ASSERT_EQ(backend_node_bound(disk_), 31u);
  const disk::DiskArrays want = disk::build_disk_arrays(oracle_.heap().graph, {}).value();
  auto patched = build_disk_arrays_over_maps(*disk_.disk(), {});
  ASSERT_TRUE(patched.ok() && patched->has_value());
  const disk::DiskArrays& got = **patched;
  // The carried CSR still has entries for removed relationships. Reads pass over them because the
  // endpoint record they name is marked removed, so the endpoint records and peer counts have to
  // be current even where the CSR is not.
  ASSERT_TRUE(got.carried_csr.has_value()) << "nothing added: the CSR stays as built";
  EXPECT_TRUE(same_bytes(disk::endpoint_records(got), want.edge_endpoints));
  EXPECT_EQ(got.free_edge_slots, want.free_edge_slots);
  ASSERT_TRUE(got.peer_counts.has_value());
  const disk::PeerCountArrays counted = disk::count_peer_histogram(want.edge_endpoints, want.edge_endpoints.size());
  EXPECT_EQ(got.peer_counts->entries, counted.entries);

  const dsfs::path stage = dir_ / "stage";
  dsfs::create_directory(stage);
  ASSERT_TRUE(disk::write_disk_arrays(got, stage.string(), disk_storage_segment_dir(*disk_.disk())).ok());
  auto links = [&](const char* file) { return dsfs::hard_link_count(stage / "seg_000" / file); };
  for (const char* file : {"out_offsets.bin", "out_edges.bin", "in_offsets.bin", "in_edges.bin"})
    EXPECT_EQ(links(file), 2u) << file;
  // Removals change the endpoint records, so this file must not be a link: writing through one
  // would alter the published generation too.
  EXPECT_EQ(links("edge_endpoints.bin"), 1u);
  EXPECT_TRUE(file_holds_records(stage / "seg_000" / "edge_endpoints.bin", want.edge_endpoints));
  // Opened with every check, the generation reads as the edited graph.
  auto maps = open_disk_generation_maps(stage.string(), (dir_ / "expand2").string());
  ASSERT_TRUE(maps.ok()) << failure_message(maps.error());
  ASSERT_TRUE(maps->has_value()) << "entries of removed relationships are passed over";
  auto nodes = make_cow<DiskNodes>(disk_nodes_of_maps(***maps));
  GraphBackend reread(DiskStorage{std::move(**maps), std::move(nodes), {}, {}});
  oracle_.heap_mut() = rebuilt_from(oracle_.heap().graph, want);
  ASSERT_NO_FATAL_FAILURE(expect_same_graph(reread, oracle_, "over the built CSR"));

  // A relationship removed and made again between the same nodes takes its
  // slot back, which the built CSR still names at both ends.
  EdgeIndex remade = 40;
  while (!edge_endpoints_by_index(oracle_, remade)) ++remade;
  // Made again between the same ends in the same slot, the relationship fits its old CSR entry and
  // is also listed as an added one. Reads have to skip one of the two, or it would appear twice in
  // the lists compared further down.
  const auto ends = edge_endpoints_by_index(oracle_, remade);
  ASSERT_TRUE(backend_remove_edge(reread, remade).has_value() && backend_remove_edge(oracle_, remade).has_value());
  const EdgeRecord again{{}, InternedKey{102}};
  ASSERT_EQ(backend_add_edge(reread, ends->first, ends->second, again).value(), remade);
  ASSERT_EQ(backend_add_edge(oracle_, ends->first, ends->second, again).value(), remade);
  // Relationships added over it (into the slots freed, some of them still
  // named by entries of the built CSR, and at the node past the CSR) are
  // kept beside it, or folded into a new CSR without the stale entries.
  std::vector<EdgeIndex> reused;
  for (std::uint32_t i = 0; i < 40; ++i) {  // more than the free slots; 30 is the node past the CSR
    // The first two rounds put node 30 once at each end: i = 0 joins 30 to 3 and i = 1 joins 7 to
    // 30. The others spread over the nodes, i = 2 joining 14 to 25.
    const NodeIndex s = i == 0 ? 30 : (7 * i) % 31, t = i == 1 ? 30 : (11 * i + 3) % 31;
    const EdgeRecord rec{{}, InternedKey{100 + i % 2}};
    reused.push_back(backend_add_edge(reread, s, t, rec).value());
    ASSERT_EQ(reused.back(), backend_add_edge(oracle_, s, t, rec).value());
  }
  EXPECT_TRUE(std::find(reused.begin(), reused.end(), 0u) != reused.end() ||
              std::find(reused.begin(), reused.end(), 8u) != reused.end())
      << "a slot the built CSR still names is reused";
  ASSERT_TRUE(backend_remove_edge(reread, 20).has_value() == backend_remove_edge(oracle_, 20).has_value());
  ASSERT_NO_FATAL_FAILURE(expect_same_graph(reread, oracle_, "edited over the built CSR"));
  const disk::DiskArrays edited = disk::build_disk_arrays(oracle_.heap().graph, {}).value();
  auto beside = build_disk_arrays_over_maps(*reread.disk(), {});
  ASSERT_TRUE(beside.ok() && beside->has_value());
  ASSERT_TRUE((*beside)->carried_csr.has_value()) << "a few additions leave the CSR as built";
  ASSERT_NE((*beside)->overflow, nullptr);
  // The relationships added and still there.
  auto added_live = [&](std::vector<EdgeIndex> added) {  // a slot may be handed out twice
    // unique drops only equal neighbours, so the list is sorted first. It works on a copy, since
    // reused has to keep its order: reused[3] is picked out by position later.
    std::sort(added.begin(), added.end());
    added.erase(std::unique(added.begin(), added.end()), added.end());
    std::uint64_t n = 0;
    for (EdgeIndex e : added) n += edge_endpoints_by_index(oracle_, e) ? 1 : 0;
    return n;
  };
  // The remade relationship counts as well. Although the old CSR entry names its slot and ends, it
  // was added anew and is kept in the overflow.
  reused.push_back(remade);
  const std::uint64_t outside = added_live(reused);
  EXPECT_EQ((*beside)->overflow->count(), outside);
  const dsfs::path next = dir_ / "next";
  dsfs::create_directory(next);
  ASSERT_TRUE(disk::write_disk_arrays(**beside, next.string(), stage.string() + "/seg_000").ok());
  // Each CSR file now has three names, in the first generation, in stage and in next: it was
  // carried through two saves without being copied.
  for (const char* file : {"out_offsets.bin", "out_edges.bin", "in_offsets.bin", "in_edges.bin"})
    EXPECT_EQ(dsfs::hard_link_count(next / "seg_000" / file), 3u) << file;
  auto next_maps = open_disk_generation_maps(next.string(), (dir_ / "expand3").string());
  ASSERT_TRUE(next_maps.ok()) << failure_message(next_maps.error());
  ASSERT_TRUE(next_maps->has_value());
  auto next_nodes = make_cow<DiskNodes>(disk_nodes_of_maps(***next_maps));
  GraphBackend overflowed(DiskStorage{std::move(**next_maps), std::move(next_nodes), {}, {}});
  oracle_.heap_mut() = rebuilt_from(oracle_.heap().graph, edited);
  ASSERT_NO_FATAL_FAILURE(expect_same_graph(overflowed, oracle_, "beside the built CSR"));
  EXPECT_EQ(disk_storage_relationships_outside_csr(*overflowed.disk()), outside);

  // Saved again with more edits, the kept relationships carry over; folded,
  // the arrays are those of a build.
  ASSERT_EQ(backend_remove_edge(overflowed, reused[3]).has_value(),
            backend_remove_edge(oracle_, reused[3]).has_value());
  // A self-loop on node 30 has both ends past the nodes of the CSR. It may take the slot freed by
  // removing reused[3], in which case the list holds that index twice.
  const EdgeRecord late{{}, InternedKey{101}};
  reused.push_back(backend_add_edge(overflowed, 30, 30, late).value());
  ASSERT_EQ(reused.back(), backend_add_edge(oracle_, 30, 30, late).value());
  ASSERT_NO_FATAL_FAILURE(expect_same_graph(overflowed, oracle_, "edited beside the built CSR"));
  auto carried = build_disk_arrays_over_maps(*overflowed.disk(), {});
  ASSERT_TRUE(carried.ok() && carried->has_value() && (*carried)->overflow != nullptr);
  EXPECT_EQ((*carried)->overflow->count(), added_live(reused));
  auto folded = build_disk_arrays_over_maps(*overflowed.disk(), {}, true);
  ASSERT_TRUE(folded.ok() && folded->has_value());
  // The fold takes the overflow and the new edits into one fresh CSR, so nothing is carried over
  // and nothing stands beside it.
  EXPECT_FALSE((*folded)->carried_csr.has_value());
  EXPECT_EQ((*folded)->overflow, nullptr);
  expect_same_arrays(**folded, disk::build_disk_arrays(oracle_.heap().graph, {}).value(), "folded");
}

TEST(OverflowEdgesFile, EncodesBothMapsAndRefusesWhatDoesNotDecodeWhole) {
  disk::OverflowEdges none;
  // Two counts of zero, one for the out map and one for the in map.
  EXPECT_EQ(disk::encode_overflow_edges(none).value(), (std::vector<std::uint8_t>{0x00, 0x00}));
  disk::OverflowEdges one;
  one.out[1] = {disk::CsrEntry{2, 300}};
  // Read in order: one out node, its index 1, one entry, peer 2, relationship 300, then no in
  // nodes. 300 takes two bytes, the low seven bits first: 300 = 2 * 128 + 44, so 44 with the top
  // bit set is AC and 02 follows.
  EXPECT_EQ(disk::encode_overflow_edges(one).value(),
            (std::vector<std::uint8_t>{0x01, 0x01, 0x01, 0x02, 0xAC, 0x02, 0x00}));
  disk::OverflowEdges far;
  far.out[4294967295u] = {};
  far.in[7] = {disk::CsrEntry{4294967295u, 9}, disk::CsrEntry{1, 2}};
  // The largest 32-bit index takes five bytes, FF FF FF FF 0F; with the map's count before it and
  // the empty list's 00 after it, the out half fills the seven bytes compared below. The in half
  // is 01 07 02, six bytes for the first entry and two for the second, 11 in all, which makes the
  // 18 bytes that the size limit reports.
  const std::vector<std::uint8_t> bytes = disk::encode_overflow_edges(far).value();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 7),
            (std::vector<std::uint8_t>{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}));
  auto back = disk::decode_overflow_edges(bytes);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->out.size(), 1u);
  ASSERT_EQ(back->in.at(7).size(), 2u);
  EXPECT_EQ(back->in.at(7)[0].peer, 4294967295u);
  EXPECT_EQ(back->in.at(7)[1].edge, 2u);
  // The in map holds two entries and the count is still 0, so it is not taken from the in lists;
  // the one out list is empty.
  EXPECT_EQ(back->count(), 0u);

  std::vector<std::uint8_t> longer = bytes;
  longer.push_back(0);
  EXPECT_NE(disk::decode_overflow_edges(longer).error().to_string().find("payload has 1 trailing bytes"),
            std::string::npos);
  // The byte cut off is the relationship index of the last entry, so decoding runs out of data in
  // the middle of an entry. That is another error than the one for bytes left over at the end.
  const std::vector<std::uint8_t> cut(bytes.begin(), bytes.end() - 1);
  EXPECT_NE(disk::decode_overflow_edges(cut).error().to_string().find("postcard-v1 decode failed: "),
            std::string::npos);
  EXPECT_NE(disk::encode_overflow_edges(far, 4).error().to_string().find("payload is 18 bytes; limit is 4"),
            std::string::npos);

  std::string tmpl = (dsfs::temp_directory_path() / "tessel_overflow_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const dsfs::path dir = tmpl;
  EXPECT_TRUE(disk::read_overflow_edges_file(dir.string())->empty()) << "no file: no overflow";
  ASSERT_TRUE(disk::write_overflow_edges_file(dir.string(), none).ok());
  EXPECT_FALSE(dsfs::exists(dir / "overflow_edges.bin.zst")) << "nothing to keep, no file";
  ASSERT_TRUE(disk::write_overflow_edges_file(dir.string(), far).ok());
  auto read = disk::read_overflow_edges_file(dir.string());
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(read->in.at(7).size(), 2u);
  // An empty or garbled file is refused, never read as absent.
  for (const std::string& content : {std::string(), std::string("not zstd at all")}) {
    // The stream below is a temporary that closes at the end of its statement, so the bad content
    // is in the file before the read.
    dsfs::remove(dir / "overflow_edges.bin.zst");
    std::ofstream(dir / "overflow_edges.bin.zst", std::ios::binary) << content;
    EXPECT_FALSE(disk::read_overflow_edges_file(dir.string()).ok()) << content.size();
  }
  dsfs::remove_all(dir);
}

// The open checks the CSR by its sizes and offsets only; a reader serves an
// entry only when the endpoint record it names joins the node and the
// entry's peer, both live, so damaged entries are never followed.
TEST(DiskStorageOpen, ServesOnlyCsrEntriesTheirEndpointRecordsAgreeWith) {
  // One way to damage the arrays, with the lists expected after it. apply is a plain function
  // pointer, so the lambdas cannot capture. It runs between the build and the write, so the files
  // keep their proper sizes and the damage lies only in the values.
  struct Damage {
    const char* what;
    void (*apply)(disk::DiskArrays&);
    std::vector<EdgeIndex> out_of_0, in_of_1, in_of_2;
  };
  // The graph has relationship 0 from node 0 to 1 and relationship 1 from 1 to 2. As peer and
  // relationship, the out entries are {1, 0} and {2, 1}, the in entries {0, 0} and {1, 1}. The two
  // directions are checked apart, so a damaged entry disappears from its own list only.
  const std::vector<Damage> cases = {
      {"nothing", [](disk::DiskArrays&) {}, {0}, {0}, {1}},
      {"an edge joins a vacant slot",
       [](disk::DiskArrays& a) {
         // Node 1 is an end of both relationships, so its vacant slot empties all three lists. The
         // node count goes down with it to agree with the slots still live.
         a.node_slots[1].flags = 0;
         a.node_count = 2;
       },
       {},
       {},
       {}},
      {"an entry names an edge past the records", [](disk::DiskArrays& a) { a.out_edges[0].edge = 99; }, {}, {0}, {1}},
      {"an entry names another relationship", [](disk::DiskArrays& a) { a.out_edges[0].edge = 1; }, {}, {0}, {1}},
      {"an entry names the wrong peer", [](disk::DiskArrays& a) { a.in_edges[1].peer = 0; }, {0}, {0}, {}},
  };
  for (const Damage& c : cases) {
    std::string tmpl = (dsfs::temp_directory_path() / "tessel_disk_storage_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const dsfs::path dir = tmpl;
    HeapGraph g;
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(g.add_node(NodeRecord{Value::null(), Value::null(), InternedKey{1}, {}}).ok());
    ASSERT_TRUE(g.add_edge(0, 1, EdgeRecord{{}, InternedKey{5}}).ok());
    ASSERT_TRUE(g.add_edge(1, 2, EdgeRecord{{}, InternedKey{5}}).ok());
    disk::DiskArrays arrays = disk::build_disk_arrays(g, {}).value();
    ASSERT_EQ(arrays.in_edges.size(), 2u);
    // In the last three cases, relationship 99 lies past the two records; relationship 1 starts at
    // node 1 and so does not leave node 0; and peer 0 in node 2's list contradicts the record,
    // whose source is 1. Such entries are passed over while reading and do not fail the open, so
    // the maps are expected to be there each time.
    c.apply(arrays);
    ASSERT_TRUE(disk::write_disk_arrays(arrays, dir.string()).ok());
    auto maps = open_disk_generation_maps(dir.string(), (dir / "expand").string());
    ASSERT_TRUE(maps.ok()) << c.what << ": " << failure_message(maps.error());
    ASSERT_TRUE(maps->has_value()) << c.what;
    auto nodes = make_cow<DiskNodes>(disk_nodes_of_maps(***maps));
    const DiskStorage s{std::move(**maps), std::move(nodes), {}, {}};
    std::vector<EdgeIndex> got;
    // got can be used for all three calls because disk_storage_edges_of clears it before it fills
    // it.
    disk_storage_edges_of(s, 0, true, got);
    EXPECT_EQ(got, c.out_of_0) << c.what;
    disk_storage_edges_of(s, 1, false, got);
    EXPECT_EQ(got, c.in_of_1) << c.what;
    disk_storage_edges_of(s, 2, false, got);
    EXPECT_EQ(got, c.in_of_2) << c.what;
    dsfs::remove_all(dir);
  }
}

}  // namespace
}  // namespace tessel::storage
