/*
 * Checks node writes on graphs made by DirGraph::create. The first five tests go through
 * write_node_row and look at what it leaves behind: the stored row with its provenance stamps, the
 * type words of the properties, the undo records and check queues, and an untouched graph when a
 * name collides. The last two call the heap tail and replaced-column helpers directly, on a bare
 * store and a bare journal. Steps within a test build on each other, since later writes are judged
 * against the words, rows and shared tables that earlier ones left.
 */
#include "graph/dir_graph/node_write.h"

#include <gtest/gtest.h>

#include "graph/storage/backend/backend_write.h"
#include "graph/storage/test_values.h"

namespace tessel {
namespace {

using storage::testing::same;

std::optional<Value> prop(const DirGraph& g, std::uint32_t n, std::string_view name) {
  return storage::node_property_by_index(g.backend, n, name_key(name));
}

std::string word(const DirGraph& g, const std::string& type, const std::string& property) {
  auto it = g.node_type_metadata->find(type);
  if (it == g.node_type_metadata->end()) return "<none>";
  auto p = it->second.find(property);
  return p == it->second.end() ? "<none>" : p->second;
}

TEST(NodeWriteTest, WritesAColumnarNodeWithProvenance) {
  DirGraph g = DirGraph::create();
  g.schema.schema.emplace();
  g.schema.schema->node_schemas["Doc"].auto_timestamp = true;
  g.schema.schema->node_schemas["Plain"].auto_timestamp = false;
  // The caller's updated_at is a string on purpose: were it kept, the tag read back would not be
  // Timestamp.
  std::uint32_t a = write_node_row(g, Value("a"), Value("A"), "Doc",
                                   NodeProperties{{"updated_at", Value("caller")}, {"size", Value(3)}})
                        .value();
  auto stamp = prop(g, a, "updated_at");
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->tag(), ValueTag::Timestamp) << "the caller's value is overwritten";
  EXPECT_FALSE(prop(g, a, "git_sha").has_value());
  EXPECT_FALSE(prop(g, a, "modified_by").has_value());
  EXPECT_TRUE(same(*prop(g, a, "size"), Value(3)));
  EXPECT_TRUE(same(*storage::backend_node_id(g.backend, a), Value("a")));
  EXPECT_TRUE(same(*storage::backend_node_title(g.backend, a), Value("A")));
  EXPECT_TRUE(g.backend.heap().graph.node(a)->is_columnar());

  // Set between two writes, because stamps are taken from the graph's fields at the time of each
  // write; the write of b picks up both.
  g.git_sha = "abc123";
  g.modified_by = "ci";
  std::uint32_t b = write_node_row(g, Value("b"), Value("B"), "Doc", {}).value();
  EXPECT_TRUE(same(*prop(g, b, "git_sha"), Value("abc123")));
  EXPECT_TRUE(same(*prop(g, b, "modified_by"), Value("ci")));
  auto fields = provenance_fields(g);
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].first, "updated_at");
  // A type without the stamp switch gets none.
  std::uint32_t c = write_node_row(g, Value("c"), Value::null(), "Plain", {}).value();
  EXPECT_FALSE(prop(g, c, "updated_at").has_value());
  EXPECT_EQ(storage::backend_node_count(g.backend), 3u) << "a node without properties still gets a row";
  // Stamped fields get type words like the caller's own properties, and the word is that of the
  // stamp, not of the string passed in.
  EXPECT_EQ(word(g, "Doc", "updated_at"), "Timestamp");
}

TEST(NodeWriteTest, TypeWordsAreRecordedOnceKnown) {
  DirGraph g = DirGraph::create();
  ASSERT_TRUE(write_node_row(g, Value(1), Value::null(), "T", NodeProperties{{"x", Value::null()}}).ok());
  // Null records a placeholder word, which the first real value, here 5, may still replace.
  EXPECT_EQ(word(g, "T", "x"), "Unknown");
  ASSERT_TRUE(write_node_row(g, Value(2), Value::null(), "T", NodeProperties{{"x", Value(5)}}).ok());
  EXPECT_EQ(word(g, "T", "x"), "Int64");
  // A second reference makes the table shared, so changing a word would have to copy it and g
  // would then point at another table than held.
  CowRef<NodeTypeMetadata> held = g.node_type_metadata;
  ASSERT_TRUE(write_node_row(g, Value(3), Value::null(), "T", NodeProperties{{"x", Value("a")}}).ok());
  EXPECT_EQ(word(g, "T", "x"), "Int64") << "a known word is never rewritten by a node write";
  EXPECT_TRUE(held.same(g.node_type_metadata)) << "nothing changed, so the shared table was not copied";
}

TEST(NodeWriteTest, RecordedFloatWordSurvivesAnInteger) {
  DirGraph g = DirGraph::create();
  ASSERT_TRUE(write_node_row(g, Value(1), Value::null(), "M", NodeProperties{{"w", Value(1.5)}}).ok());
  EXPECT_EQ(word(g, "M", "w"), "Float64");
  // The recorded word stays only when all conditions meet. The next two calls break one each: a
  // string arrives instead of an integer, and "missing" has no stored column of floats.
  EXPECT_TRUE(keep_recorded_type_word(g, "M", "w", "Int64", "Float64"));
  EXPECT_FALSE(keep_recorded_type_word(g, "M", "w", "String", "Float64"));
  EXPECT_FALSE(keep_recorded_type_word(g, "M", "missing", "Int64", "Float64"));
  CowRef<NodeTypeMetadata> held = g.node_type_metadata;
  update_node_type_metadata(g, "M", PropertyTypeMap{{"w", "Int64"}});
  EXPECT_EQ(word(g, "M", "w"), "Float64");
  EXPECT_TRUE(held.same(g.node_type_metadata));
  // A string is no integer to be absorbed by the float column, so the word changes, and because
  // held still shares the table the change lands in a copy.
  update_node_type_metadata(g, "M", PropertyTypeMap{{"w", "String"}});
  EXPECT_EQ(word(g, "M", "w"), "String");
  EXPECT_FALSE(held.same(g.node_type_metadata));
}

TEST(NodeWriteTest, JournalsTheStoreOncePerTypeAndCapturesCreation) {
  DirGraph g = DirGraph::create();
  // Written before the journal is installed, so type Old already has a store with one row when the
  // journalled write reaches it.
  ASSERT_TRUE(write_node_row(g, Value("old"), Value::null(), "Old", NodeProperties{{"k", Value(1)}}).ok());
  storage::CaptureState& state = storage::wrap_for_capture(g.backend);
  state.durable_capture = true;
  g.backend.install_journal();
  // Both switches are on so that the writes queue their node indexes, which are compared further
  // down.
  g.ontology.node_predicates_active = true;
  g.ontology.presence_rules_active = true;
  std::uint32_t n1 = write_node_row(g, Value("n1"), Value::null(), "New", {}).value();
  std::uint32_t n2 = write_node_row(g, Value("n2"), Value::null(), "New", {}).value();
  ASSERT_TRUE(write_node_row(g, Value("o2"), Value::null(), "Old", NodeProperties{{"k", Value(2)}}).ok());
  const UndoJournal& j = *g.backend.journal();
  using K = UndoKind;
  std::vector<K> kinds;
  for (const auto& r : j.records) kinds.push_back(r.kind());
  // Each new node also enters its type's list (an entry the rollback takes out).
  EXPECT_EQ(kinds, (std::vector<K>{K::RowsAppended, K::NodeAdded, K::IndexEntryAdded, K::NodeAdded, K::IndexEntryAdded,
                                   K::RowsAppended, K::NodeAdded, K::IndexEntryAdded}));
  // Record 0 belongs to the first write of New, which had no store. The write of n2 adds no second
  // RowsAppended, so records 1 to 4 are the two nodes with their list entries and Old's layout
  // comes at 5.
  EXPECT_TRUE(j.records[0].as<undo::RowsAppended>()->store_created);
  const auto* old = j.records[5].as<undo::RowsAppended>();
  EXPECT_FALSE(old->store_created);
  // The one row is the node "old" and the one column is k: the layout to which a rollback cuts the
  // store back.
  EXPECT_EQ(old->previous_rows, 1u);
  ASSERT_TRUE(old->store.has_value());
  EXPECT_EQ(old->store->columns, 1u);
  // The nodes take indexes in order: old 0, n1 1, n2 2, o2 3. The node old is in neither queue, as
  // it came before the switches.
  EXPECT_EQ(g.ontology.node_queue, (std::vector<std::uint32_t>{n1, n2, 3}));
  EXPECT_EQ(g.relationship_checks.added_nodes, (std::vector<std::uint32_t>{n1, n2, 3}));
  std::size_t created = 0;
  for (const auto& c : g.backend.recording()->changes)
    if (const auto* nc = c.as<storage::NodeTouched>()) {
      ++created;
      EXPECT_TRUE(nc->created);
    }
  EXPECT_EQ(created, 3u);
}

TEST(NodeWriteTest, CollisionAbandonsTheWrite) {
  DirGraph g = DirGraph::create();
  // Puts another name under the key of "age", so that interning the property name finds its key
  // taken.
  g.interner.make_mut().insert_unchecked(name_key("age"), "not-age");
  auto r = write_node_row(g, Value(1), Value::null(), "P", NodeProperties{{"age", Value(1)}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), GraphErrorKind::InternerCollision);
  // Type P's own name does not collide, yet neither its store nor its type words may exist
  // afterwards: names are settled before anything is written.
  EXPECT_EQ(storage::backend_node_count(g.backend), 0u);
  EXPECT_EQ(storage::column_store_for_type(g.backend, name_key("P")), nullptr);
  EXPECT_TRUE(g.node_type_metadata->empty());
}

}  // namespace
}  // namespace tessel

namespace tessel {
namespace {

TEST(NodeWriteTest, HeapTailLayerOnlyOverAMappedBase) {
  StringInterner names;
  storage::ColumnStore plain = storage::column_store_new(make_cow<storage::KeySlots>(), {}, names).value();
  ASSERT_TRUE(ensure_heap_tail_layer(plain, make_cow<storage::KeySlots>(), {}, names).ok());
  EXPECT_FALSE(static_cast<bool>(plain.tail));
  storage::ColumnStore over = storage::column_store_over_mapped(make_cow<storage::MappedColumnStore>());
  auto slots = make_cow<storage::KeySlots>();
  ASSERT_TRUE(ensure_heap_tail_layer(over, slots, {}, names).ok());
  ASSERT_TRUE(static_cast<bool>(over.tail));
  EXPECT_TRUE(over.tail->key_slots.same(slots));
  const storage::ColumnStore* first = over.tail.get();
  // Passes different key slots, yet the tail must remain the same object, since replacing it would
  // drop rows already appended there.
  ASSERT_TRUE(ensure_heap_tail_layer(over, make_cow<storage::KeySlots>(), {}, names).ok());
  EXPECT_EQ(over.tail.get(), first) << "an existing tail stays";
}

TEST(NodeWriteTest, ReplacedColumnsBecomeRecordsInOrder) {
  UndoJournal j;
  // The three entries share one column; they are told apart by slot, kind and from_tail, which is
  // what the records must carry over.
  auto col = make_cow<storage::TypedColumn>(storage::typed_column_new(storage::ColumnType::Int64));
  append_replaced_columns(j, name_key("T"),
                          {{col, storage::DisplacedWhich::Property, 3, false},
                           {col, storage::DisplacedWhich::Id, 0, true},
                           {col, storage::DisplacedWhich::Title, 0, false}});
  ASSERT_EQ(j.records.size(), 3u);
  EXPECT_EQ(j.records[0].as<undo::ColumnReplaced>()->displaced.slot, 3u);
  EXPECT_EQ(j.records[1].as<undo::ColumnReplaced>()->displaced.which, storage::DisplacedWhich::Id);
  EXPECT_TRUE(j.records[1].as<undo::ColumnReplaced>()->displaced.from_tail);
  EXPECT_EQ(j.records[2].as<undo::ColumnReplaced>()->displaced.which, storage::DisplacedWhich::Title);
}

}  // namespace
}  // namespace tessel
