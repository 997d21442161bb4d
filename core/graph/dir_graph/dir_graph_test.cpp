/*
 * Exercises the in-memory graph object and the tables cached beside it: identity stamps, type and
 * connection metadata, property key slots, value counts, edge and label statistics, and the column
 * stores a save rewrites. The first tests build graphs by hand through the heap backend and the
 * interner, while the fixture tests at the end drive them with Cypher statements. Much of it
 * follows one pattern: fill a cache, change the graph, then ask whether the cache is still held
 * before any call that would fill it again. Copy-on-write handles matter throughout, because a
 * second holder turns the next mutable access into a copy with its own instance number and without
 * some of the caches.
 */
#include "graph/dir_graph/dir_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <tuple>

#include "graph/dir_graph/column_consolidation.h"
#include "graph/dir_graph/graph_statistics.h"
#include "graph/dir_graph/node_set_removal.h"
#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/mutation/bulk_connection_write.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/column_store/consolidation.h"
#include "graph/storage/test_values.h"

namespace tessel {
namespace {

using storage::KeyValue;

std::string fmt_title(int i) { return "car " + std::to_string(i); }
using storage::testing::same;

TEST(DirGraphTest, NewGraphStampsAndIdentity) {
  DirGraph a = DirGraph::create();
  DirGraph b = DirGraph::create();
  // Holds only while nothing else in the process takes an instance number between the two calls,
  // so no graph may be created between them.
  EXPECT_EQ(b.instance, a.instance + 1);
  EXPECT_EQ(a.library_version, "0.19.6");
  EXPECT_EQ(a.core_data_version, 7u);
  EXPECT_EQ(a.auto_vacuum_threshold, 0.3);
  EXPECT_FALSE(a.memory_limit.has_value());
  EXPECT_EQ(storage::backend_node_count(a.backend), 0u);
  EXPECT_EQ(storage::backend_edge_count(a.backend), 0u);
  DirGraph c = DirGraph::from_backend(storage::GraphBackend::mapped());
  // A graph wrapped around an existing backend gets no version stamps; only create() fills them
  // in.
  EXPECT_EQ(c.library_version, "");
  EXPECT_EQ(c.core_data_version, 0u);
  EXPECT_EQ(c.backend.kind(), storage::BackendKind::Mapped);
}

TEST(DirGraphTest, CopyOnWriteGetsNewInstanceAndNoCachedConnectivity) {
  SharedDirGraph shared = make_cow<DirGraph>(DirGraph::create());
  // The handle has one holder here, so the version and the connectivity are set in place on the
  // graph that reader later shares.
  dir_graph_make_mut(shared).bump_version();
  dir_graph_make_mut(shared).type_connectivity.set(std::vector<ConnectivityTriple>{{"A", "R", "B", 1}});
  std::uint64_t instance = shared->instance;
  EXPECT_EQ(dir_graph_make_mut(shared).instance, instance) << "a sole holder is not copied";
  // This second holder is what makes the next dir_graph_make_mut copy. Without it the writer would
  // keep the old instance number and the cached connectivity.
  SharedDirGraph reader = shared;
  DirGraph& w = dir_graph_make_mut(shared);
  EXPECT_GT(w.instance, instance);
  // The version travels with the copy; the new instance number is what tells the two graphs apart.
  EXPECT_EQ(w.version, 1u);
  EXPECT_FALSE(w.type_connectivity.get().has_value());
  EXPECT_TRUE(reader->type_connectivity.get().has_value());
  EXPECT_TRUE(w.interner.same(reader->interner)) << "shared tables are shared, not copied";
}

TEST(DirGraphTest, InstanceVersionPairsNeverRepeat) {
  DirGraph g = DirGraph::create();
  g.set_version(5);
  EXPECT_EQ(g.version, 5u);
  std::uint64_t instance = g.instance;
  // Going from 5 to 7 names a state this instance has not been in, so the instance number may
  // stay.
  g.set_version(7);
  EXPECT_EQ(g.instance, instance);
  g.set_version(3);  // backwards: (instance, 3) may already name an earlier state
  EXPECT_NE(g.instance, instance);
  EXPECT_EQ(g.version, 3u);
  instance = g.instance;
  g.set_version(UINT64_MAX);
  // The largest version wraps to 0, which counts as going backwards. The instance saved before the
  // jump must therefore differ now, or (instance, 0) could name two states.
  g.bump_version();
  EXPECT_NE(g.instance, instance);
  EXPECT_EQ(g.version, 0u);
}

TEST(TypeTablesTest, FieldAliases) {
  DirGraph g = DirGraph::create();
  EXPECT_EQ(resolve_field_alias(g, "Person", "title"), "title");
  // The alias is spelled like a built-in field. The lookup of "title" must still give "title" and
  // not "id", so built-in names win over aliases.
  g.id_field_aliases.make_mut()["Person"] = "title";
  g.id_field_aliases.make_mut()["Movie"] = "code";
  g.title_field_aliases.make_mut()["Movie"] = "name";
  EXPECT_EQ(resolve_field_alias(g, "Person", "title"), "title");
  EXPECT_EQ(resolve_field_alias(g, "Movie", "code"), "id");
  EXPECT_EQ(resolve_field_alias(g, "Movie", "name"), "title");
  EXPECT_EQ(resolve_field_alias(g, "Movie", "other"), "other");
  EXPECT_FALSE(has_reserved_type_property(g));
  // A property called "label" in a type's metadata is enough to set off the reserved-name check;
  // no node has to carry it.
  g.node_type_metadata.make_mut()["Movie"]["label"] = "String";
  EXPECT_TRUE(has_reserved_type_property(g));
}

TEST(TypeTablesTest, PropertyKeySlotsAndTheSlotLimit) {
  DirGraph g = DirGraph::create();
  InternedKey k1{1}, k2{2}, k3{3};
  ASSERT_TRUE(register_property_keys(g, "T", std::vector<InternedKey>{k1, k2}).ok());
  // Two handles on one graph let the test tell an untouched table from a copied one: same()
  // compares the shared storage, not the contents.
  SharedDirGraph shared = make_cow<DirGraph>(std::move(g));
  SharedDirGraph reader = shared;
  // The fast path copies nothing when every key is known.
  ASSERT_TRUE(register_property_keys(dir_graph_make_mut(shared), "T", std::vector<InternedKey>{k2}).ok());
  EXPECT_TRUE(shared->property_keys.same(reader->property_keys));
  // k2 is known and k3 is new, so k3 is appended as slot 2 and the older keys keep slots 0 and 1.
  // The table is shared with reader, so it has to be copied before the append, which is why reader
  // never learns of k3.
  ASSERT_TRUE(register_property_keys(dir_graph_make_mut(shared), "T", std::vector<InternedKey>{k2, k3}).ok());
  const auto& slots = *shared->property_keys->at("T");
  EXPECT_EQ(slots.slot_of(k1), 0);
  EXPECT_EQ(slots.slot_of(k2), 1);
  EXPECT_EQ(slots.slot_of(k3), 2);
  EXPECT_FALSE(reader->property_keys->at("T")->slot_of(k3).has_value());

  DirGraph big = DirGraph::create();
  std::vector<InternedKey> keys;
  // The keys run from 10 to 65545 and fill slots 0 to 65535, every value a 16-bit slot number can
  // take.
  for (std::uint64_t i = 0; i < 65536; ++i) keys.push_back(InternedKey{i + 10});
  ASSERT_TRUE(register_property_keys(big, "Wide", keys).ok());
  // Key 5 is new and key 10 already has a slot. One known key does not save the call: the new one
  // has no slot left, so the whole registration fails.
  auto r = register_property_keys(big, "Wide", std::vector<InternedKey>{InternedKey{5}, InternedKey{10}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), GraphErrorKind::InvalidArgument);
  EXPECT_NE(r.error().to_string().find("node type 'Wide'"), std::string::npos) << r.error().to_string();
  // A refused registration must not leave the key behind, or later lookups would find a slot that
  // was never granted.
  EXPECT_FALSE(big.property_keys->at("Wide")->slot_of(InternedKey{5}).has_value());
}

// An empty result means the stored word stands. That is the case for equal words whatever their
// letter case, for an incoming "Null", and for "mixed", which absorbs everything after it.
// "Unknown" or no stored word gives way to the incoming one, and two different known words become
// "mixed".
TEST(TypeTablesTest, TypeWordMerge) {
  struct Case {
    std::optional<std::string_view> stored;
    std::string_view incoming;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Int64", "Int64", std::nullopt}, {"int64", "Int64", std::nullopt}, {"Float64", "Int64", "mixed"},
      {"Unknown", "String", "String"},  {"String", "Null", std::nullopt}, {"mixed", "Int64", std::nullopt},
      {std::nullopt, "Int64", "Int64"},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_type_word(c.stored, c.incoming), c.want) << c.incoming;
}

TEST(TypeTablesTest, ConnectionMetadataBackfillsEndpoints) {
  DirGraph g = DirGraph::create();
  // Nodes and edges hold only keys, while the triples below carry names, so each name has to be in
  // the interner before connectivity is computed.
  for (const char* n : {"Person", "City", "LIVES_IN", "KNOWS"}) ASSERT_TRUE(intern_name(g.interner, n).ok());
  ASSERT_TRUE(intern_type_name(g, "Person").ok());
  EXPECT_TRUE(g.node_type_keys.contains(name_key("Person")));
  auto& heap = g.backend.heap_mut().graph;
  using storage::NodeRecord;
  auto p = heap.add_node(NodeRecord{Value(1), Value("p"), name_key("Person"), std::vector<KeyValue>{}}).value();
  auto c = heap.add_node(NodeRecord{Value(2), Value("c"), name_key("City"), std::vector<KeyValue>{}}).value();
  ASSERT_TRUE(heap.add_edge(p, c, storage::EdgeRecord{{}, name_key("LIVES_IN")}).ok());
  // A second parallel edge between the same nodes. It must raise the count of the one triple to 2
  // and not add another triple.
  ASSERT_TRUE(heap.add_edge(p, c, storage::EdgeRecord{{}, name_key("LIVES_IN")}).ok());
  auto triples = compute_type_connectivity(g).value();
  ASSERT_EQ(triples.size(), 1u);
  EXPECT_EQ(triples[0], (ConnectivityTriple{"Person", "LIVES_IN", "City", 2}));

  // A record without endpoints is filled from the edges first.
  g.connection_type_metadata.make_mut()["LIVES_IN"];
  ASSERT_TRUE(
      upsert_connection_type_metadata(g, "LIVES_IN", "Person", "Person", PropertyTypeMap{{"since", "Int64"}}).ok());
  const auto& meta = g.connection_type_metadata->at("LIVES_IN");
  // The endpoint sets are a union. Person to City comes from the edges already in the graph, and
  // Person as a target comes from the call, so neither source may overwrite the other.
  EXPECT_TRUE(meta.source_types.contains("Person"));
  EXPECT_TRUE(meta.target_types.contains("City"));
  EXPECT_TRUE(meta.target_types.contains("Person"));
  EXPECT_EQ(meta.property_types.at("since"), "Int64");
  // Int64 is already recorded for this property, so a differing word turns it into "mixed", as in
  // the merge table above.
  record_connection_property_type(g, "LIVES_IN", "since", "Float64");
  EXPECT_EQ(g.connection_type_metadata->at("LIVES_IN").property_types.at("since"), "mixed");

  ASSERT_TRUE(ensure_connection_type_keys(g).ok());
  EXPECT_TRUE(g.connection_type_keys.contains(name_key("LIVES_IN")));
}

TEST(TypeTablesTest, EdgeCountsAreCachedUntilTheEdgesChange) {
  DirGraph g = DirGraph::create();
  for (const char* n : {"Person", "KNOWS", "LIKES"}) ASSERT_TRUE(intern_name(g.interner, n).ok());
  EXPECT_FALSE(has_connection_type_counts(g));
  EXPECT_TRUE(connection_type_counts(g).value()->empty()) << "no edges: an empty map";
  // An empty result is cached like any other, so a graph without edges is not counted again at
  // each call.
  EXPECT_TRUE(has_connection_type_counts(g)) << "and it is kept";

  auto& heap = g.backend.heap_mut().graph;
  using storage::NodeRecord;
  auto a = heap.add_node(NodeRecord{Value(1), Value("a"), name_key("Person"), std::vector<KeyValue>{}}).value();
  auto b = heap.add_node(NodeRecord{Value(2), Value("b"), name_key("Person"), std::vector<KeyValue>{}}).value();
  ASSERT_TRUE(heap.add_edge(a, b, storage::EdgeRecord{{}, name_key("KNOWS")}).ok());
  ASSERT_TRUE(heap.add_edge(b, a, storage::EdgeRecord{{}, name_key("KNOWS")}).ok());
  // The cached map still totals 0 while the graph now has 3 edges. Edges added straight to the
  // heap tell no cache, so that mismatch is the only sign that the map is out of date.
  auto e = heap.add_edge(a, a, storage::EdgeRecord{{}, name_key("LIKES")}).value();
  // A change that did not invalidate the map is caught by its total.
  EXPECT_EQ(*connection_type_counts(g).value(), (ConnectionTypeCounts{{"KNOWS", 2}, {"LIKES", 1}}));
  // Plants a value so that the next call can be seen to clear the connectivity cache along with
  // the counts.
  g.type_connectivity.set(std::vector<ConnectivityTriple>{});
  invalidate_edge_caches(g);
  EXPECT_FALSE(g.type_connectivity.get().has_value());
  EXPECT_FALSE(has_connection_type_counts(g));
  EXPECT_EQ(*connection_type_counts(g).value(), (ConnectionTypeCounts{{"KNOWS", 2}, {"LIKES", 1}}));
  // Compares the shared pointers, not the maps: equal pointers prove that the second call did not
  // count again.
  EXPECT_EQ(connection_type_counts(g).value(), connection_type_counts(g).value()) << "then served from the cache";

  // A reader keeps the map it was handed; a copy of the graph starts afresh.
  std::shared_ptr<const ConnectionTypeCounts> held = connection_type_counts(g).value();
  ASSERT_TRUE(heap.remove_edge(e).has_value());
  invalidate_edge_caches(g);
  // The removal leaves the held map with both entries, since a recount builds a new map and does
  // not edit the one already handed out.
  EXPECT_EQ(held->size(), 2u);
  EXPECT_EQ(*connection_type_counts(g).value(), (ConnectionTypeCounts{{"KNOWS", 2}}));
  DirGraph copy(g);
  EXPECT_FALSE(has_connection_type_counts(copy));
}

TEST(TypeTablesTest, AliasKeysFollowTheAliasMaps) {
  DirGraph g = DirGraph::create();
  EXPECT_TRUE(alias_property_keys(g)->empty());
  g.id_field_aliases.make_mut()["Person"] = "pid";
  const std::shared_ptr<const InternedKeySet> first = alias_property_keys(g);
  EXPECT_EQ(*first, (InternedKeySet{name_key("pid")})) << "a new entry changes the size";
  // Pointer equality again: the very same set object comes back.
  EXPECT_EQ(alias_property_keys(g), first) << "an unchanged stamp reuses the set";
  // Same sizes, same map: only the setter's invalidation shows the change.
  g.id_field_aliases.make_mut()["Person"] = "key";
  // Replacing "pid" by "key" keeps the map and its size, so the stamp matches and the stale set is
  // served. Whoever replaces an alias has to call the invalidation itself.
  EXPECT_EQ(*alias_property_keys(g), *first);
  invalidate_alias_property_keys(g);
  // Added after the invalidation and before the next read, so a single rebuild has to pick up both
  // "key" and "nm".
  g.title_field_aliases.make_mut()["Person"] = "nm";
  EXPECT_EQ(*alias_property_keys(g), (InternedKeySet{name_key("key"), name_key("nm")}));
  EXPECT_FALSE(alias_property_keys(g)->contains(name_key("Person"))) << "type names are not keys";
}

TEST(TypeTablesTest, DistinctValueCountsAreCachedByVersionAndSize) {
  DirGraph g = DirGraph::create();
  auto add = [&](int i, Value colour) {
    NodeProperties props;
    // A null colour is left out of the row altogether, so node 6 has no colour and must not count
    // as a third value.
    if (!colour.is_null()) props.emplace("colour", std::move(colour));
    ASSERT_TRUE(write_node_row(g, Value(std::int64_t{i}), Value(fmt_title(i)), "Car", std::move(props)).ok());
  };
  for (int i = 0; i < 6; ++i) add(i, Value(i % 2 == 0 ? "red" : "blue"));
  add(6, Value::null());
  EXPECT_EQ(distinct_value_count(g, "Car", "colour"), 2u);
  EXPECT_EQ(distinct_value_count(g, "Car", "id"), 7u);
  // A property no node has, or a type that does not exist, gives no answer at all, which callers
  // can tell apart from a count of zero.
  EXPECT_EQ(distinct_value_count(g, "Car", "missing"), std::nullopt);
  EXPECT_EQ(distinct_value_count(g, "Boat", "colour"), std::nullopt);
  // A title alias and "title" share one entry.
  g.title_field_aliases.make_mut()["Car"] = "plate";
  EXPECT_EQ(distinct_value_count(g, "Car", "plate"), 7u);
  // Looks into the cache under its lock without computing anything, so it shows which name an
  // entry was filed under. Calling distinct_value_count instead would create the entry being
  // looked for.
  auto stored = [&](const char* property) -> std::optional<DistinctValueStat> {
    ReaderLock lock(g.distinct_value_stats->mu);
    auto it = g.distinct_value_stats->by_property.find({"Car", property});
    if (it == g.distinct_value_stats->by_property.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_TRUE(stored("title").has_value());
  EXPECT_FALSE(stored("plate").has_value());
  // At the same version a small type reuses its count; a new version counts again.
  add(7, Value("green"));
  EXPECT_EQ(distinct_value_count(g, "Car", "colour"), 2u) << "same version: the cached count";
  // write_node_row leaves the version alone, so it is raised by hand here. Before that, the added
  // green car is not seen and the count stays at 2; after it, red, blue and green give 3.
  g.bump_version();
  EXPECT_EQ(distinct_value_count(g, "Car", "colour"), 3u);
  EXPECT_EQ(stored("colour")->node_count, 8u);
  // Counts a copy shares with its source.
  DirGraph copy(g);
  // Pointer equality: source and copy hold one table, so an entry added through either is visible
  // to both.
  EXPECT_EQ(copy.distinct_value_stats, g.distinct_value_stats);
}

TEST(TypeTablesTest, DistinctValueCountReuseRules) {
  DirGraph g = DirGraph::create();
  for (int i = 0; i < 3300; ++i)
    ASSERT_TRUE(write_node_row(g, Value(std::int64_t{i}), Value::null(), "T", NodeProperties{}).ok());
  // Plants the count 42, which cannot come from real counting because the 3300 ids are all
  // different. Reading 42 back therefore proves reuse, and 3300 proves a recount.
  auto stored = [&](std::uint64_t nodes, std::uint64_t version) {
    WriterLock lock(g.distinct_value_stats->mu);
    // Must overwrite: the previous case left its own entry, or a recounted one, under the same
    // key.
    g.distinct_value_stats->by_property.insert_or_assign(std::pair<std::string, std::string>{"T", "id"},
                                                         DistinctValueStat{42, nodes, version});
  };
  // At 3000 stored nodes the growth is 300, exactly a tenth, so the count is reused; at 2999 it is
  // 301 against 299.9, so it is not. Version 265 is 255 past version 10 and passes, 266 is 256
  // past and fails. At an equal version the size is not weighed at all: 2048 stored nodes still
  // serve 3300.
  struct Case {
    std::uint64_t stored_nodes, stored_version, version;
    bool reused;
  };
  // 3300 nodes now: within a tenth of 3000 and of 3001, not of 2999.
  for (const Case& c : {Case{3000, 10, 12, true}, Case{2999, 10, 12, false}, Case{3000, 10, 265, true},
                        Case{3000, 10, 266, false}, Case{2048, 10, 11, false}, Case{2048, 10, 10, true}}) {
    stored(c.stored_nodes, c.stored_version);
    // Assigned directly because the cases step back in version, and set_version would then also
    // change the instance number.
    g.version = c.version;
    EXPECT_EQ(distinct_value_count(g, "T", "id"), c.reused ? 42u : 3300u)
        << c.stored_nodes << " nodes at version " << c.stored_version << ", asked at " << c.version;
  }
}

TEST(TypeTablesTest, ColumnStoreInstalledOnDemandAndKeysRebuilt) {
  DirGraph g = DirGraph::create();
  ASSERT_TRUE(intern_name(g.interner, "Person").ok());
  ASSERT_TRUE(intern_name(g.interner, "age").ok());
  ASSERT_TRUE(intern_name(g.interner, "zip").ok());
  g.node_type_metadata.make_mut()["Person"]["age"] = "Int64";
  // The metadata gives the type word for age and this call gives its slot. Together they let the
  // new store start with one Int64 column before any row exists.
  ASSERT_TRUE(register_property_keys(g, "Person", std::vector<InternedKey>{name_key("age")}).ok());
  storage::ColumnStore* store = ensure_column_store_for_push(g, "Person").value();
  ASSERT_EQ(store->columns.size(), 1u);
  EXPECT_EQ(store->columns[0]->type(), storage::ColumnType::Int64);
  // The store has no column for zip yet, so the push has to add one. The row is pushed before the
  // node is created because the node keeps only the row number.
  std::uint32_t row =
      storage::column_store_push_row(*store, std::vector<KeyValue>{{name_key("zip"), Value("x")}}).value();
  auto& heap = g.backend.heap_mut().graph;
  auto n =
      heap.add_node(storage::NodeRecord{Value(1), Value("t"), name_key("Person"), storage::ColumnarRow{row}}).value();
  // The second request must return the installed store; a fresh one would lose the row just
  // pushed.
  EXPECT_EQ(ensure_column_store_for_push(g, "Person").value(),
            &g.backend.heap_mut().column_stores.at(name_key("Person")).make_mut());
  EXPECT_TRUE(same(*storage::node_property_by_index(g.backend, n, name_key("zip")), Value("x")));

  ASSERT_TRUE(rebuild_property_keys(g).ok());
  const auto& slots = *g.property_keys->at("Person");
  // No row holds an age, yet it keeps slot 0. The rebuild therefore cannot draw its keys from the
  // row values alone, or slots would shift under the stored columns.
  EXPECT_EQ(slots.slot_of(name_key("age")), 0);
  EXPECT_EQ(slots.slot_of(name_key("zip")), 1);
}

// The key table built from the nodes by type is the one the walk of every
// node builds: types interleaved, a type whose first row lacks one of its
// store's keys, and nodes with properties of their own among the rows after
// the store adds no key (in the first and in a later range of nodes).
TEST(TypeTablesTest, PropertyKeysFromTheNodesByTypeMatchTheWalkOfEveryNode) {
  DirGraph g = DirGraph::create();
  for (const char* name : {"P", "Q", "age", "zip", "own", "late", "later"})
    ASSERT_TRUE(intern_name(g.interner, name).ok());
  storage::ColumnStore* store = ensure_column_store_for_push(g, "P").value();
  auto push_row = [&](std::vector<KeyValue> row) { return storage::column_store_push_row(*store, row).value(); };
  auto& heap = g.backend.heap_mut().graph;
  // Filled in the order the nodes are added, so each list names its type's nodes in the same order
  // as the full walk meets them.
  std::vector<storage::NodeIndex> p_nodes, q_nodes;
  auto add = [&](std::string_view type, std::variant<std::vector<KeyValue>, storage::ColumnarRow> props) {
    const storage::NodeIndex n =
        heap.add_node(storage::NodeRecord{Value::null(), Value::null(), name_key(type), std::move(props)}).value();
    (type == "P" ? p_nodes : q_nodes).push_back(n);
  };
  add("P", storage::ColumnarRow{push_row({{name_key("zip"), Value("x")}})});
  add("Q", std::vector<KeyValue>{{name_key("own"), Value(1)}});
  add("P", storage::ColumnarRow{push_row({{name_key("age"), Value(3)}, {name_key("zip"), Value("y")}})});
  add("P", std::vector<KeyValue>{{name_key("late"), Value(2)}});
  // Puts a long run of nodes between the one holding "late" and the one holding "later", so a key
  // that first appears far into the nodes is covered too.
  for (int i = 0; i < 70000; ++i) add("P", storage::ColumnarRow{push_row({{name_key("zip"), Value("z")}})});
  add("P", std::vector<KeyValue>{{name_key("later"), Value(4)}});
  add("Q", std::vector<KeyValue>{});

  // Copies each type's keys in slot order, so comparing two tables checks the slot numbers as well
  // as the set of keys.
  auto table = [&] {
    std::map<std::string, std::vector<InternedKey>> out;
    for (const auto& [type, slots] : *g.property_keys) out[type] = slots->keys;
    return out;
  };
  ASSERT_TRUE(rebuild_property_keys(g).ok());
  const auto walked = table();
  // zip, age, late and later. The key "own" belongs to Q and must not leak into P.
  EXPECT_EQ(walked.at("P").size(), 4u);
  // Starts again from an empty table; otherwise the second rebuild could pass by merely leaving
  // the first result in place.
  g.property_keys = make_cow<PropertyKeyTable>();
  const std::vector<TypeNodes> by_type = {{name_key("P"), p_nodes}, {name_key("Q"), q_nodes}};
  ASSERT_TRUE(rebuild_property_keys(g, by_type).ok());
  EXPECT_EQ(table(), walked);
}

}  // namespace
}  // namespace tessel

namespace tessel::graph_statistics_test {
namespace {

// Gives the triples a fixed order for comparison. The count is not part of the sort key, since
// source, connection and target together identify a row.
std::vector<ConnectivityTriple> sorted_triples(std::vector<ConnectivityTriple> rows) {
  std::sort(rows.begin(), rows.end(), [](const ConnectivityTriple& a, const ConnectivityTriple& b) {
    return std::tie(a.src, a.conn, a.tgt) < std::tie(b.src, b.conn, b.tgt);
  });
  return rows;
}

// Holds a small graph of three P and two C nodes with one KNOWS and one LIVES edge; C 5 has no
// edge. The members are public so that the change functions in the tests below can reach the graph
// and write().
class GraphStatisticsTest : public ::testing::Test {
 public:
  SharedDirGraph graph = make_cow<DirGraph>(DirGraph::create());

  void SetUp() override {
    write("CREATE (:P {id: 1})-[:KNOWS]->(:P {id: 2}), (:P {id: 3})-[:LIVES]->(:C {id: 4}), (:C {id: 5})");
  }

  // One counted write: the version rises, as every write entry does it.
  void write(const std::string& statement) {
    SCOPED_TRACE(statement);
    auto w = graph_mut(graph);
    // A failed ASSERT leaves only this helper, not the test that called it, so the test carries on
    // with the graph as it was.
    ASSERT_TRUE(w.ok());
    auto result = cypher::exec::execute_mut(**w, statement, {});
    ASSERT_TRUE(result.ok()) << result.error().to_string();
  }

  // Fills both caches and confirms they are held, so that a later "not held" can only come from
  // the change under test.
  void build() {
    ASSERT_TRUE(label_pair_counts(*graph).ok());
    ASSERT_NE(label_statistics(*graph), nullptr);
    ASSERT_TRUE(has_label_pair_counts(*graph) && has_label_statistics(*graph));
  }

  // Counts the pairs if they are not cached, so it fills the cache as a side effect. Ask
  // has_label_pair_counts before calling this, not after.
  std::vector<ConnectivityTriple> pairs() {
    auto rows = label_pair_counts(*graph);
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? sorted_triples(*rows) : std::vector<ConnectivityTriple>{};
  }
};

TEST_F(GraphStatisticsTest, BuiltOnlyOnRequestAndReadWithoutBuilding) {
  cypher::exec::DirGraphPlannerView view(*graph);
  EXPECT_FALSE(view.label_statistics().has_value());
  EXPECT_FALSE(view.label_pair_counts().has_value());
  EXPECT_FALSE(has_label_pair_counts(*graph)) << "the planner's reads build nothing";
  EXPECT_FALSE(has_label_statistics(*graph));

  // The view was made before the build and is not made again; it must see the new counts because
  // it reads the graph's caches when asked.
  build();
  EXPECT_EQ(label_statistics(*graph)->node_counts, (std::map<std::string, std::uint64_t>{{"C", 2}, {"P", 3}}));
  EXPECT_EQ(pairs(), (std::vector<ConnectivityTriple>{{"P", "KNOWS", "P", 1}, {"P", "LIVES", "C", 1}}));
  EXPECT_EQ(view.label_statistics(), (cypher::LabelCounts{{"C", 2}, {"P", 3}}));
  EXPECT_EQ(view.label_pair_counts(), (cypher::LabelPairCounts{{{"P", "KNOWS", "P"}, 1}, {{"P", "LIVES", "C"}, 1}}));

  // A secondary label counts beside the type of that name.
  write("MATCH (n:C {id: 5}) SET n:P");
  EXPECT_FALSE(has_label_statistics(*graph)) << "counted at an earlier state";
  // Three nodes of type P plus node 5 under its new secondary label. This call recounts, so the
  // check that the old statistics are gone has to come first.
  EXPECT_EQ(label_statistics(*graph)->node_counts.at("P"), 4u);
}

TEST_F(GraphStatisticsTest, EveryEdgeChangeDropsTheLabelPairCounts) {
  using Change = std::function<void(GraphStatisticsTest&)>;
  // Every entry must alter at least one pair count, since the loop demands different counts
  // afterwards. CREATE, for instance, takes KNOWS from 1 to 2, while DETACH DELETE of node 4 takes
  // the only LIVES edge with it.
  const std::pair<const char*, Change> changes[] = {
      {"CREATE", [](auto& t) { t.write("MATCH (a:P {id: 1}), (b:P {id: 3}) CREATE (a)-[:KNOWS]->(b)"); }},
      {"MERGE", [](auto& t) { t.write("MATCH (a:P {id: 2}), (b:C {id: 5}) MERGE (a)-[:LIVES]->(b)"); }},
      {"DELETE", [](auto& t) { t.write("MATCH ()-[r:KNOWS]->() DELETE r"); }},
      {"DETACH DELETE", [](auto& t) { t.write("MATCH (n:C {id: 4}) DETACH DELETE n"); }},
      {"bulk connection load",
       [](auto& t) {
         // One row joining P 2 to P 3, a pair without an edge so far, so exactly one connection is
         // created. This path runs without a Cypher statement and has to drop the caches itself.
         mutation::ColumnFrame frame{{{"s", mutation::ColumnKind::Int64, {Value(std::int64_t{2})}},
                                      {"t", mutation::ColumnKind::Int64, {Value(std::int64_t{3})}}}};
         mutation::ConnectionLoadSpec spec{"KNOWS", "P", "s", "P", "t"};
         auto w = graph_mut(t.graph);
         ASSERT_TRUE(w.ok());
         auto report = mutation::add_connections_batch(**w, frame, spec);
         ASSERT_TRUE(report.ok()) << report.error().to_string();
         EXPECT_EQ(report->connections_created, 1u);
       }},
      {"node set removal",
       [](auto& t) {
         auto w = graph_mut(t.graph);
         ASSERT_TRUE(w.ok());
         // Node 3 is the source of the LIVES edge, so removing the node removes that edge as well.
         auto node = indexes::lookup_node_by_id(**w, "P", Value(std::int64_t{3}));
         ASSERT_TRUE(node.has_value());
         auto removed = detach_delete_nodes(**w, NodeRemovalSet{*node});
         ASSERT_TRUE(removed.ok());
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    graph = make_cow<DirGraph>(DirGraph::create());
    // Run by hand on a fresh graph in each round, so that changes do not pile up and each case
    // starts from the same five nodes.
    SetUp();
    build();
    const std::vector<ConnectivityTriple> before = pairs();
    change(*this);
    // Both questions must be asked before pairs() below, which would fill the pair cache again.
    EXPECT_FALSE(has_label_pair_counts(*graph));
    EXPECT_FALSE(has_label_statistics(*graph));
    const std::vector<ConnectivityTriple> after = pairs();
    EXPECT_NE(after, before);
    // The recount must agree with connectivity computed straight from the edges, which catches a
    // cache that was dropped but then refilled wrongly.
    EXPECT_EQ(after, sorted_triples(compute_type_connectivity(*graph).value()));
  }

  // A write that moves no edge keeps the label-pair counts; the per-label
  // counts belong to the state they were counted at.
  graph = make_cow<DirGraph>(DirGraph::create());
  SetUp();
  build();
  write("MATCH (n:P {id: 1}) SET n.x = 1");
  EXPECT_TRUE(has_label_pair_counts(*graph));
  EXPECT_FALSE(has_label_statistics(*graph));
}

TEST_F(GraphStatisticsTest, ACopyStartsWithoutEitherCache) {
  build();
  const SharedDirGraph reader = graph;
  DirGraph& copy = dir_graph_make_mut(graph);
  EXPECT_NE(copy.instance, reader->instance);
  EXPECT_FALSE(has_label_pair_counts(copy));
  EXPECT_FALSE(has_label_statistics(copy));
  EXPECT_TRUE(has_label_pair_counts(*reader) && has_label_statistics(*reader)) << "the source keeps its own";
}

TEST_F(GraphStatisticsTest, StatsCountSlotsTombstonesAndRegistries) {
  const GraphStats fresh = graph_stats(DirGraph::create());
  EXPECT_EQ(fresh.node_capacity, 0u);
  EXPECT_EQ(fresh.fragmentation_ratio, 0.0);
  EXPECT_FALSE(fresh.columnar_is_mapped || fresh.edges_mapped);

  GraphStats s = graph_stats(*graph);
  EXPECT_EQ(std::make_tuple(s.node_count, s.node_capacity, s.node_tombstones), std::make_tuple(5u, 5u, 0u));
  EXPECT_EQ(std::make_tuple(s.edge_count, s.edge_capacity, s.edge_tombstones), std::make_tuple(2u, 2u, 0u));
  EXPECT_EQ(s.type_count, 2u);
  // Nothing has been deleted yet, so every stored row still belongs to a node.
  EXPECT_EQ(s.columnar_total_rows, s.columnar_live_rows);

  write("MATCH (n:C {id: 4}) DETACH DELETE n");
  s = graph_stats(*graph);
  // A deletion frees no slot: capacity stays at 5 and the empty slot counts as a tombstone. The
  // ratio below is 1 tombstone over 5 slots, or 0.2.
  EXPECT_EQ(std::make_tuple(s.node_count, s.node_capacity, s.node_tombstones), std::make_tuple(4u, 5u, 1u));
  EXPECT_EQ(std::make_tuple(s.edge_count, s.edge_capacity, s.edge_tombstones), std::make_tuple(1u, 2u, 1u));
  EXPECT_DOUBLE_EQ(s.fragmentation_ratio, 0.2);
}

TEST_F(GraphStatisticsTest, MixedColumnsHoldingOneTypeAreRebuiltNarrow) {
  write("CREATE (:N {id: 1, x: 1}), (:N {id: 2, x: 'a'})");
  // Both values are integers now, but overwriting the text does not narrow the column by itself;
  // it stays Mixed until a rebuild.
  write("MATCH (n:N {id: 2}) SET n.x = 2");
  auto x_column = [&]() -> std::optional<storage::ColumnType> {
    const storage::SharedColumnStore* store = storage::column_store_for_type(graph->backend, name_key("N"));
    if (store == nullptr || !(*store)->key_slots) return std::nullopt;
    std::optional<std::uint16_t> slot = (*store)->key_slots->slot_of(name_key("x"));
    // A key may have a slot for which this store holds no column, so the index is checked before
    // use.
    if (!slot || *slot >= (*store)->columns.size()) return std::nullopt;
    return (*store)->columns[*slot]->type();
  };
  // Finds the node by id and then reads its property, so it would notice a rebuild that put a
  // value in the wrong row.
  auto x_is = [&](std::int64_t id, std::int64_t want) {
    auto node = indexes::lookup_node_by_id(*graph, "N", Value(id));
    if (!node) return false;
    std::optional<Value> x = storage::node_property_by_index(graph->backend, *node, name_key("x"));
    return x && storage::testing::same(*x, Value(want));
  };
  ASSERT_EQ(x_column(), storage::ColumnType::Mixed);
  auto narrowed = narrow_mixed_column_stores(dir_graph_make_mut(graph));
  ASSERT_TRUE(narrowed.ok());
  EXPECT_EQ(*narrowed, 1u);
  EXPECT_EQ(x_column(), storage::ColumnType::Int64);
  EXPECT_TRUE(x_is(1, 1) && x_is(2, 2));
  // Nothing is left to narrow.
  EXPECT_EQ(narrow_mixed_column_stores(dir_graph_make_mut(graph)).value(), 0u);
  // A column whose values disagree stays Mixed, its store not rebuilt.
  write("MATCH (n:N {id: 2}) SET n.x = 'b'");
  ASSERT_EQ(x_column(), storage::ColumnType::Mixed);
  EXPECT_FALSE(storage::mixed_columns_may_narrow(**storage::column_store_for_type(graph->backend, name_key("N"))));
  EXPECT_EQ(narrow_mixed_column_stores(dir_graph_make_mut(graph)).value(), 0u);
  EXPECT_EQ(x_column(), storage::ColumnType::Mixed);
}

// The stores a save writes in another form than the graph holds them.
class PreparedStoresTest : public GraphStatisticsTest {
 public:
  // The pointer is borrowed from the graph. It must not be used once the graph has replaced that
  // store.
  const storage::ColumnStore* store_of(const DirGraph& g, std::string_view type) {
    const storage::SharedColumnStore* store = storage::column_store_for_type(g.backend, name_key(type));
    return store == nullptr ? nullptr : store->get();
  }
  std::optional<storage::ColumnType> column_type(const storage::ColumnStore& store, std::string_view key) {
    std::optional<std::uint16_t> slot = store.key_slots ? store.key_slots->slot_of(name_key(key)) : std::nullopt;
    if (!slot || *slot >= store.columns.size()) return std::nullopt;
    return store.columns[*slot]->type();
  }
  // Runs the query on a copy, since the executor wants a mutable graph and the one under test must
  // keep its stores and caches. The result is flattened cell by cell, with the type shown in each
  // cell, so 1 and 1.0 do not compare equal.
  std::vector<std::string> reads(const std::string& query) {
    DirGraph copy = *graph;
    auto result = cypher::exec::execute_mut(copy, query, {});
    EXPECT_TRUE(result.ok()) << result.error().to_string();
    std::vector<std::string> out;
    if (result.ok())
      for (const auto& row : result->rows)
        for (const Value& v : row) out.push_back(storage::testing::show(v));
    return out;
  }
  // Returns a pointer into the given vector, valid only as long as that vector; null means the
  // type's store is not listed.
  const PreparedColumnStore* prepared_for(const std::vector<PreparedColumnStore>& all, std::string_view type) {
    for (const PreparedColumnStore& p : all)
      if (p.type == name_key(type)) return &p;
    return nullptr;
  }
};

TEST_F(PreparedStoresTest, OnlyStoresWrittenOtherwiseAreListedAndTheGraphIsLeftAsItIs) {
  // N.x: integers once the float's node is gone; M.y: an integer and a text;
  // D: every node deleted.
  write("CREATE (:N {id: 1, x: 1, y: 'a'}), (:N {id: 2, x: 2.5}), (:N {id: 3, x: 3}), (:N {id: 4})");
  write("MATCH (n:N {id: 2}) DELETE n");
  write("CREATE (:M {id: 1, y: 1}), (:M {id: 2, y: 'b'}), (:D {id: 1, z: 1}), (:D {id: 2, z: 'c'})");
  write("MATCH (n:D) DELETE n");
  // Covers every type, so the same query after the stores are swapped shows any value that moved,
  // changed type or was lost.
  const std::vector<std::string> before =
      reads("MATCH (n) RETURN labels(n), n.id, n.x, n.y, n.z ORDER BY n.id, labels(n)");
  // Used for the row count comparison below, and only before the prepared stores are adopted,
  // which replaces this store.
  const storage::ColumnStore* n_store = store_of(*graph, "N");
  ASSERT_NE(n_store, nullptr);
  ASSERT_EQ(column_type(*n_store, "x"), storage::ColumnType::Mixed);

  auto prepared = prepare_column_stores(*graph);
  ASSERT_TRUE(prepared.ok()) << prepared.error().to_string();
  const PreparedColumnStore* n = prepared_for(*prepared, "N");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(prepared_for(*prepared, "M"), nullptr) << "M holds two types under y";
  // D's rows are all removed, so nothing it holds votes: its store is
  // rebuilt with its rows still removed.
  const PreparedColumnStore* d = prepared_for(*prepared, "D");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->prepared->row_count, 2u);
  EXPECT_EQ(d->prepared->removed_rows, (std::vector<std::uint8_t>{1, 1}));
  EXPECT_EQ(prepared->size(), 2u) << "P and C hold typed columns only";
  EXPECT_EQ(column_type(*n->prepared, "x"), storage::ColumnType::Int64);
  EXPECT_EQ(n->prepared->row_count, n_store->row_count) << "every row keeps its number";
  EXPECT_EQ(column_type(*store_of(*graph, "N"), "x"), storage::ColumnType::Mixed) << "the graph is not changed";

  // Taken while the graph holds the same store: the reads are unchanged.
  EXPECT_EQ(adopt_prepared_column_stores(dir_graph_make_mut(graph), *prepared), 2u);
  EXPECT_EQ(column_type(*store_of(*graph, "N"), "x"), storage::ColumnType::Int64);
  EXPECT_EQ(reads("MATCH (n) RETURN labels(n), n.id, n.x, n.y, n.z ORDER BY n.id, labels(n)"), before);
  EXPECT_TRUE(prepare_column_stores(*graph)->empty()) << "nothing is left to write otherwise";

  // A store written to since it was prepared is not replaced.
  write("CREATE (:M {id: 3, y: 'c'})");
  // Turns the last live text but one into a number; once node 3 is deleted, y holds just 1 and 2,
  // so M now qualifies for a narrower store.
  write("MATCH (n:M) WHERE n.id = 2 SET n.y = 2");
  write("MATCH (n:M) WHERE n.id = 3 DELETE n");
  auto again = prepare_column_stores(*graph);
  ASSERT_TRUE(again.ok());
  ASSERT_NE(prepared_for(*again, "M"), nullptr);
  // Makes the prepared M store out of date. Adopting it would bring back the number 1 for node 1,
  // which the final read would show as Int64(1) in place of String(a).
  write("MATCH (n:M {id: 1}) SET n.y = 'a'");
  EXPECT_EQ(adopt_prepared_column_stores(dir_graph_make_mut(graph), *again), 0u);
  EXPECT_EQ(reads("MATCH (n:M) RETURN n.id, n.y ORDER BY n.id"),
            (std::vector<std::string>{"Int64(1)", "String(a)", "Int64(2)", "Int64(2)"}));
}

TEST_F(PreparedStoresTest, TailLayersAreFoldedForTheSaveAndBeforeReplayedWrites) {
  write("UNWIND range(1, 16384) AS i CREATE (:T {id: i, x: i})");
  // Set while graph is still the sole holder, so the change lands in the store that reader will
  // share. After the second handle exists, this mutable access would itself copy the graph.
  storage::backend_column_stores_mut(dir_graph_make_mut(graph).backend)[name_key("T")].make_mut().split_state =
      storage::TailSplit::Armed;
  const SharedDirGraph reader = graph;  // shares the columns, so the next row opens a tail
  write("CREATE (:T {id: 0, x: 7})");
  ASSERT_TRUE(store_of(*graph, "T")->tail);
  const std::vector<std::string> before = reads("MATCH (n:T) WHERE n.id < 3 RETURN n.id, n.x ORDER BY n.id");
  // Id 0 sits in the tail and ids 1 and 2 in the rows below it, so this read crosses both layers.
  // It is an ASSERT because the later comparison relies on it.
  ASSERT_EQ(before, (std::vector<std::string>{"Int64(0)", "Int64(7)", "Int64(1)", "Int64(1)", "Int64(2)", "Int64(2)"}));

  auto prepared = prepare_column_stores(*graph);
  ASSERT_TRUE(prepared.ok());
  const PreparedColumnStore* t = prepared_for(*prepared, "T");
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->prepared->tail);
  // 16384 rows from the first write plus the one in the tail; folding may not drop or repeat a
  // row.
  EXPECT_EQ(t->prepared->row_count, 16385u);
  EXPECT_TRUE(store_of(*graph, "T")->tail) << "the graph keeps its layers";

  // The replay's merge replaces the live store; a plain store is left alone.
  auto merged = merge_column_store_layers(dir_graph_make_mut(graph), name_key("T"));
  ASSERT_TRUE(merged.ok());
  EXPECT_TRUE(*merged);
  EXPECT_FALSE(store_of(*graph, "T")->tail);
  EXPECT_EQ(column_type(*store_of(*graph, "T"), "x"), storage::ColumnType::Int64);
  EXPECT_EQ(reads("MATCH (n:T) WHERE n.id < 3 RETURN n.id, n.x ORDER BY n.id"), before);
  // False means there was nothing to merge. A type without any store gives the same answer and not
  // an error.
  EXPECT_FALSE(merge_column_store_layers(dir_graph_make_mut(graph), name_key("T")).value());
  EXPECT_FALSE(merge_column_store_layers(dir_graph_make_mut(graph), name_key("Nothing")).value());
  EXPECT_FALSE(store_of(*reader, "T")->tail) << "the earlier state never saw the tail";
}

}  // namespace
}  // namespace tessel::graph_statistics_test
