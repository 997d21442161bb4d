/*
 * Runs build_csr_files on small graphs, with both algorithms and a range of chunk and partition
 * sizes, and compares the offsets and entries with what build_disk_arrays gives for the same
 * records. The records go into a mapped edge_endpoints.bin in a new scratch directory, the build
 * places its arrays beside it, and they are read back from disk. Further tests cover a graph
 * without nodes, files that cannot be moved or opened, and the settings read from the environment.
 * Environment variables belong to the whole process, so a test that sets one clears it before the
 * next build.
 */
#include "graph/storage/disk/csr_build.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fault_injection.h"

namespace tessel::disk {
namespace {

namespace fsys = std::filesystem;

// mkdtemp replaces the X characters inside tmpl itself, so the string returned is the name of the
// directory just made. The caller removes it.
fsys::path csr_scratch_dir() {
  std::string tmpl = (fsys::temp_directory_path() / "tessel_csr_build_XXXXXX").string();
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

// A file that cannot be opened reads as zero bytes and gives an empty vector, so a test that
// expects an empty array must check in some other way that the file exists.
template <class T>
std::vector<T> read_csr_file(const fsys::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes.size() % sizeof(T), 0u) << path;
  std::vector<T> out(bytes.size() / sizeof(T));
  // The bytes are copied rather than cast because a char buffer promises no alignment for T. An
  // empty vector may have a null data(), which memcpy must not be given.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> csr_pairs(const std::vector<CsrEntry>& entries) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const CsrEntry& e : entries) out.emplace_back(e.peer, e.edge);
  return out;
}

// Relationships over `nodes` nodes: parallel ones, self-loops, a few types
// in no order, removed records among them, and a hub with many of each.
std::vector<EdgeEndpoints> random_csr_records(std::uint32_t nodes, std::uint32_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  // Two of the four have the top bit set: compared as signed numbers they would come before 7 and
  // 42, and the order would be wrong.
  const std::uint64_t types[] = {0xF000000000000001ull, 7, 0x8000000000000000ull, 42};
  std::vector<EdgeEndpoints> out;
  for (std::uint32_t e = 0; e < count; ++e) {
    // A removed record still takes a slot, since a relationship's number is its position in this
    // vector and later ones must keep theirs.
    if (rng() % 23 == 0) {
      out.push_back(EdgeEndpoints{});
      continue;
    }
    const std::uint32_t s = rng() % 5 == 0 ? 0 : rng() % nodes;
    const std::uint32_t t = rng() % 7 == 0 ? s : rng() % nodes;
    out.push_back(EdgeEndpoints{s, t, types[rng() % 4]});
  }
  return out;
}

// Relationships of one shape each: none; self-loops and parallel ones
// only; many types, with a hub whose ranges need both sorts; removed slots
// first, last, in a run, and every relationship of a node.
struct CsrShape {
  const char* name;
  std::uint32_t nodes;
  std::vector<EdgeEndpoints> records;
};

std::vector<CsrShape> csr_shapes() {
  std::vector<CsrShape> out;
  out.push_back({"a random mix", 400, random_csr_records(400, 50'000, 11)});
  out.push_back({"no relationships", 5, {}});
  {
    CsrShape loops{"self-loops and parallel relationships only", 10, {}};
    // Each node gets three loops of types 9, 3 and 9, so by type and then number the second comes
    // first, followed by the first and the third. A loop counts in both the out range and the in
    // range of its node.
    for (std::uint32_t n = 0; n < 10; ++n)
      for (std::uint64_t k = 0; k < 3; ++k) loops.records.push_back({n, n, k % 2 == 0 ? 9 : 3});
    for (std::uint64_t k = 0; k < 25; ++k) loops.records.push_back({0, 1, k % 3 == 0 ? 2 : 0xFFFFFFFFFFFFFFF0ull});
    out.push_back(std::move(loops));
  }
  {
    CsrShape types{"many types", 50, {}};
    std::mt19937 rng(5);
    for (std::uint32_t e = 0; e < 3'000; ++e) {
      // The type varies at both ends: one value below 60 fits in the top six bits, from bit 58 up,
      // and another in the low six. A sort that ignored either end would give a wrong order.
      const std::uint64_t type = (std::uint64_t{rng() % 60} << 58) | (rng() % 60);
      const std::uint32_t s = e % 3 == 0 ? 0 : rng() % 50, t = e % 5 == 0 ? 1 : rng() % 50;
      types.records.push_back({s, t, type});
    }
    // A node whose range of more than 20 is already in type order.
    for (std::uint64_t k = 0; k < 30; ++k) types.records.push_back({2, 3, k});
    out.push_back(std::move(types));
  }
  {
    CsrShape removed{"removed slots", 6, {}};
    // The live records are numbers 2, 3, 7, 8 and 9. Node 0 has 2 and 9 going out, nodes 1, 2 and
    // 4 have one each, and 3 and 5 have none, so the out offsets are 0, 2, 3, 4, 4, 5, 5.
    removed.records = {{}, {}, {0, 1, 4}, {1, 2, 4}, {}, {}, {}, {2, 0, 8}, {4, 4, 8}, {0, 5, 4}, {}, {}};
    out.push_back(std::move(removed));
  }
  return out;
}

// The arrays the in-memory build places for the same records.
DiskArrays reference_csr_arrays(const std::vector<EdgeEndpoints>& records, std::uint32_t nodes) {
  storage::NodeRecord node;
  node.node_type = InternedKey{1};
  std::vector<storage::EdgeRecord> edges(records.size());
  for (std::size_t e = 0; e < records.size(); ++e) edges[e].connection_type = InternedKey{records[e].conn_type};
  ArraySource source;
  source.node_bound = nodes;
  source.edge_bound = static_cast<std::uint32_t>(records.size());
  source.node = [&](NodeIndex) { return &node; };
  source.endpoints = [&](EdgeIndex e) -> std::optional<std::pair<NodeIndex, NodeIndex>> {
    // A removed record reports no endpoints but still counts in edge_bound, so the later ones keep
    // the numbers they have in the mapped file.
    if (records[e].removed()) return std::nullopt;
    return std::pair<NodeIndex, NodeIndex>{records[e].source, records[e].target};
  };
  source.edge = [&](EdgeIndex e) { return &edges[e]; };
  return build_disk_arrays(source, {}).value();
}

storage::MmapOrVec<EdgeEndpoints> mapped_csr_records(const fsys::path& path,
                                                     const std::vector<EdgeEndpoints>& records) {
  auto file = storage::MmapOrVec<EdgeEndpoints>::create(path.string(), records.size());
  EXPECT_TRUE(file.ok());
  EXPECT_TRUE(file->extend(records).ok());
  return std::move(file).value();
}

CsrBuildConfig partitioned_build(std::uint64_t width, std::uint64_t scatter_bytes = 0x1FFFFFF4) {
  CsrBuildConfig c;
  c.partition_nodes = width;
  c.scatter_bytes = scatter_bytes;
  return c;
}

CsrBuildConfig merge_sort_build(CsrSortConfig sort) {
  CsrBuildConfig c;
  c.algorithm = CsrAlgorithm::MergeSort;
  c.sort = sort;
  return c;
}

// Every way through both algorithms gives the arrays of the in-memory build
// byte for byte (each range by type, then relationship index) for graphs of
// every shape, moved into the array directory with no build directory left.
TEST(CsrBuild, EveryPathGivesTheArraysOfTheInMemoryBuild) {
  struct Case {
    const char* name;
    CsrBuildConfig config;
    const char* in_chunk_mb;  // TESSEL_CSR_CHUNK_MB for the in-edge sort of partitioned
  };
  // A TESSEL_CSR_CHUNK_MB of 1 holds 1,048,576 / 24 = 43,690 entries, so the 50,000 records of the
  // random mix need a second chunk, while the other shapes, with 3,030 records at most, fit in
  // one.
  const Case cases[] = {
      {"partitioned, one partition", partitioned_build(1'000'000), nullptr},
      {"partitioned, partitions of 3 nodes", partitioned_build(3), nullptr},
      {"partitioned, a flush every 4 entries", partitioned_build(7, 36), nullptr},
      {"partitioned, a flush after every entry", partitioned_build(1, 0), nullptr},
      {"partitioned, a flush every 6 entries, in-edges in 2 chunks", partitioned_build(7, 50), "1"},
      {"partitioned, in-edges in 2 chunks", partitioned_build(50), "1"},
      {"merge_sort, one chunk", merge_sort_build({}), nullptr},
      {"merge_sort, 3 chunks", merge_sort_build({std::nullopt, 3}), nullptr},
      {"merge_sort, 1 MiB chunks", merge_sort_build({1, std::nullopt}), nullptr},
      {"merge_sort, 500 chunks", merge_sort_build({std::nullopt, 500}), nullptr},
  };
  for (const CsrShape& shape : csr_shapes()) {
    const DiskArrays want = reference_csr_arrays(shape.records, shape.nodes);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(shape.name) + ", " + c.name);
      const fsys::path dir = csr_scratch_dir();
      const auto endpoints = mapped_csr_records(dir / "edge_endpoints.bin", shape.records);
      // The variable is set only around the build; left in place it would also change the in-edge
      // sort of later cases.
      if (c.in_chunk_mb != nullptr) ::setenv("TESSEL_CSR_CHUNK_MB", c.in_chunk_mb, 1);
      auto built = build_csr_files(endpoints, shape.records.size(), shape.nodes, dir.string(), c.config);
      ::unsetenv("TESSEL_CSR_CHUNK_MB");
      ASSERT_TRUE(built.ok()) << failure_message(built.error());
      // The offsets come back mapped from their files, not as heap copies.
      EXPECT_TRUE(built->out_offsets.is_mapped() && built->in_offsets.is_mapped());
      EXPECT_EQ(built->out_offsets.to_vec().value(), want.out_offsets);
      EXPECT_EQ(built->in_offsets.to_vec().value(), want.in_offsets);
      EXPECT_EQ(read_csr_file<std::uint64_t>(dir / "out_offsets.bin"), want.out_offsets);
      EXPECT_EQ(read_csr_file<std::uint64_t>(dir / "in_offsets.bin"), want.in_offsets);
      EXPECT_EQ(csr_pairs(read_csr_file<CsrEntry>(dir / "out_edges.bin")), csr_pairs(want.out_edges));
      EXPECT_EQ(csr_pairs(read_csr_file<CsrEntry>(dir / "in_edges.bin")), csr_pairs(want.in_edges));
      std::vector<std::string> names;
      // The exact listing catches leftover working directories, and also missing files, which
      // read_csr_file would show only as empty arrays.
      for (const auto& entry : fsys::directory_iterator(dir)) names.push_back(entry.path().filename().string());
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"edge_endpoints.bin", "in_edges.bin", "in_offsets.bin",
                                                 "out_edges.bin", "out_offsets.bin"}));
      fsys::remove_all(dir);
    }
  }
}

// Records but no node: one offset each way and no entries; only removed
// records: every range empty.
TEST(CsrBuild, RecordsOutsideEveryNodeLieInNoRange) {
  for (CsrBuildConfig config : {partitioned_build(2), merge_sort_build({std::nullopt, 2})}) {
    const fsys::path dir = csr_scratch_dir();
    const std::vector<EdgeEndpoints> records{{0, 1, 5}, {}, {1, 0, 5}};
    const auto endpoints = mapped_csr_records(dir / "edge_endpoints.bin", records);
    // The records name nodes 0 and 1, but the build is told there are 0 nodes. Offsets hold one
    // value more than there are nodes, so the file has the single value 0.
    auto built = build_csr_files(endpoints, records.size(), 0, dir.string(), config);
    ASSERT_TRUE(built.ok()) << failure_message(built.error());
    EXPECT_EQ(read_csr_file<std::uint64_t>(dir / "out_offsets.bin"), std::vector<std::uint64_t>{0});
    // This form of file_size throws when the file is missing, so these lines also show that the
    // empty files were made.
    EXPECT_EQ(fsys::file_size(dir / "out_edges.bin"), 0u);
    EXPECT_EQ(fsys::file_size(dir / "in_edges.bin"), 0u);
    fsys::remove_all(dir);
  }
}

// A build that cannot move its files into place returns the failure and
// leaves its output directory for the caller's cleanup.
TEST(CsrBuild, AFailureLeavesItsOutputDirectory) {
  const fsys::path dir = csr_scratch_dir();
  const std::vector<EdgeEndpoints> records{{0, 1, 5}, {1, 0, 5}};
  const auto endpoints = mapped_csr_records(dir / "edge_endpoints.bin", records);
  // A file cannot be renamed onto a directory, so the move of in_edges.bin into place has to fail.
  fsys::create_directories(dir / "in_edges.bin" / "in the way");
  auto built = build_csr_files(endpoints, records.size(), 2, dir.string(), partitioned_build(1));
  ASSERT_FALSE(built.ok());
  EXPECT_NE(failure_message(built.error()).find("in_edges.bin"), std::string::npos) << failure_message(built.error());
  bool output_left = false;
  for (const auto& entry : fsys::directory_iterator(dir))
    output_left = output_left || entry.path().filename().string().rfind("_csr_output_", 0) == 0;
  EXPECT_TRUE(output_left);
  fsys::remove_all(dir);
}

// The offsets are counted in files of the output directory: a disk with no
// room for one stops the build with the error of that file, before any
// entry is placed.
TEST(CsrBuild, NoRoomForAnOffsetsFileStopsTheBuild) {
  for (CsrBuildConfig config : {partitioned_build(2), merge_sort_build({std::nullopt, 2})}) {
    const fsys::path dir = csr_scratch_dir();
    const std::vector<EdgeEndpoints> records{{0, 1, 5}, {1, 0, 5}};
    const auto endpoints = mapped_csr_records(dir / "edge_endpoints.bin", records);
    platform::FaultInjectingFileSystem fs;
    fs.fail(platform::FsOp::Open, ENOSPC, 1, "in_offsets.bin");
    // The guard lives only as long as the lambda, so the checks and the cleanup below run after
    // the injected failure is out of the way.
    auto built = [&] {
      platform::ScopedFileSystem guard(fs);
      return build_csr_files(endpoints, records.size(), 2, dir.string(), config);
    }();
    ASSERT_FALSE(built.ok());
    const std::string message = failure_message(built.error());
    EXPECT_NE(message.find("in_offsets.bin"), std::string::npos) << message;
    // Whatever was already made in the build's own directory, nothing may have reached the array
    // directory.
    EXPECT_FALSE(fsys::exists(dir / "out_offsets.bin"));
    EXPECT_FALSE(fsys::exists(dir / "out_edges.bin"));
    fsys::remove_all(dir);
  }
}

// In these cases only the exact text merge_sort picks that algorithm; a trailing space or capitals
// give partitioned. A width of "+5" is read as 5, while a minus sign, a space, an empty string, 0
// or a number too big for 64 bits leaves the default of 1,000,000.
TEST(CsrBuild, ReadsTheAlgorithmAndThePartitionWidthFromTheEnvironment) {
  struct Case {
    const char* algo;
    const char* chunk;
    CsrAlgorithm want_algo;
    std::uint64_t want_width;
  };
  const Case cases[] = {
      {"merge_sort", "+5", CsrAlgorithm::MergeSort, 5},
      {"merge_sort ", "-5", CsrAlgorithm::Partitioned, 1'000'000},
      {"MERGE_SORT", "5 ", CsrAlgorithm::Partitioned, 1'000'000},
      {"partitioned", "", CsrAlgorithm::Partitioned, 1'000'000},
      {"", "0", CsrAlgorithm::Partitioned, 1'000'000},
      {nullptr, "99999999999999999999", CsrAlgorithm::Partitioned, 1'000'000},
      {nullptr, nullptr, CsrAlgorithm::Partitioned, 1'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.algo ? c.algo : "(unset)") + " / " + (c.chunk ? c.chunk : "(unset)"));
    c.algo ? ::setenv("TESSEL_CSR_ALGO", c.algo, 1) : ::unsetenv("TESSEL_CSR_ALGO");
    c.chunk ? ::setenv("TESSEL_CSR_CHUNK", c.chunk, 1) : ::unsetenv("TESSEL_CSR_CHUNK");
    const CsrBuildConfig config = csr_build_config_from_env();
    EXPECT_EQ(config.algorithm, c.want_algo);
    EXPECT_EQ(config.partition_nodes, c.want_width);
  }
  ::unsetenv("TESSEL_CSR_ALGO");
  ::unsetenv("TESSEL_CSR_CHUNK");
}

}  // namespace
}  // namespace tessel::disk
