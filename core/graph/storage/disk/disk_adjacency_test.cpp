/*
 * Checks the disk graph's adjacency queries against plain recomputation. The fixture builds a
 * seeded random heap graph, writes it as disk arrays, maps the files back and compares each query
 * with a walk over a flat edge list. Further fixture tests edit the mapped graph's overflow lists
 * and removal set by hand, or damage a file and expect opening to fail. The remaining tests need
 * no fixture: they feed small arrays straight to the builders of the type index and the peer
 * histogram.
 */
#include "graph/storage/disk/disk_adjacency.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

#include <gtest/gtest.h>

namespace tessel::disk {
namespace {

namespace fsys = std::filesystem;
using storage::EdgeRecord;
using storage::HeapGraph;
using storage::NodeRecord;

constexpr std::uint32_t kNodes = 40;
constexpr std::uint64_t kTypes[] = {11, 22, 33};

struct Edge {
  std::uint32_t source, target;
  std::uint64_t type;
};

// A saved generation of a random graph with self-loops, parallel edges, a
// removed node and removed edges, mapped back; the oracle is the list of
// live edges.
class DiskAdjacency : public ::testing::Test {
 protected:
  // The steps depend on each other: nodes before edges, removals before the oracle is read, and
  // the oracle taken from the heap that is then written and mapped.
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable buffer, and dir_ may
    // only be taken from tmpl afterwards.
    std::string tmpl = (fsys::temp_directory_path() / "tessel_adjacency_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // A fixed seed yields the same graph on every run, so a failing node number can be reproduced.
    std::mt19937 rng(5);
    for (std::uint32_t n = 0; n < kNodes; ++n)
      ASSERT_TRUE(heap_.add_node(NodeRecord{Value(std::int64_t{n}), {}, InternedKey{n % 2 + 1}, {}}).ok());
    for (std::uint32_t e = 0; e < 300; ++e) {
      // Every 23rd edge (0, 23, ..., 299) becomes a self-loop, 14 forced ones in all; s is drawn
      // first because t may copy it.
      const std::uint32_t s = rng() % kNodes, t = e % 23 == 0 ? s : rng() % kNodes;
      ASSERT_TRUE(heap_.add_edge(s, t, EdgeRecord{{}, InternedKey{kTypes[e % 3]}}).ok());
    }
    (void)heap_.remove_node(7);
    // The results are dropped because the oracle is read from the heap afterwards, so it does not
    // matter which of these removals found a live edge.
    for (std::uint32_t e = 0; e < 300; e += 37) (void)heap_.remove_edge(e);
    // Walks the whole index range up to the bound, since removals leave gaps; an index without
    // endpoints is skipped.
    for (std::uint32_t e = 0; e < heap_.edge_bound(); ++e)
      if (auto ends = heap_.endpoints(e))
        edges_.push_back({ends->first, ends->second, heap_.edge(e)->connection_type.value});
    DiskArrays arrays = build_disk_arrays(heap_, {}).value();
    ASSERT_TRUE(write_disk_arrays(arrays, dir_.string()).ok());
    auto opened = open_mapped_disk_graph(dir_.string(), (dir_ / "expand").string());
    ASSERT_TRUE(opened.ok()) << failure_message(opened.error());
    g_ = std::move(opened).value();
  }
  // The directory goes while g_ may still map its files; on POSIX systems an unlinked file stays
  // readable through an existing mapping.
  void TearDown() override { fsys::remove_all(dir_); }

  // Counts by scanning all edges, with the same filters as disk_degree but no deadline. An absent
  // type or peer type means no filter. A self-loop counts once in each direction unless no_loops
  // is set.
  std::uint64_t oracle_degree(std::uint32_t n, EdgeDirection d, std::optional<std::uint64_t> type,
                              std::optional<std::uint64_t> peer_type, bool no_loops) const {
    std::uint64_t c = 0;
    for (const Edge& e : edges_) {
      // For Out the node must be the source and the peer is the target; for In the roles swap.
      const std::uint32_t self = d == EdgeDirection::Out ? e.source : e.target;
      const std::uint32_t peer = d == EdgeDirection::Out ? e.target : e.source;
      if (self != n || (type && e.type != *type) || (no_loops && peer == n)) continue;
      // The peer's type is looked up in the heap graph, not the mapped one, so the oracle stays
      // independent of the code under test.
      if (peer_type && heap_.node(peer)->node_type.value != *peer_type) continue;
      ++c;
    }
    return c;
  }

  fsys::path dir_;
  HeapGraph heap_;
  std::vector<Edge> edges_;
  MappedDiskGraph g_;
};

// Copies a map into key order and widens its counts to 64 bits, so that results with another
// iteration order or count type compare equal to the oracle's std::map.
template <class Map>
std::map<typename Map::key_type, std::uint64_t> ordered(const Map& m) {
  return {m.begin(), m.end()};
}

// Takes a copy and keeps duplicates, so a comparison still notices a lost or doubled parallel
// edge.
std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Runs over every node, the removed one included, and over every ordered pair of nodes for the
// edge lookup.
TEST_F(DiskAdjacency, NeighboursDegreesAndEdgesAnswerFromTheMappedArraysLikeTheEdgeList) {
  // Makes sure the arrays really are mapped; otherwise the checks below could pass on heap copies.
  EXPECT_TRUE(g_.out_edges.mapped() && g_.edge_endpoints.mapped() && g_.peer_count_entries.mapped());
  for (std::uint32_t n = 0; n < kNodes; ++n) {
    std::vector<std::uint32_t> out, in, both;
    for (const Edge& e : edges_) {
      // Two separate ifs, not an else: a self-loop enters both lists and therefore appears twice
      // among the undirected neighbours.
      if (e.source == n) out.push_back(e.target), both.push_back(e.target);
      if (e.target == n) in.push_back(e.source), both.push_back(e.source);
    }
    EXPECT_EQ(sorted(disk_neighbors(g_, n, EdgeDirection::Out)), sorted(out)) << n;
    EXPECT_EQ(sorted(disk_neighbors(g_, n, EdgeDirection::In)), sorted(in)) << n;
    EXPECT_EQ(sorted(disk_neighbors_undirected(g_, n)), sorted(both)) << n;
    for (EdgeDirection d : {EdgeDirection::Out, EdgeDirection::In})
      for (std::optional<std::uint64_t> type : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(22)}) {
        EXPECT_EQ(disk_degree(g_, n, d, type, std::nullopt, std::nullopt, false).value(),
                  oracle_degree(n, d, type, std::nullopt, false));
        // Combines the filters: only peers of node type 2, self-loops left out. The fixture gives
        // type 2 to odd node numbers, since n % 2 + 1 is 2 for them.
        EXPECT_EQ(disk_degree(g_, n, d, type, std::uint64_t{2}, std::nullopt, true).value(),
                  oracle_degree(n, d, type, std::uint64_t{2}, true));
        EXPECT_EQ(disk_edge_entries(g_, n, d, type).size(), oracle_degree(n, d, type, std::nullopt, false));
      }
    for (std::uint32_t m = 0; m < kNodes; ++m) {
      const bool linked =
          std::any_of(edges_.begin(), edges_.end(), [&](const Edge& e) { return e.source == n && e.target == m; });
      // Parallel edges make several indices valid answers, so only the presence of an edge and its
      // target are checked, not which index came back.
      auto found = disk_find_edge(g_, n, m);
      ASSERT_EQ(found.has_value(), linked) << n << "->" << m;
      if (found) EXPECT_EQ(disk_edge_endpoints(g_, *found)->target, m);
    }
  }
}

TEST_F(DiskAdjacency, TypeIndexHistogramAndCountsMatchTheEdgeList) {
  for (std::uint64_t type : kTypes) {
    std::vector<std::uint32_t> sources;
    std::map<std::uint32_t, std::uint64_t> by_target, by_source;
    for (const Edge& e : edges_)
      if (e.type == type) sources.push_back(e.source), ++by_target[e.target], ++by_source[e.source];
    sources = sorted(sources);
    // unique only drops neighbouring duplicates, hence the sort just before it.
    sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
    // Compared without sorting the answer, so the index must list its nodes in ascending order and
    // once each.
    EXPECT_EQ(nodes_with_conn_type(g_, type, std::nullopt).value(), sources);
    auto hist = peer_counts_from_histogram(g_, type).value();
    EXPECT_EQ(ordered(hist), by_target);
    // The flag picks the end that is counted: false groups the edges by target, true by source.
    auto targets = count_edges_by_endpoint(g_, type, false, std::nullopt).value();
    EXPECT_EQ(ordered(targets), by_target);
    auto froms = count_edges_by_endpoint(g_, type, true, std::nullopt).value();
    EXPECT_EQ(ordered(froms), by_source);
  }
  // Type 99 is used by no edge: the histogram then gives no value at all, while the node lookup
  // succeeds with an empty list.
  EXPECT_FALSE(peer_counts_from_histogram(g_, 99));
  EXPECT_TRUE(nodes_with_conn_type(g_, 99, std::nullopt)->empty());
  // Each key is source node type, edge type, target node type, in that order.
  std::map<EdgeTypeTriple, std::uint64_t> triples;
  for (const Edge& e : edges_)
    ++triples[{heap_.node(e.source)->node_type.value, e.type, heap_.node(e.target)->node_type.value}];
  auto counted = count_edge_type_triples(g_);
  EXPECT_EQ(ordered(counted), triples);
}

TEST_F(DiskAdjacency, EditsSinceTheBuildAreSeenThroughTheOverflowAndRemovals) {
  // A node appended after the build, with one new edge to node 0 of type 22;
  // and the first CSR edge of node 0 removed.
  const std::uint32_t fresh = static_cast<std::uint32_t>(g_.node_slots.size());
  // The new node's number is the size of the mapped slot array, so appended nodes continue the
  // numbering where the mapped ones end.
  g_.appended_nodes.push_back(NodeSlot{1, 0, kLiveNode});
  const std::uint32_t new_edge = static_cast<std::uint32_t>(g_.edge_endpoints.size());
  // Appended edges continue the numbering in the same way: the first has the index
  // edge_endpoints.size(), and next_edge_idx must then lie one past it.
  g_.appended_edges.push_back(EdgeEndpoints{fresh, 0, 22});
  g_.next_edge_idx = new_edge + 1;
  // The edge has to be entered at both ends, because outgoing queries on the new node and incoming
  // queries on node 0 are checked separately below.
  g_.overflow_out[fresh].push_back(CsrEntry{0, new_edge});
  g_.overflow_in[0].push_back(CsrEntry{fresh, new_edge});
  EXPECT_EQ(disk_neighbors(g_, fresh, EdgeDirection::Out), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(disk_degree(g_, 0, EdgeDirection::In, 22, std::nullopt, std::nullopt, false).value(),
            oracle_degree(0, EdgeDirection::In, 22, std::nullopt, false) + 1);
  // The overflow adds its sources past the limit on the index.
  EXPECT_GT(nodes_with_conn_type(g_, 22, 1)->size(), 1u);
  // binary_search needs ascending order, so this also relies on the overflow sources being merged
  // in sorted, not just appended in any order.
  EXPECT_TRUE(std::ranges::binary_search(*nodes_with_conn_type(g_, 22, 1), fresh));

  auto entries = disk_edge_entries(g_, 0, EdgeDirection::Out, std::nullopt);
  ASSERT_FALSE(entries.empty());
  const CsrEntry gone = entries.front();
  const std::uint64_t before =
      disk_degree(g_, 0, EdgeDirection::Out, std::nullopt, std::nullopt, std::nullopt, false).value();
  // The removal set and both flags are changed together by hand. The last check of this test
  // clears has_tombstones again to get the count from offsets.
  g_.removed_edges.insert(gone.edge);
  g_.has_tombstones = true;
  g_.csr_sorted_by_type = false;
  EXPECT_EQ(disk_degree(g_, 0, EdgeDirection::Out, std::nullopt, std::nullopt, std::nullopt, false).value(),
            before - 1);
  // Either no edge or a parallel edge to the same peer is a valid answer; only the removed index
  // must not come back.
  auto found = disk_find_edge(g_, 0, gone.peer);
  EXPECT_NE(found, std::optional<std::uint32_t>(gone.edge));

  // A deadline already past stops the entry-by-entry count, not the count
  // from offsets.
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // Leaving out self-loops requires looking at each entry, which is where the deadline is noticed.
  auto late = disk_degree(g_, 0, EdgeDirection::Out, std::nullopt, std::nullopt, past, true);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(failure_message(late.error()), "Query timed out");
  // With no tombstones, no type and no loop filter, the degree is a difference of two offsets and
  // the expired deadline does not matter.
  g_.has_tombstones = false;
  EXPECT_TRUE(disk_degree(g_, 0, EdgeDirection::Out, std::nullopt, std::nullopt, past, false).ok());
}

TEST_F(DiskAdjacency, DamagedArraysAreRefusedWhenMapped) {
  // Offsets that fall back; then a counted array that is missing.
  const fsys::path seg = dir_ / "seg_000";
  {
    std::vector<std::uint64_t> offsets(kNodes + 1, 0);
    // The sequence becomes 0, 0, 0, 5, 0, ..., so it descends between positions 3 and 4.
    offsets[3] = 5;  // then 0 again
    // Mode r+b overwrites in place without truncating; w+b would empty the file first.
    FILE* f = std::fopen((seg / "out_offsets.bin").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fwrite(offsets.data(), 8, offsets.size(), f);
    std::fclose(f);
  }
  auto opened = open_mapped_disk_graph(dir_.string(), (dir_ / "expand").string());
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(failure_message(opened.error()).find("out offsets are not ascending"), std::string::npos);
  // Removing the file replaces the first kind of damage with the second, so the next open has to
  // report the absence, not the order.
  fsys::remove(seg / "out_offsets.bin");
  auto missing = open_mapped_disk_graph(dir_.string(), (dir_ / "expand").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(failure_message(missing.error()).find("out_offsets.bin' is missing"), std::string::npos);
}

TEST(ConnTypeSources, ListsANodeOncePerRunOfAType) {
  // Node 0: types 5, 6, 5 (listed twice under 5); node 1: 5, no edge, 5 (one
  // run); node 2: nothing.
  const std::vector<EdgeEndpoints> ends = {{0, 1, 5}, {0, 1, 6}, {0, 2, 5}, {1, 0, 5}, {1, 2, 5}};
  // Each entry is a peer and an edge index; the type comes from the endpoints record at that
  // index. The kNoEdge entry has no record and must be skipped without ending the run around it.
  const std::vector<CsrEntry> out = {{1, 0}, {1, 1}, {2, 2}, {0, 3}, {0, kNoEdge}, {2, 4}};
  // Node 0 owns entries 0 to 2, node 1 entries 3 to 5, and node 2 none because its two offsets are
  // equal.
  const std::vector<std::uint64_t> offsets = {0, 3, 6, 6};
  auto sources = collect_conn_type_sources(offsets, out, ends, 3).value();
  EXPECT_EQ(sources[5], (std::vector<std::uint32_t>{0, 0, 1}));
  EXPECT_EQ(sources[6], (std::vector<std::uint32_t>{0}));
  std::vector<std::uint64_t> types, type_offsets;
  std::vector<std::uint32_t> nodes;
  // Flattens the per-type lists in ascending type order: type 5 owns nodes[0..3) and type 6
  // nodes[3..4), which gives the offsets 0, 3, 4.
  build_conn_type_index(sources, types, type_offsets, nodes);
  EXPECT_EQ(types, (std::vector<std::uint64_t>{5, 6}));
  EXPECT_EQ(type_offsets, (std::vector<std::uint64_t>{0, 3, 4}));
  EXPECT_EQ(nodes, (std::vector<std::uint32_t>{0, 0, 1, 0}));
  const std::vector<CsrEntry> bad = {{1, 9}};
  // Edge index 9 lies beyond the five endpoint records, so the entry is refused rather than read.
  EXPECT_FALSE(collect_conn_type_sources(std::vector<std::uint64_t>{0, 1}, bad, ends, 1).ok());
  // One node needs two offsets, a start and an end; a single one is refused.
  EXPECT_FALSE(collect_conn_type_sources(std::vector<std::uint64_t>{0}, out, ends, 1).ok());
}

TEST(PeerHistogram, ReadOffAnIncomingCsrItEqualsTheHistogramOfItsRecords) {
  // Random records over three types, many on one target, nodes without any,
  // a type met first that sorts last; a tombstone and an entry without an
  // edge. The CSR is laid out as the seal lays it: by target, then type,
  // edge order kept. Over nodes from 0 and from 5.
  std::mt19937 rng(3);
  // The largest value comes first here, so types listed in order of first appearance would differ
  // from types in sorted order.
  constexpr std::uint64_t kSealTypes[] = {0xFFFFFFFFFFFFFFF0ull, 9, 2};
  for (const std::uint32_t base : {0u, 5u}) {
    std::vector<EdgeEndpoints> ends;
    for (int i = 0; i < 400; ++i)
      ends.push_back({base + rng() % 7, base + (rng() % kNodes) * (rng() % 2), kSealTypes[rng() % 3]});
    // Marks record 17 as the tombstone; its target and type stay, so it still takes a place in the
    // CSR and both counts must leave it out alike.
    ends[17].source = 0xFFFFFFFFu;
    std::vector<std::uint32_t> order(ends.size());
    for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
    // Stability keeps edges with equal target and type in index order.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t l, std::uint32_t r) {
      return std::pair(ends[l].target, ends[l].conn_type) < std::pair(ends[r].target, ends[r].conn_type);
    });
    std::vector<std::uint64_t> offsets = {0};
    std::vector<CsrEntry> entries;
    std::size_t k = 0;
    for (std::uint32_t v = 0; v < kNodes; ++v) {
      // The entry without an edge is placed before node 3's own entries and counts towards that
      // node's offset range.
      if (v == 3) entries.push_back({0, kNoEdge});
      for (; k < order.size() && ends[order[k]].target == base + v; ++k)
        entries.push_back({ends[order[k]].source, order[k]});
      offsets.push_back(entries.size());
    }
    // Every target lies between base and base + 39, so the loop must have placed all 400 records.
    ASSERT_EQ(k, order.size());
    // Offsets are indexed from 0 while targets start at base, so base is passed to turn a position
    // back into a node number.
    const PeerCountArrays got = peer_counts_of_incoming(offsets, entries, ends, base);
    const PeerCountArrays want = count_peer_histogram(ends, ends.size());
    EXPECT_EQ(got.types, want.types) << base;
    EXPECT_EQ(got.offsets, want.offsets) << base;
    EXPECT_EQ(got.entries, want.entries) << base;
  }
}

TEST(PeerHistogram, BuildsNothingWithoutEdgesAndReadsTheThresholdVariable) {
  std::string tmpl = (fsys::temp_directory_path() / "tessel_hist_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  auto empty = build_peer_count_histogram({}, 0, tmpl, false).value();
  EXPECT_TRUE(empty.types.empty() && empty.offsets.empty() && empty.entries.empty());
  // Without edges, no file may be created in the directory either.
  EXPECT_TRUE(fsys::is_empty(tmpl));
  fsys::remove_all(tmpl);

  ::unsetenv("TESSEL_PEER_HIST_BUILD_AFTER_NS");
  // The argument 10 gives the floor of 50,000, 1,000,000 gives four times itself, and the largest
  // 64-bit value stays at the maximum instead of wrapping round.
  EXPECT_EQ(peer_hist_build_after_ns(10), 50'000u);
  EXPECT_EQ(peer_hist_build_after_ns(1'000'000), 4'000'000u);
  EXPECT_EQ(peer_hist_build_after_ns(~std::uint64_t{0}), ~std::uint64_t{0});
  // A leading plus and zero are accepted. A minus sign, trailing text, no digits, or a number
  // above the 64-bit range falls back to the value computed from the argument.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"+7", 7}, {"0", 0}, {"-1", 50'000}, {"7x", 50'000}, {"", 50'000}, {"99999999999999999999", 50'000}};
  for (const auto& [text, want] : cases) {
    ::setenv("TESSEL_PEER_HIST_BUILD_AFTER_NS", text, 1);
    EXPECT_EQ(peer_hist_build_after_ns(10), want) << text;
  }
  ::unsetenv("TESSEL_PEER_HIST_BUILD_AFTER_NS");
}

}  // namespace
}  // namespace tessel::disk
