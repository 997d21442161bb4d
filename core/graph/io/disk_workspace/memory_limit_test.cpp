#include "graph/io/disk_workspace/memory_limit.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "graph/storage/column_store/column_store.h"

namespace tessel::disk_workspace {
namespace {

namespace fsys = std::filesystem;

// A type with `rows` rows of one text property of `width` bytes.
void add_type(DirGraph& g, const std::string& type, int rows, std::size_t width) {
  ASSERT_TRUE(intern_name(g.interner, type).ok());
  ASSERT_TRUE(intern_name(g.interner, "note").ok());
  storage::ColumnStore* store = ensure_column_store_for_push(g, type).value();
  for (int i = 0; i < rows; ++i) {
    ASSERT_TRUE(storage::column_store_push_row(
                    *store, std::vector<storage::KeyValue>{{name_key("note"), Value(std::string(width, 'a' + i % 26))}})
                    .ok());
  }
}

std::uint64_t heap_of(const DirGraph& g, std::string_view type) {
  return storage::column_store_heap_bytes(*g.backend.heap().column_stores.at(name_key(type)));
}

class MemoryLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessel_memlimit_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    ::setenv("TESSEL_TMPDIR", base_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TESSEL_TMPDIR");
    fsys::remove_all(base_);
  }
  std::string base_;
};

TEST_F(MemoryLimitTest, LargestStoresSpillUntilWithinTheLimit) {
  SharedDirGraph shared = make_cow<DirGraph>(DirGraph::create());
  DirGraph& g = dir_graph_make_mut(shared);
  add_type(g, "Big", 400, 200);
  add_type(g, "Mid", 200, 200);
  add_type(g, "Small", 10, 10);
  const std::uint64_t big = heap_of(g, "Big"), mid = heap_of(g, "Mid"), small = heap_of(g, "Small");
  ASSERT_GT(big, mid);
  ASSERT_GT(mid, small);
  SharedDirGraph snapshot = shared;  // a reader holding the graph as it was

  SpillSettings spill;
  g.memory_limit.reset();
  enforce_memory_limit(dir_graph_make_mut(shared), spill);
  EXPECT_FALSE(spill.spill_dir.has_value());

  DirGraph& w = dir_graph_make_mut(shared);
  w.memory_limit = big + mid + small;  // equal: nothing to do
  enforce_memory_limit(w, spill);
  EXPECT_FALSE(spill.spill_dir.has_value());

  w.memory_limit = mid + small;  // only the largest store has to go
  enforce_memory_limit(w, spill);
  ASSERT_TRUE(spill.spill_dir.has_value());
  EXPECT_TRUE(spill.generated);
  EXPECT_TRUE(spill.spill_dir->starts_with(base_ + "/tessel_spill_")) << *spill.spill_dir;
  EXPECT_EQ(spill.registry->dirs(), std::vector<std::string>{*spill.spill_dir});
  EXPECT_LT(heap_of(w, "Big"), big);
  EXPECT_EQ(heap_of(w, "Mid"), mid);
  const std::string type_dir = *spill.spill_dir + "/" + fmt::format("{:016x}", name_key("Big").value);
  EXPECT_TRUE(fsys::is_directory(type_dir));
  struct stat st {};
  ASSERT_EQ(::stat(spill.spill_dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The snapshot kept its heap columns.
  EXPECT_EQ(heap_of(*snapshot, "Big"), big);

  // Everything spilled already: a lower limit finds nothing more to move
  // from Big, and spills Mid next, into the same directory.
  w.memory_limit = 1;
  enforce_memory_limit(w, spill);
  EXPECT_LT(heap_of(w, "Mid"), mid);
  EXPECT_EQ(spill.registry->dirs().size(), 1u);
}

TEST_F(MemoryLimitTest, PlantedSpillDirectoryIsNotAdopted) {
  DirGraph g = DirGraph::create();
  add_type(g, "Big", 100, 100);
  g.memory_limit = 1;
  SpillSettings spill;
  spill.spill_dir = base_ + "/planted";
  spill.generated = true;  // as if the generated name had been guessed
  fsys::create_directory(base_ + "/elsewhere");
  fsys::create_directory_symlink(base_ + "/elsewhere", base_ + "/planted");
  const std::uint64_t before = heap_of(g, "Big");
  enforce_memory_limit(g, spill);
  EXPECT_EQ(heap_of(g, "Big"), before);  // not spilled, no failure
  EXPECT_TRUE(fsys::is_empty(base_ + "/elsewhere"));
}

}  // namespace
}  // namespace tessel::disk_workspace
