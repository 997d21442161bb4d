#include "graph/storage/disk/csr_merge.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessel::disk {
namespace {

namespace fsys = std::filesystem;

// A graph as the arrays see it: a node bound and the endpoint records, a
// vacant relationship slot being the removed record.
struct Graph {
  std::uint32_t nodes = 0;
  std::vector<EdgeEndpoints> records;
};

class CsrMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fsys::temp_directory_path() / "tessel_csr_merge_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const char* name : kEnv) ::unsetenv(name);
    fsys::remove_all(dir_);
  }

  // The arrays of `g` written into a new directory `name`, merged onto the
  // arrays in `base` when it is given.
  fsys::path write(const Graph& g, const std::string& name, const fsys::path& base = {}) {
    const fsys::path out = dir_ / name;
    fsys::create_directories(out);
    storage::NodeRecord node;
    node.node_type = InternedKey{1};
    std::vector<storage::EdgeRecord> edges(g.records.size());
    for (std::size_t e = 0; e < g.records.size(); ++e) edges[e].connection_type = InternedKey{g.records[e].conn_type};
    ArraySource source;
    source.node_bound = g.nodes;
    source.edge_bound = static_cast<std::uint32_t>(g.records.size());
    source.node = [&](NodeIndex) { return &node; };
    source.endpoints = [&](EdgeIndex e) -> std::optional<std::pair<NodeIndex, NodeIndex>> {
      if (g.records[e].removed()) return std::nullopt;
      return std::pair<NodeIndex, NodeIndex>{g.records[e].source, g.records[e].target};
    };
    source.edge = [&](EdgeIndex e) { return &edges[e]; };
    auto written = write_disk_arrays_through_files(source, {}, out.string(), {}, base.string());
    EXPECT_TRUE(written.ok()) << (written.ok() ? "" : failure_message(written.error()));
    return out;
  }

  static std::map<std::string, std::string> files_of(const fsys::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fsys::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      out[fsys::relative(entry.path(), dir).string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

  static bool holds(const fsys::path& base, const Graph& g) {
    const std::optional<CsrBase> opened = open_csr_base(base.string());
    return opened && csr_base_holds(*opened, g.records, g.nodes);
  }

  static constexpr const char* kEnv[] = {"TESSEL_CSR_ALGO", "TESSEL_CSR_CHUNK", "TESSEL_CSR_CHUNK_MB",
                                         "TESSEL_CSR_FORCE_CHUNKS"};
  fsys::path dir_;
};

// The parts of a load, each appending nodes and relationships: parallel
// relationships, self-loops, several types, a node with none, a part among
// new nodes only, one among old nodes only whose types fall before, between
// and after those the old ranges hold, removed records, a part of no
// relationships, and a random mix across old and new nodes.
std::vector<Graph> parts_of_a_load() {
  std::vector<Graph> steps;
  Graph g;
  g.nodes = 6;  // node 5 gets no relationship in any part
  g.records = {{0, 1, 20}, {0, 1, 20}, {0, 1, 10}, {2, 2, 20}, {2, 2, 30}, {3, 0, 10}, {1, 4, 20}, {4, 3, 30}};
  steps.push_back(g);
  g.nodes = 10;
  for (EdgeEndpoints e : std::vector<EdgeEndpoints>{{6, 7, 20}, {7, 6, 10}, {6, 7, 20}, {8, 8, 30}, {9, 6, 10}})
    g.records.push_back(e);
  steps.push_back(g);
  for (EdgeEndpoints e :
       std::vector<EdgeEndpoints>{{0, 1, 5}, {0, 1, 15}, {0, 1, 40}, {2, 2, 10}, {}, {1, 0, 25}, {3, 0, 10}})
    g.records.push_back(e);
  steps.push_back(g);
  g.nodes = 14;
  std::mt19937 rng(3);
  const std::uint64_t types[] = {10, 20, 0x8000000000000000ull, 15, 1};
  for (int k = 0; k < 400; ++k) {
    if (rng() % 17 == 0) {
      g.records.push_back(EdgeEndpoints{});
      continue;
    }
    std::uint32_t s = rng() % 4 == 0 ? 0 : rng() % 13, t = rng() % 6 == 0 ? s : rng() % 13;
    if (s == 5) s = 12;
    if (t == 5) t = 11;
    g.records.push_back(EdgeEndpoints{s, t, types[rng() % 5]});
  }
  steps.push_back(g);
  g.nodes = 15;  // nodes only
  steps.push_back(g);
  for (std::uint32_t n = 0; n < 15; ++n)
    if (n != 5) g.records.push_back(EdgeEndpoints{n, 14 - n == 5 ? 0 : 14 - n, n % 2 == 0 ? 20ull : 1ull});
  steps.push_back(g);
  return steps;
}

// Part by part, the arrays merged onto the previous part's are the whole
// build's, every file byte for byte, on every way through the build.
TEST_F(CsrMerge, EachPartMergedOntoTheLastGivesTheWholeBuildsFiles) {
  struct Way {
    const char* name;
    const char* algo;
    const char* chunk;
    const char* chunk_mb;
    const char* force_chunks;
  };
  const Way ways[] = {
      {"partitioned, one partition", nullptr, nullptr, nullptr, nullptr},
      {"partitioned, partitions of 1 node", nullptr, "1", nullptr, nullptr},
      {"partitioned, partitions of 3 nodes, in-edges in chunks of 1 MiB", nullptr, "3", "1", nullptr},
      {"merge_sort, one chunk", "merge_sort", nullptr, nullptr, nullptr},
      {"merge_sort, 3 chunks", "merge_sort", nullptr, nullptr, "3"},
  };
  const std::vector<Graph> steps = parts_of_a_load();
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const char* values[] = {way.algo, way.chunk, way.chunk_mb, way.force_chunks};
    for (std::size_t i = 0; i < std::size(kEnv); ++i)
      values[i] != nullptr ? ::setenv(kEnv[i], values[i], 1) : ::unsetenv(kEnv[i]);
    fsys::path merged;
    for (std::size_t k = 0; k < steps.size(); ++k) {
      SCOPED_TRACE("part " + std::to_string(k));
      const std::string tag = std::to_string(&way - ways) + "_" + std::to_string(k);
      const fsys::path whole = write(steps[k], "whole_" + tag);
      if (!merged.empty()) {
        EXPECT_TRUE(holds(merged, steps[k])) << "the last part's arrays are merged onto";
      }
      const fsys::path next = write(steps[k], "merged_" + tag, merged);
      const auto want = files_of(whole), got = files_of(next);
      EXPECT_GT(want.size(), 10u);
      ASSERT_EQ(got.size(), want.size());
      for (const auto& [name, bytes] : want) {
        ASSERT_TRUE(got.contains(name)) << name;
        EXPECT_EQ(got.at(name), bytes) << name;
      }
      merged = next;
    }
  }
}

// A base whose records changed since, or whose node bound the graph no
// longer reaches, or one of whose records names a node it did not count,
// is not merged onto: the whole build writes the files.
TEST_F(CsrMerge, ABaseThatNoLongerHoldsIsBuiltOverInstead) {
  const Graph before{6, {{0, 1, 20}, {1, 2, 20}, {2, 3, 10}, {4, 4, 20}}};
  Graph removed = before;
  removed.records[1] = EdgeEndpoints{};
  removed.records.push_back({3, 4, 10});
  Graph retyped = before;
  retyped.records[2].conn_type = 30;
  Graph fewer_nodes = before;
  fewer_nodes.nodes = 5;
  fewer_nodes.records.pop_back();
  const Graph outside{3, {{0, 1, 20}, {1, 4, 20}}};  // node 4 past the bound, counted by no range
  const Graph outside_later{6, {{0, 1, 20}, {1, 4, 20}, {2, 0, 20}}};
  struct Case {
    const char* name;
    const Graph& base;
    const Graph& now;
  };
  const Case cases[] = {
      {"a relationship removed since", before, removed},
      {"a type changed since", before, retyped},
      {"fewer nodes", before, fewer_nodes},
      {"a record entering a range", outside, outside_later},
  };
  ::setenv("TESSEL_CSR_CHUNK", "2", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(&c - cases);
    const fsys::path base = write(c.base, "base_" + tag);
    EXPECT_FALSE(holds(base, c.now));
    EXPECT_EQ(files_of(write(c.now, "merged_" + tag, base)), files_of(write(c.now, "whole_" + tag)));
  }
  // Nothing that does not read back as arrays is merged onto.
  EXPECT_FALSE(open_csr_base((dir_ / "no such directory").string()));
  const fsys::path base = write(before, "truncated");
  fsys::resize_file(base / "seg_000" / "out_edges.bin", 8);
  EXPECT_FALSE(open_csr_base(base.string()));
}

}  // namespace
}  // namespace tessel::disk
