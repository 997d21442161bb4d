/*
 * Fills a temporary directory with well-formed, malformed and non-directory entries, then checks
 * which ones the listing returns and in what order.
 */
#include "graph/storage/disk/segment_dirs.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tessel::disk {
namespace {

namespace fsys = std::filesystem;

TEST(SegmentDirs, ListsNumberedDirectoriesOnly) {
  std::string tmpl = (fsys::temp_directory_path() / "tessel_segs_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fsys::path root = tmpl;
  for (const char* d :
       {"seg_2", "seg_10", "seg_1", "seg_", "seg_+", "seg_-1", "seg_x1", "seg_4294967296", "seg_+7", "target"})
    fsys::create_directory(root / d);
  std::ofstream(root / "seg_3") << "a file";
  fsys::create_directory_symlink(root / "target", root / "seg_5");
  std::vector<std::uint32_t> numbers;
  for (const auto& [n, path] : list_segment_dirs(root.string())) {
    numbers.push_back(n);
    EXPECT_EQ(path, (root / fsys::path(path).filename()).string());
  }
  // Order is numeric, so 10 follows 2, and 7 comes from "seg_+7". 4294967296 is one past 32 bits;
  // seg_3 is a file and seg_5 a link.
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 2, 7, 10}));
  EXPECT_TRUE(list_segment_dirs((root / "missing").string()).empty());
  fsys::remove_all(root);
}

}  // namespace
}  // namespace tessel::disk
