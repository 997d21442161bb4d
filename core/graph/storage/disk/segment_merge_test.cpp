/*
 * Checks that a graph stored as several segments reads as one graph, whether its arrays are joined
 * in memory, joined into files or read where they lie. Small hand-built segments are turned into
 * mapped graphs or written out as directories, then merged or opened and compared with values
 * worked out by hand or with the join itself. The merges number nodes and edges by segment order:
 * a later segment's nodes and edges follow those of the segments before it. The tests at the end
 * go through a header and segment directories on disk, each in a temporary directory of its own.
 */
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/storage/disk/disk_adjacency.h"
#include "graph/storage/disk/disk_header.h"
#include "graph/storage/disk/element_files.h"
#include "platform/file_system.h"

namespace tessel::disk {
namespace {

namespace fsys = std::filesystem;

NodeSlot live(std::uint64_t type) { return NodeSlot{type, 0, kLiveNode}; }

// The arrays of one segment, as its files hold them.
struct Segment {
  // Slot i describes the segment's own i-th node; its global number is i plus the node count of
  // the segments before it.
  std::vector<NodeSlot> slots;
  // Row n owns the entries from offsets[n] up to offsets[n + 1], so an offset array is one longer
  // than its rows. That length also tells a locally indexed direction (own nodes only) from a
  // global one (rows from node 0).
  std::vector<std::uint64_t> out_offsets, in_offsets;
  // Each entry is a peer, numbered globally, then an edge, numbered within the segment.
  std::vector<CsrEntry> out_edges, in_edges;
  std::vector<EdgeEndpoints> endpoints;
  // The sources of ct_types[i] lie from ct_offsets[i] up to ct_offsets[i + 1] in ct_sources; types
  // ascend.
  std::vector<std::uint64_t> ct_types, ct_offsets;
  std::vector<std::uint32_t> ct_sources;
  // Here pc_entries holds flat (node, count) pairs and pc_offsets counts pairs, not integers:
  // offsets {0, 1, 2} go with four integers. The node is the global number of an edge's target.
  std::vector<std::uint64_t> pc_types, pc_offsets;
  std::vector<std::uint32_t> pc_entries;

  // Leaves csr_sorted_by_type at its default; a test that depends on the flag sets it on the
  // result.
  MappedDiskGraph mapped() const {
    MappedDiskGraph g;
    g.node_slots = MappedArray<NodeSlot>::owning(slots);
    g.out_offsets = MappedArray<std::uint64_t>::owning(out_offsets);
    g.in_offsets = MappedArray<std::uint64_t>::owning(in_offsets);
    g.out_edges = MappedArray<CsrEntry>::owning(out_edges);
    g.in_edges = MappedArray<CsrEntry>::owning(in_edges);
    g.edge_endpoints = MappedArray<EdgeEndpoints>::owning(endpoints);
    g.conn_type_index_types = MappedArray<std::uint64_t>::owning(ct_types);
    g.conn_type_index_offsets = MappedArray<std::uint64_t>::owning(ct_offsets);
    g.conn_type_index_sources = MappedArray<std::uint32_t>::owning(ct_sources);
    g.peer_count_types = MappedArray<std::uint64_t>::owning(pc_types);
    g.peer_count_offsets = MappedArray<std::uint64_t>::owning(pc_offsets);
    g.peer_count_entries = MappedArray<std::uint32_t>::owning(pc_entries);
    return g;
  }

  void write(const std::string& dir) const {
    fsys::create_directories(dir);
    auto put = [&](const char* name, const auto& v) {
      // An empty array gets no file at all, so a reader of the directory meets a missing file
      // rather than one of zero length. A failed ASSERT below leaves only this lambda, and the
      // remaining arrays are still written.
      if (v.empty()) return;
      ASSERT_TRUE(
          write_new_file(platform::path_join(dir, std::string(name) + ".bin"), v.data(), v.size() * sizeof(v[0])).ok());
    };
    put("node_slots", slots);
    put("out_offsets", out_offsets);
    put("out_edges", out_edges);
    put("in_offsets", in_offsets);
    put("in_edges", in_edges);
    put("edge_endpoints", endpoints);
    put("conn_type_index_types", ct_types);
    put("conn_type_index_offsets", ct_offsets);
    put("conn_type_index_sources", ct_sources);
    put("peer_count_types", pc_types);
    put("peer_count_offsets", pc_offsets);
    put("peer_count_entries", pc_entries);
  }
};

// Nodes 0..2 with edges 0->1 (type 7) and 1->2 (type 5), locally indexed.
Segment first_segment() {
  Segment s;
  s.slots = {live(1), live(1), live(2)};
  s.endpoints = {{0, 1, 7}, {1, 2, 5}};
  // Node 0 owns entry 0, node 1 owns entry 1, and node 2 has the empty range from 2 to 2.
  s.out_offsets = {0, 1, 2, 2};
  s.out_edges = {{1, 0}, {2, 1}};
  s.in_offsets = {0, 0, 1, 2};
  s.in_edges = {{0, 0}, {1, 1}};
  s.ct_types = {5, 7};
  s.ct_offsets = {0, 1, 2};
  s.ct_sources = {1, 0};
  s.pc_types = {5, 7};
  s.pc_offsets = {0, 1, 2};
  // Type 5 has the pair (2, 1) for edge 1->2, type 7 the pair (1, 1) for edge 0->1.
  s.pc_entries = {2, 1, 1, 1};
  return s;
}

// Nodes 3..4 with edge 3->0 (type 7), locally indexed from node 3: its
// incoming side lands on node 0, outside its own range, so it is indexed
// globally in that direction.
Segment second_segment() {
  Segment s;
  s.slots = {live(2), live(1)};
  s.endpoints = {{3, 0, 7}};
  // Three offsets for two own nodes make this direction local, while the six in_offsets below
  // cover all five nodes of the joined graph.
  s.out_offsets = {0, 1, 1};
  s.out_edges = {{0, 0}};
  s.in_offsets = {0, 1, 1, 1, 1, 1};
  s.in_edges = {{3, 0}};
  s.ct_types = {7};
  s.ct_offsets = {0, 1};
  s.ct_sources = {0};  // local node 0 = global node 3
  s.pc_types = {7};
  s.pc_offsets = {0, 1};
  // The pair (0, 1) names global node 0 as the target; unlike ct_sources, it needs no shift.
  s.pc_entries = {0, 1};
  return s;
}

// Lists the edge numbers of a node's entries, or their peers when `edges` is false, in stored
// order and without a type filter. Order matters to the callers, which compare whole vectors.
std::vector<std::uint32_t> entries_of(const MappedDiskGraph& g, std::uint32_t node, EdgeDirection dir, bool edges) {
  std::vector<std::uint32_t> out;
  for (const CsrEntry& e : disk_edge_entries(g, node, dir, std::nullopt)) out.push_back(edges ? e.edge : e.peer);
  return out;
}

// The first segment holds three nodes and two edges, so the second one's nodes start at 3 and its
// only edge becomes edge 2. Its outgoing rows need the node shift and its incoming rows do not,
// which makes the two directions take different paths through the merge.
TEST(SegmentMerge, JoinsNodeRangesAndShiftsEdgesOfLaterSegments) {
  const MappedDiskGraph g = merge_segment_arrays({first_segment().mapped(), second_segment().mapped()}).value();
  ASSERT_EQ(g.node_slots.size(), 5u);
  EXPECT_EQ(g.node_slots[3].node_type, 2u);  // slots 3 and 4 come from the second segment
  EXPECT_EQ(g.node_slots[4].node_type, 1u);
  ASSERT_EQ(g.edge_endpoints.size(), 3u);
  EXPECT_EQ(g.edge_endpoints[2].source, 3u);
  EXPECT_EQ(g.out_offsets.size(), 6u);
  EXPECT_EQ(g.in_offsets.size(), 6u);
  // Out: the second segment's local row 0 is node 3, its edge 0 is edge 2.
  EXPECT_EQ(entries_of(g, 3, EdgeDirection::Out, true), std::vector<std::uint32_t>{2});
  EXPECT_EQ(entries_of(g, 3, EdgeDirection::Out, false), std::vector<std::uint32_t>{0});
  EXPECT_EQ(entries_of(g, 0, EdgeDirection::Out, true), std::vector<std::uint32_t>{0});
  // In: node 0's entry comes from the globally indexed second segment.
  EXPECT_EQ(entries_of(g, 0, EdgeDirection::In, true), std::vector<std::uint32_t>{2});
  EXPECT_EQ(entries_of(g, 1, EdgeDirection::In, true), std::vector<std::uint32_t>{0});
  EXPECT_EQ(entries_of(g, 4, EdgeDirection::In, true), std::vector<std::uint32_t>{});
  EXPECT_TRUE(g.csr_sorted_by_type);  // no node has relationships in both
  // The connection-type index: type 7 lists node 0 then node 3 (shifted).
  ASSERT_EQ(g.conn_type_index_types.size(), 2u);
  EXPECT_EQ(g.conn_type_index_types[1], 7u);
  // Offsets {0, 1, 3}: type 5 keeps one source, type 7 owns positions 1 and 2.
  EXPECT_EQ(g.conn_type_index_offsets[1], 1u);
  EXPECT_EQ(g.conn_type_index_offsets[2], 3u);
  EXPECT_EQ(g.conn_type_index_sources[1], 0u);
  EXPECT_EQ(g.conn_type_index_sources[2], 3u);
  // Peer counts: node 0 gains one edge of type 7.
  const auto counts = peer_counts_from_histogram(g, 7).value();
  EXPECT_EQ(counts.at(0), 1u);
  EXPECT_EQ(counts.at(1), 1u);
}

TEST(SegmentMerge, ArraysJoinedIntoSpilledFilesAreMappedAndReadAsInMemory) {
  const std::vector<MappedDiskGraph> segments = {first_segment().mapped(), second_segment().mapped()};
  const MappedDiskGraph memory = merge_segment_arrays(segments).value();
  std::string dir = (fsys::temp_directory_path() / "tessel_joined_XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const MappedDiskGraph spilled = merge_segment_arrays(segments, &dir).value();
  // Requires the first array to be file-backed, so a join that quietly stayed in memory fails
  // here. Sizes are compared before the bytes because std::equal takes the length from its first
  // range alone.
  auto same = [](const auto& a, const auto& b) {
    return a.mapped() && a.size() == b.size() && std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin());
  };
  EXPECT_TRUE(same(spilled.node_slots, memory.node_slots));
  EXPECT_TRUE(same(spilled.edge_endpoints, memory.edge_endpoints));
  EXPECT_TRUE(same(spilled.out_offsets, memory.out_offsets));
  EXPECT_TRUE(same(spilled.in_offsets, memory.in_offsets));
  EXPECT_TRUE(same(spilled.out_edges, memory.out_edges));
  EXPECT_TRUE(same(spilled.in_edges, memory.in_edges));
  EXPECT_EQ(spilled.csr_sorted_by_type, memory.csr_sorted_by_type);
  // The files may go once mapped; a second join into the same directory
  // is refused rather than written over them.
  EXPECT_FALSE(merge_segment_arrays(segments, &dir).ok());
  fsys::remove_all(dir);
  // Reads through the mapping after its directory has been removed.
  EXPECT_EQ(entries_of(spilled, 0, EdgeDirection::In, true), std::vector<std::uint32_t>{2});
}

TEST(SegmentMerge, NodeWithRelationshipsInTwoSegmentsIsNoLongerSortedByType) {
  // A second edge out of node 0 (type 5) in a later, globally indexed
  // segment: node 0 lists type 7 then type 5.
  Segment late;
  late.slots = {live(1)};
  late.endpoints = {{0, 3, 5}};
  // Five offsets cover nodes 0 to 3 although the segment owns node 3 alone, so row 0 is global
  // node 0 and adds to the row the first segment already has.
  late.out_offsets = {0, 1, 1, 1, 1};
  late.out_edges = {{3, 0}};
  late.in_offsets = {0, 0, 0, 0, 1};
  late.in_edges = {{0, 0}};
  MappedDiskGraph first = first_segment().mapped();
  // Set by hand so that the false result below can only come from the merge.
  first.csr_sorted_by_type = true;
  const MappedDiskGraph g = merge_segment_arrays({std::move(first), late.mapped()}).value();
  EXPECT_FALSE(g.csr_sorted_by_type);
  EXPECT_EQ(entries_of(g, 0, EdgeDirection::Out, true), (std::vector<std::uint32_t>{0, 2}));
  std::vector<std::uint32_t> typed;
  // The type filter must still find edge 2, which sits behind an entry of the higher type 7; a
  // search relying on sorted types could miss it.
  for (const CsrEntry& e : disk_edge_entries(g, 0, EdgeDirection::Out, 5)) typed.push_back(e.edge);
  EXPECT_EQ(typed, std::vector<std::uint32_t>{2});
}

// Segment a has four nodes, so b's local sources 0, 1 and 2 become 4, 5 and 6. Type 2 occurs in b
// alone and yields {4}; type 7 occurs in both and yields a's {1, 3} followed by b's {4, 5, 6},
// giving offsets {0, 1, 6}.
TEST(SegmentMerge, ConnTypeIndexKeepsEachTypeOnceAndShiftsLocalSources) {
  Segment a, b;
  a.slots.resize(4);
  a.out_offsets.assign(5, 0);
  a.ct_types = {7};
  a.ct_offsets = {0, 2};
  a.ct_sources = {1, 3};
  b.slots.resize(3);
  b.out_offsets.assign(4, 0);  // locally indexed: its sources start at node 4
  b.ct_types = {2, 7};
  b.ct_offsets = {0, 1, 4};
  b.ct_sources = {0, 0, 1, 2};
  const ConnTypeIndexArrays m = merge_conn_type_index({a.mapped(), b.mapped()}).value();
  EXPECT_EQ(m.types, (std::vector<std::uint64_t>{2, 7}));
  EXPECT_EQ(m.offsets, (std::vector<std::uint64_t>{0, 1, 6}));
  EXPECT_EQ(m.sources, (std::vector<std::uint32_t>{4, 1, 3, 4, 5, 6}));

  const ConnTypeIndexArrays none = merge_conn_type_index({}).value();
  EXPECT_TRUE(none.types.empty());
  // Even without types the offsets keep their leading 0, holding to the rule of one more offset
  // than types.
  EXPECT_EQ(none.offsets, std::vector<std::uint64_t>{0});
  EXPECT_TRUE(none.sources.empty());
}

TEST(PeerCountMerge, SumsPerTypeAndNodeAndSaturates) {
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    PeerCountArrays expected;
  };
  // Fills the peer-count arrays only; the merge has to work from these without node slots or
  // edges.
  auto seg = [](std::vector<std::uint64_t> types, std::vector<std::uint64_t> offsets,
                std::vector<std::uint32_t> entries) {
    Segment s;
    s.pc_types = std::move(types);
    s.pc_offsets = std::move(offsets);
    s.pc_entries = std::move(entries);
    return s;
  };
  // Counts of the same type and node add up: 3 + 4 gives 7 for node 5. The sum 0xFFFFFFF0 + 0x20
  // does not fit 32 bits and stops at 0xFFFFFFFF instead of wrapping to 0x10. In the last case
  // type 9 joins nodes 1 and 6 with node 4 from the other segment, so the pairs must be
  // interleaved, not appended.
  const std::vector<Case> cases = {
      {"no segments", {}, {{}, {0}, {}}},
      {"one type in both", {seg({9}, {0, 1}, {5, 3}), seg({9}, {0, 1}, {5, 4})}, {{9}, {0, 1}, {5, 7}}},
      {"saturates", {seg({9}, {0, 1}, {5, 0xFFFFFFF0u}), seg({9}, {0, 1}, {5, 0x20})}, {{9}, {0, 1}, {5, 0xFFFFFFFFu}}},
      {"empty range still listed", {seg({4, 9}, {0, 0, 1}, {2, 1}), seg({4}, {0, 0}, {})}, {{4, 9}, {0, 0, 1}, {2, 1}}},
      {"types and nodes ascend",
       {seg({9}, {0, 2}, {1, 1, 6, 2}), seg({3, 9}, {0, 1, 2}, {8, 1, 4, 5})},
       {{3, 9}, {0, 1, 4}, {8, 1, 1, 1, 4, 5, 6, 2}}},
  };
  for (const Case& c : cases) {
    std::vector<MappedDiskGraph> mapped;
    for (const Segment& s : c.segments) mapped.push_back(s.mapped());
    const PeerCountArrays got = merge_peer_counts(mapped).value();
    EXPECT_EQ(got.types, c.expected.types) << c.name;
    EXPECT_EQ(got.offsets, c.expected.offsets) << c.name;
    EXPECT_EQ(got.entries, c.expected.entries) << c.name;
  }
  // A segment whose offsets fall short of its types, or whose types or
  // nodes do not ascend, is refused, not read past or merged twice.
  for (const Segment& bad_segment :
       {seg({9, 10}, {0, 1}, {5, 3}), seg({9, 4}, {0, 1, 2}, {5, 3, 5, 3}), seg({9}, {0, 2}, {5, 3, 5, 1})}) {
    // The three inputs have, in turn, two offsets where two types need three, type 4 after type 9,
    // and node 5 twice within one type. The well-formed second segment ensures that a real merge
    // is attempted.
    const auto bad = merge_peer_counts({bad_segment.mapped(), seg({9}, {0, 1}, {5, 4}).mapped()});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), GraphErrorKind::Internal);
  }
}

// Every read of the segments in place answers as the join of them does.
TEST(SegmentsInPlace, ReadLikeTheirJoin) {
  // Its only edge runs 0->3, so both of its ends can lie in rows that earlier segments also hold.
  Segment late;  // globally indexed, a second edge out of node 0 (type 5)
  late.slots = {live(1)};
  late.endpoints = {{0, 3, 5}};
  late.out_offsets = {0, 1, 1, 1, 1};
  late.out_edges = {{3, 0}};
  late.in_offsets = {0, 0, 0, 0, 1};
  late.in_edges = {{0, 0}};
  late.ct_types = {5};
  late.ct_offsets = {0, 1};
  late.ct_sources = {0};
  late.pc_types = {5};
  late.pc_offsets = {0, 1};
  late.pc_entries = {3, 1};
  // The late segment's edge becomes edge 2 in the second case and edge 3 in the third. In the
  // third its own slot is node 5, while its offsets still stop at node 3, so its rows cover fewer
  // nodes than the graph has.
  const std::vector<std::vector<Segment>> cases = {
      {first_segment(), second_segment()}, {first_segment(), late}, {first_segment(), second_segment(), late}};
  for (std::size_t c = 0; c < cases.size(); ++c) {
    std::vector<MappedDiskGraph> parts;
    for (const Segment& s : cases[c]) parts.push_back(s.mapped());
    const MappedDiskGraph joined = merge_segment_arrays(parts).value();
    // The segments are handed over here, so the join above has to be made first.
    const MappedDiskGraph in_place = read_segments_in_place(std::move(parts)).value();
    ASSERT_EQ(in_place.node_slots.size(), joined.node_slots.size()) << c;
    ASSERT_EQ(in_place.edge_endpoints.size(), joined.edge_endpoints.size()) << c;
    for (std::uint32_t n = 0; n < joined.node_slots.size(); ++n) {
      EXPECT_EQ(in_place.node_slots[n].node_type, joined.node_slots[n].node_type) << c << " node " << n;
      for (EdgeDirection dir : {EdgeDirection::Out, EdgeDirection::In}) {
        EXPECT_EQ(entries_of(in_place, n, dir, true), entries_of(joined, n, dir, true)) << c << " node " << n;
        EXPECT_EQ(entries_of(in_place, n, dir, false), entries_of(joined, n, dir, false)) << c << " node " << n;
        // Degrees are asked for per type, so a node with edges in two segments must have both
        // parts counted.
        for (std::uint64_t type : {5u, 7u})
          EXPECT_EQ(disk_degree(in_place, n, dir, type, std::nullopt, std::nullopt, false).value(),
                    disk_degree(joined, n, dir, type, std::nullopt, std::nullopt, false).value())
              << c << " node " << n;
      }
    }
    for (std::uint32_t e = 0; e < joined.edge_endpoints.size(); ++e)
      EXPECT_EQ(in_place.edge_endpoints[e].target, joined.edge_endpoints[e].target) << c << " edge " << e;
    // An edge 0->3 exists only in the cases that include the late segment; in the first case both
    // graphs must agree without one.
    EXPECT_EQ(disk_find_edge(in_place, 0, 3), disk_find_edge(joined, 0, 3)) << c;
    // No segment has a connection type 2, so this also compares the answers for an absent type.
    for (std::uint64_t type : {2u, 5u, 7u}) {
      EXPECT_EQ(nodes_with_conn_type(in_place, type, std::nullopt), nodes_with_conn_type(joined, type, std::nullopt))
          << c << " type " << type;
      EXPECT_EQ(peer_counts_from_histogram(in_place, type), peer_counts_from_histogram(joined, type))
          << c << " type " << type;
    }
  }
}

// Gives each test an empty temporary directory to lay out as a graph directory, removed with
// everything in it afterwards.
class SegmentedGeneration : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fsys::temp_directory_path() / "tessel_segments_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fsys::remove_all(dir_); }

  // Only the node count is set; the array lengths stay as header_for gives them for empty arrays.
  // A test that needs matching lengths writes its own header.
  void write_header(std::uint64_t nodes) {
    DiskGraphMeta m = header_for(DiskArrays{});
    m.node_count = nodes;
    const std::string text = render_disk_graph_meta(m);
    ASSERT_TRUE(write_new_file((dir_ / std::string(kHeaderFile)).string(), text.data(), text.size()).ok());
  }
  // Only names the path: the fixture never creates it, so a test can tell from its existence
  // whether opening wrote anything there.
  std::string expand() const { return (dir_ / "expand").string(); }

  fsys::path dir_;
};

TEST_F(SegmentedGeneration, OpensSeveralSegmentsInNumberOrder) {
  write_header(5);
  // Numbered 10 and 2: the one numbered 2 is the first.
  second_segment().write((dir_ / "seg_10").string());
  // Sorted as text, "seg_10" would come first and its nodes would be numbered from 0, which the
  // neighbour checks below would expose.
  first_segment().write((dir_ / "seg_2").string());
  fsys::create_directories(dir_ / "seg_x");
  const GenerationHeader header = read_generation_header(dir_.string()).value();
  EXPECT_EQ(header.segment_dir, (dir_ / "seg_2").string());
  ASSERT_EQ(header.segment_dirs.size(), 2u);
  const MappedDiskGraph g = open_mapped_disk_graph(header, expand()).value();
  EXPECT_EQ(g.node_slots.size(), 5u);
  EXPECT_EQ(disk_neighbors(g, 3, EdgeDirection::Out), std::vector<std::uint32_t>{0});
  EXPECT_EQ(disk_neighbors(g, 0, EdgeDirection::In), std::vector<std::uint32_t>{3});
  // Edge 0 of the second segment, after the two edges of the first.
  EXPECT_EQ(disk_find_edge(g, 3, 0), std::optional<std::uint32_t>{2});
  EXPECT_EQ(disk_edge_endpoints(g, 2)->conn_type, 7u);
  // Read where the segments lie: nothing joined into memory or files.
  EXPECT_TRUE(g.out_edges.mapped());
  // The slots lie in two separate files, so they cannot be one contiguous run.
  EXPECT_FALSE(g.node_slots.contiguous());
  // Holds the segments after the first; edge_base is the number of edges before each.
  ASSERT_EQ(g.later_segments.size(), 1u);
  EXPECT_EQ(g.later_segments[0].edge_base, 2u);
  EXPECT_FALSE(fsys::exists(expand()));

  // The arrays copied out for a rebuild read the same.
  const DiskArrays arrays = read_disk_arrays(dir_.string(), expand()).value();
  EXPECT_EQ(arrays.node_slots.size(), 5u);
  EXPECT_EQ(arrays.edge_endpoints.size(), 3u);
  // Five nodes and the closing offset: the copied arrays are one joined set.
  EXPECT_EQ(arrays.out_offsets.size(), 6u);
}

TEST_F(SegmentedGeneration, OneSegmentIsMappedWithTheHeaderCounts) {
  const Segment s = first_segment();
  DiskGraphMeta m = header_for(DiskArrays{});
  // With a single segment the header's lengths have to match the files: three slots, four offsets
  // for three nodes, and two edges in each direction.
  m.node_count = m.node_slots_len = 3;
  m.edge_count = m.edge_endpoints_len = m.next_edge_idx = 2;
  m.out_offsets_len = m.in_offsets_len = 4;
  m.out_edges_len = m.in_edges_len = 2;
  const std::string text = render_disk_graph_meta(m);
  ASSERT_TRUE(write_new_file((dir_ / std::string(kHeaderFile)).string(), text.data(), text.size()).ok());
  s.write((dir_ / "seg_000").string());
  const GenerationHeader header = read_generation_header(dir_.string()).value();
  EXPECT_EQ(header.segment_dir, (dir_ / "seg_000").string());
  // The list is filled only when there are several segments; a lone one is found through
  // segment_dir.
  EXPECT_TRUE(header.segment_dirs.empty());
  const MappedDiskGraph g = open_mapped_disk_graph(header, expand()).value();
  EXPECT_TRUE(g.out_edges.mapped());
  EXPECT_EQ(disk_neighbors(g, 1, EdgeDirection::Out), std::vector<std::uint32_t>{2});
}

TEST_F(SegmentedGeneration, SegmentedLayoutWithoutSegmentDirectoryIsRefused) {
  write_header(0);
  // Neither entry counts as a segment: this name has no number, and the next has one but is a
  // file.
  fsys::create_directories(dir_ / "seg_x");
  ASSERT_TRUE(write_new_file((dir_ / "seg_001").string(), "x", 1).ok());  // a file, not a directory
  const auto header = read_generation_header(dir_.string());
  ASSERT_FALSE(header.ok());
  // The message has to name the directory searched, so whoever reads it can tell which graph is
  // incomplete.
  EXPECT_NE(failure_message(header.error())
                .find("csr_layout_version=1 but no seg_NNN/ directory found under " + dir_.string()),
            std::string::npos)
      << failure_message(header.error());
}

}  // namespace
}  // namespace tessel::disk
