/*
 * Exercises the backend write operations on small graphs and checks the stored result together
 * with the side records a write leaves behind: vacated slot lists, undo journal entries and
 * captured changes. The parameterised tests build their backend through the fixture and run once
 * on a memory and once on a mapped backend; the others work on a memory graph, bare or wrapped for
 * capture. Where a test wants to see only certain writes, setup comes before install_journal or
 * wrap_for_capture. inline_node and add_columnar supply the two node layouts, properties in the
 * record or in a column store row, and the expectations repeat their fixed values.
 */
#include "graph/storage/backend/backend_write.h"

#include <gtest/gtest.h>

#include "graph/storage/memory/heap_graph_write.h"
#include "graph/storage/test_values.h"

namespace tessel::storage::backend_write_test {
namespace {

using testing::same;

const InternedKey kPerson = name_key("Person");
const InternedKey kKnows = name_key("KNOWS");
const InternedKey kAge = name_key("age");

// The title "t" and age 1 are relied on below: the clone test expects age 1 in the source, and the
// title test expects "t" as the before-image.
NodeRecord inline_node(Value id, InternedKey type = kPerson) {
  return NodeRecord{std::move(id), Value("t"), type, std::vector<KeyValue>{{kAge, Value(1)}}};
}

// A Person store with `rows` rows (titles "T0", "T1", ...) and as many
// columnar nodes pointing at them.
void add_columnar(GraphBackend& b, std::uint32_t rows) {
  ColumnStore store = column_store_new(make_cow<KeySlots>(), TypeWordMap{}, StringInterner{}).value();
  for (std::uint32_t r = 0; r < rows; ++r) {
    // The ASSERT macros return from the enclosing function on failure, so this helper has to
    // return void. Id, title and properties are pushed once per pass, which keeps them on the same
    // row number r; row 1 holds id 101, title "T1" and age 1.
    ASSERT_TRUE(column_store_push_id(store, Value(static_cast<std::int64_t>(100 + r))).ok());
    ASSERT_TRUE(column_store_push_title(store, Value("T" + std::to_string(r))).ok());
    ASSERT_TRUE(column_store_push_row(store, std::vector<KeyValue>{{kAge, Value(static_cast<std::int64_t>(r))}}).ok());
  }
  // The store is moved from here, so the node loop below works from `rows` alone.
  backend_install_column_store(b, kPerson, make_cow<ColumnStore>(std::move(store)));
  for (std::uint32_t r = 0; r <= rows; ++r)  // one more node than rows: its row lies beyond the store
    ASSERT_TRUE(backend_add_node(b, NodeRecord{Value::null(), Value("own"), kPerson, ColumnarRow{r}}).ok());
}

// Reduces the journal to its sequence of kinds, so one comparison checks both which records were
// written and their order.
std::vector<UndoKind> kinds(const UndoJournal& j) {
  std::vector<UndoKind> out;
  for (const auto& r : j.records) out.push_back(r.kind());
  return out;
}

// Each TEST_P body runs once per kind listed at the instantiation below, so its expectations must
// hold for every kind there, including those read through heap().
class BackendWriteTest : public ::testing::TestWithParam<BackendKind> {
 protected:
  // Any kind other than Memory yields a mapped backend, so listing a further kind at the
  // instantiation needs a branch here as well.
  GraphBackend make() { return GetParam() == BackendKind::Memory ? GraphBackend::memory() : GraphBackend::mapped(); }
};

TEST_P(BackendWriteTest, SlotMirrorFollowsTheContainer) {
  GraphBackend b = make();
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(backend_add_node(b, inline_node(Value(i))).ok());
  // Node 5 gets an edge in each direction and a loop. The loop is both outgoing and incoming, yet
  // its slot must be vacated only once.
  EdgeIndex e0 = backend_add_edge(b, 5, 1, EdgeRecord{{}, kKnows}).value();
  EdgeIndex e1 = backend_add_edge(b, 2, 5, EdgeRecord{{}, kKnows}).value();
  EdgeIndex e2 = backend_add_edge(b, 5, 5, EdgeRecord{{}, kKnows}).value();
  ASSERT_TRUE(backend_remove_node(b, 5).value().has_value());
  const MemoryGraph& g = b.heap();
  // Outgoing first (newest first: the loop, then e0), then incoming e1.
  EXPECT_EQ(g.vacated_edges, (std::vector<EdgeIndex>{e2, e0, e1}));
  EXPECT_EQ(g.vacated_nodes, (std::vector<NodeIndex>{5}));
  EXPECT_FALSE(backend_remove_node(b, 5).value().has_value()) << "a vacant slot removes nothing";
  // Slots 0 to 6 were taken and only 5 is free, so the add has to reuse 5 instead of growing to
  // slot 7.
  EXPECT_EQ(backend_add_node(b, inline_node(Value(9))).value(), 5u);
  EXPECT_TRUE(b.heap().vacated_nodes.empty());
  // The edge slot the container hands out next is the mirror's last entry.
  EXPECT_EQ(backend_add_edge(b, 0, 1, EdgeRecord{{}, kKnows}).value(), e1);
  EXPECT_EQ(b.heap().vacated_edges, (std::vector<EdgeIndex>{e2, e0}));
  EXPECT_FALSE(backend_add_edge(b, 0, 42, EdgeRecord{{}, kKnows}).ok()) << "a dead endpoint is refused";
}

TEST_P(BackendWriteTest, CloneIsIndependent) {
  GraphBackend b = make();
  ASSERT_TRUE(backend_add_node(b, inline_node(Value("a"))).ok());
  // Installed after the first add, so the source's journal starts empty and any record found in it
  // at the end would have come from a write to the copy.
  b.install_journal();
  GraphBackend c = clone_backend(b);
  EXPECT_EQ(c.kind(), b.kind() == BackendKind::Memory ? BackendKind::Forked : b.kind()) << "a memory graph forks";
  EXPECT_EQ(c.journal(), nullptr) << "a copy never carries the statement journal";
  EXPECT_TRUE(same(*backend_node_id(c, 0), Value("a")));
  // The copy writes 99 over an age that was 1 in both; the source must still read 1, which fails
  // if the write lands in state the two share.
  ASSERT_TRUE(backend_set_node_property(c, 0, kAge, Value(99)).ok());
  ASSERT_TRUE(backend_add_node(c, inline_node(Value("b"))).ok());
  EXPECT_TRUE(same(*node_property_by_index(b, 0, kAge), Value(1)));
  EXPECT_EQ(backend_node_count(b), 1u);
  EXPECT_TRUE(same(*node_property_by_index(c, 0, kAge), Value(99)));
  EXPECT_TRUE(b.journal()->records.empty()) << "the copy's writes do not reach the source's journal";
}

TEST_P(BackendWriteTest, JournalRecordsStructuralWrites) {
  GraphBackend b = make();
  add_columnar(b, 2);  // nodes 0 and 1 at rows 0 and 1, node 2 beyond the store
  ASSERT_TRUE(backend_add_node(b, inline_node(Value("x"))).ok());  // node 3
  b.install_journal();
  // This edge carries a property so that its deletion record can be checked for the full old
  // content, not just the endpoints.
  EdgeIndex e = backend_add_edge(b, 0, 3, EdgeRecord{{{kAge, Value(5)}}, kKnows}).value();
  ASSERT_TRUE(backend_add_edge(b, 1, 0, EdgeRecord{{}, kKnows}).ok());
  ASSERT_TRUE(backend_remove_edge(b, e).has_value());
  EXPECT_FALSE(backend_remove_edge(b, e).has_value()) << "a second removal gives none";
  // Node 0 still has the edge from node 1, so the removal journals that edge first, then the node,
  // then the store row its properties lived in.
  auto removed = backend_remove_node(b, 0).value();
  ASSERT_TRUE(removed.has_value());
  UndoJournal& j = *b.journal();
  using K = UndoKind;
  EXPECT_EQ(kinds(j), (std::vector<K>{K::EdgeAdded, K::EdgeAdded, K::EdgeDeleted, K::EdgeDeleted, K::NodeDeleted,
                                      K::RowTombstoned}));
  // Record 2 is the explicit removal of `e`. Its slot is already vacant, so endpoints and
  // properties have to be held in the record itself for an undo to restore them.
  const auto* del = j.records[2].as<undo::EdgeDeleted>();
  ASSERT_NE(del, nullptr);
  EXPECT_EQ(del->source, 0u);
  EXPECT_EQ(del->target, 3u);
  ASSERT_EQ(del->data.properties.size(), 1u);
  EXPECT_TRUE(same(del->data.properties[0].second, Value(5)));
  EXPECT_EQ(j.records[5].as<undo::RowTombstoned>()->row, 0u);
  EXPECT_EQ(b.heap().vacated_edges.size(), 2u);
  // The removed node's row reads as gone; its neighbour's row is untouched.
  const ColumnStore& store = **column_store_for_type(b, kPerson);
  EXPECT_FALSE(column_store_get(store, 0, kAge).present());
  EXPECT_TRUE(column_store_get(store, 1, kAge).present());
  // Both edges are gone by now, yet they stay in the set of created edges: a deletion does not
  // take its entry back.
  EXPECT_EQ(j.created_edges.size(), 2u);
  ASSERT_TRUE(backend_add_node(b, inline_node(Value("y"))).ok());
  EXPECT_EQ(j.records.back().kind(), K::NodeAdded);
  EXPECT_TRUE(j.created_nodes.contains(0u)) << "the vacated slot 0 was reused";
}

TEST_P(BackendWriteTest, TitleWritesGoToTheStoreOrTheRecord) {
  GraphBackend b = make();
  add_columnar(b, 2);
  ASSERT_TRUE(backend_add_node(b, inline_node(Value("x"))).ok());  // node 3
  b.install_journal();
  // Node 1 points at row 1, which the store holds, so the title goes to the store cell and only a
  // cell record is journalled.
  ASSERT_TRUE(backend_set_node_title(b, 1, Value("New")).ok());
  EXPECT_TRUE(same(*store_title_at(**column_store_for_type(b, kPerson), 1), Value("New")));
  EXPECT_TRUE(same(b.heap().graph.node(1)->title, Value("own"))) << "the record's own title stays";
  // Row 2 lies beyond the store: the record takes the title.
  ASSERT_TRUE(backend_set_node_title(b, 2, Value("Rec")).ok());
  EXPECT_TRUE(same(b.heap().graph.node(2)->title, Value("Rec")));
  ASSERT_TRUE(backend_set_node_title(b, 3, Value("Inline")).ok());
  ASSERT_TRUE(backend_set_node_title(b, 3, Value("Again")).ok());
  // Writing to an index that holds no node succeeds and leaves no trace; the expected list below
  // has no record for it.
  ASSERT_TRUE(backend_set_node_title(b, 77, Value("nobody")).ok());
  using K = UndoKind;
  const UndoJournal& j = *b.journal();
  // Node 1 gives the first cell record. Node 2 gives a cell record and then a before-image, as the
  // write falls back to its record. Node 3 gives one before-image for its two writes.
  EXPECT_EQ(kinds(j), (std::vector<K>{K::TitleCellChanged, K::TitleCellChanged, K::NodeReplaced, K::NodeReplaced}));
  EXPECT_TRUE(same(*j.records[0].as<undo::TitleCellChanged>()->previous, Value("T1")));
  EXPECT_FALSE(j.records[1].as<undo::TitleCellChanged>()->previous.has_value()) << "row 2 had no title";
  EXPECT_TRUE(same(j.records[2].as<undo::NodeReplaced>()->previous.title, Value("own")));
  EXPECT_TRUE(same(j.records[3].as<undo::NodeReplaced>()->previous.title, Value("t")))
      << "one before-image per node: the first";
}

TEST_P(BackendWriteTest, PropertyWritesJournalThePreviousCell) {
  GraphBackend b = make();
  add_columnar(b, 1);
  b.install_journal();
  ASSERT_TRUE(backend_set_node_property(b, 0, kAge, Value(41)).ok());
  EXPECT_TRUE(same(*node_property_by_index(b, 0, kAge), Value(41)));
  const auto* cell = b.journal()->records.at(0).as<undo::ColumnCellChanged>();
  ASSERT_NE(cell, nullptr);
  // add_columnar stores the row number as the age, so row 0 held 0 before the write of 41.
  EXPECT_TRUE(same(*cell->previous, Value(0)));
  // Beyond the store the record keeps the value itself.
  ASSERT_TRUE(backend_set_node_property(b, 1, kAge, Value(7)).ok());
  EXPECT_TRUE(same(*node_property_by_index(b, 1, kAge), Value(7)));
}

INSTANTIATE_TEST_SUITE_P(Modes, BackendWriteTest, ::testing::Values(BackendKind::Memory, BackendKind::Mapped));

TEST(HeapGraphWriteTest, CloneKeepsTheSourceStore) {
  GraphBackend b = GraphBackend::memory();
  add_columnar(b, 1);
  MemoryGraph copy = clone_memory_graph(b.heap());
  // The null journal means the write is not recorded. Both graphs start with title "T0" in row 0,
  // and only the copy's store may change.
  ASSERT_TRUE(set_heap_node_title(copy, nullptr, 0, Value("Copy")).ok());
  EXPECT_TRUE(same(*store_title_at(**column_store_for_type(b, kPerson), 0), Value("T0")));
  EXPECT_TRUE(same(*store_title_at(*copy.column_stores.at(kPerson), 0), Value("Copy")));
}

TEST(HeapGraphWriteTest, IncidentEdgesListASelfLoopOnce) {
  MemoryGraph g;
  NodeIndex a = g.graph.add_node({}).value(), c = g.graph.add_node({}).value();
  EdgeIndex loop = g.graph.add_edge(a, a, {}).value();
  EdgeIndex out = g.graph.add_edge(a, c, {}).value();
  // The result runs from the newest outgoing edge to the oldest, and the loop, which is also the
  // only incoming edge of `a`, is not repeated.
  EXPECT_EQ(incident_edges(g.graph, a), (std::vector<EdgeIndex>{out, loop}));
  EXPECT_TRUE(incident_edges(g.graph, 9).empty());
  UndoJournal j;
  ASSERT_TRUE(remove_heap_edge(g, &j, loop).has_value());
  // Removing the loop must unlink it from both lists of `a`: the incoming list becomes empty while
  // the outgoing one keeps `out`.
  EXPECT_EQ(g.graph.first_in(a), kNoIndex);
  EXPECT_EQ(incident_edges(g.graph, a), (std::vector<EdgeIndex>{out}));
  // The second call must add nothing, since the first image already holds the state an undo has to
  // return to.
  log_node_before_image(g, j, a);
  log_node_before_image(g, j, a);
  EXPECT_EQ(j.records.size(), 2u) << "one edge record, one before-image";
}

TEST(RecordingWriteTest, CapturesIdentitiesAroundWrites) {
  GraphBackend b = GraphBackend::memory();
  CaptureState& state = wrap_for_capture(b);
  // Set before the first write, because identity and group entries are captured only while it is
  // on.
  state.durable_capture = true;
  NodeIndex a = backend_add_node(b, inline_node(Value("a"))).value();
  NodeIndex c = backend_add_node(b, inline_node(Value("c"))).value();
  EdgeIndex e0 = backend_add_edge(b, a, c, EdgeRecord{{{kAge, Value(1)}}, kKnows}).value();
  EdgeIndex e1 = backend_add_edge(b, a, c, EdgeRecord{{}, kKnows}).value();
  (void)e1;
  ASSERT_TRUE(backend_set_node_title(b, a, Value("A")).ok());
  // No node has index 50, so this write must not add a change; the title entries below are those
  // of `a` alone.
  ASSERT_TRUE(backend_set_node_title(b, 50, Value("nobody")).ok());
  ASSERT_TRUE(backend_remove_edge(b, e0).has_value());
  ASSERT_TRUE(backend_remove_node(b, c).value().has_value());
  const auto& ch = b.recording()->changes;
  // The tags are change kinds, and the casts further down tie some to their types: 6 is
  // NodeTouched, 7 GroupTouched, 3 ConnectionRemoved and 1 NodeRemoved.
  std::vector<std::size_t> tags;
  for (const auto& x : ch) tags.push_back(x.kind());
  // identity, change (a); identity, change (c); edge identity, added; edge
  // identity (with e0 as parallel), added; identity, change (title of a);
  // e0's group (both edges), removal of e0; removal of e1 then c's removal.
  EXPECT_EQ(tags, (std::vector<std::size_t>{6, 0, 6, 0, 7, 2, 7, 2, 6, 0, 7, 3, 3, 1}));
  const auto* second = ch[6].as<GroupTouched>();
  ASSERT_NE(second, nullptr);
  // The group is captured before the new edge is stored, so adding e1 lists e0 alone. The removal
  // of e0 at entry 10 is captured while both edges still exist and therefore lists two.
  ASSERT_EQ(second->entries.size(), 1u);
  EXPECT_EQ(second->entries[0].edge, e0);
  EXPECT_TRUE(same(second->group.source_id, Value("a")));
  EXPECT_TRUE(ch[0].as<NodeTouched>()->created);
  EXPECT_FALSE(ch[8].as<NodeTouched>()->created);
  EXPECT_EQ(ch[10].as<GroupTouched>()->entries.size(), 2u);
  EXPECT_TRUE(same(ch[11].as<ConnectionRemoved>()->target_id, Value("c")));
  EXPECT_TRUE(same(ch[13].as<NodeRemoved>()->id, Value("c")));
  // Without durable capture only the node, edge and removal entries remain.
  GraphBackend plain = GraphBackend::memory();
  wrap_for_capture(plain);
  ASSERT_TRUE(backend_add_node(plain, inline_node(Value("z"))).ok());
  EXPECT_EQ(plain.recording()->changes.size(), 1u);
}

}  // namespace
}  // namespace tessel::storage::backend_write_test

namespace tessel::storage::backend_write_test {
namespace {

TEST(RecordingWriteTest, InPlaceEdgePropertyChangesNoteTheGroup) {
  GraphBackend b = GraphBackend::memory();
  NodeIndex a = backend_add_node(b, inline_node(Value("a"))).value();
  NodeIndex c = backend_add_node(b, inline_node(Value("c"))).value();
  EdgeIndex e = backend_add_edge(b, a, c, EdgeRecord{{{kAge, Value(1)}}, kKnows}).value();
  // Wrapping comes after the setup, so the three adds are not captured and the change list starts
  // empty.
  wrap_for_capture(b).durable_capture = true;
  EXPECT_EQ(backend_edge_record_mut(b, e + 7), nullptr) << "a vacant slot";
  EXPECT_TRUE(b.recording()->changes.empty());
  EdgeRecord* rec = backend_edge_record_mut(b, e);
  ASSERT_NE(rec, nullptr);
  // The pointer leads to the record the inner backend holds, so the change is in place at once and
  // needs no further write call.
  rec->properties[0].second = Value(2);
  EXPECT_TRUE(same(backend_edge_record(*b.recording()->inner, e)->properties[0].second, Value(2)));
  const auto& ch = b.recording()->changes;
  // Both entries were noted when the pointer was handed out: the group first, then the edge that
  // is about to change. The failed lookup before it added none.
  ASSERT_EQ(ch.size(), 2u);
  const auto* group = ch[0].as<GroupTouched>();
  ASSERT_NE(group, nullptr);
  EXPECT_TRUE(same(group->group.target_id, Value("c")));
  EXPECT_EQ(ch[1].as<ConnectionWritten>()->edge, e);
}

TEST(RecordingWriteTest, EmbeddingWritesNoteTheStoreAndGroups) {
  GraphBackend plain = GraphBackend::memory();
  note_relationship_embedding_write(plain, "KNOWS", "bio", {0});  // not wrapped: nothing
  EXPECT_EQ(plain.kind(), BackendKind::Memory);

  GraphBackend b = GraphBackend::memory();
  NodeIndex a = backend_add_node(b, inline_node(Value("a"))).value();
  NodeIndex c = backend_add_node(b, inline_node(Value("c"))).value();
  EdgeIndex e = backend_add_edge(b, a, c, EdgeRecord{{}, kKnows}).value();
  CaptureState& state = wrap_for_capture(b);
  // The first call runs without durable capture: it turns on relationship key capture but lists no
  // change, so the next call's entries can be counted from zero.
  note_relationship_embedding_write(b, "KNOWS", "bio", {e});
  EXPECT_TRUE(state.captures_relationship_keys());
  EXPECT_TRUE(state.changes.empty()) << "without durable capture nothing is listed";
  state.durable_capture = true;
  // Edge 77 does not exist. It must neither add a group nor stop the group of `e` from being
  // noted.
  note_relationship_embedding_write(b, "KNOWS", "bio", {e, 77});
  ASSERT_EQ(state.changes.size(), 2u) << "the store, then one group; the unknown edge is passed over";
  EXPECT_EQ(state.changes[0].as<RelationshipStoreChanged>()->text_column, "bio");
  const auto* group = state.changes[1].as<GroupTouched>();
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->entries.size(), 1u);
}

}  // namespace
}  // namespace tessel::storage::backend_write_test
