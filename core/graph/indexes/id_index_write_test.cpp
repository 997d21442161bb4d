#include "graph/indexes/id_index_write.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/file_system.h"

namespace tessel::indexes::id_index_write_test {
namespace {

const Value I(std::int64_t v) { return Value(v); }

class IdIndexWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessel_idw_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directory(dir_ + "/a");
    std::filesystem::create_directory(dir_ + "/b");
    for (const char* name : {"City", "Person", "Doc"}) interner_.insert_unchecked(name_key(name), name);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  SharedMappedIdIndex load(const std::string& sub) {
    auto r = load_id_indices(dir_ + "/" + sub, interner_);
    EXPECT_TRUE(r.ok() && r->has_value());
    return r.ok() && r->has_value() ? **r : nullptr;
  }
  std::string bytes_of(const std::string& sub) { return *platform::read_file(dir_ + "/" + sub + "/id_indices.bin"); }

  std::string dir_;
  StringInterner interner_;
  TypeIndex types_;
};

TEST_F(IdIndexWriteTest, EmptyIndexWritesTheHeaderOnly) {
  IdIndex idx;
  ASSERT_TRUE(write_id_indices(dir_ + "/a", idx, types_, interner_).ok());
  EXPECT_EQ(bytes_of("a").size(), 32u);
}

TEST_F(IdIndexWriteTest, CoverageDecidesWhatIsWritten) {
  for (NodeIndex n = 0; n < 4; ++n) ASSERT_TRUE(types_.append("Person", n).ok());
  IdIndex idx;
  IdMap three = IdMap::integer();
  for (std::uint32_t i = 0; i < 3; ++i) three.insert(Value(UniqueId{i}), i);
  idx.install_id_index("Person", three);
  ASSERT_TRUE(write_id_indices(dir_ + "/a", idx, types_, interner_).ok());
  EXPECT_TRUE(load("a")->directory.empty());

  three.insert(Value(UniqueId{9}), 3);
  idx.install_id_index("Person", three);
  ASSERT_TRUE(write_id_indices(dir_ + "/a", idx, types_, interner_).ok());
  auto m = load("a");
  ASSERT_NE(m->entry("Person"), nullptr);
  EXPECT_EQ(m->entry("Person")->kind, IdPayloadKind::Integer);
  EXPECT_EQ(m->entry("Person")->payload_len, 32u);
}

// Uniqueid ids joined by int64 ones are written as one sorted Int64 array,
// found under either kind after a load, and a later int64 id merges over it.
TEST_F(IdIndexWriteTest, UniqueIdsJoinedByInt64IdsAreWrittenAsInt64) {
  for (NodeIndex n = 0; n < 4; ++n) ASSERT_TRUE(types_.append("Person", n).ok());
  IdMap ids = IdMap::integer();
  for (std::uint32_t i : {9u, 2u, 5u}) ids.insert(Value(UniqueId{i}), i);
  ids.insert(I(-1), 3);
  ASSERT_NE(ids.general_table(), nullptr) << "the int64 id turns the map general";
  IdIndex idx;
  idx.install_id_index("Person", ids);
  ASSERT_TRUE(write_id_indices(dir_ + "/a", idx, types_, interner_).ok());
  auto m = load("a");
  ASSERT_NE(m->entry("Person"), nullptr);
  EXPECT_EQ(m->entry("Person")->kind, IdPayloadKind::Int64);
  EXPECT_EQ(m->entry("Person")->count, 4u);
  for (const auto& [id, node] :
       std::vector<std::pair<Value, NodeIndex>>{{Value(UniqueId{2}), 2}, {I(5), 5}, {Value(9.0), 9}, {I(-1), 3}})
    EXPECT_EQ(mapped_id_lookup(*m, "Person", id), std::optional<NodeIndex>(node));
  EXPECT_EQ(mapped_id_lookup(*m, "Person", I(3)), std::nullopt);

  ASSERT_TRUE(types_.append("Person", 4).ok());
  IdIndex live = IdIndex::from_mapped(m);
  insert_id_into_entry(live.id_index_entry_mut("Person"), I(7), 4);
  ASSERT_TRUE(write_id_indices(dir_ + "/b", live, types_, interner_).ok());
  auto next = load("b");
  EXPECT_EQ(next->entry("Person")->kind, IdPayloadKind::Int64);
  EXPECT_EQ(next->entry("Person")->count, 5u);
  EXPECT_EQ(mapped_id_lookup(*next, "Person", Value(UniqueId{7})), std::optional<NodeIndex>(4));

  // Two ids that are one number stay apart in a General payload.
  GeneralIdTable t;
  t.emplace(Value(UniqueId{5}), 0);
  t.emplace(I(5), 1);
  idx.install_id_index("Person", IdMap{std::move(t)});
  const TypeIndex unknown_counts;
  ASSERT_TRUE(write_id_indices(dir_ + "/a", idx, unknown_counts, interner_).ok());
  EXPECT_EQ(load("a")->entry("Person")->kind, IdPayloadKind::General);
}

// Edits over an Integer payload (a frame's uniqueid ids) stay in a layer
// over it: uniqueid ids merge into an Integer payload, an int64 id among
// them widens the merge into an Int64 one; nothing is copied into a map.
TEST_F(IdIndexWriteTest, EditsOverAnIntegerPayloadMergeIntoIt) {
  for (NodeIndex n = 0; n < 4; ++n) ASSERT_TRUE(types_.append("Person", n).ok());
  IdMap ids = IdMap::integer();
  for (std::uint32_t i : {1u, 3u, 5u, 7u}) ids.insert(Value(UniqueId{i}), i / 2);
  IdIndex first;
  first.install_id_index("Person", ids);
  ASSERT_TRUE(write_id_indices(dir_ + "/a", first, types_, interner_).ok());
  ASSERT_NE(load("a")->entry("Person"), nullptr);
  ASSERT_EQ(load("a")->entry("Person")->kind, IdPayloadKind::Integer);
  ASSERT_TRUE(types_.append("Person", 4).ok());

  struct Case {
    const char* name;
    Value added;
    IdPayloadKind kind;
  };
  for (const Case& c :
       {Case{"uniqueid", Value(UniqueId{4}), IdPayloadKind::Integer}, Case{"int64", I(4), IdPayloadKind::Int64}}) {
    SCOPED_TRACE(c.name);
    IdIndex live = IdIndex::from_mapped(load("a"));
    IdIndexEntry& e = live.id_index_entry_mut("Person");
    ASSERT_NE(e.layered(), nullptr);
    ASSERT_TRUE(live.remove_id_pairs("Person", {{Value(UniqueId{3}), 1}}));
    insert_id_into_entry(e, c.added, 4);
    insert_id_into_entry(e, Value(UniqueId{9}), 1);
    EXPECT_EQ(lookup_in_entry(e, I(5)), 2u);
    EXPECT_EQ(lookup_in_entry(e, I(4)), 4u);
    EXPECT_FALSE(lookup_in_entry(e, I(3)).has_value());
    EXPECT_EQ(lookup_in_entry_exact(e, Value(UniqueId{7})), 3u);
    EXPECT_FALSE(lookup_in_entry_exact(e, I(7)).has_value());
    EXPECT_EQ(entry_id_count(e), 5u);
    ASSERT_TRUE(write_id_indices(dir_ + "/b", live, types_, interner_).ok());
    auto b = load("b");
    ASSERT_NE(b->entry("Person"), nullptr);
    EXPECT_EQ(b->entry("Person")->kind, c.kind);
    EXPECT_EQ(b->entry("Person")->count, 5u);
    for (const auto& [id, node] :
         std::vector<std::pair<std::int64_t, NodeIndex>>{{1, 0}, {4, 4}, {5, 2}, {7, 3}, {9, 1}})
      EXPECT_EQ(mapped_id_lookup(*b, "Person", I(id)), std::optional<NodeIndex>(node)) << id;
    EXPECT_FALSE(mapped_id_lookup(*b, "Person", I(3)).has_value());
    EXPECT_FALSE(live.install_mapped_id_index(b).has_value());
  }
}

// An int64 id among a frame's many uniqueid ids widens every mapped key of
// the merge, run by run around the changes: the file is the one a write of
// the same ids as one int64 map gives, byte for byte.
TEST_F(IdIndexWriteTest, AWidenedMergeOfManyIdsWritesWhatAWholeWriteDoes) {
  constexpr std::uint32_t kIds = 20'000;
  for (NodeIndex n = 0; n < kIds; ++n) ASSERT_TRUE(types_.append("Person", n).ok());
  IdMap frame = IdMap::integer();
  for (std::uint32_t i = 0; i < kIds; ++i) frame.insert(Value(UniqueId{2 * i}), i);
  IdIndex first;
  first.install_id_index("Person", frame);
  ASSERT_TRUE(write_id_indices(dir_ + "/a", first, types_, interner_).ok());
  ASSERT_NE(load("a")->entry("Person"), nullptr);
  ASSERT_EQ(load("a")->entry("Person")->kind, IdPayloadKind::Integer);

  for (NodeIndex n = kIds; n < kIds + 2; ++n) ASSERT_TRUE(types_.append("Person", n).ok());
  IdIndex live = IdIndex::from_mapped(load("a"));
  IdIndexEntry& e = live.id_index_entry_mut("Person");
  ASSERT_NE(e.layered(), nullptr);
  ASSERT_TRUE(live.remove_id_pairs("Person", {{Value(UniqueId{2 * 9'000}), 9'000}}));
  insert_id_into_entry(e, I(2 * 9'000 + 1), 9'000);
  insert_id_into_entry(e, I(-5), kIds);
  insert_id_into_entry(e, I(10'000'000), kIds + 1);
  ASSERT_TRUE(write_id_indices(dir_ + "/b", live, types_, interner_).ok());
  ASSERT_NE(load("b")->entry("Person"), nullptr);
  ASSERT_EQ(load("b")->entry("Person")->kind, IdPayloadKind::Int64);

  IdMap whole = IdMap::integer();
  whole.insert(I(-5), kIds);
  for (std::uint32_t i = 0; i < kIds; ++i) whole.insert(I(i == 9'000 ? 2 * i + 1 : 2 * i), i);
  whole.insert(I(10'000'000), kIds + 1);
  IdIndex rebuilt;
  rebuilt.install_id_index("Person", whole);
  std::filesystem::create_directory(dir_ + "/c");
  ASSERT_TRUE(write_id_indices(dir_ + "/c", rebuilt, types_, interner_).ok());
  EXPECT_EQ(bytes_of("b"), bytes_of("c"));
  EXPECT_EQ(load("b")->entry("Person")->count, kIds + 2);
}

// Changes merged into a payload of the same width: wherever they fall
// among the mapped keys (spread through them, all past them as a seal's
// new ids are, or removals alone, the last change below the last key), the
// file is the one a write of the same ids as one map gives, byte for byte.
TEST_F(IdIndexWriteTest, MergedChangesWriteWhatAWholeWriteDoes) {
  constexpr std::uint32_t kIds = 30'000;
  struct Case {
    const char* what;
    std::vector<std::uint32_t> added;    // new ids, each on a new node
    std::vector<std::uint32_t> removed;  // mapped ids (even), by their node
  };
  std::vector<std::uint32_t> spread, past;
  for (std::uint32_t k = 1; k < 2 * kIds - 2'000; k += 38) spread.push_back(k);  // odd: new ids
  for (std::uint32_t k = 0; k < 5'000; ++k) past.push_back(2 * kIds + k);
  const Case cases[] = {
      {"changes spread through the keys", spread, {0, 2 * 500, 2 * 20'000}},
      {"new ids past every mapped one", past, {}},
      {"removals alone", {}, {2 * 7, 2 * 12'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_ + "/a");
    std::filesystem::remove_all(dir_ + "/b");
    std::filesystem::remove_all(dir_ + "/c");
    for (const char* sub : {"/a", "/b", "/c"}) std::filesystem::create_directory(dir_ + sub);
    // The removed ids' nodes are gone from the type too.
    TypeIndex types;
    for (NodeIndex n = 0; n < kIds; ++n)
      if (std::find(c.removed.begin(), c.removed.end(), 2 * n) == c.removed.end())
        ASSERT_TRUE(types.append("Person", n).ok());
    IdMap frame = IdMap::integer();
    for (std::uint32_t i = 0; i < kIds; ++i) frame.insert(Value(UniqueId{2 * i}), i);
    IdIndex first;
    first.install_id_index("Person", frame);
    ASSERT_TRUE(write_id_indices(dir_ + "/a", first, types, interner_).ok());

    IdIndex live = IdIndex::from_mapped(load("a"));
    IdIndexEntry& e = live.id_index_entry_mut("Person");
    ASSERT_NE(e.layered(), nullptr);
    IdMap whole = IdMap::integer();
    for (std::uint32_t i = 0; i < kIds; ++i)
      if (std::find(c.removed.begin(), c.removed.end(), 2 * i) == c.removed.end())
        whole.insert(Value(UniqueId{2 * i}), i);
    for (std::uint32_t id : c.removed) ASSERT_TRUE(live.remove_id_pairs("Person", {{Value(UniqueId{id}), id / 2}}));
    NodeIndex next = kIds;
    for (std::uint32_t id : c.added) {
      ASSERT_TRUE(types.append("Person", next).ok());
      insert_id_into_entry(e, Value(UniqueId{id}), next);
      whole.insert(Value(UniqueId{id}), next);
      ++next;
    }
    ASSERT_TRUE(write_id_indices(dir_ + "/b", live, types, interner_).ok());
    ASSERT_NE(load("b")->entry("Person"), nullptr);
    IdIndex rebuilt;
    rebuilt.install_id_index("Person", whole);
    ASSERT_TRUE(write_id_indices(dir_ + "/c", rebuilt, types, interner_).ok());
    EXPECT_EQ(bytes_of("b"), bytes_of("c"));
    EXPECT_EQ(load("b")->entry("Person")->count, kIds + c.added.size() - c.removed.size());
  }
}

TEST_F(IdIndexWriteTest, CopiesUnchangedTypesAndMergesInt64Layers) {
  // Generation a: City Int64 ids 1, 3, 5; Doc with string ids.
  IdIndex first;
  IdMap city = IdMap::general();
  for (std::int64_t k : {1, 3, 5}) city.insert(I(k), static_cast<NodeIndex>(k));
  IdMap doc = IdMap::general();
  doc.insert(Value("x"), 7);
  first.install_id_index("City", city);
  first.install_id_index("Doc", doc);
  ASSERT_TRUE(write_id_indices(dir_ + "/a", first, types_, interner_).ok());

  IdIndex live = IdIndex::from_mapped(load("a"));
  IdIndexEntry& e = live.id_index_entry_mut("City");
  ASSERT_TRUE(live.remove_id_pairs("City", {{I(3), 3}}));
  insert_id_into_entry(e, I(4), 9);
  insert_id_into_entry(e, I(7), kTombstone);
  ASSERT_TRUE(write_id_indices(dir_ + "/b", live, types_, interner_).ok());
  auto b = load("b");
  EXPECT_EQ(b->entry("City")->kind, IdPayloadKind::Int64);
  EXPECT_EQ(b->entry("City")->count, 3u);
  EXPECT_EQ(mapped_id_lookup(*b, "City", I(4)), 9u);
  EXPECT_FALSE(mapped_id_lookup(*b, "City", I(3)).has_value());
  EXPECT_EQ(mapped_id_lookup(*b, "City", I(5)), 5u);
  // Doc came only from the file: same kind, count and payload bytes.
  auto a = load("a");
  const MappedIdEntry& da = *a->entry("Doc");
  const MappedIdEntry& db = *b->entry("Doc");
  EXPECT_EQ(da.kind, db.kind);
  EXPECT_EQ(da.count, db.count);
  auto pa = a->map->bytes().subspan(da.payload_offset, da.payload_len);
  auto pb = b->map->bytes().subspan(db.payload_offset, db.payload_len);
  EXPECT_TRUE(std::equal(pa.begin(), pa.end(), pb.begin(), pb.end()));

  // The live index adopts the file it has just published.
  EXPECT_FALSE(live.install_mapped_id_index(b).has_value());
  EXPECT_EQ(live.find_indexed_node("City", I(4)), 9u);

  // A hidden type is not written.
  live.invalidate_id_index("Doc");
  ASSERT_TRUE(write_id_indices(dir_ + "/a", live, types_, interner_).ok());
  EXPECT_EQ(load("a")->entry("Doc"), nullptr);
}

// A type read only from the file the index rests on goes out as its bytes
// lie in the mapping, through the writer's buffer, however large it is.
TEST_F(IdIndexWriteTest, ATypeOfTheMappedFileIsWrittenAsItsBytesLie) {
  std::vector<std::int64_t> ids;
  std::vector<NodeIndex> nodes;
  for (std::uint32_t i = 0; i < 200'000; ++i) {  // a 2.4 MB payload, beyond the 1 MiB buffer
    ids.push_back(std::int64_t{i} * 3 - 7);
    nodes.push_back(i);
  }
  auto built = write_scratch_id_index({{"Person", ids, nodes, {}}}, interner_, dir_ + "/a");
  ASSERT_TRUE(built.ok());
  IdIndex live = IdIndex::from_mapped(*built);
  IdMap city = IdMap::general();
  city.insert(Value("c"), 4);
  live.install_id_index("City", city);
  ASSERT_TRUE(write_id_indices(dir_ + "/b", live, types_, interner_).ok());
  auto b = load("b");
  ASSERT_NE(b, nullptr);
  const MappedIdEntry& was = *(*built)->entry("Person");
  const MappedIdEntry& now = *b->entry("Person");
  EXPECT_EQ(std::pair(was.kind, was.count), std::pair(now.kind, now.count));
  auto pa = (*built)->map->bytes().subspan(was.payload_offset, was.payload_len);
  auto pb = b->map->bytes().subspan(now.payload_offset, now.payload_len);
  EXPECT_TRUE(std::equal(pa.begin(), pa.end(), pb.begin(), pb.end()));
  EXPECT_EQ(mapped_id_lookup(*b, "City", Value("c")), 4u);
  EXPECT_EQ(mapped_id_lookup(*b, "Person", I(3 * 199'999 - 7)), 199'999u);

  // Int64 edits over it are merged with the mapped arrays as the file is
  // written: one id removed, one moved, one added before and one after all.
  IdIndex edited = IdIndex::from_mapped(b);
  ASSERT_TRUE(edited.remove_id_pairs("Person", {{I(-7), 0}}));
  IdIndexEntry& e = edited.id_index_entry_mut("Person");
  insert_id_into_entry(e, I(-100), 200'000);
  insert_id_into_entry(e, I(3 * 150'000 - 7), 200'001);
  insert_id_into_entry(e, I(10'000'000), 200'002);
  ASSERT_TRUE(write_id_indices(dir_ + "/a", edited, types_, interner_).ok());
  auto merged = load("a");
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->entry("Person")->count, 200'000u - 1 + 2);
  const std::pair<std::int64_t, std::optional<NodeIndex>> cases[] = {
      {-7, std::nullopt},         {-100, 200'000},      {-4, 1}, {3 * 150'000 - 7, 200'001},
      {3 * 199'999 - 7, 199'999}, {10'000'000, 200'002}};
  for (const auto& [id, node] : cases) EXPECT_EQ(mapped_id_lookup(*merged, "Person", I(id)), node) << id;
}

TEST_F(IdIndexWriteTest, NamesTheInternerCannotResolve) {
  IdIndex idx;
  IdMap m = IdMap::general();
  idx.install_id_index("Ghost", m);  // no ids: skipped
  ASSERT_TRUE(write_id_indices(dir_ + "/a", idx, types_, interner_).ok());
  m.insert(Value("g"), 1);
  idx.install_id_index("Ghost", m);
  auto r = write_id_indices(dir_ + "/a", idx, types_, interner_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(),
            "id index for type 'Ghost' holds ids but the type name is not in the graph's interner; refusing to write "
            "an id_indices.bin that cannot be read back");
  auto missing_dir = write_id_indices(dir_ + "/nope", IdIndex{}, types_, interner_);
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_TRUE(missing_dir.message().starts_with("Failed to write id_indices.bin: ")) << missing_dir.message();
}

TEST_F(IdIndexWriteTest, ScratchIdsAreSortedMappedAndLeaveNoFileBehind) {
  // Person's ids arrive unsorted, City's ascending; Doc repeats id 4 and is left out.
  const std::vector<std::int64_t> person_ids = {5, -3, 9, 0}, city_ids = {-10, 2, 7}, doc_ids = {4, 1, 4};
  const std::vector<NodeIndex> person_nodes = {50, 30, 90, 7}, city_nodes = {1, 2, 3}, doc_nodes = {8, 9, 10};
  const std::vector<std::uint32_t> doc_unique = {4, 1, 4}, city_unique = {9, 3};
  const std::vector<NodeIndex> unique_nodes = {20, 21};
  const std::vector<ListedIds> listed = {
      {"Person", person_ids, person_nodes, {}}, {"City", city_ids, city_nodes, {}}, {"Doc", {}, doc_nodes, doc_unique}};
  auto built = write_scratch_id_index(listed, interner_, dir_ + "/a");
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/a"));  // the mapping outlives its file and directory
  const MappedIdIndex& m = **built;
  EXPECT_FALSE(m.lists("Doc"));
  EXPECT_EQ(mapped_id_count(m, "Person"), 4u);
  EXPECT_EQ(mapped_id_count(m, "City"), 3u);
  struct Case {
    const char* type;
    Value id;
    std::optional<NodeIndex> node;
  };
  const Case cases[] = {
      {"Person", I(5), 50},
      {"Person", I(-3), 30},
      {"Person", I(0), 7},
      {"Person", Value(9.0), 90},          // a whole float finds the integer id
      {"Person", Value(UniqueId{9}), 90},  // so does a UniqueId
      {"Person", Value(9.5), std::nullopt},
      {"Person", I(-4), std::nullopt},  // below every id
      {"Person", I(10), std::nullopt},  // above every id
      {"Person", Value(std::string("5")), std::nullopt},
      {"City", I(-10), 1},
      {"City", I(7), 3},
      {"City", I(5), std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(mapped_id_lookup(m, cases[i].type, cases[i].id), cases[i].node) << i;

  // UniqueId ids, unsorted, go out as an Integer payload.
  auto unique = write_scratch_id_index({{"City", {}, unique_nodes, city_unique}}, interner_, dir_ + "/b");
  ASSERT_TRUE(unique.ok()) << unique.error().to_string();
  ASSERT_TRUE((*unique)->entry("City") != nullptr);
  EXPECT_EQ((*unique)->entry("City")->kind, IdPayloadKind::Integer);
  EXPECT_EQ(mapped_id_lookup(**unique, "City", Value(UniqueId{3})), 21u);
  EXPECT_EQ(mapped_id_lookup(**unique, "City", I(9)), 20u);
  EXPECT_EQ(mapped_id_lookup(**unique, "City", I(4)), std::nullopt);
}

TEST_F(IdIndexWriteTest, EditsLayerOverScratchIdsAndCopiesKeepTheirOwn) {
  std::vector<std::int64_t> ids;
  std::vector<NodeIndex> nodes;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    ids.push_back(std::int64_t{i} * 2);
    nodes.push_back(i);
  }
  auto built = write_scratch_id_index({{"Person", ids, nodes, {}}}, interner_, dir_ + "/a");
  ASSERT_TRUE(built.ok());
  IdIndex index = IdIndex::from_mapped(*built);
  ASSERT_TRUE(index.remove_id_pairs("Person", {{I(10), 5}}));
  IdIndexEntry& e = index.id_index_entry_mut("Person");
  EXPECT_FALSE(remove_id_from_entry(e, I(12), 99));  // another node's id stays
  insert_id_into_entry(e, I(11), 1000);
  insert_id_into_entry(e, I(20), 1001);  // an id moved to another node
  insert_id_into_entry(e, Value(std::string("s")), 1002);
  IdIndex copy = index;
  insert_id_into_entry(copy.id_index_entry_mut("Person"), I(10), 1003);

  auto find = [](const IdIndex& x, const Value& id) { return x.find_indexed_node("Person", id); };
  EXPECT_EQ(find(index, I(10)), std::nullopt);
  EXPECT_EQ(find(copy, I(10)), 1003u);
  EXPECT_EQ(find(index, I(11)), 1000u);
  EXPECT_EQ(find(index, I(20)), 1001u);
  EXPECT_EQ(find(index, Value(std::string("s"))), 1002u);
  EXPECT_EQ(find(index, I(1998)), 999u);
  EXPECT_EQ(index.id_index_len("Person"), 1000u + 1 /* 11 */ + 1 /* "s" */ - 1 /* 10 */);
}

}  // namespace
}  // namespace tessel::indexes::id_index_write_test
