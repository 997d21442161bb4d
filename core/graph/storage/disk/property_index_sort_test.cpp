#include "graph/storage/disk/property_index_sort.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

namespace tessel::disk {
namespace {

namespace fsys = std::filesystem;
using Entries = std::vector<std::pair<std::string, std::uint32_t>>;

class SorterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fsys::temp_directory_path() / "tessel_sorter_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fsys::remove_all(dir_); }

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
  BundleEntrySorter sorter(dir_ + "/missing", 1);
  auto added = sorter.add("a", 1);
  ASSERT_FALSE(added.ok());
  EXPECT_NE(added.error().to_string().find("missing"), std::string::npos) << added.error().to_string();
  EXPECT_FALSE(fsys::exists(dir_ + "/missing"));
}

}  // namespace
}  // namespace tessel::disk
