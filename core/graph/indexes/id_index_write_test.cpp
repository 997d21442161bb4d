#include "graph/indexes/id_index_write.h"

#include <stdlib.h>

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

}  // namespace
}  // namespace tessel::indexes::id_index_write_test
