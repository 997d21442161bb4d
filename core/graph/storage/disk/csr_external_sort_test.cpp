/*
 * Checks the chunk arithmetic on its own, then sorts generated records in several chunks and
 * verifies the order of the entries against the records they came from. It also checks that the
 * chunk files and the sort directory are gone afterwards and that deleting a missing file
 * succeeds.
 */
#include "graph/storage/disk/csr_external_sort.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

namespace tessel::disk {
namespace {

namespace fsys = std::filesystem;

// mkdtemp writes the final name into tmpl, so the returned path is the directory it made.
fsys::path scratch_dir() {
  std::string tmpl = (fsys::temp_directory_path() / "tessel_csr_sort_XXXXXX").string();
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

TEST(CsrExternalSort, ChunkPlans) {
  struct Case {
    std::uint64_t m;
    CsrSortConfig config;
    std::uint64_t length, count;
  };
  const Case cases[] = {
      {10, {std::nullopt, 3}, 4, 3},            // chunks of 4, 4 and 2
      {5, {std::nullopt, 9}, 1, 5},             // more chunks asked than edges: one edge each
      {100'000, {1, std::nullopt}, 43'690, 3},  // 1 MiB of 24-byte entries
      {100'000, {1, 2}, 50'000, 2},             // a chunk count wins over a size
      {7, {}, 7, 1},                            // the default budget holds them all
      {7, {~std::uint64_t{0}, std::nullopt}, 7, 1},
  };
  // In the last case the budget in bytes would overflow 64 bits, so it counts as room for all 7
  // entries.
  for (const Case& c : cases) {
    const ChunkPlan plan = external_sort_plan(c.m, c.config);
    EXPECT_EQ(plan.length, c.length) << c.m;
    EXPECT_EQ(plan.count, c.count) << c.m;
  }
}

// Sorted by (key, type), ties across chunks in chunk order, every edge once;
// chunk files gone after the merge.
TEST(CsrExternalSort, MergesChunksIntoTheOrderOfOneSort) {
  std::mt19937 rng(3);
  std::vector<EdgeEndpoints> ends;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    // Eleven records (0, 97, up to 970) get the largest source there is, which must sort last as
    // an unsigned key. The other sources, the targets and the four types are drawn from so few
    // values that many records tie on key and type.
    const std::uint32_t s = i % 97 == 0 ? 0xFFFFFFFFu : rng() % 50, t = rng() % 50;
    ends.push_back(EdgeEndpoints{s, t, rng() % 4});
  }
  const fsys::path dir = scratch_dir();
  for (EdgeDirection d : {EdgeDirection::Out, EdgeDirection::In}) {
    const std::string label = d == EdgeDirection::Out ? "out" : "in";
    const CsrSortConfig config{std::nullopt, 7};
    // The plan is worked out again to learn the chunk length: 1,000 records in 7 chunks give 143,
    // with 142 in the last.
    const ChunkPlan plan = external_sort_plan(ends.size(), config);
    auto sorted = external_sort_edges(ends, ends.size(), d, dir.string(), dir.string(), label, config, false);
    ASSERT_TRUE(sorted.ok()) << failure_message(sorted.error());
    ASSERT_EQ(sorted->len(), ends.size());
    // Dividing the relationship number by the chunk length gives its chunk, so 142 lies in chunk 0
    // and 143 in chunk 1. Ties must therefore rise by chunk.
    auto key = [&](const CsrEntry& e) {
      const EdgeEndpoints& r = ends[e.edge];
      return std::make_tuple(d == EdgeDirection::Out ? r.source : r.target, r.conn_type, e.edge / plan.length);
    };
    // The lengths are already known to be equal, so if no relationship comes up twice, none is
    // missing.
    std::vector<bool> seen(ends.size(), false);
    for (std::uint64_t i = 0; i < sorted->len(); ++i) {
      const CsrEntry e = sorted->at(i);
      EXPECT_EQ(e.peer, d == EdgeDirection::Out ? ends[e.edge].target : ends[e.edge].source);
      EXPECT_FALSE(seen[e.edge]);
      seen[e.edge] = true;
      if (i > 0) EXPECT_LE(key(sorted->at(i - 1)), key(e)) << i;
    }
    if (d == EdgeDirection::Out) EXPECT_EQ(ends[sorted->at(sorted->len() - 1).edge].source, 0xFFFFFFFFu);
  }
  std::vector<std::string> left;
  for (const auto& f : fsys::directory_iterator(dir)) left.push_back(f.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"in_edges.bin", "out_edges.bin"}));
  fsys::remove_all(dir);
}

TEST(CsrExternalSort, InEdgesTakeTheirOwnBudgetAndDirectory) {
  std::vector<EdgeEndpoints> ends;
  // 7919 shares no factor with 1,000, so the targets run through all 1,000 nodes in scattered
  // order, 50 relationships each.
  for (std::uint32_t i = 0; i < 50'000; ++i) ends.push_back(EdgeEndpoints{i % 13, (i * 7919) % 1000, i % 3});
  const fsys::path dir = scratch_dir();
  ::setenv("TESSEL_CSR_CHUNK_MB", "1", 1);  // 43,690 entries: two chunks
  auto sorted = sort_in_edges(ends, ends.size(), dir.string(), false);
  ::unsetenv("TESSEL_CSR_CHUNK_MB");
  ASSERT_TRUE(sorted.ok()) << failure_message(sorted.error());
  for (std::uint64_t i = 1; i < sorted->len(); ++i) {
    const EdgeEndpoints& a = ends[sorted->at(i - 1).edge];
    const EdgeEndpoints& b = ends[sorted->at(i).edge];
    EXPECT_LE(std::tie(a.target, a.conn_type), std::tie(b.target, b.conn_type)) << i;
  }
  // The sort directory has to go with its chunk files, as it lies beside the result in the output
  // directory.
  EXPECT_FALSE(fsys::exists(dir / "_in_sort"));
  EXPECT_TRUE(fsys::exists(dir / "in_edges.bin"));
  EXPECT_TRUE(remove_file_if_present((dir / "in_edges.bin").string()).ok());
  EXPECT_TRUE(remove_file_if_present((dir / "in_edges.bin").string()).ok());  // already gone
  fsys::remove_all(dir);
}

}  // namespace
}  // namespace tessel::disk
