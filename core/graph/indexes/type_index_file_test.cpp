/*
 * Writes type indexes to a temporary directory, loads them back, and compares the bytes and the
 * lists with what went in. The fixture gives each test its own directory and a small interner,
 * which the writer and the loader share. Round trips go from an in-memory index through the file
 * to a mapped one, which is then edited to show that changes stay in layers above the file. The
 * damage tests take the bytes of a good file, alter them in memory and put them back, since a load
 * must tell an index, none and an error apart.
 */
#include "graph/indexes/type_index_file.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "platform/file_system.h"

namespace tessel::indexes::type_index_file_test {
namespace {

class TypeIndexFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessel_tif_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The file stores hashes of type names, not the names, so the loader needs these entries to
    // turn a key back into a name. Ghost is left out for the tests that want an unresolvable type.
    for (const char* name : {"City", "Person", "Empty"}) interner_.insert_unchecked(name_key(name), name);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path() const { return dir_ + "/type_indices.bin"; }
  std::string bytes() const { return *platform::read_file(path()); }
  // The stream is a temporary, closed at the end of the statement, so a load that follows sees
  // every byte.
  void put(const std::string& bytes) const { std::ofstream(path(), std::ios::binary | std::ios::trunc) << bytes; }
  // The text is empty both for a loaded index and for none, so it cannot show by itself that an
  // index was found.
  std::string load_error() {
    auto r = load_type_indices(dir_, interner_);
    return r.ok() ? std::string() : r.error().to_string();
  }

  std::string dir_;
  StringInterner interner_;
};

TEST_F(TypeIndexFileTest, ListsReadBackSortedAndByTypeKey) {
  TypeIndex types;
  for (NodeIndex n : {7u, 2u, 5u}) ASSERT_TRUE(types.append("Person", n).ok());  // appended out of order
  for (NodeIndex n : {1u, 3u}) ASSERT_TRUE(types.append("City", n).ok());
  ASSERT_TRUE(types.bucket_mut("Empty").ok());
  ASSERT_TRUE(write_type_indices(dir_, types, interner_).ok());
  // Three directory records and 3 + 2 + 0 nodes: 32 + 72 + 20 = 124 bytes. Empty takes a record
  // but no payload.
  EXPECT_EQ(bytes().size(), 32u + 3 * 24 + 4 * 5);

  auto loaded = load_type_indices(dir_, interner_);
  ASSERT_TRUE(loaded.ok() && loaded->has_value()) << (loaded.ok() ? "none" : loaded.error().to_string());
  const MappedTypeIndex& m = ***loaded;
  ASSERT_EQ(m.directory.size(), 3u);
  std::map<std::string, std::vector<NodeIndex>> lists;
  for (std::size_t i = 0; i < m.directory.size(); ++i) {
    if (i > 0) EXPECT_LT(name_key(m.directory[i - 1].first).value, name_key(m.directory[i].first).value);
    lists[m.directory[i].first] = m.nodes_of(m.directory[i].second);
  }
  EXPECT_EQ(lists["Person"], (std::vector<NodeIndex>{2, 5, 7}));
  EXPECT_EQ(lists["City"], (std::vector<NodeIndex>{1, 3}));
  EXPECT_TRUE(lists["Empty"].empty());
}

TEST_F(TypeIndexFileTest, AnIndexOverTheFileReadsInPlaceAndTakesEditsInLayers) {
  TypeIndex written;
  for (NodeIndex n : {2u, 5u, 7u}) ASSERT_TRUE(written.append("Person", n).ok());
  for (NodeIndex n : {1u, 3u}) ASSERT_TRUE(written.append("City", n).ok());
  ASSERT_TRUE(written.bucket_mut("Empty").ok());
  ASSERT_TRUE(write_type_indices(dir_, written, interner_).ok());
  // Each call loads the file afresh and dereferences the result unchecked, so a valid file must
  // already be in place.
  auto open = [&] { return TypeIndex::from_mmap(std::move(**load_type_indices(dir_, interner_))); };
  auto list = [](const TypeIndex& idx, std::string_view type) {
    auto slice = idx.nodes_of_type(type);
    // The marker list keeps a type that is not there apart from one that is there but empty.
    return slice ? slice->to_vector() : NodeList{0xDEAD};
  };

  TypeIndex idx = open();
  EXPECT_EQ(idx.nodes_of_type("Person")->kind(), NodeSlice::Kind::Mapped);
  EXPECT_EQ(list(idx, "Person"), (NodeList{2, 5, 7}));
  EXPECT_TRUE(idx.has_node_type("Empty"));
  EXPECT_TRUE(idx.nodes_of_type("Empty")->empty());
  EXPECT_EQ(idx.type_count(), 3u);
  // The path is given only while the index still equals its file; the append below makes it go
  // away for the writer but not for the copy.
  EXPECT_EQ(idx.unchanged_source_path(), std::optional<std::string>(path()));

  // An append lands in an overlay of the writer's copy alone.
  const TypeIndex copy = idx;
  ASSERT_TRUE(idx.append("Person", 9).ok());
  EXPECT_EQ(idx.nodes_of_type("Person")->kind(), NodeSlice::Kind::MappedWithOverlay);
  EXPECT_EQ(list(idx, "Person"), (NodeList{2, 5, 7, 9}));
  EXPECT_EQ(list(copy, "Person"), (NodeList{2, 5, 7}));
  EXPECT_FALSE(idx.unchanged_source_path());
  EXPECT_TRUE(copy.unchanged_source_path());
  // A removal needs a flat list: the type moves into memory, once.
  ASSERT_TRUE(idx.remove_node("Person", 5).ok());
  EXPECT_EQ(list(idx, "Person"), (NodeList{2, 7, 9}));
  std::size_t listed = 0;
  // Person is now both in the file and in memory, so a listing that merged the two carelessly
  // would name it twice.
  for (const auto& [name, nodes] : idx.entries()) listed += name == "Person" ? 1 : 0;
  EXPECT_EQ(listed, 1u);
  EXPECT_EQ(idx.type_count(), 3u);
  // A type known only from the file: removed, it is gone; appended to, it
  // starts empty.
  EXPECT_FALSE(idx.remove_type("City").has_value());
  // The removal returned no list, as City was known only from the file, so its effect shows here
  // and in the count. The append that follows must give 4 alone, not 1, 3, 4: the file's list
  // stays hidden.
  EXPECT_FALSE(idx.has_node_type("City"));
  EXPECT_EQ(idx.type_count(), 2u);
  ASSERT_TRUE(idx.append("City", 4).ok());
  EXPECT_EQ(list(idx, "City"), (NodeList{4}));
  // Batch removal positions read the file's list.
  TypeIndex located = open();
  const NodeIndex wanted[] = {7};
  auto at = located.locate_nodes("Person", wanted);
  ASSERT_TRUE(at.ok() && at->has_value());
  // Node 7 is third in the file's list 2, 5, 7, hence position 2.
  EXPECT_EQ(**at, (std::vector<std::pair<std::size_t, NodeIndex>>{{2, 7}}));

  // Cleared, no type is listed and a mapped type starts again empty.
  TypeIndex cleared = open();
  cleared.clear();
  EXPECT_EQ(cleared.type_count(), 0u);
  EXPECT_TRUE(cleared.entries().empty());
  EXPECT_FALSE(cleared.unchanged_source_path());
  ASSERT_TRUE(cleared.append("Person", 11).ok());
  EXPECT_EQ(list(cleared, "Person"), (NodeList{11}));

  // The layered index writes the same file a flat one with its lists does.
  ASSERT_TRUE(write_type_indices(dir_, idx, interner_).ok());
  TypeIndex reread = open();
  EXPECT_EQ(list(reread, "Person"), (NodeList{2, 7, 9}));
  EXPECT_EQ(list(reread, "City"), (NodeList{4}));
  EXPECT_TRUE(reread.has_node_type("Empty"));
}

TEST_F(TypeIndexFileTest, AnEmptyIndexIsTheHeaderAlone) {
  ASSERT_TRUE(write_type_indices(dir_, TypeIndex(), interner_).ok());
  EXPECT_EQ(bytes().size(), 32u);
  auto loaded = load_type_indices(dir_, interner_);
  // A header alone is a valid index with no types, which differs from none.
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_TRUE((**loaded)->directory.empty());
}

TEST_F(TypeIndexFileTest, TheWriteSaysWhetherTheFileListsTheIndexAsItIsHeld) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, NodeIndex>> appended;
    const char* empty_type;
    bool as_held;
    bool types_as_held;
  };
  // Order counts within a type, not across types: Person 2, City 4, Person 7 is still as held. In
  // the Ghost case Person's list does ascend, yet both flags are false, because leaving a type out
  // means the file no longer matches the index.
  const Case cases[] = {
      {"ascending lists", {{"Person", 2}, {"City", 4}, {"Person", 7}}, nullptr, true, true},
      {"a list held out of order", {{"Person", 7}, {"Person", 2}}, nullptr, false, true},
      {"an empty type the interner does not know", {{"Person", 2}}, "Ghost", false, false},
      {"an empty type it knows", {{"Person", 2}}, "Empty", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TypeIndex idx;
    for (const auto& [type, node] : c.appended) ASSERT_TRUE(idx.append(type, node).ok());
    if (c.empty_type != nullptr) ASSERT_TRUE(idx.bucket_mut(c.empty_type).ok());
    auto written = write_type_indices(dir_, idx, interner_);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(written.value().lists_as_held, c.as_held);
    EXPECT_EQ(written.value().types_as_held, c.types_as_held);
    // Either way the file reads back with ascending lists, checked or not.
    for (TypeListOrder order : {TypeListOrder::Checked, TypeListOrder::WrittenHere}) {
      // WrittenHere takes the order on trust, so this pass holds only because the writer sorts: 7,
      // 2 is stored as 2, 7.
      auto loaded = load_type_indices(dir_, interner_, order);
      ASSERT_TRUE(loaded.ok() && loaded->has_value());
      const MappedTypeEntry* person = (**loaded)->find("Person");
      ASSERT_NE(person, nullptr);
      const std::vector<NodeIndex> nodes = (**loaded)->nodes_of(*person);
      EXPECT_TRUE(std::is_sorted(nodes.begin(), nodes.end()));
    }
  }
}

TEST_F(TypeIndexFileTest, TypesThatWouldNotReadBackFailTheWrite) {
  TypeIndex unknown;
  ASSERT_TRUE(unknown.bucket_mut("Ghost").ok());
  ASSERT_TRUE(write_type_indices(dir_, unknown, interner_).ok());  // no nodes: left out
  ASSERT_TRUE(unknown.append("Ghost", 4).ok());
  // The fixture never creates this directory, yet the encoder's message is expected: the index is
  // refused before the file is opened.
  auto refused = write_type_indices(dir_ + "/other", unknown, interner_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(),
            "type index for type 'Ghost' holds 1 nodes but the type name is not in the graph's interner; refusing "
            "to write a type_indices.bin that cannot be read back");

  TypeIndex twice;
  // The list is set through the bucket, with the repeats apart. They become neighbours only once
  // sorted, as 1, 4, 4, so a check of the held order for adjacent repeats would miss them.
  auto* list = *twice.bucket_mut("City");
  *list = {4, 1, 4};
  auto repeated = write_type_indices(dir_, twice, interner_);
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(repeated.message(),
            "type index for type 'City' lists node 4 twice; refusing to write a type_indices.bin that cannot be read "
            "back");
}

TEST_F(TypeIndexFileTest, ForeignFilesAreNoIndexAndDamagedOnesAreRefused) {
  {
    auto missing = load_type_indices(dir_, interner_);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
  }
  TypeIndex types;
  for (NodeIndex n : {1u, 2u}) ASSERT_TRUE(types.append("City", n).ok());
  ASSERT_TRUE(write_type_indices(dir_, types, interner_).ok());
  // These are 64 bytes: the header at 0, one directory record at 32, and nodes 1 and 2 at 56 and
  // 60. The offsets patched below rest on this layout.
  const std::string good = bytes();

  for (const std::string& foreign : {good.substr(0, 31), "XXXXXXXX" + good.substr(8)}) {
    put(foreign);
    auto r = load_type_indices(dir_, interner_);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }
  auto patched = [&](std::size_t at, std::uint8_t byte) {
    std::string b = good;
    b[at] = static_cast<char>(byte);
    return b;
  };
  const std::string prefix = "invalid type_indices.bin: ";
  // Each patch changes the low byte of one field: at 8 the version, 1 to 2; at 24 the data offset,
  // 56 to 33; at 48 the payload length, 8 to 7; at 40 the payload offset, 56 to 60; at 60 the
  // second node, 2 to 0; at 16 the total, 2 to 3. The one at 32 alters the type key, so no
  // interned name matches it.
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {good + "x", prefix + "payload cardinality does not match the header"},
      {patched(8, 2), prefix + "unsupported raw index version"},
      {patched(24, 33), "type_indices.bin has an invalid directory/data boundary"},
      {patched(16 + 32, 7), prefix + "payload length is not divisible by four"},
      {patched(8 + 32, 60), prefix + "payloads overlap, contain gaps, or exceed the file"},
      {patched(56 + 4, 0), prefix + "node indices are not strictly increasing"},
      {patched(32, 0x55), prefix + "directory contains an unresolved type key"},
      {patched(16, 3), prefix + "payload cardinality does not match the header"},
  };
  for (const auto& [bytes, message] : damaged) {
    put(bytes);
    EXPECT_NE(load_error().find(message), std::string::npos) << message << " / " << load_error();
  }
}

// A long list is read in pieces side by side: a repeat anywhere in it is
// refused, the first piece's, a later piece's first node or the last node.
TEST_F(TypeIndexFileTest, ALongListIsRefusedWhereverItStopsRising) {
  constexpr std::uint32_t kNodes = 700'000;
  TypeIndex types;
  for (NodeIndex n = 0; n < kNodes; ++n) ASSERT_TRUE(types.append("Person", 3 * n).ok());
  ASSERT_TRUE(write_type_indices(dir_, types, interner_).ok());
  const std::string good = bytes();
  ASSERT_EQ(load_error(), "");
  constexpr std::size_t kPayload = 32 + 24;
  for (const std::size_t k : {std::size_t{1}, std::size_t{1} << 19, std::size_t{kNodes - 1}}) {
    SCOPED_TRACE(k);
    std::string b = good;
    // Node k becomes a copy of node k - 1, so exactly one pair fails to rise: for k = 1 the list
    // 0, 3, 6 becomes 0, 0, 6. At the start of a piece, only a comparison with the previous
    // piece's last node can find it.
    b.replace(kPayload + 4 * k, 4, good, kPayload + 4 * (k - 1), 4);
    put(b);
    EXPECT_NE(load_error().find("invalid type_indices.bin: node indices are not strictly increasing"),
              std::string::npos)
        << load_error();
  }
}

}  // namespace
}  // namespace tessel::indexes::type_index_file_test
