/*
 * Tests the served lease against real files in a fresh temporary directory, with a small save
 * function standing in for the real one. The fixture prepares a record whose fingerprint matches
 * the file, and each test then drives begin, save, abandon, retarget or install and looks at the
 * lease, the versions and the save count. The last test checks path fingerprints on their own,
 * without the fixture.
 */
#include "graph/io/disk_workspace/served_lease.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tessel::disk_workspace {
namespace {

namespace fsys = std::filesystem;

class ServedLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessel_served_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/g.tqz";
    write(path_, "graph v1");
    graph_ = make_cow<DirGraph>(DirGraph::create());
    record_.path = path_;
    // Must follow the write of the file; otherwise the record would start out stale.
    record_.fingerprint = read_current_pointer(path_).value();
    record_.snapshots_enabled = true;
    record_.label = "shell";
    // Writes a sibling file and renames it over the target, so the path changes in one step. The
    // text carries the version, and the counter shows whether a save was reached at all.
    save_ = [this](const SharedDirGraph& g, const std::string& p) -> Result<void> {
      ++saves_;
      write(p + ".new", "graph v" + std::to_string(g->version));
      fsys::rename(p + ".new", p);
      return ok();
    };
  }
  void TearDown() override { fsys::remove_all(dir_); }
  static void write(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  void bump() { dir_graph_make_mut(graph_).bump_version(); }
  // Another process replaces the graph file.
  void replace_behind_our_back() {
    write(path_ + ".other", "someone else's graph");
    fsys::rename(path_ + ".other", path_);
  }

  std::string dir_, path_;
  SharedDirGraph graph_;
  ServedLease record_;
  SaveFn save_;
  int saves_ = 0;
};

TEST_F(ServedLeaseTest, WriteSaveAndRelease) {
  BeginOutcome first = begin_leased_write(record_, graph_);
  ASSERT_EQ(first.index(), 0u);
  EXPECT_TRUE(std::get<bool>(first));
  EXPECT_TRUE(record_.lease.has_value());
  EXPECT_TRUE(record_.rollback_snapshot.has_value());
  bump();
  // The second begin finds the lease held and returns false, but still raises highest_version to
  // the bumped version.
  BeginOutcome again = begin_leased_write(record_, graph_);
  EXPECT_FALSE(std::get<bool>(again));
  EXPECT_EQ(record_.highest_version, graph_->version);

  EXPECT_FALSE(save_with_path_lock(record_, graph_, save_).has_value());
  EXPECT_EQ(saves_, 1);
  EXPECT_FALSE(record_.lease.has_value());  // not pinned: given back
  EXPECT_FALSE(record_.rollback_snapshot.has_value());
  EXPECT_EQ(record_.saved_version, graph_->version);
  // The fingerprint was read again after the save, so our own new file does not count as a
  // replacement.
  EXPECT_EQ(record_.fingerprint, read_current_pointer(path_).value());

  // Another process may take the lease now.
  auto other = acquire_path_lock_or_error(path_, std::chrono::nanoseconds(0));
  EXPECT_TRUE(other.ok());
  // ... and while it holds it, this front end is refused with the holder.
  BeginOutcome held = begin_leased_write(record_, graph_);
  // The outer index 1 is a failure, and the inner index 1 on the next assertion is LeaseHeld. The
  // lease in other is still alive here, so begin waits out its timeout first.
  ASSERT_EQ(held.index(), 1u);
  EXPECT_EQ(std::get<ServedLeaseFailure>(held).index(), 1u);
}

TEST_F(ServedLeaseTest, ReplacedGraphIsStaleAndNothingIsWritten) {
  replace_behind_our_back();
  BeginOutcome begin = begin_leased_write(record_, graph_);
  ASSERT_EQ(begin.index(), 1u);
  // Index 2 is LeaseStale: the lease was taken, the fingerprint differed, and the lease was given
  // back.
  ASSERT_EQ(std::get<ServedLeaseFailure>(begin).index(), 2u);
  EXPECT_EQ(std::get<LeaseStale>(std::get<ServedLeaseFailure>(begin)).path, path_);
  EXPECT_FALSE(record_.lease.has_value());

  // A pinned lease stays through a stale save.
  install_served_lease(record_, acquire_path_lock_or_error(path_, std::chrono::nanoseconds(0)).value(), true, graph_);
  auto stale = save_with_path_lock(record_, graph_, save_);
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->index(), 2u);
  // The comparison comes before the save function is called, so the foreign file is not
  // overwritten.
  EXPECT_EQ(saves_, 0);
  EXPECT_TRUE(record_.lease.has_value());

  // Unpinned with nothing unsaved: the lease is given back.
  record_.pinned = false;
  // Equal versions mean nothing is unsaved; together with the cleared pin this lets the stale save
  // drop the lease.
  record_.saved_version = graph_->version;
  EXPECT_TRUE(save_with_path_lock(record_, graph_, save_).has_value());
  EXPECT_FALSE(record_.lease.has_value());

  // After a retarget the record saves to the new path.
  std::string other = dir_ + "/h.tqz";
  // Nothing exists at the new path yet. The reading is then a fingerprint of the missing kind, not
  // an error, and the save accepts it because the path is still missing when it looks again.
  retarget_served_lease(record_, other, read_current_pointer(other).value());
  EXPECT_FALSE(save_with_path_lock(record_, graph_, save_).has_value());
  EXPECT_EQ(saves_, 1);
  EXPECT_TRUE(fsys::is_regular_file(other));
}

TEST_F(ServedLeaseTest, AbandonRestoresTheSnapshotAboveEveryVersionSeen) {
  const std::uint64_t before = graph_->version;
  ASSERT_TRUE(std::get<bool>(begin_leased_write(record_, graph_)));
  bump();
  bump();
  const std::uint64_t written = graph_->version;
  EXPECT_TRUE(abandon_leased_write(record_, graph_));
  // The two bumps put the graph at the written version, which abandon takes as the highest seen;
  // the restored graph gets the next one, not the snapshot's own.
  EXPECT_EQ(graph_->version, written + 1);
  EXPECT_EQ(record_.saved_version, written + 1);
  EXPECT_EQ(record_.highest_version, written + 1);
  EXPECT_GT(graph_->version, before);
  EXPECT_FALSE(record_.lease.has_value());
  // The first call moved the snapshot out of the record, so a second call reports false and leaves
  // the graph alone.
  EXPECT_FALSE(abandon_leased_write(record_, graph_));  // nothing left to restore
}

TEST_F(ServedLeaseTest, SaveFailureKeepsTheLease) {
  SaveFn failing = [](const SharedDirGraph&, const std::string&) -> Result<void> {
    return GraphError::file_io(IoError::from_errno(ENOSPC));
  };
  auto failure = save_with_path_lock(record_, graph_, failing);
  ASSERT_TRUE(failure.has_value());
  const auto& error = std::get<GraphError>(*failure);
  // The save error is wrapped again with kind Other, while its text survives; 28 is the number of
  // ENOSPC on Linux.
  EXPECT_EQ(error.as<GraphError::FileIo>()->error.kind, IoErrorKind::Other);
  EXPECT_NE(error.to_string().find("os error 28"), std::string::npos);
  EXPECT_TRUE(record_.lease.has_value());
}

TEST(PathFingerprint, KindsAndTheCurrentLimit) {
  char tmpl[] = "/tmp/tessel_fp_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  EXPECT_TRUE(std::holds_alternative<FingerprintMissing>(read_current_pointer(dir + "/none").value()));
  EXPECT_TRUE(std::holds_alternative<FingerprintBareDirectory>(read_current_pointer(dir).value()));
  // 4095 letters and the line feed make exactly 4096 bytes, the largest size accepted. The line
  // feed is kept in the fingerprint, as the size below shows.
  std::ofstream(dir + "/CURRENT") << std::string(4095, 'g') << "\n";
  auto current = read_current_pointer(dir).value();
  ASSERT_TRUE(std::holds_alternative<FingerprintCurrent>(current));
  EXPECT_EQ(std::get<FingerprintCurrent>(current).bytes.size(), 4096u);
  // One letter more makes 4097 bytes, which is an error instead of a shortened fingerprint.
  std::ofstream(dir + "/CURRENT") << std::string(4096, 'g') << "\n";
  auto big = read_current_pointer(dir);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().to_string(), "File I/O error: disk graph CURRENT pointer exceeds 4096 bytes");
  fsys::remove_all(dir);
}

}  // namespace
}  // namespace tessel::disk_workspace
