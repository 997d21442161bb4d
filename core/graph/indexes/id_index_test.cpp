/*
 * Checks IdIndex, which finds a node by its type and id, over three sources: a mapped file, maps
 * built on demand and layers of edits above either. The fixture writes a small index file and
 * loads it into mapped_, which its tests wrap, defer or adopt; the builder passed to a lookup
 * shows whether the index answered by itself or had to build. The graph tests then drive the same
 * index through DirGraph, where nodes are added first and the index is made by a lookup or by
 * ensure_id_index. The last test covers type-name, alias, property-type and connection-type rules.
 */
#include "graph/indexes/id_index.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "graph/dir_graph/type_id_index_entries.h"

namespace tessel::indexes::id_index_test {
namespace {

// Spells an Int64 id, so that a test can set it against a UniqueId or a double of the same number.
const Value I(std::int64_t v) { return Value(v); }

// A mapped index with City as an Int64 payload (ids 1, 2, 3 -> nodes 10, 11,
// 12) and Person as an Integer payload (UniqueId 7 -> node 1).
class IdIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessel_idi_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Loading takes the interner as well as the file, so both type names are put there before
    // load_id_indices runs.
    for (const char* name : {"Person", "City"}) interner_.insert_unchecked(name_key(name), name);
    IdMap city = IdMap::general();
    for (std::int64_t i = 1; i <= 3; ++i) city.insert(I(i), static_cast<NodeIndex>(9 + i));
    IdMap person = IdMap::integer();
    person.insert(Value(UniqueId{7}), 1);
    std::vector<PreparedIdEntry> entries;
    entries.push_back(**prepare_owned_id_entry(city, name_key("City"), std::nullopt));
    entries.push_back(**prepare_owned_id_entry(person, name_key("Person"), std::nullopt));
    ASSERT_TRUE(write_id_index_file(dir_, encode_id_index_file(std::move(entries))).ok());
    mapped_ = **load_id_indices(dir_, interner_);
  }
  // Runs while mapped_ is still held: on POSIX a mapping outlives the removal of its file's name.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  StringInterner interner_;
  SharedMappedIdIndex mapped_;
};

IdMapBuilder fails_if_called() {
  // ADD_FAILURE records the failure without leaving the function, so the builder still has to
  // return a map.
  return [] {
    ADD_FAILURE() << "built although the index holds the type";
    return IdMap::general();
  };
}

TEST_F(IdIndexTest, ServesTheMappedFileUntilATypeIsWritten) {
  IdIndex idx = IdIndex::from_mapped(mapped_);
  EXPECT_TRUE(idx.has_id_index("City"));
  // The file holds City's ids as Int64, yet UniqueId 2 finds node 9 + 2 = 11: integer ids match
  // across the two kinds.
  EXPECT_EQ(idx.lookup_node_by_id("City", Value(UniqueId{2}), fails_if_called()), 11u);
  EXPECT_EQ(idx.id_index_len("City"), 3u);
  EXPECT_FALSE(idx.id_index_len("Person").has_value());  // only Int64 payloads count here
  EXPECT_EQ(idx.reusable_id_index_file(), mapped_->path);
  EXPECT_EQ(idx.indexed_type_count(), 2u);

  // A write to an Int64 type layers over the payload without decoding it.
  IdIndexEntry& city = idx.id_index_entry_mut("City");
  ASSERT_NE(city.layered(), nullptr);
  EXPECT_TRUE(std::holds_alternative<MappedBase>(city.layered()->base));
  insert_id_into_entry(city, I(4), 13);
  // The pair names the id as UniqueId 1 while the payload has Int64 1; the removal must still hide
  // node 10.
  EXPECT_TRUE(idx.remove_id_pairs("City", {{Value(UniqueId{1}), 10}}));
  EXPECT_FALSE(idx.find_indexed_node("City", I(1)).has_value());
  EXPECT_EQ(idx.find_indexed_node("City", Value(4.0)), 13u);
  // Three ids in the file, plus 4 added, less 1 removed, is 3 again.
  EXPECT_EQ(idx.id_index_len("City"), 3u);
  // The file no longer tells the whole state once a layer lies over it, so it cannot be offered
  // for reuse.
  EXPECT_FALSE(idx.reusable_id_index_file().has_value());
  // Unlike the lookups above, this probe does not turn UniqueId 2 into Int64 2: it reports a miss,
  // along with the 3 ids the type holds.
  auto probe = idx.probe_id_exact("City", Value(UniqueId{2}));
  ASSERT_TRUE(probe.has_value());
  EXPECT_FALSE(std::get<0>(*probe));  // exact keys only
  EXPECT_EQ(std::get<2>(*probe), 3u);

  // So does a write to an Integer type.
  IdIndexEntry& person = idx.id_index_entry_mut("Person");
  ASSERT_NE(person.layered(), nullptr);
  EXPECT_TRUE(std::holds_alternative<MappedBase>(person.layered()->base));
  EXPECT_EQ(idx.find_indexed_node("Person", I(7)), 1u);
}

TEST_F(IdIndexTest, InvalidationHidesTheFileUntilRebuilt) {
  IdIndex idx = IdIndex::from_mapped(mapped_);
  idx.invalidate_id_index("City");
  EXPECT_FALSE(idx.has_id_index("City"));
  EXPECT_FALSE(idx.find_indexed_node("City", I(1)).has_value());
  // The builder maps id 1 to node 50 where the file has 10, so the result tells which of the two
  // answered.
  int builds = 0;
  IdMapBuilder rebuild = [&] {
    ++builds;
    IdMap m = IdMap::general();
    m.insert(I(1), 50);
    return m;
  };
  EXPECT_EQ(idx.lookup_node_by_id("City", I(1), rebuild), 50u);
  // A miss in a map already built is a final answer: it must not run the builder again, hence one
  // build for two lookups.
  EXPECT_EQ(idx.lookup_node_by_id("City", I(9), rebuild), std::nullopt);
  EXPECT_EQ(builds, 1);

  // Drops the City map built above as well as the file's Person, which leaves no type indexed.
  idx.invalidate_all_id_indexes();
  EXPECT_FALSE(idx.has_id_index("Person"));
  EXPECT_EQ(idx.indexed_type_count(), 0u);
}

TEST_F(IdIndexTest, ADeferredFileIsMadeOnceByTheFirstAskForATypeItMayList) {
  // Atomic because the builder that raises it may run on any of the reader threads below.
  std::atomic<int> made{0};
  auto deferred = [&](MappedIdIndexBuilder build) {
    // The names are given up front, so the index can tell which types the file may list without
    // making it.
    return IdIndex::deferred_mapped(NameSet{"City", "Person"}, std::move(build));
  };
  auto counted = [&]() -> MappedIdIndexBuilder {
    return [&] {
      ++made;
      return mapped_;
    };
  };

  // Types it cannot list, and an invalidation, leave it unmade.
  IdIndex idx = deferred(counted());
  // Other is not among the names given, so the answer is no without running the builder.
  EXPECT_FALSE(idx.has_id_index("Other"));
  EXPECT_FALSE(idx.find_indexed_node("Other", I(1)).has_value());
  idx.invalidate_id_index("Person");
  EXPECT_FALSE(idx.has_id_index("Person"));
  EXPECT_EQ(made.load(), 0);

  // First lookups from many threads, on the index and on a copy, make it once.
  const IdIndex copy = idx;
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run; even threads read
    // idx and odd ones its copy.
    readers.emplace_back([&, t] {
      const IdIndex& on = t % 2 == 0 ? idx : copy;
      for (std::int64_t i = 1; i <= 3; ++i)
        if (on.lookup_node_by_id("City", I(i), fails_if_called()) != static_cast<NodeIndex>(9 + i)) ++wrong;
    });
  }
  // The joins come before the counters are read, and before the locals the threads hold by
  // reference can go.
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(made.load(), 1);
  // The same object the builder returned, not another load of the file.
  EXPECT_EQ(idx.mapped(), mapped_);
  EXPECT_EQ(idx.indexed_type_count(), 1u);  // Person stays hidden

  // An edit layers over the file it made; the copy keeps the file as it is.
  IdIndex edited = deferred(counted());
  insert_id_into_entry(edited.id_index_entry_mut("City"), I(4), 13);
  // One for idx and its copy together, and one for this separate index, whose first write also
  // needs the file.
  EXPECT_EQ(made.load(), 2);
  ASSERT_NE(edited.entry("City")->layered(), nullptr);
  EXPECT_TRUE(std::holds_alternative<MappedBase>(edited.entry("City")->layered()->base));
  EXPECT_EQ(edited.find_indexed_node("City", I(4)), 13u);
  EXPECT_EQ(edited.find_indexed_node("City", I(1)), 10u);
  // Both indexes stand on the same mapped_, so id 4 must live in the edited layer alone.
  EXPECT_FALSE(copy.find_indexed_node("City", I(4)).has_value());

  // Invalidated as a whole before any use: never made, maps are built.
  IdIndex dropped = deferred(counted());
  dropped.invalidate_all_id_indexes();
  IdMap rebuilt = IdMap::general();
  rebuilt.insert(I(1), 40);
  // Node 40 comes from the builder; the file would have given 10.
  EXPECT_EQ(dropped.lookup_node_by_id("City", I(1), [&] { return rebuilt; }), 40u);
  EXPECT_EQ(made.load(), 2);

  // A file that cannot be made leaves every type to its map.
  IdIndex unmade = deferred([] { return SharedMappedIdIndex(); });
  // The builder returned a null pointer: the names it was declared with no longer count as
  // indexed.
  EXPECT_FALSE(unmade.has_id_index("City"));
  EXPECT_EQ(unmade.lookup_node_by_id("City", I(1), [&] { return rebuilt; }), 40u);
}

TEST_F(IdIndexTest, AdoptingAPublishedFile) {
  IdIndex idx;
  IdMap city = IdMap::general();
  city.insert(I(1), 10);
  idx.install_id_index("City", city);
  // A returned text is the reason for refusal. The live City has only 1 -> 10 while the file lists
  // three ids.
  auto refused = idx.install_mapped_id_index(mapped_);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, "the published id index for type 'City' differs from the live one");
  // A refusal leaves the index without a mapped file, not half adopted.
  EXPECT_FALSE(idx.mapped());

  // Adds 2 -> 11 and 3 -> 12, after which the live map equals the file's City and adoption can go
  // through.
  for (std::int64_t i = 2; i <= 3; ++i) city.insert(I(i), static_cast<NodeIndex>(9 + i));
  idx.install_id_index("City", city);
  EXPECT_FALSE(idx.install_mapped_id_index(mapped_).has_value());
  EXPECT_EQ(idx.entry("City"), nullptr);  // served from the file again
  EXPECT_EQ(idx.find_indexed_node("City", I(3)), 12u);
}

TEST_F(IdIndexTest, CopiesAreIsolatedAndCollapseWhenAlone) {
  IdIndex a;
  IdMap m = IdMap::general();
  m.insert(Value("x"), 1);
  a.install_id_index("T", m);
  IdIndex b = a;
  // Asked for once with nothing written and again for the insert, while b still shares the map; b
  // must notice neither.
  a.id_index_entry_mut("T");
  insert_id_into_entry(a.id_index_entry_mut("T"), Value("y"), 2);
  // b's removal goes into its own layer, so a keeps x just as b never sees y.
  EXPECT_TRUE(b.remove_id_pairs("T", {{Value("x"), 1}}));
  EXPECT_EQ(a.find_indexed_node("T", Value("x")), 1u);
  EXPECT_FALSE(b.find_indexed_node("T", Value("x")).has_value());
  EXPECT_FALSE(b.find_indexed_node("T", Value("y")).has_value());

  a.collapse_all_layers();
  EXPECT_FALSE(a.entry("T")->is_owned());  // b still shares the parent
  // Releases b's hold on the shared parent; only then can the second collapse fold x and y into
  // one owned map of 2 ids.
  b = IdIndex{};
  a.collapse_all_layers();
  EXPECT_TRUE(a.entry("T")->is_owned());
  EXPECT_EQ(a.id_index_len("T"), 2u);
}

// --- Through a graph ---

NodeIndex add_node(DirGraph& g, std::string_view type, Value id) {
  // The node goes into the graph and its type's list, but id_index is left alone: a test that
  // already has an index for the type must insert the id itself.
  storage::NodeRecord rec{std::move(id), Value("t"), name_key(type), std::vector<storage::KeyValue>{}};
  NodeIndex n = *g.backend.heap_mut().graph.add_node(std::move(rec));
  // EXPECT rather than ASSERT, which needs a function returning void.
  EXPECT_TRUE(g.type_index.append(type, n).ok());
  return n;
}

TEST(GraphIdIndex, BuildsOnFirstLookupWithAliasesAndDuplicates) {
  DirGraph g = DirGraph::create();
  add_node(g, "P", Value(UniqueId{7}));
  // Int64 7 counts as the same id as UniqueId 7, so this later node takes it over.
  NodeIndex second = add_node(g, "P", I(7));
  NodeIndex s1 = add_node(g, "P", Value("dup"));
  NodeIndex s2 = add_node(g, "P", Value("dup"));
  NodeIndex f = add_node(g, "P", Value(5.5));
  (void)s1;
  std::vector<std::string> warnings;
  {
    // Collects around the first lookup, the one that builds the map and so meets the duplicates.
    ScopedWarningCollector collect(warnings);
    EXPECT_EQ(lookup_node_by_id(g, "P", Value(UniqueId{7})), second);
  }
  ASSERT_EQ(warnings.size(), 1u);
  // Two nodes lose their id to a later one, the first 7 and the first dup; one message carries the
  // count of 2.
  EXPECT_EQ(warnings[0], duplicate_id_message("P", 2));
  EXPECT_EQ(lookup_node_by_id(g, "P", Value(7.0)), second);
  EXPECT_EQ(lookup_node_by_id(g, "P", Value("dup")), s2);
  EXPECT_EQ(lookup_node_by_id(g, "P", Value(5.5)), f);
  // 5.5 is not cut down to 5: a double stands for an integer id only when it is whole, as 7.0 is
  // above.
  EXPECT_FALSE(lookup_node_by_id(g, "P", I(5)).has_value());
  EXPECT_FALSE(lookup_node_by_id(g, "Nobody", I(5)).has_value());
  EXPECT_NE(g.id_index.entry("Nobody"), nullptr);  // an empty type is built once

  // Nodes without an id are indexed under Null, the last one winning.
  add_node(g, "N", Value());
  NodeIndex last_null = add_node(g, "N", Value());
  {
    ScopedWarningCollector collect(warnings);
    EXPECT_EQ(lookup_node_by_id(g, "N", Value()), last_null);
  }

  // All UniqueIds: the compact Integer form.
  DirGraph h = DirGraph::create();
  add_node(h, "Q", Value(UniqueId{1}));
  add_node(h, "Q", Value(UniqueId{2}));
  EXPECT_TRUE(build_id_map(h, "Q").is_integer());
}

TEST(GraphIdIndex, GraphCopiesShareIndexesCopyOnWrite) {
  SharedDirGraph a = make_cow<DirGraph>(DirGraph::create());
  DirGraph& ga = dir_graph_make_mut(a);
  NodeIndex n0 = add_node(ga, "P", Value("a"));
  // Built before the snapshot is taken, so that both graphs start from one shared index.
  ensure_id_index(ga, "P");
  SharedDirGraph b = a;                  // a snapshot
  DirGraph& gb = dir_graph_make_mut(b);  // copies: the index levels are shared
  NodeIndex n1 = add_node(gb, "P", Value("b"));
  // The type's index already exists, so the new id is entered by hand; the entry asked for here is
  // b's own and a's stays as it was.
  insert_id_into_entry(gb.id_index.id_index_entry_mut("P"), Value("b"), n1);

  EXPECT_EQ(lookup_node_by_id(*b, "P", Value("b")), n1);
  EXPECT_EQ(lookup_node_by_id(*b, "P", Value("a")), n0);
  EXPECT_FALSE(a->id_index.find_indexed_node("P", Value("b")).has_value());
  EXPECT_EQ(a->type_index.nodes_of_type("P")->size(), 1u);
  EXPECT_EQ(b->type_index.nodes_of_type("P")->size(), 2u);

  a = SharedDirGraph{};  // the snapshot goes; b's next write folds its levels
  // The folding happens inside this call, so it has to come after a has let go; before that the
  // parent levels are still shared.
  DirGraph& only = dir_graph_make_mut(b);
  EXPECT_TRUE(only.id_index.entry("P")->is_owned());
  EXPECT_EQ(only.type_index.bucket("P")->levels.size(), 1u);
  EXPECT_EQ(lookup_node_by_id(only, "P", Value("a")), n0);
}

TEST(GraphTypeLookups, Rules) {
  DirGraph g = DirGraph::create();
  add_node(g, "TesselRecipe", Value("r"));
  add_node(g, "tesselrecipe", Value("r2"));
  add_node(g, "Person", Value("p"));
  auto names = node_type_names(g);
  // Sorted so that the check does not rest on the order of the names; capitals come before small
  // letters.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Person", "tesselrecipe"}));

  // The two aliases differ in case alone, and only the capitalised one is reported.
  g.id_field_aliases.make_mut()["A"] = "title";
  g.id_field_aliases.make_mut()["B"] = "Title";
  EXPECT_FALSE(id_alias_for_type(g, "A").has_value());
  EXPECT_EQ(id_alias_for_type(g, "B"), "Title");

  // An empty result means the first type can stand: the same name in another case, a Null, or
  // anything met by mixed changes nothing. Unknown gives way to the new type, and two differing
  // types become mixed.
  EXPECT_FALSE(merged_property_type("string", "String").has_value());
  EXPECT_FALSE(merged_property_type("int64", "Null").has_value());
  EXPECT_EQ(merged_property_type("Unknown", "int64"), "int64");
  EXPECT_EQ(merged_property_type("int64", "float64"), "mixed");
  EXPECT_FALSE(merged_property_type("mixed", "int64").has_value());

  g.connection_type_keys.insert(name_key("KNOWS"));
  // Indexing by a new name is enough to create its metadata entry, with default contents.
  g.connection_type_metadata.make_mut()["LIKES"];
  EXPECT_TRUE(has_connection_type(g, "KNOWS"));
  EXPECT_FALSE(has_connection_type(g, "LIKES"));  // the key set decides alone
  // With no keys left the metadata is consulted instead, so the two answers swap.
  g.connection_type_keys.clear();
  EXPECT_TRUE(has_connection_type(g, "LIKES"));
  EXPECT_FALSE(has_connection_type(g, "KNOWS"));
}

}  // namespace
}  // namespace tessel::indexes::id_index_test
