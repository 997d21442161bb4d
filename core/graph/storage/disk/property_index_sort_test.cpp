/*
 * Checks that BundleEntrySorter, fed entries in any order under a byte budget, writes the same
 * files as write_property_index does for the same entries. Each test gets its own temporary
 * directory; the comparing tests write a reference bundle in one subdirectory and the sorter's in
 * another. A sorter is used in a fixed order: add for each entry, then one finish, which may also
 * take a callback supplying entries already sorted. Other tests cover sorted input that breaks
 * order, a sorter with no entries and a spill that cannot be written.
 */
#include "graph/storage/disk/property_index_sort.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tessel::disk {
namespace {

namespace fsys = std::filesystem;
using Entries = std::vector<std::pair<std::string, std::uint32_t>>;

class SorterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable string, and dir_ is
    // taken from it only afterwards.
    std::string tmpl = (fsys::temp_directory_path() / "tessel_sorter_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fsys::remove_all(dir_); }

  // One directory per bundle: the spill test counts the files in it, so nothing else may be there.
  std::string sub(std::string_view name) {
    const std::string d = dir_ + "/" + std::string(name);
    fsys::create_directories(d);
    return d;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static std::vector<std::string> members(const BundlePaths& p) {
    return {slurp(p.meta), slurp(p.keys), slurp(p.offsets), slurp(p.ids)};
  }

  std::string dir_;
};

// Keys of many lengths (the empty one too), repeated keys, repeated
// entries, bytes above 0x7F, in a shuffled order.
Entries mixed_entries() {
  Entries out;
  std::mt19937 rng(11);
  for (std::uint32_t n = 0; n < 3000; ++n) {
    std::string key = "k" + std::to_string(rng() % 700);
    // The order of these edits matters. n = 0 meets all four tests: its key is cleared, gets the
    // two bytes and 300 x's, and goes in twice. n = 97 keeps the empty key and goes in once.
    if (n % 97 == 0) key.clear();
    if (n % 53 == 0) key += "\xc3\xa9";
    if (n % 41 == 0) key.append(300, 'x');
    out.emplace_back(key, n);
    if (n % 7 == 0) out.emplace_back(key, n);  // the same entry twice
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

TEST_F(SorterTest, SpilledRunsWriteTheBundleTheInMemoryWriteDoes) {
  const Entries entries = mixed_entries();
  const IndexIdentity id = IndexIdentity::global_of("title");
  const std::string whole_dir = sub("whole");
  const BundlePaths whole = *global_bundle_paths(whole_dir, "title");
  ASSERT_TRUE(write_property_index(whole, entries, id).ok());

  // A budget of a few hundred bytes spills many runs; a large one none.
  for (std::size_t budget : {std::size_t{600}, std::size_t{5000}, std::size_t{64} << 20}) {
    SCOPED_TRACE(budget);
    const std::string d = sub("b" + std::to_string(budget));
    BundleEntrySorter sorter(d, budget);
    for (const auto& [key, node] : entries) ASSERT_TRUE(sorter.add(key, node).ok());
    EXPECT_EQ(sorter.added(), entries.size());
    // Two booleans are compared: the 600 and 5000 byte budgets must spill at least two runs, and
    // the 64 MiB one at most one.
    EXPECT_EQ(sorter.spilled_runs() > 1, budget <= 5000);
    const BundlePaths p = *global_bundle_paths(d, "title");
    auto bundle = sorter.finish(p, id);
    ASSERT_TRUE(bundle.ok()) << bundle.error().to_string();
    EXPECT_EQ(members(p), members(whole));
    // Nothing is left behind but the four members.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fsys::directory_iterator(d)) ++files;
    EXPECT_EQ(files, 4u);
  }
}

// A stale bundle brought up to date: its entries of unchanged nodes merged
// as they stand with the re-read ones (added nodes, changed titles; removed
// nodes are left out) make the files a full sort of the same entries makes,
// whether the re-read entries spilled or not, and whatever side is empty.
TEST_F(SorterTest, KeptEntriesMergedWriteTheBundleAFullSortWrites) {
  const IndexIdentity id = IndexIdentity::global_of("title");
  Entries before = mixed_entries();
  // Each node has one key, so dropping repeats leaves one entry per node. The count check against
  // all.size() then holds without relying on how a write treats duplicates.
  std::sort(before.begin(), before.end());
  before.erase(std::unique(before.begin(), before.end()), before.end());
  const std::string old_dir = sub("old");
  const BundlePaths old_paths = *global_bundle_paths(old_dir, "title");
  auto old = write_property_index(old_paths, before, id);
  ASSERT_TRUE(old.ok()) << old.error().to_string();

  struct Edit {
    const char* name;
    std::function<bool(std::uint32_t)> touched;  // nodes re-read (changed or removed)
    // Called only for nodes that touched accepts, which is why the first case can leave it null.
    // An empty result drops the node from the new bundle.
    std::function<std::optional<std::string>(std::uint32_t)> reread;
    std::uint32_t added;  // nodes past the old ones
  };
  const std::vector<Edit> edits = {
      {"adds", [](std::uint32_t) { return false; }, nullptr, 400},
      {"removals", [](std::uint32_t n) { return n % 5 == 0; },
       [](std::uint32_t) { return std::optional<std::string>(); }, 0},
      {"changed titles", [](std::uint32_t n) { return n % 3 == 0; },
       [](std::uint32_t n) { return std::optional<std::string>("k" + std::to_string(n % 11)); }, 0},
      {"all three", [](std::uint32_t n) { return n % 4 != 1; },
       [](std::uint32_t n) {
         // Of nodes 0 to 3, 0 and 2 are removed, 3 comes back as k3, and 1 is untouched and stays
         // in kept.
         return n % 2 == 0 ? std::optional<std::string>() : std::optional<std::string>("k" + std::to_string(n));
       },
       250},
      {"every node re-read", [](std::uint32_t) { return true; }, [](std::uint32_t) { return std::nullopt; }, 30},
  };
  for (const Edit& edit : edits) {
    Entries kept, fresh;
    for (const auto& [key, node] : before)
      if (!edit.touched(node)) kept.emplace_back(key, node);
    for (std::uint32_t n = 0; n < 3000; ++n)
      if (edit.touched(n))
        if (auto key = edit.reread(n)) fresh.emplace_back(*key, n);
    // Added nodes take keys in the old range, node 3000 getting k400, so they land among the kept
    // entries instead of after them.
    for (std::uint32_t n = 3000; n < 3000 + edit.added; ++n) fresh.emplace_back("k" + std::to_string(n % 650), n);
    std::shuffle(fresh.begin(), fresh.end(), std::mt19937(5));
    Entries all = kept;
    all.insert(all.end(), fresh.begin(), fresh.end());
    const std::string full_dir = sub(std::string("full ") + edit.name);
    const BundlePaths full = *global_bundle_paths(full_dir, "title");
    ASSERT_TRUE(write_property_index(full, all, id).ok());

    for (std::size_t budget : {std::size_t{600}, std::size_t{64} << 20}) {
      SCOPED_TRACE(fmt::format("{}, budget {}", edit.name, budget));
      const std::string d = sub(fmt::format("{} {}", edit.name, budget));
      BundleEntrySorter sorter(d, budget);
      for (const auto& [key, node] : fresh) ASSERT_TRUE(sorter.add(key, node).ok());
      const PropertyIndexV2& stale = **old;
      std::uint64_t at = 0;
      const BundlePaths p = *global_bundle_paths(d, "title");
      // Each call hands over one entry and returns true, or returns false at the end. Skipping
      // touched nodes keeps the stale bundle's order, and old stays alive through finish, so the
      // key views remain valid.
      auto bundle = sorter.finish(p, id, [&](std::string_view& key, std::uint32_t& node) -> Result<bool> {
        for (; at < stale.count(); ++at) {
          if (edit.touched(stale.id_at(at))) continue;
          key = stale.key_at(at);
          // The increment comes after key_at has read the same position; the loop's own step runs
          // only for skipped entries.
          node = stale.id_at(at++);
          return true;
        }
        return false;
      });
      ASSERT_TRUE(bundle.ok()) << bundle.error().to_string();
      EXPECT_EQ((*bundle)->count(), all.size());
      EXPECT_EQ(members(p), members(full));
    }
  }
}

// Sorted entries that are not in order fail the write instead of making a
// bundle no open accepts.
TEST_F(SorterTest, SortedEntriesOutOfOrderFailTheWrite) {
  const std::string d = sub("unordered");
  BundleEntrySorter sorter(d);
  ASSERT_TRUE(sorter.add("m", 1).ok());
  // The entry m from the sorter fits between a and z; the break is b after z.
  const std::vector<std::pair<std::string_view, std::uint32_t>> given = {{"a", 2}, {"z", 3}, {"b", 4}};
  std::size_t at = 0;
  auto bundle = sorter.finish(*global_bundle_paths(d, "title"), IndexIdentity::global_of("title"),
                              [&](std::string_view& key, std::uint32_t& node) -> Result<bool> {
                                if (at == given.size()) return false;
                                key = given[at].first;
                                node = given[at++].second;
                                return true;
                              });
  ASSERT_FALSE(bundle.ok());
  EXPECT_NE(bundle.error().to_string().find("out of order"), std::string::npos) << bundle.error().to_string();
}

TEST_F(SorterTest, AnEmptySorterWritesAnEmptyBundle) {
  const std::string d = sub("empty");
  BundleEntrySorter sorter(d, 1);
  const BundlePaths p = *typed_bundle_paths(d, "Person", "name");
  auto bundle = sorter.finish(p, IndexIdentity::typed("Person", "name"));
  ASSERT_TRUE(bundle.ok()) << bundle.error().to_string();
  EXPECT_EQ((*bundle)->count(), 0u);
  EXPECT_EQ(fsys::file_size(p.offsets), 8u);
}

TEST_F(SorterTest, AFailedSpillIsReportedAndLeavesNoRunFile) {
  // A budget of one byte makes the first add spill, and since the directory does not exist the
  // failure comes back from add itself, before finish.
  BundleEntrySorter sorter(dir_ + "/missing", 1);
  auto added = sorter.add("a", 1);
  ASSERT_FALSE(added.ok());
  EXPECT_NE(added.error().to_string().find("missing"), std::string::npos) << added.error().to_string();
  EXPECT_FALSE(fsys::exists(dir_ + "/missing"));
}

}  // namespace
}  // namespace tessel::disk
