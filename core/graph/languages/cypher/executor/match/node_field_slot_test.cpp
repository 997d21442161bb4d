/*
 * Checks which source a property name is bound to and what reading that slot gives: the node's id
 * or title, a stored property, or the kind's fallback. Slots come from node_field_slot_for, with
 * or without a graph's aliases, and read_node_slot applies them to a record; the last test goes
 * through load_node_slot_view, which keeps resolved slots in a cache. Nodes come from the graph
 * fixture, or are written by hand over a column store where rows and placeholder fields matter.
 */
#include "graph/languages/cypher/executor/match/node_field_slot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/languages/cypher/executor/match/match_testing.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/column_store/column_store.h"

namespace tessel::cypher::exec {
namespace {

TEST(NodeFieldSlotTest, KindsReadTheFieldOrTheirFallback) {
  testing::GraphFixture fx;
  const NodeIdx with = fx.node("Person", 7, "Ada", {{"age", Value(std::int64_t{36})}, {"type", Value("pilot")}});
  const NodeIdx without = fx.node("Person", 8, "Bob");
  DirGraph& g = fx.graph();
  struct Case {
    std::string name;
    NodeFieldKind kind;
    Value with, without;
  };
  // "type" and "node_type" resolve to the same kind but differ by key: the first node stores
  // "type" and answers "pilot", while neither node stores "node_type", so both answer "Person".
  const std::vector<Case> cases = {
      {"id", NodeFieldKind::Id, Value(std::int64_t{7}), Value(std::int64_t{8})},
      {"title", NodeFieldKind::Title, Value("Ada"), Value("Bob")},
      {"age", NodeFieldKind::Property, Value(std::int64_t{36}), Value()},
      {"type", NodeFieldKind::PropertyOrType, Value("pilot"), Value("Person")},
      {"node_type", NodeFieldKind::PropertyOrType, Value("Person"), Value("Person")},
  };
  for (const Case& c : cases) {
    const NodeFieldSlot slot = node_field_slot_for(c.name);
    EXPECT_EQ(slot.kind, c.kind) << c.name;
    EXPECT_EQ(read_node_slot(slot, *g.backend.heap().graph.node(with), g), c.with) << c.name;
    EXPECT_EQ(read_node_slot(slot, *g.backend.heap().graph.node(without), g), c.without) << c.name;
  }
  // A missing property under the title kind reads the title.
  const NodeFieldSlot or_title{NodeFieldKind::PropertyOrTitle, name_key("nickname")};
  EXPECT_EQ(read_node_slot(or_title, *g.backend.heap().graph.node(without), g), Value("Bob"));
  EXPECT_EQ(node_field_slot_for("name").kind, NodeFieldKind::PropertyOrTitle);
}

// A type stored as a chain of two column chunks: its records hold the Null
// placeholder for the id and the title, so both come from the chunk that
// holds the node's row.
TEST(NodeFieldSlotTest, PlaceholderFieldsReadFromTheChunkHoldingTheRow) {
  DirGraph g = DirGraph::create();
  ASSERT_TRUE(intern_type_name(g, "Doc").ok());
  const InternedKey age = intern_name(g.interner, "age").value();
  // Row r gets the id 100 + r, the title "D" followed by r, and the age r, so a value read back
  // names its row: row 4 gives 104, "D4" and 4. Each pass pushes one id, one title and one row,
  // which keeps the columns the same length. The checks are EXPECT because a failing ASSERT
  // returns no value, which a lambda returning a store does not allow.
  auto chunk = [&](int first, int rows) {
    storage::ColumnStore c =
        storage::column_store_new(make_cow<storage::KeySlots>(), storage::TypeWordMap{}, StringInterner{}).value();
    for (int r = first; r < first + rows; ++r) {
      EXPECT_TRUE(storage::column_store_push_id(c, Value(std::int64_t{100 + r})).ok());
      EXPECT_TRUE(storage::column_store_push_title(c, Value("D" + std::to_string(r))).ok());
      EXPECT_TRUE(
          storage::column_store_push_row(c, std::vector<storage::KeyValue>{{age, Value(std::int64_t{r})}}).ok());
    }
    return c;
  };
  // Rows are numbered across the chain: the head holds rows 0 to 2 and the tail rows 3 and 4, so
  // row 4 is the tail's second row.
  storage::ColumnStore head = chunk(0, 3);
  head.tail = make_cow<storage::ColumnStore>(chunk(3, 2));
  storage::backend_install_column_store(g.backend, name_key("Doc"), make_cow<storage::ColumnStore>(std::move(head)));
  // These records are not added to the graph: a type key and a row number are enough for
  // read_node_slot to find their cells.
  const storage::NodeRecord first{Value::null(), Value::null(), name_key("Doc"), storage::ColumnarRow{1}};
  const storage::NodeRecord later{Value::null(), Value::null(), name_key("Doc"), storage::ColumnarRow{4}};
  const storage::NodeRecord own{Value("own-id"), Value("own"), name_key("Doc"), storage::ColumnarRow{4}};
  const storage::NodeRecord beyond{Value::null(), Value::null(), name_key("Doc"), storage::ColumnarRow{9}};
  const NodeFieldSlot id = node_field_slot_for("id"), title = node_field_slot_for("title");
  const NodeFieldSlot or_title{NodeFieldKind::PropertyOrTitle, name_key("nickname")};
  struct Case {
    const storage::NodeRecord* record;
    Value id, title, age;
  };
  const std::vector<Case> cases = {
      {&first, Value(std::int64_t{101}), Value("D1"), Value(std::int64_t{1})},
      {&later, Value(std::int64_t{104}), Value("D4"), Value(std::int64_t{4})},
      {&own, Value("own-id"), Value("own"), Value(std::int64_t{4})},  // the record's own fields win
      {&beyond, Value(), Value(), Value()},                           // no chunk holds the row
  };
  for (const Case& c : cases) {
    const std::string at = std::to_string(*c.record->row());
    EXPECT_EQ(read_node_slot(id, *c.record, g), c.id) << at;
    EXPECT_EQ(read_node_slot(title, *c.record, g), c.title) << at;
    // The fallback follows the same title lookup: row 1 gives "D1" from the store, the record with
    // its own title gives "own", and row 9 gives Null because no title is left to fall back to.
    EXPECT_EQ(read_node_slot(or_title, *c.record, g), c.title) << at;
    EXPECT_EQ(read_node_slot(node_field_slot_for("age"), *c.record, g), c.age) << at;
  }
}

// On a type with field aliases the alias names read the node's id and
// title, whatever the node stores under them; other types are untouched.
TEST(NodeFieldSlotTest, TypeAliasesReadTheIdAndTheTitle) {
  testing::GraphFixture fx;
  // Film stores properties under both names that become its aliases, so a read that took the
  // property would show: "stored" instead of the id 7, or "x" instead of "Heat".
  const NodeIdx film = fx.node("Film", 7, "Heat", {{"code", Value("stored")}, {"label", Value("x")}});
  fx.node("Song", 8, "Hymn");
  DirGraph& g = fx.graph();
  g.id_field_aliases.make_mut()["Film"] = "code";
  g.title_field_aliases.make_mut()["Film"] = "label";
  g.id_field_aliases.make_mut()["Song"] = "title";  // an id alias spelled "title" is ignored
  struct Case {
    std::string type, name;
    NodeFieldKind kind;
  };
  // Aliases belong to one type: "code" is the id on Film but a plain property on Song, and "label"
  // is Film's title but falls back to the type's name on Song.
  const std::vector<Case> cases = {
      {"Film", "code", NodeFieldKind::Id},
      {"Film", "label", NodeFieldKind::Title},
      {"Film", "id", NodeFieldKind::Id},
      {"Film", "title", NodeFieldKind::Title},
      {"Film", "name", NodeFieldKind::PropertyOrTitle},
      {"Song", "title", NodeFieldKind::Title},
      {"Song", "code", NodeFieldKind::Property},
      {"Song", "label", NodeFieldKind::PropertyOrType},
  };
  for (const Case& c : cases)
    EXPECT_EQ(node_field_slot_for(g, name_key(c.type), c.name).kind, c.kind) << c.type << "." << c.name;
  const storage::NodeRecord& rec = *g.backend.heap().graph.node(film);
  EXPECT_EQ(read_node_slot(node_field_slot_for(g, name_key("Film"), "code"), rec, g), Value(std::int64_t{7}));
  EXPECT_EQ(read_node_slot(node_field_slot_for(g, name_key("Film"), "label"), rec, g), Value("Heat"));
}

// A stored Null is the property's value: the kind's fallback answers only a
// missing property, as the node's property reads do.
TEST(NodeFieldSlotTest, StoredNullIsNotMissing) {
  testing::GraphFixture fx;
  const NodeIdx n = fx.node("Person", 1, "Ada", {{"label", Value()}});
  DirGraph& g = fx.graph();
  const storage::NodeRecord& rec = *g.backend.heap().graph.node(n);
  // Both names resolve to the same kind. The Null stored under "label" is returned as it is, where
  // treating it as missing would give "Person"; "node_type" is not stored, so there the fallback
  // answers.
  EXPECT_EQ(read_node_slot(node_field_slot_for("label"), rec, g), Value());
  EXPECT_EQ(read_node_slot(node_field_slot_for("node_type"), rec, g), Value("Person"));
}

// The view resolves the node's record, its store row when its type is
// column-stored, and the field slots of its type: again when the type
// changes, not while it stays. A vacant slot gives none.
TEST(NodeFieldSlotTest, SlotViewFollowsTheNodeType) {
  testing::GraphFixture fx;
  const NodeIdx film = fx.node("Film", 7, "Heat", {{"code", Value("stored")}});
  const NodeIdx song = fx.node("Song", 8, "Hymn", {{"code", Value("s1")}});
  const NodeIdx other_film = fx.node("Film", 9, "Ran");
  const NodeIdx gone = fx.node("Song", 10, "Gone");
  fx.remove_node(gone);
  DirGraph& g = fx.graph();
  // The alias is set before the first load because a change of node type refreshes the cache and a
  // change of aliases does not: Film slots resolved earlier would still serve the next Film node.
  g.id_field_aliases.make_mut()["Film"] = "code";
  // The order of the names fixes the slot numbers: fields[0] answers "code" and fields[1] "name".
  NodeSlotCache cache{{"code", "name"}, std::nullopt, {}};
  struct Case {
    NodeIdx node;
    NodeFieldKind code;
    Value value;
  };
  // The order Film, Song, Film changes the type on each load, and a stale slot would show in the
  // value. Film's Id slot kept for the song would give 8 instead of "s1"; Song's Property slot
  // kept for the last film, which stores no "code", would give Null instead of 9.
  const std::vector<Case> cases = {
      {film, NodeFieldKind::Id, Value(std::int64_t{7})},
      {song, NodeFieldKind::Property, Value("s1")},
      {other_film, NodeFieldKind::Id, Value(std::int64_t{9})},
  };
  for (const Case& c : cases) {
    // The view's fields are valid until the next load, so each view is used up within its own
    // pass.
    const std::optional<NodeSlotView> view = load_node_slot_view(cache, g, c.node);
    ASSERT_TRUE(view) << c.node;
    ASSERT_EQ(view->fields.size(), 2u);
    EXPECT_EQ(view->fields[0].kind, c.code) << c.node;
    EXPECT_EQ(view->fields[1].kind, NodeFieldKind::PropertyOrTitle);
    EXPECT_EQ(view->store, nullptr);
    EXPECT_EQ(read_node_slot(view->fields[0], *view->record, g), c.value) << c.node;
  }
  EXPECT_FALSE(load_node_slot_view(cache, g, gone));

  // A node that is a row of its type's column store carries the store and
  // the row.
  DirGraph columnar = DirGraph::create();
  ASSERT_TRUE(intern_type_name(columnar, "Doc").ok());
  const InternedKey age = intern_name(columnar.interner, "age").value();
  storage::ColumnStore store =
      storage::column_store_new(make_cow<storage::KeySlots>(), storage::TypeWordMap{}, StringInterner{}).value();
  for (int r = 0; r < 2; ++r) {
    ASSERT_TRUE(storage::column_store_push_id(store, Value(std::int64_t{100 + r})).ok());
    ASSERT_TRUE(storage::column_store_push_title(store, Value("D" + std::to_string(r))).ok());
    ASSERT_TRUE(
        storage::column_store_push_row(store, std::vector<storage::KeyValue>{{age, Value(std::int64_t{r})}}).ok());
  }
  storage::backend_install_column_store(columnar.backend, name_key("Doc"),
                                        make_cow<storage::ColumnStore>(std::move(store)));
  // Both own fields are Null and the row is 1, the second one pushed, so the id 101 and the age 1
  // expected below can come from the store alone.
  const NodeIdx doc =
      columnar.backend.heap_mut()
          .graph.add_node(storage::NodeRecord{Value::null(), Value::null(), name_key("Doc"), storage::ColumnarRow{1}})
          .value();
  // A cache remembers the type it resolved, not the graph, so the second graph gets its own: a
  // shared one could carry slots over to a type of the same name with other aliases.
  NodeSlotCache doc_cache{{"age", "id"}, std::nullopt, {}};
  const std::optional<NodeSlotView> view = load_node_slot_view(doc_cache, columnar, doc);
  ASSERT_TRUE(view);
  EXPECT_NE(view->store, nullptr);
  EXPECT_EQ(view->row, std::optional<std::uint32_t>(1));
  EXPECT_EQ(read_node_slot(view->fields[0], *view->record, columnar), Value(std::int64_t{1}));
  EXPECT_EQ(read_node_slot(view->fields[1], *view->record, columnar), Value(std::int64_t{101}));
}

}  // namespace
}  // namespace tessel::cypher::exec
