#include "mcp-server/graph_tools/served_graph.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "graph/io/file/graph_file_io.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "mcp-server/graph_tools/result_texts.h"

namespace tessel::mcp {
namespace {

namespace fs = std::filesystem;

struct ServedGraphDir {
  fs::path root;
  ServedGraphDir() {
    root = fs::temp_directory_path() / ("tessel-served-graph-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  ~ServedGraphDir() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Writes a graph of `nodes` :N nodes to `path`.
void write_graph_file(const fs::path& path, int nodes) {
  DirGraph g = DirGraph::create();
  ASSERT_TRUE(
      cypher::exec::execute_mut(g, "UNWIND range(1, " + std::to_string(nodes) + ") AS i CREATE (:N {i: i})", {}).ok());
  SharedDirGraph shared = SharedDirGraph::make(std::move(g));
  ASSERT_TRUE(graph_file::save_graph(shared, path.string(), false).ok());
}

void write_served(ServedGraph& served, const std::string& statement) {
  WriterLock lock(served.mu);
  ASSERT_TRUE(cypher::exec::execute_mut(dir_graph_make_mut(*served.graph), statement, {}).ok());
}

TEST(LeaseLabel, TrimsUnicodeWhiteSpaceAndSkipsAnUndecodableVariable) {
  const char* saved = std::getenv("TESSEL_LEASE_LABEL");
  const std::string kept = saved ? saved : "";
  ::unsetenv("TESSEL_LEASE_LABEL");
  EXPECT_EQ(resolve_lease_label(std::string("\u3000 Claude Desktop\u00a0\n")), "Claude Desktop");
  ::setenv("TESSEL_LEASE_LABEL", "\u2003 Zed \u2003", 1);
  EXPECT_EQ(resolve_lease_label(std::string("\u3000")), "Zed");
  // Not valid UTF-8: the next source names the server.
  ::setenv("TESSEL_LEASE_LABEL", "\xff\xfe", 1);
  const std::string label = resolve_lease_label(std::nullopt);
  EXPECT_NE(label, "\xff\xfe");
  EXPECT_FALSE(label.empty());
  if (saved) {
    ::setenv("TESSEL_LEASE_LABEL", kept.c_str(), 1);
  } else {
    ::unsetenv("TESSEL_LEASE_LABEL");
  }
}

TEST(ServedGraphState, ReadOnlyExistingServesFilesWithoutABinding) {
  ServedGraphDir dir;
  const fs::path file = dir.root / "g.tqz";
  write_graph_file(file, 2);
  ServedGraph served;
  served.read_only_existing = true;
  ASSERT_TRUE(open_or_create_graph(served, file.string(), OpenMode::Load).ok());
  {
    ReaderLock lock(served.mu);
    EXPECT_FALSE(served.binding.has_value());
    // The footer still names the file's time.
    EXPECT_NE(active_graph_footer(served).find(" · file saved "), std::string::npos);
  }
  // Changes in memory are never unsaved: nothing writes them back.
  write_served(served, "CREATE (:N {i: 3})");
  {
    ReaderLock lock(served.mu);
    EXPECT_EQ(served_state_text(served), "clean");
  }
  // The file is still followed: a new version on disk is read.
  write_graph_file(file, 5);
  refresh_served_graph(served);
  {
    ReaderLock lock(served.mu);
    EXPECT_EQ(graph_counts(**served.graph).first, 5u);
    EXPECT_EQ(served.load_counter, 2u);
    EXPECT_FALSE(served.binding.has_value());
  }
  // A graph the server creates is its own to save.
  const fs::path fresh = dir.root / "new.tqz";
  ASSERT_TRUE(open_or_create_graph(served, fresh.string(), OpenMode::Create).ok());
  ReaderLock lock(served.mu);
  ASSERT_TRUE(served.binding.has_value());
  EXPECT_EQ(served.binding->path, fresh.string());
}

TEST(ServedGraphState, DroppedChangesNeverRepeatAVersion) {
  ServedGraphDir dir;
  const fs::path file = dir.root / "g.tqz";
  write_graph_file(file, 1);
  ServedGraph served;
  ASSERT_TRUE(open_or_create_graph(served, file.string(), OpenMode::Load).ok());
  std::uint64_t loaded = 0;
  {
    WriterLock lock(served.mu);
    ASSERT_TRUE(served.binding.has_value());
    loaded = (*served.graph)->version;
    EXPECT_EQ(served.binding->highest_version, loaded);
    ASSERT_TRUE(std::holds_alternative<bool>(acquire_write_lease(served)));
  }
  write_served(served, "CREATE (:N)");
  write_served(served, "CREATE (:N)");
  WriterLock lock(served.mu);
  const std::uint64_t written = (*served.graph)->version;
  ASSERT_GT(written, loaded);
  revert_to_snapshot(served);
  // The loaded graph is back, counting on past every version it had.
  EXPECT_EQ(graph_counts(**served.graph).first, 1u);
  EXPECT_EQ((*served.graph)->version, written + 1);
  EXPECT_EQ(served.binding->saved_version, written + 1);
  EXPECT_EQ(served.binding->highest_version, written + 1);
  EXPECT_EQ(served_state_text(served), "clean");
  EXPECT_FALSE(served.lease_held_since.has_value());
}

// A served path that can no longer be examined (here a symlink loop) is not
// taken for a removed file: the loaded snapshot stays in service without a
// notice, and once the file can be read again a new version is followed.
TEST(ServedGraphState, AnUnexaminablePathKeepsTheSnapshotWithoutANotice) {
  ServedGraphDir dir;
  const fs::path file = dir.root / "g.tqz";
  write_graph_file(file, 2);
  ServedGraph served;
  ASSERT_TRUE(open_or_create_graph(served, file.string(), OpenMode::Load).ok());
  const fs::path kept = dir.root / "kept.tqz";
  fs::rename(file, kept);
  fs::create_symlink(file, file);  // stat() of the path fails with ELOOP
  EXPECT_FALSE(read_disk_identity_checked(file.string()).ok());
  EXPECT_TRUE(read_disk_identity_checked((dir.root / "none").string()).ok());
  refresh_served_graph(served);
  {
    ReaderLock lock(served.mu);
    EXPECT_EQ(graph_counts(**served.graph).first, 2u);
    EXPECT_EQ(served.load_counter, 1u);
    EXPECT_FALSE(served.notice.has_value());
  }
  EXPECT_FALSE(served_graph_notice(served).has_value());
  fs::remove(file);
  write_graph_file(file, 4);
  refresh_served_graph(served);
  ReaderLock lock(served.mu);
  EXPECT_EQ(graph_counts(**served.graph).first, 4u);
}

}  // namespace
}  // namespace tessel::mcp
