/*
 * Tests that write property index bundles into a temporary directory, damage or replace their
 * files, and check what the reader answers. The fixture's write gives a bundle already opened from
 * disk, and reopen reads the same paths again, so a test changes the files between the two calls.
 * Other tests feed write_sorted_property_index through a callback, which lets faulty entries reach
 * the files unsorted. The last tests use no files: they tell a freshness registry which nodes
 * changed and check which bundles it still calls fresh.
 */
#include "graph/storage/disk/property_index_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "graph/storage/disk/index_freshness.h"

namespace tessel::disk {
namespace {

namespace fsys = std::filesystem;
using Entries = std::vector<std::pair<std::string, std::uint32_t>>;

// Gives each test its own directory, so bundles of the same type and property in two tests never
// meet. The helpers default to "Person" and "name", and a test relying on reopen must write under
// those defaults.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in the buffer it is given, so the template must be a
    // writable string ending in exactly those characters.
    std::string tmpl = (fsys::temp_directory_path() / "tessel_bundle_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fsys::remove_all(dir_); }

  BundlePaths paths(std::string_view type = "Person", std::string_view property = "name") {
    return *typed_bundle_paths(dir_, type, property);
  }
  // Entries may come in any order, since write_property_index sorts them. The bundle returned has
  // been opened from the files just written.
  SharedBundle write(Entries entries, std::string_view type = "Person", std::string_view property = "name") {
    auto written =
        write_property_index(paths(type, property), std::move(entries), IndexIdentity::typed(type, property));
    EXPECT_TRUE(written.ok()) << written.error().to_string();
    return *written;
  }
  // The result has two layers: an error when the files are refused, and an empty OpenedBundle when
  // a member is missing. Tests therefore check ok() first and the inner value after.
  Result<OpenedBundle> reopen() {
    const IndexIdentity id = IndexIdentity::typed("Person", "name");
    return open_property_index(paths(), &id);
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Removing the file first gives the new bytes a new inode. A symbolic link at the path is
  // replaced rather than written through, and hard links to the old file keep the old bytes.
  static void spit(const std::string& path, const std::string& bytes) {
    fsys::remove(path);
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Encodes low byte first, the order of the counts and offsets in the files: 258 gives 02 01 and
  // six zero bytes.
  static std::string le64(std::uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
  }

  std::string dir_;
};

TEST_F(BundleTest, WritesSortedAndLooksUpExactAndByPrefix) {
  // On disk these become ("", 9), ("a", 5), ("ab", 0), ("ab", 2), ("b", 1): by key bytes, then by
  // id within a key.
  SharedBundle b = write({{"b", 1}, {"ab", 2}, {"a", 5}, {"ab", 0}, {"", 9}});
  ASSERT_EQ(b->count(), 5u);
  EXPECT_EQ(b->key_at(0), "");  // the empty key sorts first
  EXPECT_EQ(b->lookup_equal("ab"), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(b->lookup_equal(""), (std::vector<std::uint32_t>{9}));
  EXPECT_TRUE(b->lookup_equal("c").empty());
  // Ids come in entry order, not numeric order: "a" gives 5, then "ab" gives 0 and 2. The limit
  // cuts that sequence from the front.
  EXPECT_EQ(b->lookup_prefix("a", 10), (std::vector<std::uint32_t>{5, 0, 2}));
  EXPECT_EQ(b->lookup_prefix("a", 1), (std::vector<std::uint32_t>{5}));
  EXPECT_TRUE(b->lookup_prefix("a", 0).empty());

  SharedBundle empty = write({}, "Empty", "p");
  EXPECT_EQ(empty->count(), 0u);
  EXPECT_TRUE(empty->lookup_equal("").empty());
  // The offsets file holds one 8-byte value more than there are entries, so an empty bundle still
  // has a single offset.
  EXPECT_EQ(fsys::file_size(typed_bundle_paths(dir_, "Empty", "p")->offsets), 8u);
}

TEST_F(BundleTest, NamesAreTheDigestOfTheIdentity) {
  // The lengths are framed: moving a byte between the names changes the digest.
  EXPECT_NE(*bundle_base_name(kTypedBundlePrefix, IndexIdentity::typed("Person", "name")),
            *bundle_base_name(kTypedBundlePrefix, IndexIdentity::typed("Personn", "ame")));
  const std::string global = *bundle_base_name(kGlobalBundlePrefix, IndexIdentity::global_of("title"));
  // A 16-character prefix is followed by 64 lowercase hex digits of the digest.
  EXPECT_EQ(global.size(), 16u + 64u);
  EXPECT_EQ(global.find_first_not_of("0123456789abcdef", 16), std::string::npos);
  // One underscore replaces one character, not one byte: "ü" takes two bytes and "€" three, yet
  // each gives a single "_".
  EXPECT_EQ(sanitize_name_part("a b-c/ü"), "a_b-c__");
  EXPECT_EQ(sanitize_name_part("€x"), "_x");
}

// The relation is "less or equal": keys decide first, and ids count only when the keys are equal.
// That is why ("ab", 5) precedes ("abc", 0) despite its larger id.
TEST_F(BundleTest, KeyIdPairOrder) {
  EXPECT_TRUE(key_id_pair_le("ab", 5, "ab", 5));
  EXPECT_TRUE(key_id_pair_le("ab", 5, "abc", 0));
  EXPECT_TRUE(key_id_pair_le("ab", 5, "b", 0));
  EXPECT_FALSE(key_id_pair_le("ab", 6, "ab", 5));
  // 0xc3 is 195 unsigned, above "a" at 97; compared as a signed char it would be -61 and sort
  // first.
  EXPECT_TRUE(key_id_pair_le("a", 0, "\xc3\xa9", 0));  // unsigned bytes
}

// Each damage to a written bundle and the reader's message.
TEST_F(BundleTest, ReaderRefusesDamagedMembers) {
  struct Case {
    const char* what;
    std::function<void(const BundlePaths&)> damage;
    const char* message;
  };
  // Every case starts from the entries ("a", 1), ("a", 2), ("bc", 0): keys "aabc", offsets 0, 1,
  // 2, 4, ids 1, 2, 0. The decreasing offsets 0, 4, 2, 4 keep both the file size and the final
  // offset right, so only the look at each entry's range finds that the second one runs from 4 to
  // 2.
  const std::vector<Case> cases = {
      {"keys one byte long", [&](const BundlePaths& p) { spit(p.keys, slurp(p.keys) + "x"); },
       "one or more index files are truncated"},
      {"meta of 39 bytes", [&](const BundlePaths& p) { spit(p.meta, slurp(p.meta).substr(0, 39)); },
       "v2 metadata header is invalid"},
      {"kind 2",
       [&](const BundlePaths& p) {
         std::string m = slurp(p.meta);
         // The kind is the byte at position 8; the file's length stays the same, so the size check
         // cannot be what refuses it.
         m[8] = 2;
         spit(p.meta, m);
       },
       "v2 metadata kind or reserved bytes are invalid"},
      {"other identity",
       [&](const BundlePaths& p) {
         std::string m = slurp(p.meta);
         // The meta file ends with identity bytes, so changing the last one leaves the header and
         // all lengths intact.
         m[m.size() - 1] = 'X';
         spit(p.meta, m);
       },
       "v2 metadata identity does not match the requested index"},
      {"offsets decrease", [&](const BundlePaths& p) { spit(p.offsets, le64(0) + le64(4) + le64(2) + le64(4)); },
       "key range is outside keys file"},
      {"unsorted ids",
       [&](const BundlePaths& p) {
         std::string ids = slurp(p.ids);
         // Ids are 4-byte little-endian values, so bytes 0 and 4 are the low bytes of the first
         // two. Swapping them turns ids 1, 2 into 2, 1 under the same key "a".
         std::swap(ids[0], ids[4]);
         spit(p.ids, ids);
       },
       "(key, id) pairs are not strictly sorted"},
      {"invalid UTF-8 key",
       [&](const BundlePaths& p) {
         std::string k = slurp(p.keys);
         // 0xff occurs nowhere in UTF-8. It also puts the first key after the second, but the
         // first entry's own fault is reported before the order of the pair.
         k[0] = static_cast<char>(0xff);
         spit(p.keys, k);
       },
       "key bytes contain invalid UTF-8"},
      {"member is a link",
       [&](const BundlePaths& p) {
         // The link's target holds the right bytes, so the refusal rests on the file type alone.
         fsys::rename(p.ids, p.ids + ".real");
         fsys::create_symlink(p.ids + ".real", p.ids);
       },
       "v2 bundle member is not a regular file"},
      {"member is a FIFO",
       [&](const BundlePaths& p) {
         // A plain blocking open of a FIFO for reading waits for a writer, and none comes here; a
         // reader that did so would hang the test instead of failing it.
         fsys::remove(p.keys);
         ASSERT_EQ(::mkfifo(p.keys.c_str(), 0600), 0);
       },
       "v2 bundle member is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fsys::remove_all(dir_);
    fsys::create_directory(dir_);
    // The write has already opened and accepted this bundle, so each case also shows that an
    // earlier acceptance does not cover files changed afterwards.
    write({{"a", 1}, {"a", 2}, {"bc", 0}});
    c.damage(paths());
    auto opened = reopen();
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().to_string().find(std::string("invalid property index: ") + c.message) != std::string::npos,
              true)
        << opened.error().to_string();
  }
}

// A bundle checked once (its write opens it) opens again through links to
// the same files; a member changed in place since, with its size kept, is
// checked entry by entry again.
// A large bundle is checked in pieces side by side; the refusal is still
// the one of the first faulty entry, whichever piece holds it.
TEST_F(BundleTest, ALargeBundleIsRefusedForItsFirstFaultyEntry) {
  constexpr std::uint32_t kEntries = 200'000;
  // Zero-padded numbers make byte order equal numeric order, and entry i has id i, so the list is
  // valid until a fault replaces a key. Only the key changes; the id stays.
  auto entries_with = [&](std::vector<std::pair<std::uint32_t, std::string>> faults) {
    Entries entries;
    for (std::uint32_t i = 0; i < kEntries; ++i) entries.emplace_back(fmt::format("k{:07}", i), i);
    for (auto& [at, key] : faults) entries[at].first = key;
    return entries;
  };
  // At entry 70,000 the key "k0000001" sorts below its predecessor "k0069999". The key "k\xc3"
  // sorts above it but ends inside a UTF-8 sequence, so its fault is the encoding. In the last
  // case "k" is a prefix of the key before it and so sorts lower.
  const struct {
    const char* what;
    Entries entries;
    const char* message;
  } cases[] = {
      {"out of order, then not UTF-8", entries_with({{70'000, "k0000001"}, {190'000, "\xff"}}),
       "(key, id) pairs are not strictly sorted"},
      {"not UTF-8, then out of order", entries_with({{70'000, "k\xc3"}, {190'000, "k0000001"}}),
       "key bytes contain invalid UTF-8"},
      {"the last entry", entries_with({{kEntries - 1, "k"}}), "(key, id) pairs are not strictly sorted"},
  };
  const IndexIdentity id = IndexIdentity::typed("Person", "name");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t at = 0;
    // The entries go through the callback because write_property_index would sort them and hide
    // the order faults. The keys handed over are views into c.entries, which outlives the call.
    auto written = write_sorted_property_index(
        paths(),
        [&](std::string_view& key, std::uint32_t& node) -> Result<bool> {
          if (at == c.entries.size()) return false;
          key = c.entries[at].first;
          node = c.entries[at].second;
          ++at;
          return true;
        },
        id);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(
        written.error().to_string().find(std::string("invalid property index: ") + c.message) != std::string::npos,
        true)
        << written.error().to_string();
  }
  // The same paths then take a faultless list, which shows that size alone is no ground for
  // refusal and that the refused writes do not block a later one.
  write(entries_with({}));
  auto opened = reopen();
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_EQ((**opened)->lookup_equal("k0123456"), (std::vector<std::uint32_t>{123'456}));
}

TEST_F(BundleTest, ACheckedBundleOpensThroughLinksAndAChangedMemberIsCheckedAgain) {
  write({{"a", 1}, {"a", 2}, {"bc", 0}});
  // The directory lies inside dir_, hence on the same file system, which hard links require, and
  // TearDown removes it too.
  const std::string linked_dir = dir_ + "/linked";
  fsys::create_directory(linked_dir);
  const BundlePaths p = paths();
  const BundlePaths linked = *typed_bundle_paths(linked_dir, "Person", "name");
  for (auto [from, to] :
       {std::pair{p.meta, linked.meta}, {p.keys, linked.keys}, {p.offsets, linked.offsets}, {p.ids, linked.ids}})
    fsys::create_hard_link(from, to);
  const IndexIdentity id = IndexIdentity::typed("Person", "name");
  auto through_links = open_property_index(linked, &id);
  ASSERT_TRUE(through_links.ok()) << through_links.error().to_string();
  ASSERT_TRUE(*through_links);
  EXPECT_EQ((**through_links)->lookup_equal("a"), (std::vector<std::uint32_t>{1, 2}));

  // The same inode and size, the ids out of order, a later modification time.
  std::string ids = slurp(p.ids);
  std::swap(ids[0], ids[4]);
  const auto written_at = fsys::last_write_time(p.ids);
  // Opening with in and out does not truncate, so the bytes change in place and both names see
  // them. spit would create a new inode and leave the linked bundle with the old ids. The
  // temporary stream closes at the end of this statement, before the time is set.
  std::fstream(p.ids, std::ios::binary | std::ios::in | std::ios::out).write(ids.data(), ids.size());
  // The time is moved explicitly because two writes in quick succession may get the same timestamp
  // on a file system with coarse times.
  fsys::last_write_time(p.ids, written_at + std::chrono::seconds(2));
  for (const BundlePaths& at : {p, linked}) {
    auto opened = open_property_index(at, &id);
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().to_string().find("(key, id) pairs are not strictly sorted"), std::string::npos)
        << opened.error().to_string();
  }
}

// A writer handed entries that do not hold (out of order, repeated, not
// UTF-8) writes them as they come; the open of what it wrote reads them one
// by one and refuses them, as it does any bundle not checked before.
TEST_F(BundleTest, AWriteOfEntriesThatDoNotHoldIsRefusedWhenOpened) {
  // The order is strict, so a repeated pair is refused just like a descending one. In the last
  // case "\xff" sorts after "a", which leaves the encoding as the only fault.
  const struct {
    const char* what;
    Entries entries;
    const char* message;
  } cases[] = {
      {"keys out of order", {{"b", 0}, {"a", 1}}, "(key, id) pairs are not strictly sorted"},
      {"ids out of order", {{"a", 2}, {"a", 1}}, "(key, id) pairs are not strictly sorted"},
      {"an entry twice", {{"a", 1}, {"a", 1}}, "(key, id) pairs are not strictly sorted"},
      {"invalid UTF-8", {{"a", 0}, {"\xff", 1}}, "key bytes contain invalid UTF-8"},
  };
  const IndexIdentity id = IndexIdentity::typed("Person", "name");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t at = 0;
    auto written = write_sorted_property_index(
        paths(),
        [&](std::string_view& key, std::uint32_t& node) -> Result<bool> {
          if (at == c.entries.size()) return false;
          key = c.entries[at].first;
          node = c.entries[at].second;
          ++at;
          return true;
        },
        id);
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().to_string().find(c.message), std::string::npos) << written.error().to_string();
  }
}

TEST_F(BundleTest, HugeCountIsRefusedBeforeAnySizeArithmetic) {
  write({{"a", 1}});
  std::string m = slurp(paths().meta);
  // The entry count is the 8 bytes at position 16. With all bits set, count + 1 wraps to 0, so a
  // size computed from it could look small and valid; the count has to be tested before it is
  // used.
  m.replace(16, 8, le64(~std::uint64_t{0}));
  spit(paths().meta, m);
  auto opened = reopen();
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().to_string().find("offset array size overflow"), std::string::npos);
}

TEST_F(BundleTest, MissingMemberIsAbsentAndLegacyAcceptsLinksAndLongerFiles) {
  write({{"a", 1}});
  fsys::remove(paths().ids);
  auto absent = reopen();
  ASSERT_TRUE(absent.ok());
  // A missing member means "no bundle", not an error, so the caller can look elsewhere, as the
  // legacy open below does.
  EXPECT_FALSE(absent->has_value());

  // A legacy bundle: 16-byte meta, members may be links, files may run long.
  const BundlePaths legacy = legacy_typed_bundle_paths(dir_, "Person", "name");
  // The two values are the entry count, 2, and the length of the keys, 3. Of "abczz" only "abc"
  // counts, and offsets 0, 1, 3 cut it into "a" with id 7 and "bc" with id 3.
  spit(legacy.meta, le64(2) + le64(3));
  spit(legacy.keys + ".real", "abczz");
  fsys::create_symlink(legacy.keys + ".real", legacy.keys);
  spit(legacy.offsets, le64(0) + le64(1) + le64(3));
  // The explicit length 8 is needed because the literal contains zero bytes; without it the string
  // would end after the first byte.
  spit(legacy.ids, std::string("\x07\0\0\0\x03\0\0\0", 8));
  // The v2 bundle of the same name still lacks its ids file, so this open passes over it and
  // reaches the legacy files.
  auto opened = open_typed_property_index(dir_, "Person", "name");
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  ASSERT_TRUE(opened->has_value());
  EXPECT_EQ((**opened)->lookup_equal("bc"), (std::vector<std::uint32_t>{3}));

  spit(legacy.meta, le64(2));
  auto small = open_property_index(legacy, nullptr);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().to_string().find("invalid property index"), std::string::npos);
  EXPECT_NE(small.error().to_string().find("meta file too small"), std::string::npos);
}

TEST_F(BundleTest, RebuildLeavesALoadedBundleReadable) {
  SharedBundle old = write({{"alpha", 1}, {"beta", 2}});
  // This writes to the same four paths while the first bundle is still open. It works only if the
  // writer puts new files in place; truncating or overwriting the old ones would change the bytes
  // under the existing maps.
  SharedBundle fresh = write({{"gamma", 3}});
  // The old bundle's maps still hold the files it was opened on.
  EXPECT_EQ(old->lookup_equal("beta"), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(fresh->lookup_equal("gamma"), (std::vector<std::uint32_t>{3}));
  EXPECT_TRUE(fresh->lookup_equal("beta").empty());
}

TEST_F(BundleTest, ListingChecksTheDigestInTheName) {
  write({{"a", 1}}, "Person", "name");
  write({{"b", 2}}, "City", "title");
  auto listed = list_typed_bundles(dir_);
  ASSERT_TRUE(listed.ok());
  // City comes first although it was written second: the listing is sorted by type and property,
  // not by time or directory order.
  EXPECT_EQ(*listed, (std::vector<std::pair<std::string, std::string>>{{"City", "title"}, {"Person", "name"}}));
  // The copied meta is valid in itself but its name carries another digest. One such file fails
  // the whole listing rather than being skipped.
  fsys::copy_file(paths().meta, dir_ + "/property_index_v2_" + std::string(64, '0') + "_meta.bin");
  auto misnamed = list_typed_bundles(dir_);
  ASSERT_FALSE(misnamed.ok());
  EXPECT_NE(misnamed.error().to_string().find("v2 metadata digest does not match its filename"), std::string::npos);
  // A directory that does not exist counts as one without bundles.
  auto missing = list_typed_bundles(dir_ + "/nowhere");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
}

// The relation has a direction: a title write reaches "name" bundles, but a name write does not
// reach "title" bundles. Fallbacks are not chained either, so an id write reaches "title" and
// stops short of "name".
TEST(IndexFreshness, WhatAWriteReaches) {
  struct Case {
    std::string_view bundle, written;
    bool reaches;
  };
  // "title" bundles read the title, else the id; "name" bundles a "name"
  // property, else the title; any other bundle its own property.
  for (const Case& c : std::initializer_list<Case>{{"title", "title", true},
                                                   {"title", "id", true},
                                                   {"title", "name", false},
                                                   {"name", "title", true},
                                                   {"name", "name", true},
                                                   {"name", "id", false},
                                                   {"nid", "id", false},
                                                   {"nid", "nid", true},
                                                   {"label", "title", false},
                                                   {"age", "age", true},
                                                   {"age", "title", false}})
    EXPECT_EQ(bundle_reads_written(c.bundle, c.written), c.reaches) << c.bundle << " <- " << c.written;
}

TEST(IndexFreshness, BundlesCurrentAtTheStartSeeOnlyTheirOwnChanges) {
  // A registry made for a generation whose bundles describe the graph: a
  // change of another property leaves them fresh, although the graph-wide
  // record saw it.
  IndexFreshnessRegistry r(10, {{"Person", "name"}}, {"title", "nid"});
  r.mark_index_node_changed(2, std::string_view("Person"), std::string_view("age"));
  EXPECT_TRUE(r.global_index_is_fresh("title", 10));
  EXPECT_TRUE(r.global_index_is_fresh("nid", 10));
  EXPECT_TRUE(r.typed_index_is_fresh("Person", "name", 10));
  EXPECT_FALSE(r.global_index_is_fresh("age", 10));  // never built: the graph-wide record
  // An id write makes the global "title" bundle stale through its fallback, while "nid" and the
  // typed "name" bundle do not read the id.
  r.mark_index_node_changed(2, std::string_view("Person"), std::string_view("id"));
  EXPECT_FALSE(r.global_index_is_fresh("title", 10));
  EXPECT_TRUE(r.global_index_is_fresh("nid", 10));
  EXPECT_TRUE(r.typed_index_is_fresh("Person", "name", 10));
  // Without a property the change may concern any of them, so the records that survived the two
  // earlier changes go stale as well.
  r.mark_index_node_changed(3, std::string_view("Person"), std::nullopt);
  EXPECT_FALSE(r.global_index_is_fresh("nid", 10));
  EXPECT_FALSE(r.typed_index_is_fresh("Person", "name", 10));
}

TEST(IndexFreshness, ChangesBelowTheBuildCountAndAddedNodes) {
  IndexFreshnessRegistry r(10);
  r.reset_typed("Person", "name", 10);
  r.reset_global("label", 10);
  r.reset_global("code", 10);
  EXPECT_TRUE(r.typed_index_is_fresh("Person", "name", 10));
  // A node at or past the build count is seen through the count alone.
  r.mark_index_node_changed(12, std::string_view("Person"), std::string_view("name"));
  EXPECT_TRUE(r.typed_index_is_fresh("Person", "name", 10));
  // Node 12 lies beyond the 10 nodes the bundle was built on, so no change is recorded for it;
  // asking with a count of 13 is what reveals nodes the bundle has not seen.
  EXPECT_FALSE(r.typed_index_is_fresh("Person", "name", 13));
  // A smaller count (slots gone) keeps an unchanged record fresh.
  EXPECT_TRUE(r.typed_index_is_fresh("Person", "name", 4));
  // Another type leaves the typed record; a title reaches the global bundles
  // that read it ("title", and "name" through its fallback), no other.
  r.reset_global("title", 10);
  r.reset_global("name", 10);
  r.mark_index_node_changed(3, std::string_view("City"), std::string_view("title"));
  EXPECT_TRUE(r.typed_index_is_fresh("Person", "name", 10));
  EXPECT_FALSE(r.global_index_is_fresh("title", 10));
  EXPECT_FALSE(r.global_index_is_fresh("name", 10));
  EXPECT_TRUE(r.global_index_is_fresh("label", 10));
  EXPECT_TRUE(r.global_index_is_fresh("code", 10));
  // A key never built inherits the graph-wide record, which saw the change.
  EXPECT_FALSE(r.typed_index_is_fresh("City", "code", 10));
  // With no type given, the property alone decides which records are touched.
  r.mark_index_node_changed(3, std::nullopt, std::string_view("code"));
  EXPECT_FALSE(r.global_index_is_fresh("code", 10));
  EXPECT_TRUE(r.global_index_is_fresh("label", 10));
  EXPECT_TRUE(r.typed_index_is_fresh("Person", "name", 10));  // it reads "name", not "code"
  // No property (a node created or removed): every record of the type.
  r.mark_index_node_changed(4, std::nullopt, std::nullopt);
  EXPECT_FALSE(r.global_index_is_fresh("label", 10));
  EXPECT_FALSE(r.typed_index_is_fresh("Person", "name", 10));
  // The reset makes the record fresh again, so the staleness checked next can come only from
  // mark_everything_changed.
  r.reset_typed("Person", "name", 10);
  r.mark_everything_changed();
  EXPECT_FALSE(r.typed_index_is_fresh("Person", "name", 10));

  ChangeRecord rec(5);
  record_node_change(rec, 1);
  // Marking the same node again does not raise the count, which is of distinct changed nodes, not
  // of calls.
  record_node_change(rec, 1);
  EXPECT_EQ(rec.change_count, 1u);
}

}  // namespace
}  // namespace tessel::disk
