// The disk mutation lease as the engine's writes take it: through the hook a
// disk-mode graph carries, once per write, after the write's own checks, and
// with nothing written when it is refused.
#include "graph/dir_graph/disk_mutation_lease.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/dir_graph/index_layers/index_registry.h"
#include "graph/fluent/property_updates.h"
#include "graph/fluent/selection_connections.h"
#include "graph/fluent/selection_enrichment.h"
#include "graph/fluent/selection_ops.h"
#include "graph/fluent/traverse.h"
#include "graph/io/file/disk_directory.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/mutation/bulk_connection_write.h"
#include "graph/mutation/bulk_node_write.h"
#include "graph/mutation/provisional_purge.h"
#include "graph/mutation/wal_replay/install.h"
#include "graph/mutation/wal_replay/plan.h"
#include "graph/storage/mapped/scratch_dir.h"

#include "graph/io/file/disk_directory_test_fixture.h"

namespace tessel::graph_file {
namespace {

using mutation::ColumnFrame;
using mutation::ColumnKind;
using mutation::FrameColumn;

// The refusal text doubles as a search key: the tests look for it inside whatever error a write
// returns, so it has to reach the caller intact even where the error is wrapped anew.
constexpr const char* kRefusal = "disk mutation lease failed: the directory is held elsewhere";

// A stand-in for the disk layer's lease: counts the calls, refuses on demand.
struct FakeLease {
  int taken = 0;
  bool refuse = false;
  // The hook keeps a bare pointer to this object, so the lease must stay in place and outlive
  // every write to the graph. A copy of the graph carries the hook too, and its calls land in the
  // same counter.
  void install(DirGraph& g) {
    g.disk_mutation_lease = [this]() -> Result<void> {
      // Counted before the refusal is decided, so a refused attempt also shows as one call.
      ++taken;
      if (refuse) return GraphError::file_io(IoError::with_kind(IoErrorKind::WouldBlock, kRefusal));
      return ok();
    };
  }
};

// Flattens a read into one string for comparison. Each value ends in ";", so a lone count of zero
// reads "0;". A failed query yields its error text instead of stopping the test.
std::string query_text(const DirGraph& g, const std::string& statement) {
  cypher::exec::DirGraphQuery views(g);
  auto r = cypher::exec::execute_read(views.query(), statement, {});
  if (!r.ok()) return "error: " + r.error().to_string();
  std::string out;
  for (const auto& row : r->rows)
    for (const Value& v : row) out += value_to_text(v) + ";";
  return out;
}

// What every write below could change: nodes with their properties, and
// relationships.
std::string state_of(const DirGraph& g) {
  // Both queries are ordered, so two texts differ only when the data does, not because rows came
  // back in another order.
  return query_text(g, "MATCH (n) RETURN n.id, properties(n) ORDER BY n.id") + "|" +
         query_text(g, "MATCH (a)-[r]->(b) RETURN a.id, type(r), b.id ORDER BY a.id, type(r), b.id");
}

// Three P nodes (one a stub) linked 1 -> 2 -> 3 by R.
DirGraph sample_graph() {
  // The writes below rely on these values: ids 1 to 3, x of 10, 20 and 30, no link from 1 to 3,
  // and one provisional node for the purge to remove.
  DirGraph g = DirGraph::create();
  auto made = cypher::exec::execute_mut(g,
                                        "CREATE (a:P {id: 1, x: 10})-[:R]->(b:P {id: 2, x: 20})-[:R]->"
                                        "(c:P {id: 3, x: 30, _provisional: true})",
                                        {});
  EXPECT_TRUE(made.ok()) << made.error().to_string();
  return g;
}

// Selects every P node, then follows outgoing R links, which reach nodes 2 and 3. It only reads,
// so a write that builds its selection here still counts a single lease call.
fluent::Selection chain_of(const DirGraph& g) {
  fluent::Selection s = fluent::new_selection();
  EXPECT_TRUE(fluent::select_nodes(g, s, "P", false, nullptr, std::nullopt, nullptr).ok());
  fluent::TraverseRequest out{"R"};
  out.direction = "outgoing";
  EXPECT_TRUE(fluent::traverse_connections(g, s, out).ok());
  return s;
}

// The write receives the shared handle and not the graph itself, because the log replay has to put
// another graph in its place.
struct LeasedWrite {
  std::string name;
  std::function<Result<void>(SharedDirGraph&)> write;
};

// A write that changes the graph it is given.
std::function<Result<void>(SharedDirGraph&)> in_place(std::function<Result<void>(DirGraph&)> write) {
  return [write = std::move(write)](SharedDirGraph& graph) { return write(dir_graph_make_mut(graph)); };
}

// Every entry must succeed on a fresh sample graph and change what state_of prints; otherwise the
// second half of the test that runs them fails.
std::vector<LeasedWrite> leased_writes() {
  // The lambdas that use this helper capture it by value, since they are called after this
  // function has returned.
  auto ints = [](std::string name, std::vector<Value> cells) {
    return FrameColumn{std::move(name), ColumnKind::Int64, std::move(cells)};
  };
  return {
      {"cypher write", in_place([](DirGraph& g) -> Result<void> {
         // Node 1 starts with x = 10, so writing 11 is visible; writing 10 again would leave the
         // state text equal.
         TESSEL_TRY(cypher::exec::execute_mut(g, "MATCH (p:P {id: 1}) SET p.x = 11", {}));
         return {};
       })},
      {"node batch", in_place([ints](DirGraph& g) -> Result<void> {
         TESSEL_TRY(mutation::add_nodes_batch(g, ColumnFrame{{ints("id", {Value(4)})}}, {"P", "id"}));
         return {};
       })},
      {"connection batch", in_place([ints](DirGraph& g) -> Result<void> {
         // Links 1 to 3 by a new type S, reading the source ids from column "s" and the target ids
         // from column "t".
         mutation::ConnectionLoadSpec spec{"S", "P", "s", "P", "t"};
         TESSEL_TRY(
             mutation::add_connections_batch(g, ColumnFrame{{ints("s", {Value(1)}), ints("t", {Value(3)})}}, spec));
         return {};
       })},
      {"property enrichment", in_place([](DirGraph& g) -> Result<void> {
         fluent::EnrichmentSpec copy;
         copy.kind = fluent::EnrichmentSpec::Kind::Map;
         // Takes the existing x and stores it as from_x, a name no sample node has, so the
         // property listing must change.
         copy.mapping = {{"from_x", "x"}};
         TESSEL_TRY(fluent::add_properties(g, chain_of(g), {{"P", copy}}));
         return {};
       })},
      {"property update", in_place([](DirGraph& g) -> Result<void> {
         // The first member is a node index, not an id: 0 is valid here although the sample ids
         // begin at 1.
         std::vector<fluent::PropertyUpdate> updates{{0, Value(5)}, {1, Value(6)}};
         std::vector<std::pair<std::string, std::vector<fluent::PropertyUpdate>>> writes;
         writes.emplace_back("x", std::move(updates));
         TESSEL_TRY(fluent::apply_property_update_set(g, std::move(writes)));
         return {};
       })},
      {"connections from a selection", in_place([](DirGraph& g) -> Result<void> {
         TESSEL_TRY(fluent::create_connections(g, chain_of(g), fluent::ChainConnectionSpec{"C"}));
         return {};
       })},
      {"stub purge", in_place([](DirGraph& g) -> Result<void> {
         TESSEL_TRY(mutation::purge_provisional_nodes(g));
         return {};
       })},
      // The replay writes a copy; the copy it hands back takes the graph's
      // place, as the opening of a logged graph does.
      {"log replay",
       [](SharedDirGraph& graph) -> Result<void> {
         replay::ReplayState state = replay::new_replay_state(0);
         // The state starts at 0 and the staged frame is numbered 1. Its one record adds a P node
         // with id 4, which the sample lacks.
         replay::stage_wal_frame(state,
                                 wal::WalFrame{1, {wal::WalRecord{wal::AddNode{"P", Value(4), Value::null(), {}}}}});
         auto replayed = replay::replay_staged_frames(graph, state);
         // The replay's error is rebuilt from its message alone, so its kind is lost; this is why
         // the caller compares text.
         if (!replayed.ok()) return GraphError::execution(replayed.message());
         // Without this assignment the caller would go on looking at the graph from before the
         // replay and see no change.
         if (replayed->graph) graph = *replayed->graph;
         return {};
       }},
  };
}

TEST(DiskMutationLeaseTest, EachWriteTakesTheLeaseOnceAndWritesNothingWhenRefused) {
  for (const LeasedWrite& w : leased_writes()) {
    SCOPED_TRACE(w.name);
    // Each write gets its own graph and lease, so no entry sees the effects or the count of an
    // earlier one.
    SharedDirGraph graph = make_cow<DirGraph>(sample_graph());
    const std::string before = state_of(*graph);
    FakeLease lease;
    lease.install(dir_graph_make_mut(graph));
    lease.refuse = true;
    auto refused = w.write(graph);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().to_string().find(kRefusal), std::string::npos) << refused.error().to_string();
    EXPECT_EQ(lease.taken, 1);
    EXPECT_EQ(state_of(*graph), before);

    // The same graph is used again, which also shows that a refusal does not stop a later attempt.
    // The counter is cleared so that the 1 below belongs to this attempt alone.
    lease.refuse = false;
    lease.taken = 0;
    auto written = w.write(graph);
    ASSERT_TRUE(written.ok()) << written.error().to_string();
    EXPECT_EQ(lease.taken, 1);
    EXPECT_NE(state_of(*graph), before);
  }
}

TEST(DiskMutationLeaseTest, ReadsChecksAndRefusedArgumentsTakeNoLease) {
  DirGraph g = sample_graph();
  FakeLease lease;
  lease.install(g);
  // With the lease refusing, a call that took it by mistake would fail as well as raise the count.
  lease.refuse = true;
  // Goes through the entry for writing statements, but the statement only reads.
  ASSERT_TRUE(cypher::exec::execute_mut(g, "MATCH (p:P) RETURN count(p)", {}).ok());
  // The key fields of a batch are checked before the lease.
  auto keyed = mutation::add_nodes_batch(g, ColumnFrame{{FrameColumn{"pid", ColumnKind::Int64, {Value(4)}}}},
                                         mutation::NodeLoadSpec{"P", "pid"});
  ASSERT_FALSE(keyed.ok());
  EXPECT_NE(keyed.error().to_string().find("already has 3 nodes keyed by 'id'"), std::string::npos);
  // A check of a connection batch writes nothing.
  mutation::ConnectionLoadSpec spec{"S", "P", "s", "P", "t"};
  EXPECT_TRUE(mutation::check_connections(g,
                                          ColumnFrame{{FrameColumn{"s", ColumnKind::Int64, {Value(1)}},
                                                       FrameColumn{"t", ColumnKind::Int64, {Value(2)}}}},
                                          spec)
                  .ok());
  // One count covers all three calls above: the read, the refused batch and the connection check.
  EXPECT_EQ(lease.taken, 0);
}

class DiskLeaseDirectoryTest : public disk_directory_testing::DiskDirectoryTest {};

TEST_F(DiskLeaseDirectoryTest, AnotherWritersLeaseReachesTheCallerAndCopiesHoldTheBindingWeakly) {
  auto holder = create_disk_directory(root_);
  ASSERT_TRUE(holder.ok()) << holder.error().to_string();
  // This write makes the holder the active writer, so the second opening below can load the
  // directory but not write to it.
  ASSERT_TRUE(cypher::exec::execute_mut(dir_graph_make_mut(holder->graph), "CREATE (:A {id: 1})", {}).ok());
  auto other = load_disk_directory(root_);
  ASSERT_TRUE(other.ok()) << other.error().to_string();
  DirGraph& g = dir_graph_make_mut(other->graph);
  auto refused = cypher::exec::execute_mut(g, "CREATE (:B {id: 1})", {});
  ASSERT_FALSE(refused.ok());
  // A search from the end limited to position 0 finds only a prefix; the text after "active
  // writer: " is left open.
  EXPECT_EQ(
      message_of(refused.error())
          .rfind(fmt::format("disk mutation lease failed: disk graph {} already has an active writer: ", root_), 0),
      0u)
      << message_of(refused.error());
  EXPECT_EQ(query_text(g, "MATCH (b:B) RETURN count(b)"), "0;");

  // A copy of the graph calls the binding while it lives and never keeps it
  // alive: once the binding is gone, the copy writes as a graph bound to no
  // directory.
  DirGraph copy = g;
  ASSERT_TRUE(copy.disk_mutation_lease);
  // If the hook owned the binding, copying the graph would raise this count by one.
  const long holders = other->disk.use_count();
  DirGraph second_copy = copy;
  EXPECT_EQ(other->disk.use_count(), holders);
  // Still refused, because the binding is alive and the first opening holds the directory.
  EXPECT_FALSE(disk::take_disk_mutation_lease(second_copy).ok());
  other->disk.reset();
  EXPECT_TRUE(disk::take_disk_mutation_lease(second_copy).ok());
}

// Deferred index work is run once the lease is held, and not before: a
// refused compaction leaves the graph as it was.
TEST_F(DiskLeaseDirectoryTest, ACompactionRunsTheDeferredIndexWorkOnceItHoldsTheLease) {
  auto holder = create_disk_directory(root_);
  ASSERT_TRUE(holder.ok()) << holder.error().to_string();
  ASSERT_TRUE(
      cypher::exec::execute_mut(dir_graph_make_mut(holder->graph), "CREATE (:A {id: 1, x: 5})-[:R]->(:A {id: 2})", {})
          .ok());
  // Names the index key and marks the work as pending without building anything, so a later
  // has_index tells whether the work was run.
  auto defer = [](DirGraph& g) {
    g.property_index_keys = {{"A", "x"}};
    g.pending_index_work = true;
  };
  auto other = load_disk_directory(root_);
  ASSERT_TRUE(other.ok()) << other.error().to_string();
  DirGraph& refused_graph = dir_graph_make_mut(other->graph);
  defer(refused_graph);
  auto refused = compact_disk_graph(*other->disk, refused_graph);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(message_of(refused.error()).rfind("disk mutation lease failed: ", 0), 0u) << message_of(refused.error());
  // The flag and the missing index are checked together: a compaction that ran the work before
  // asking for the lease would change them despite its refusal.
  EXPECT_TRUE(refused_graph.pending_index_work);
  EXPECT_FALSE(has_index(refused_graph, "A", "x"));

  DirGraph& g = dir_graph_make_mut(holder->graph);
  defer(g);
  auto compacted = compact_disk_graph(*holder->disk, g);
  ASSERT_TRUE(compacted.ok()) << compacted.error().to_string();
  EXPECT_FALSE(g.pending_index_work);
  EXPECT_TRUE(has_index(g, "A", "x"));
  // Running the work builds the index but leaves the key list as it was, with no second entry for
  // the same pair.
  EXPECT_EQ(g.property_index_keys, (std::vector<std::pair<std::string, std::string>>{{"A", "x"}}));
}

}  // namespace
}  // namespace tessel::graph_file
