#include "graph/storage/disk/disk_pending_edges.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fault_injection.h"

namespace tessel::storage {
namespace {

namespace fsys = std::filesystem;

// A node's positions in one direction, read through the records.
std::vector<std::uint32_t> scanned(const DiskPendingEdges& p, int direction, std::uint32_t node) {
  std::vector<std::uint32_t> out;
  for (std::uint64_t i = 0; i < p.len(); ++i) {
    const disk::EdgeEndpoints r = p.records.at(i);
    if ((direction == 0 ? r.source : r.target) == node) out.push_back(static_cast<std::uint32_t>(i));
  }
  return out;
}

std::vector<std::uint32_t> indexed(const DiskPendingEdges& p, int direction, std::uint32_t node) {
  auto lists = p.node_lists(direction);
  EXPECT_TRUE(lists.ok());
  std::vector<std::uint32_t> out;
  if (lists.ok()) (*lists)->for_each(node, [&](std::uint32_t position) { out.push_back(position); });
  return out;
}

// Appends between reads, as a load that meets its earlier relationships does:
// small runs, their merges, and the base built again as the runs grow past
// an eighth of it, each read agreeing with a scan of the records.
void check_growth(DiskPendingEdges& p) {
  std::mt19937 rng(17);
  constexpr std::uint32_t kNodes = 300;
  const std::vector<std::uint64_t> steps = {1, 3, 1000, 70000, 5, 9000, 1, 12000, 40000, 2};
  for (std::uint64_t step : steps) {
    for (std::uint64_t i = 0; i < step; ++i)
      ASSERT_TRUE(p.records.push(disk::EdgeEndpoints{rng() % kNodes, rng() % kNodes, 7}).ok());
    for (int direction : {0, 1})
      for (std::uint32_t node : {0U, 1U, 150U, kNodes - 1, kNodes + 5})
        ASSERT_EQ(indexed(p, direction, node), scanned(p, direction, node)) << "after " << p.len();
    auto lists = p.node_lists(0);
    ASSERT_TRUE(lists.ok());
    EXPECT_EQ((*lists)->covers, p.len());
    EXPECT_LE((*lists)->runs.size(), 40U);
  }
  // Every node's list over the whole block, once more.
  for (int direction : {0, 1})
    for (std::uint32_t node = 0; node < kNodes; ++node)
      ASSERT_EQ(indexed(p, direction, node), scanned(p, direction, node));
}

TEST(DiskPendingEdgesTest, IndexFollowsAppendsBetweenReadsOnTheHeap) {
  DiskPendingEdges p;
  check_growth(p);
}

TEST(DiskPendingEdgesTest, IndexFollowsAppendsBetweenReadsInAFile) {
  std::string tmpl = (fsys::temp_directory_path() / "tessel_pending_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fsys::path dir = tmpl;
  {
    DiskPendingEdges p;
    auto records = MmapOrVec<disk::EdgeEndpoints>::with_capacity(0);
    ASSERT_TRUE(records.ok());
    ASSERT_TRUE(records->spill_to_new_file((dir / std::string(kPendingEdgesFile)).string()).ok());
    p.records = std::move(records).value();
    ASSERT_TRUE(p.records.is_mapped());
    check_growth(p);
    // The base's offsets, one per node, are in a file like its positions.
    for (int direction : {0, 1}) {
      auto lists = p.node_lists(direction);
      ASSERT_TRUE(lists.ok() && (*lists)->base != nullptr);
      EXPECT_TRUE((*lists)->base->offsets.is_mapped() && (*lists)->base->positions.is_mapped());
    }
  }
  // The index's files are unlinked once mapped: only the block's own file.
  std::vector<std::string> names;
  for (const auto& entry : fsys::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{std::string(kPendingEdgesFile)});
  fsys::remove_all(dir);
}

// A disk with no room for the base's offsets file: the offsets are kept on
// the heap instead and every read still agrees with a scan of the records.
TEST(DiskPendingEdgesTest, NoRoomForTheOffsetsFileKeepsThemOnTheHeap) {
  std::string tmpl = (fsys::temp_directory_path() / "tessel_pending_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fsys::path dir = tmpl;
  {
    DiskPendingEdges p;
    auto records = MmapOrVec<disk::EdgeEndpoints>::with_capacity(0);
    ASSERT_TRUE(records.ok());
    ASSERT_TRUE(records->spill_to_new_file((dir / std::string(kPendingEdgesFile)).string()).ok());
    p.records = std::move(records).value();
    platform::FaultInjectingFileSystem fs;
    fs.fail(platform::FsOp::Open, ENOSPC, 0, ".offsets_by_");
    platform::ScopedFileSystem guard(fs);
    check_growth(p);
    auto lists = p.node_lists(1);
    ASSERT_TRUE(lists.ok() && (*lists)->base != nullptr);
    EXPECT_FALSE((*lists)->base->offsets.is_mapped());
    EXPECT_TRUE((*lists)->base->positions.is_mapped());
  }
  fsys::remove_all(dir);
}

// An index handed out stays as it was while the block grows and the next
// read extends the block's own.
TEST(DiskPendingEdgesTest, AnIndexHandedOutIsNeverChanged) {
  DiskPendingEdges p;
  ASSERT_TRUE(p.records.push(disk::EdgeEndpoints{1, 2, 7}).ok());
  auto first = p.node_lists(0);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(p.records.push(disk::EdgeEndpoints{1, 3, 7}).ok());
  auto second = p.node_lists(0);
  ASSERT_TRUE(second.ok());
  std::vector<std::uint32_t> old_list, new_list;
  (*first)->for_each(1, [&](std::uint32_t at) { old_list.push_back(at); });
  (*second)->for_each(1, [&](std::uint32_t at) { new_list.push_back(at); });
  EXPECT_EQ(old_list, std::vector<std::uint32_t>{0});
  EXPECT_EQ(new_list, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ((*first)->covers, 1U);
}

}  // namespace
}  // namespace tessel::storage
