/*
 * Runs the patch steps in sequence on one thread and checks previews, ids and the store counter
 * after them. A separate case covers the byte limit without a store.
 */
#include "rivet/compact/patches.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tessel::rivet {
namespace {

using nlohmann::json;

// No newline follows the last line, so the line count is exactly n: 3 gives "+1\n+2\n+3".
std::string patch_of_lines(int n) {
  std::string p;
  for (int i = 1; i <= n; ++i) p += (i > 1 ? "\n+" : "+") + std::to_string(i);
  return p;
}

TEST(PatchCompaction, StepsOfGrowingSeverity) {
  json store = {{"_n", 4}};
  // The negative and fractional counts are there to be stored as 0, and the last entry to be
  // skipped.
  json thread = {{"files",
                  {{{"filename", "a.cpp"}, {"additions", -1}, {"deletions", 2.5}, {"patch", patch_of_lines(81)}},
                   {{"filename", "b.cpp"}, {"patch", patch_of_lines(80)}},
                   {{"filename", "c.cpp"}, {"patch", ""}},
                   {{"filename", "d.cpp"}, {"patch", "+x"}, {"patch_id", "patch_1"}},
                   "not a file"}}};
  // 81 lines are over 80, so the first file is folded with 81 - 20 = 61 lines left out; the second
  // has exactly 80 and stays.
  collapse_long_patches(thread, 80, 20, &store);
  json& files = thread["files"];
  EXPECT_EQ(files[0]["patch_id"], "patch_5");
  EXPECT_EQ(files[0]["patch_preview"], patch_of_lines(20) + "\n\n... [61 more lines]");
  EXPECT_EQ(store["patch_5"]["additions"], 0);
  EXPECT_EQ(store["patch_5"]["deletions"], 0);
  EXPECT_EQ(store["patch_5"]["total_lines"], 81);
  EXPECT_TRUE(files[1].contains("patch"));
  // The first file has no patch any more, so only the second is folded, with 80 - 15 = 65.
  collapse_long_patches(thread, 30, 15, &store);
  EXPECT_EQ(files[1]["patch_preview"], patch_of_lines(15) + "\n\n... [65 more lines]");
  EXPECT_EQ(files[1]["patch_id"], "patch_6");
  assign_patch_ids(thread, &store);
  EXPECT_FALSE(files[2].contains("patch_id"));  // an empty patch is never stored
  EXPECT_EQ(files[3]["patch_id"], "patch_1");   // an existing id is reused
  remove_all_patches(thread, &store);
  // Still 6: assigning ids and removing patches created no further entries.
  EXPECT_EQ(store["_n"], 6);
  for (const json& f : {files[0], files[1], files[2], files[3]}) {
    EXPECT_FALSE(f.contains("patch"));
    EXPECT_FALSE(f.contains("patch_preview"));
  }
}

TEST(PatchCompaction, OversizedPatches) {
  json thread = {{"files",
                  {{{"filename", "x"}, {"patch", std::string(100, 'a')}},
                   {{"filename", "y"}, {"patch", std::string(101, 'b')}},
                   {{"filename", "z"}, {"patch", std::string(60, 'c') + "\n" + std::string(60, 'd')}}}}};
  // The sizes are 100, 101 and 121 bytes, and the first is not over the limit.
  EXPECT_EQ(collapse_oversized_patches(thread, 100, nullptr), 2u);
  EXPECT_TRUE(thread["files"][0].contains("patch"));
  // One long line fits the 20-line preview, so no lines remain to report.
  EXPECT_EQ(thread["files"][1]["patch_preview"], std::string(101, 'b') + "\n\n... [0 more lines]");
  EXPECT_FALSE(thread["files"][1].contains("patch_id"));  // no store, no id
  EXPECT_EQ(thread["files"][2]["patch_preview"],
            std::string(60, 'c') + "\n" + std::string(60, 'd') + "\n\n... [0 more lines]");
}

}  // namespace
}  // namespace tessel::rivet
