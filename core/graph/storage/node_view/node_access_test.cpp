/*
 * Tests the node lookups against one graph that holds both storage forms. Each test builds its own
 * Fixture, takes a NodeView of a node by index, and compares what the lookups return with expected
 * text or values. The read helpers turn results into short strings, so that absent, a stored Null
 * and a non-text value stay distinct in the tables. The views point into the fixture's backend, so
 * the fixture must outlive them.
 */
#include "graph/storage/node_view/node_access.h"

#include <gtest/gtest.h>

#include "graph/storage/backend/backend_write.h"
#include "graph/storage/node_view/node_view_property.h"
#include "graph/storage/test_values.h"

namespace tessel::storage::node_access_test {
namespace {

using testing::same;
using testing::show;

// These keys come from the text alone, without an interner, so a key can exist that an interner
// cannot name. The listing test relies on this for kName.
const InternedKey kPerson = name_key("Person");
const InternedKey kAge = name_key("age");
const InternedKey kTitleCase = name_key("Title");
const InternedKey kName = name_key("name");

// Node 0: columnar (id and title in the store); node 1: inline with its own
// id and title; node 2: inline with a Null title and no store behind it.
struct Fixture {
  // The backend and the interner are filled separately: adding a node to the backend interns
  // nothing in names.
  GraphBackend backend = GraphBackend::memory();
  SharedInterner names = make_interner();
  Fixture() {
    // One id, one title and one property row are pushed, which together make row 0, the row that
    // node 0 refers to with ColumnarRow{0}. The property "Title" sits beside the title column to
    // show that the two do not mix.
    ColumnStore store = column_store_new(make_cow<KeySlots>(), TypeWordMap{}, StringInterner{}).value();
    (void)column_store_push_id(store, Value("c-1"));
    (void)column_store_push_title(store, Value("Columnar"));
    (void)column_store_push_row(store, std::vector<KeyValue>{{kAge, Value(30)}, {kTitleCase, Value("prop")}});
    backend_install_column_store(backend, kPerson, make_cow<ColumnStore>(std::move(store)));
    (void)backend_add_node(backend, NodeRecord{Value::null(), Value::null(), kPerson, ColumnarRow{0}});
    (void)backend_add_node(backend, NodeRecord{Value(7), Value("Inline"), name_key("Thing"),
                                               std::vector<KeyValue>{{kAge, Value(5)}, {kName, Value("own")}}});
    (void)backend_add_node(backend, NodeRecord{Value(""), Value::null(), name_key("Thing"), std::vector<KeyValue>{}});
    // "name" and "Thing" are left out on purpose: node 1 carries both, and ListingsAndRecords
    // needs them to have no name in the interner.
    for (const char* n : {"Person", "age", "Title"}) (void)intern_name(names, n);
  }
  // The result is dereferenced without a check, so n must be one of the nodes 0 to 2 that the
  // constructor added.
  NodeView view(NodeIndex n) const { return *resolve_node_view(backend, n); }
};

// A stored Null counts as present and reads as "Null", while a missing entry reads as "absent".
std::string read(StoreValue v) { return v.present() ? show(*v.get()) : "absent"; }
std::string read(const StoreText& t) {
  switch (t.kind) {
    case StoreText::Kind::Absent: return "absent";
    case StoreText::Kind::NotString: return "not text";
    default: return "text:" + std::string(t.text());
  }
}

TEST(NodeAccessTest, ReadsByNameWithReservedNames) {
  Fixture f;
  // The three expectation fields belong to the three lookups called in the loop, in the same
  // order.
  struct Case {
    NodeIndex node;
    const char* name;
    const char* by_name;
    const char* with_title;
    const char* text;
  };
  // The fallback words matter only when the plain lookup is absent: "name" of node 0 gives its
  // title, but node 1 has a property of that name and keeps it. A Null title is found by the first
  // two lookups yet is absent as text, not "not text".
  const Case cases[] = {
      {0, "title", "String(Columnar)", "String(Columnar)", "text:Columnar"},
      {0, "id", "String(c-1)", "String(c-1)", "text:c-1"},
      {0, "age", "Int64(30)", "Int64(30)", "not text"},
      {0, "Title", "String(prop)", "String(prop)", "text:prop"},  // an ordinary property
      {0, "ID", "absent", "absent", "absent"},
      {0, "name", "absent", "String(Columnar)", "text:Columnar"},
      {0, "type", "absent", "String(Person)", "text:Person"},
      {0, "", "absent", "absent", "absent"},
      {1, "id", "Int64(7)", "Int64(7)", "not text"},
      {1, "name", "String(own)", "String(own)", "text:own"},  // the node's own property wins
      {1, "label", "absent", "String(Person)", "text:Person"},
      {2, "title", "Null", "Null", "absent"},  // a Null title without a store
  };
  for (const auto& c : cases) {
    NodeView v = f.view(c.node);
    SCOPED_TRACE(std::string(c.name) + " of node " + std::to_string(c.node));
    EXPECT_EQ(read(node_property_by_name(v, c.name)), c.by_name);
    // "Person" is passed for every node, so "label" of node 1 answers Person although its type is
    // Thing: the fallback uses the argument, not the record.
    EXPECT_EQ(read(property_value_with_title(v, "Person", c.name, name_key(c.name))), c.with_title);
    EXPECT_EQ(read(property_text_with_title(v, "Person", c.name, name_key(c.name))), c.text);
  }
  // Pins the key of the empty name, which the "" row above looks up like any other key and finds
  // no property for.
  EXPECT_EQ(name_key(""), InternedKey{0xcbf29ce484222325ULL});
  // The same name gives different ownership: node 0's title is read from a column into a new
  // value, node 1's is lent by its record.
  EXPECT_EQ(node_property_by_name(f.view(0), "title").kind, StoreValue::Kind::Owned);
  EXPECT_EQ(node_property_by_name(f.view(1), "title").kind, StoreValue::Kind::Borrowed);
}

// The plain lookup by name: no reserved names, every name by its key; a
// value read from a column is owned, one held by the record is borrowed.
TEST(NodeAccessTest, ViewPropertyByKeyInBothStorageForms) {
  Fixture f;
  struct Case {
    NodeIndex node;
    const char* name;
    const char* value;
    StoreValue::Kind kind;
  };
  // In contrast to the table above, "title" and "id" are absent here even for nodes that have
  // them, because this lookup sees only properties.
  const Case cases[] = {
      {0, "age", "Int64(30)", StoreValue::Kind::Owned},
      {0, "Title", "String(prop)", StoreValue::Kind::Owned},
      {0, "missing", "absent", StoreValue::Kind::Absent},
      {0, "title", "absent", StoreValue::Kind::Absent},  // the title column is not a property
      {0, "name", "absent", StoreValue::Kind::Absent},
      {1, "age", "Int64(5)", StoreValue::Kind::Borrowed},
      {1, "name", "String(own)", StoreValue::Kind::Borrowed},
      {1, "missing", "absent", StoreValue::Kind::Absent},
      {1, "id", "absent", StoreValue::Kind::Absent},
      {2, "age", "absent", StoreValue::Kind::Absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " of node " + std::to_string(c.node));
    StoreValue v = node_view_property(f.view(c.node), c.name);
    EXPECT_EQ(read(v), c.value);
    EXPECT_EQ(v.kind, c.kind);
  }
  // The default view has neither record nor store, and the lookup must answer absent, not
  // dereference the null record.
  EXPECT_FALSE(node_view_property(NodeView{}, "age").present()) << "a view without a record";
}

TEST(NodeAccessTest, ListingsAndRecords) {
  Fixture f;
  // "name" of node 1 has no interner entry: the pair is dropped silently.
  auto pairs = node_property_pairs(f.view(1), *f.names);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, "age");
  // Entries carry keys and need no interner, so both properties of node 1 are listed here, against
  // one in the pairs.
  EXPECT_EQ(node_property_entries(f.view(1)).size(), 2u);
  NodeInfo info = node_record_from_view(f.view(0), *f.names).value();
  EXPECT_EQ(info.node_type, "Person");
  EXPECT_TRUE(same(info.id, Value("c-1")));
  EXPECT_TRUE(same(info.title, Value("Columnar")));
  // The two are "age" and "Title"; the id and title columns are not counted as properties.
  EXPECT_EQ(info.properties.size(), 2u);
  // A property key without a name is dropped from a listing, but a type key without a name fails
  // the whole record.
  EXPECT_FALSE(node_record_from_view(f.view(1), *f.names).ok()) << "type Thing is not interned";
  EXPECT_EQ(node_id_text(f.backend, 1), "7");
  // The graph has nodes 0 to 2, so index 9 is unknown: the text form answers "" and the record
  // pointer is null.
  EXPECT_EQ(node_id_text(f.backend, 9), "");
  EXPECT_EQ(materialize_node(f.backend, 9), nullptr);
  EXPECT_TRUE(same(node_field_values(f.backend, 1)->title, Value("Inline")));
}

TEST(NodeAccessTest, DisplayLabelsAndAlgorithmRows) {
  Fixture f;
  // A store of its own, apart from the fixture's: row 0 has a String id and an empty title, row 1
  // has an integer id and title.
  ColumnStore store = column_store_new(make_cow<KeySlots>(), TypeWordMap{}, StringInterner{}).value();
  (void)column_store_push_id(store, Value("the-id"));
  (void)column_store_push_title(store, Value(""));
  (void)column_store_push_row(store, std::vector<KeyValue>{});
  (void)column_store_push_id(store, Value(3));
  (void)column_store_push_title(store, Value(4));
  (void)column_store_push_row(store, std::vector<KeyValue>{});
  EXPECT_EQ(row_display_label(store, 0).value(), "the-id") << "an empty title falls back to the id";
  // Row 1 has both values, but neither is a String, so no label is made from them; row 9 does not
  // exist.
  EXPECT_FALSE(row_display_label(store, 1).has_value());
  EXPECT_FALSE(row_display_label(store, 9).has_value());

  NodeRows rows = node_rows_for_algorithm(f.backend, "Person").value();
  ASSERT_EQ(rows.ids.size(), 1u);
  // The maps are keyed by node index, not by store row; for this node both happen to be 0.
  EXPECT_TRUE(same(rows.ids.at(0), Value("c-1")));
  EXPECT_TRUE(same(rows.titles.at(0), Value("Columnar")));
  // A type that no node has gives empty maps and no error; only the empty name is refused.
  EXPECT_TRUE(node_rows_for_algorithm(f.backend, "Nobody").value().ids.empty());
  auto empty = node_rows_for_algorithm(f.backend, "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().to_string(), "Invalid argument: Node type cannot be empty");
}

}  // namespace
}  // namespace tessel::storage::node_access_test
