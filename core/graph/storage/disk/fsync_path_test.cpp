/*
 * Runs fsync_path over a table of paths, on real files in a temporary directory with a file system
 * that can be told to fail a flush. Each case checks the outcome, the bare system error code, and
 * that no descriptor is left open.
 */
#include "graph/storage/disk/fsync_path.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fault_injection.h"

namespace tessel::disk {
namespace {

namespace fsys = std::filesystem;

// The directory iterator's own descriptor is counted too, but equally in every call, so two counts
// can be compared.
std::size_t open_descriptor_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fsys::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(FsyncPath, FlushesFilesAndReportsTheBareSystemError) {
  std::string tmpl = (fsys::temp_directory_path() / "tessel_fsync_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fsys::path root = tmpl;
  std::ofstream(root / "data.bin") << "bytes";
  fsys::create_symlink(root / "data.bin", root / "link");

  struct Case {
    const char* name;
    fsys::path path;
    int injected_flush_error;  // 0: none
    int os_code;               // 0: flushed
  };
  // ELOOP is what an open with O_NOFOLLOW gives for a symbolic link, although its target exists.
  const std::vector<Case> cases = {
      {"a written file", root / "data.bin", 0, 0},
      {"a directory", root, 0, 0},
      {"a missing file", root / "missing", 0, ENOENT},
      {"a final symbolic link is not followed", root / "link", 0, ELOOP},
      {"a failing flush", root / "data.bin", EIO, EIO},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so an injected failure does not reach the next one and the call
    // count starts at zero.
    platform::FaultInjectingFileSystem faulty;
    platform::ScopedFileSystem scope(faulty);
    if (c.injected_flush_error != 0) faulty.fail(platform::FsOp::Fsync, c.injected_flush_error);
    const std::size_t before = open_descriptor_count();
    Result<void> r = fsync_path(c.path.string());
    EXPECT_EQ(open_descriptor_count(), before) << c.name << ": the descriptor stays open";
    if (c.os_code == 0) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().to_string());
      EXPECT_EQ(faulty.calls(platform::FsOp::Fsync), 1u) << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    const auto* io = r.error().as<GraphError::FileIo>();
    ASSERT_NE(io, nullptr) << c.name;
    EXPECT_EQ(io->error.os_code, c.os_code) << c.name;
    // The caller names its action and the path; the routine adds neither.
    EXPECT_EQ(r.error().to_string().find(c.path.string()), std::string::npos) << r.error().to_string();
  }
  fsys::remove_all(root);
}

}  // namespace
}  // namespace tessel::disk
