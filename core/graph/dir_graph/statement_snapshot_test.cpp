/*
 * Runs write statements against small graphs and checks what a statement snapshot leaves behind
 * when it is rolled back or committed. The statement tests begin a snapshot, write through the
 * graph and storage calls so that the installed journal fills, then end the snapshot and compare
 * nodes, edges, column rows, index entries, version and instance with what was there before. Two
 * further tests look below that cycle, at single undo records and at the replay's warning and
 * error texts. The small readers at the top turn a missing type or property into an empty value,
 * so that absence can be compared directly.
 */
#include "graph/dir_graph/statement_snapshot.h"

#include <gtest/gtest.h>

#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/recording/capture_state.h"
#include "graph/storage/test_values.h"

namespace tessel::statement_snapshot_test {
namespace {

using storage::testing::same;

// An unknown type and a type without nodes both come back as an empty list, so a test that must
// tell them apart asks has_node_type.
indexes::NodeList type_scan(const DirGraph& g, std::string_view type) {
  auto s = g.type_index.nodes_of_type(type);
  return s ? s->to_vector() : indexes::NodeList{};
}

std::optional<Value> prop(const DirGraph& g, std::uint32_t n, std::string_view name) {
  return storage::node_property_by_index(g.backend, n, name_key(name));
}

// Gives 0 both for a missing store and for one without rows, which is why the rollback test looks
// up V's store itself to show that it is gone.
std::uint64_t rows_of(const DirGraph& g, std::string_view type) {
  const storage::SharedColumnStore* s = storage::column_store_for_type(g.backend, name_key(type));
  return s ? storage::column_store_total_rows(**s) : 0;
}

// The record has no properties, and name_key sees only the text, so the graph's interner has to
// learn the name separately, as the fixture does for "R".
storage::EdgeRecord rel(std::string_view type) { return storage::EdgeRecord{{}, name_key(type)}; }

// The state that the tests compare against: node a of type T with x = 1, node c of type U, and one
// R edge from a to c.
struct Fixture {
  DirGraph g = DirGraph::create();
  std::uint32_t a = 0, c = 0;
  Fixture() {
    a = write_node_row(g, Value("a"), Value("A"), "T", NodeProperties{{"x", Value(1)}}).value();
    c = write_node_row(g, Value("c"), Value::null(), "U", {}).value();
    EXPECT_TRUE(intern_name(g.interner, "R").ok());
    EXPECT_TRUE(add_graph_edge(g, a, c, rel("R")).ok());
    // The posting is entered by hand, and operator[] creates the (T, x) index on the way. As the
    // index then exists when a snapshot begins, rollback keeps it and has to repair its entries
    // instead of dropping it whole.
    g.indexes.property[{"T", "x"}].posting_mut(Value(1)).value()->push_back(a);
    // Id indexes built before the statement.
    EXPECT_TRUE(indexes::lookup_node_by_id(g, "T", Value("a")).has_value());
    EXPECT_TRUE(indexes::lookup_node_by_id(g, "U", Value("c")).has_value());
  }
};

// Mixes creations, overwrites, additions and deletions in one statement, so that the replay has to
// undo steps that build on each other, newest first.
TEST(StatementSnapshotTest, FailedStatementLeavesNoPartialChange) {
  Fixture f;
  DirGraph& g = f.g;
  std::uint64_t instance = g.instance, version = g.version;
  StatementSnapshot snap = begin_statement_snapshot(g);
  ASSERT_NE(g.backend.journal(), nullptr);

  // The statement writes a good part of everything, then fails.
  std::uint32_t b = write_node_row(g, Value("b"), Value("B"), "T", NodeProperties{{"x", Value(1)}}).value();
  std::uint32_t d = write_node_row(g, Value("d"), Value::null(), "V", NodeProperties{{"y", Value("v")}}).value();
  std::uint32_t e = write_node_row(g, Value("e"), Value::null(), "T", {}).value();
  ASSERT_TRUE(remove_graph_node(g, e).ok()) << "created and deleted in one statement";
  // x already holds 1 and gets its old value back on rollback, while z on the next line is new to
  // the node and has to disappear again.
  ASSERT_TRUE(storage::backend_set_node_property(g.backend, f.a, name_key("x"), Value(5)).ok());
  ASSERT_TRUE(storage::backend_set_node_property(g.backend, f.a, name_key("z"), Value(true)).ok());
  ASSERT_TRUE(storage::backend_set_node_title(g.backend, f.a, Value("Z")).ok());
  ASSERT_TRUE(add_graph_edge(g, b, f.a, rel("R")).ok());
  ASSERT_TRUE(add_graph_edge(g, d, b, rel("R")).ok());
  // c is the target of the fixture's edge, so undoing this step has to bring back a node, its row,
  // its index entries and that edge together.
  ASSERT_TRUE(remove_graph_node(g, f.c).ok());
  // Moves the version away from the one the snapshot saved, which is what makes the rollback
  // choose a fresh instance.
  g.bump_version();
  // Two fixture nodes plus b, d and e, less e and c, leaves a, b and d.
  ASSERT_EQ(storage::backend_node_count(g.backend), 3u);

  ASSERT_TRUE(rollback_statement_snapshot(std::move(snap), g).ok());
  EXPECT_EQ(g.backend.journal(), nullptr);
  // Nodes and edges.
  EXPECT_EQ(storage::backend_node_count(g.backend), 2u);
  EXPECT_EQ(storage::backend_edge_count(g.backend), 1u);
  EXPECT_TRUE(same(*storage::backend_node_id(g.backend, f.c), Value("c"))) << "back on its own slot";
  // Slot 0 is the fixture's edge. It must return to the same slot with the same ends, as the count
  // above would also be 1 if one of the statement's own edges had survived in its place.
  EXPECT_EQ(g.backend.heap().graph.endpoints(0), (std::optional<std::pair<std::uint32_t, std::uint32_t>>{{f.a, f.c}}));
  // Column cells, titles, rows and the store of the new type.
  EXPECT_TRUE(same(*prop(g, f.a, "x"), Value(1)));
  EXPECT_FALSE(prop(g, f.a, "z").has_value());
  EXPECT_TRUE(same(*storage::backend_node_title(g.backend, f.a), Value("A")));
  EXPECT_EQ(rows_of(g, "T"), 1u);
  EXPECT_EQ(rows_of(g, "U"), 1u) << "the deleted node's row is live again";
  EXPECT_EQ(storage::column_store_for_type(g.backend, name_key("V")), nullptr);
  // Index entries.
  EXPECT_EQ(type_scan(g, "T"), (indexes::NodeList{f.a}));
  EXPECT_EQ(type_scan(g, "U"), (indexes::NodeList{f.c}));
  EXPECT_FALSE(g.type_index.has_node_type("V"));
  // b was written with x = 1 too, so the posting for 1 must hold a alone, without b and without a
  // second a.
  EXPECT_EQ(*g.indexes.property.at({"T", "x"}).lookup(Value(1)), (PostingList{f.a}));
  EXPECT_EQ(indexes::lookup_node_by_id(g, "T", Value("b")), std::nullopt);
  EXPECT_EQ(indexes::lookup_node_by_id(g, "U", Value("c")), f.c);
  EXPECT_EQ(indexes::lookup_node_by_id(g, "T", Value("a")), f.a);
  // Light state and identity.
  EXPECT_EQ(g.node_type_metadata->count("V"), 0u);
  // Version and instance are read together: the old number under the old instance could be taken
  // for the state that the failed statement had reached.
  EXPECT_EQ(g.version, version);
  EXPECT_NE(g.instance, instance) << "the version went back, so the graph is a new value";

  // The graph keeps working: the next write lands where the failed one did.
  std::uint32_t again = write_node_row(g, Value("b"), Value::null(), "T", {}).value();
  // Getting b's slot again shows that rollback also restored which slot is handed out next, not
  // only the nodes themselves.
  EXPECT_EQ(again, b);
  EXPECT_EQ(indexes::lookup_node_by_id(g, "T", Value("b")), b);
  EXPECT_EQ(rows_of(g, "T"), 2u);
}

// Commit takes the journal out of the storage and leaves the written data alone. The instance
// stays too, since no version is set back.
TEST(StatementSnapshotTest, CommitKeepsChangesAndDropsTheJournal) {
  Fixture f;
  DirGraph& g = f.g;
  std::uint64_t instance = g.instance;
  StatementSnapshot snap = begin_statement_snapshot(g);
  std::uint32_t b = write_node_row(g, Value("b"), Value::null(), "T", {}).value();
  commit_statement_snapshot(std::move(snap), g);
  EXPECT_EQ(g.backend.journal(), nullptr);
  EXPECT_EQ(g.instance, instance);
  EXPECT_EQ(indexes::lookup_node_by_id(g, "T", Value("b")), b);
  // A rollback of an empty snapshot does nothing.
  EXPECT_TRUE(rollback_statement_snapshot(StatementSnapshot{}, g).ok());
  // a, c and b: a default snapshot holds None, so rollback returns before it touches the graph.
  EXPECT_EQ(storage::backend_node_count(g.backend), 3u);
}

// Kinds held in line and kinds held on the heap read back as what was
// journalled, each as its own kind only.
TEST(StatementSnapshotTest, JournalRecordsReadBackAsTheirOwnKind) {
  // The field values within a record differ, so a mix-up shows: here 3 is the type key and 9 the
  // node slot, and in the edge record below 4 is followed by source 1 and target 2.
  const UndoRecord deleted_node{undo::NodeDeleted{InternedKey{3}, 9, storage::NodeRecord{Value("n9"), {}, {}, {}}}};
  const UndoRecord deleted_edge{undo::EdgeDeleted{4, 1, 2, rel("R")}};
  const UndoRecord removed_entry{undo::IndexEntryRemoved{undo::TypeKey{"T"}, 5, 2}};
  const UndoRecord tombstone{undo::RowTombstoned{InternedKey{3}, 6}};
  EXPECT_EQ(deleted_node.kind(), UndoKind::NodeDeleted);
  EXPECT_EQ(deleted_edge.kind(), UndoKind::EdgeDeleted);
  EXPECT_EQ(removed_entry.kind(), UndoKind::IndexEntryRemoved);
  EXPECT_EQ(tombstone.kind(), UndoKind::RowTombstoned);
  ASSERT_NE(deleted_node.as<undo::NodeDeleted>(), nullptr);
  EXPECT_EQ(deleted_node.as<undo::NodeDeleted>()->node, 9u);
  EXPECT_EQ(deleted_node.as<undo::NodeDeleted>()->record.id, Value("n9"));
  // Asking for another kind gives null instead of a reinterpreted payload, even between two
  // deletions or two kinds that concern nodes.
  EXPECT_EQ(deleted_node.as<undo::EdgeDeleted>(), nullptr);
  EXPECT_EQ(deleted_node.as<undo::NodeReplaced>(), nullptr);
  ASSERT_NE(deleted_edge.as<undo::EdgeDeleted>(), nullptr);
  EXPECT_EQ(deleted_edge.as<undo::EdgeDeleted>()->target, 2u);
  EXPECT_EQ(deleted_edge.as<undo::NodeDeleted>(), nullptr);
  ASSERT_NE(removed_entry.as<undo::IndexEntryRemoved>(), nullptr);
  EXPECT_EQ(removed_entry.as<undo::IndexEntryRemoved>()->position, 2u);
  EXPECT_EQ(removed_entry.as<undo::IndexEntryAdded>(), nullptr);
  EXPECT_EQ(tombstone.as<undo::RowTombstoned>()->row, 6u);
}

// Covers the two ways a replay reports trouble: a warning text that names the slot obtained before
// the one expected, and an error when a record cannot be resolved.
TEST(StatementSnapshotTest, ReplayWarnsWhenANodeLandsOnAnotherSlot) {
  EXPECT_EQ(rollback_slot_warning("node", 7, 3),
            "[tessel] statement rollback re-inserted a node on slot 7 instead of 3; derived indexes for that node may "
            "be stale. Please report this with the failing query.\n");
  // An unknown type key is an internal error naming the key.
  DirGraph g = DirGraph::create();
  RollbackOutcome outcome;
  // Nothing was interned in this new graph, so key 7 has no name and the undo must fail instead of
  // skipping the record.
  auto r = undo_record(g, UndoRecord{undo::RowTombstoned{InternedKey{7}, 0}}, outcome);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().as<GraphError::Internal>()->message.find("InternedKey 7 not found"), std::string::npos);
}

}  // namespace
}  // namespace tessel::statement_snapshot_test

namespace tessel::statement_snapshot_test {
namespace {

// With a capture wrapper around the storage, rollback has to cut the captured changes back to the
// mark as well as undo the writes, and must leave the wrapper in place.
TEST(StatementSnapshotTest, RollbackUnderCaptureKeepsTheCapturedCount) {
  DirGraph g = DirGraph::create();
  storage::CaptureState& state = storage::wrap_for_capture(g.backend);
  state.durable_capture = true;
  ASSERT_TRUE(write_node_row(g, Value("a"), Value::null(), "T", {}).ok());
  // Taken before the snapshot, so it equals the capture mark that begin_statement_snapshot saves.
  // It is above zero, which tells cutting back to the mark from clearing the whole list.
  std::size_t mark = g.backend.recording()->changes.size();
  ASSERT_GT(mark, 0u);

  StatementSnapshot snap = begin_statement_snapshot(g);
  ASSERT_NE(g.backend.journal(), nullptr) << "the journal sits in the wrapped storage";
  std::uint32_t b = write_node_row(g, Value("b"), Value::null(), "T", {}).value();
  ASSERT_TRUE(storage::backend_set_node_title(g.backend, b, Value("B")).ok());
  // Makes sure the statement was captured at all; otherwise the equal count after rollback would
  // prove nothing.
  ASSERT_GT(g.backend.recording()->changes.size(), mark);
  ASSERT_TRUE(rollback_statement_snapshot(std::move(snap), g).ok());

  ASSERT_NE(g.backend.recording(), nullptr);
  EXPECT_EQ(g.backend.recording()->changes.size(), mark);
  EXPECT_EQ(storage::backend_node_count(g.backend), 1u);
  EXPECT_EQ(indexes::lookup_node_by_id(g, "T", Value("b")), std::nullopt);
}

}  // namespace
}  // namespace tessel::statement_snapshot_test
