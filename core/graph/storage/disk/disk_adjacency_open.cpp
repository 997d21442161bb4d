// Opening a generation's adjacency: every array of a segment mapped
// read-only, its length checked, its offsets checked to ascend, and the
// segments of a generation of several read where they lie.
//
// The files of a segment directory, mapped in this order (records packed,
// integers little-endian; element_files.h describes each record):
//
//   node_slots.bin               16 bytes a slot (NodeSlot)
//   out_offsets.bin              u64 per node slot plus one
//   out_edges.bin                8 bytes an entry (CsrEntry: u32 peer, u32 edge)
//   in_offsets.bin               u64 per node slot plus one
//   in_edges.bin                 8 bytes an entry (CsrEntry)
//   edge_endpoints.bin           16 bytes a record (EdgeEndpoints)
//   conn_type_index_types.bin    u64 a type, ascending
//   conn_type_index_offsets.bin  u64 per type plus one, into the sources
//   conn_type_index_sources.bin  u32 a source slot
//   peer_count_types.bin         u64 a type, ascending
//   peer_count_offsets.bin       u64 per type plus one, into the pairs
//   peer_count_entries.bin       u32 pairs (target slot, count)
//
// The first six take their lengths from the header "disk_graph_meta.json"
// (a ".bin.zst" form is expanded into the caller's private directory and
// mapped). In a generation of several segments every array, and the index
// and histogram files always, take their length from the file's size over
// the record size (a size that is not a whole number of records is
// refused); such a file that is absent leaves its array empty, unless the
// generation's checksum record lists it. A non-empty index or histogram has
// one offset per type plus one; every offsets array ascends and stays
// inside the array it indexes (the histogram's offsets count pairs). The CSR
// offsets of a file checked block by block are checked to ascend block by
// block too, as their blocks are first read (a faulty block is refused by
// the statement that reached it); other offsets are checked at the open.
#include "graph/storage/disk/disk_adjacency.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "graph/parallel/parallel_failure.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/disk/disk_adjacency_files.h"
#include "graph/storage/disk/disk_error.h"
#include "graph/storage/disk/disk_header.h"
#include "graph/storage/disk/read_hints.h"

namespace tessel::disk {

indexes::BlockRule rising_offsets_rule(std::uint64_t count, std::uint64_t target_len,
                                       std::function<GraphError(std::uint64_t)> refusal) {
  return [count, target_len, refusal = std::move(refusal)](const std::uint8_t* base, std::uint64_t from,
                                                           std::uint64_t to) -> std::optional<GraphError> {
    constexpr std::uint64_t kWidth = sizeof(std::uint64_t);
    const std::uint64_t first = (from + kWidth - 1) / kWidth, last = std::min(count, (to + kWidth - 1) / kWidth);
    std::uint64_t previous = 0;
    if (first > 0 && first <= count) std::memcpy(&previous, base + (first - 1) * kWidth, kWidth);
    for (std::uint64_t i = first; i < last; ++i) {
      std::uint64_t v = 0;
      std::memcpy(&v, base + i * kWidth, kWidth);
      if (v < previous || v > target_len) return refusal(i);
      previous = v;
    }
    return std::nullopt;
  };
}

namespace {

using adjacency_files::map_sized_array;
using Damage = std::shared_ptr<indexes::StorageDamage>;

template <class T>
Result<MappedArray<T>> map_array(const std::string& seg, std::string_view name, std::uint64_t n,
                                 const std::string& expand_dir, const Damage& damage, indexes::BlockRule rule = {}) {
  auto file = TESSEL_TRY(map_counted_array(seg, name, n, sizeof(T), expand_dir, damage, std::move(rule)));
  return MappedArray<T>(std::move(file), n);
}

GraphError offsets_out_of_order(std::string_view what, std::uint64_t at) {
  return disk_error(IoErrorKind::InvalidData,
                    fmt::format("{} offsets are not ascending inside their array at entry {}", what, at));
}

indexes::BlockRule rising_offsets(std::uint64_t count, std::uint64_t target_len, std::string_view what) {
  return rising_offsets_rule(count, target_len, [what](std::uint64_t at) { return offsets_out_of_order(what, at); });
}

// The node slots of a block compared with the type index's lists, once
// `check` is armed; `first_node` is the slot at the file's start.
indexes::BlockRule slot_list_rule(std::shared_ptr<const SlotListCheck> check, std::uint64_t first_node) {
  return [check = std::move(check), first_node](const std::uint8_t* base, std::uint64_t from,
                                                std::uint64_t to) -> std::optional<GraphError> {
    if (!check->armed.load(std::memory_order_acquire)) {
      check->unarmed_blocks.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    constexpr std::uint64_t kWidth = sizeof(NodeSlot);
    const std::uint64_t first = (from + kWidth - 1) / kWidth, last = (to + kWidth - 1) / kWidth;
    auto listed_live = [&](std::uint64_t n) {
      return (n >> 6) < check->live_words.size() && (check->live_words[n >> 6] >> (n & 63) & 1) != 0;
    };
    for (std::uint64_t i = first; i < last; ++i) {
      NodeSlot slot;
      std::memcpy(&slot, base + i * kWidth, kWidth);
      const std::uint64_t n = first_node + i;
      const bool live = (slot.flags & kLiveNode) != 0;
      if (!live) {
        if (listed_live(n))
          return disk_error(IoErrorKind::InvalidData,
                            fmt::format("node slot {} is vacant but type_indices.bin lists it", n));
        continue;
      }
      auto it = check->lists.find(slot.node_type);
      const std::span<const std::uint32_t> list =
          it == check->lists.end() ? std::span<const std::uint32_t>() : it->second;
      if (slot.row < list.size() && list[slot.row] == n) continue;
      const auto at = std::lower_bound(list.begin(), list.end(), n);
      if (at == list.end() || *at != n)
        return disk_error(IoErrorKind::InvalidData,
                          fmt::format("node slot {} is live but type_indices.bin does not list it under its type", n));
      return disk_error(IoErrorKind::InvalidData,
                        fmt::format("node slot {} names row {} of its type, not {}", n, slot.row, at - list.begin()));
    }
    return std::nullopt;
  };
}

// Whether the array's blocks are checked as they are read, its rule with them.
bool checked_as_read(const MappedArray<std::uint64_t>& a) {
  return a.file() != nullptr && a.file()->block_check() != nullptr;
}

// The first entry of offsets[begin, end) below the entry before it or past
// target_len; none when every entry is in order.
std::optional<std::uint64_t> first_offset_out_of_order(const MappedArray<std::uint64_t>& offsets,
                                                       std::uint64_t target_len, std::uint64_t begin,
                                                       std::uint64_t end) {
  std::uint64_t previous = begin == 0 ? 0 : offsets[begin - 1];
  for (std::uint64_t i = begin; i < end; ++i) {
    const std::uint64_t v = offsets[i];
    if (v < previous || v > target_len) return i;
    previous = v;
  }
  return std::nullopt;
}

// Offsets that rise and stay inside the array they index; an empty offsets
// array is allowed (no node has a range).
Result<void> check_offsets(const MappedArray<std::uint64_t>& offsets, std::uint64_t target_len, std::string_view what) {
  if (auto at = first_offset_out_of_order(offsets, target_len, 0, offsets.size()))
    return offsets_out_of_order(what, *at);
  return ok();
}

// check_offsets of both CSR directions, their entries read in runs side by
// side on the query pool; the outgoing direction's fault is reported first.
// A direction checked as it is read (`rising_offsets`) is left to that.
Result<void> check_csr_offsets(const MappedDiskGraph& g) {
  constexpr std::uint64_t kRun = std::uint64_t{1} << 17;
  const std::array<const MappedArray<std::uint64_t>*, 2> offsets = {&g.out_offsets, &g.in_offsets};
  const std::array<std::uint64_t, 2> targets = {g.out_edges.size(), g.in_edges.size()};
  auto at_open = [](const MappedArray<std::uint64_t>& a) { return checked_as_read(a) ? 0 : a.size(); };
  const std::array<std::uint64_t, 2> runs = {(at_open(*offsets[0]) + kRun - 1) / kRun,
                                             (at_open(*offsets[1]) + kRun - 1) / kRun};
  std::vector<std::optional<std::uint64_t>> faults(static_cast<std::size_t>(runs[0] + runs[1]));
  auto check_run = [&](std::size_t r) {
    const std::size_t dir = r < runs[0] ? 0 : 1;
    const std::uint64_t begin = (r - (dir == 0 ? 0 : runs[0])) * kRun;
    faults[r] =
        first_offset_out_of_order(*offsets[dir], targets[dir], begin, std::min(offsets[dir]->size(), begin + kRun));
  };
  if (faults.size() <= 2) {
    for (std::size_t r = 0; r < faults.size(); ++r) check_run(r);
  } else {
    run_in_query_pool([&] {
      parallel_detail::for_each_range(faults.size(), 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) check_run(r);
      });
    });
  }
  for (std::size_t r = 0; r < faults.size(); ++r)
    if (faults[r])
      return check_offsets(*offsets[r < runs[0] ? 0 : 1], targets[r < runs[0] ? 0 : 1], r < runs[0] ? "out" : "in");
  return ok();
}

}  // namespace

Result<MappedDiskGraph> open_mapped_disk_graph(const std::string& generation_dir, const std::string& expand_dir) {
  return open_mapped_disk_graph(TESSEL_TRY(read_generation_header(generation_dir)), expand_dir, nullptr);
}

namespace {

// The sources and peer counts are read a type's range at a time: their
// blocks are checked as they are read (`damage`); the types and offsets the
// open reads through below.
Result<void> map_index_arrays(const std::string& seg, MappedDiskGraph& g, const Damage& damage) {
  g.conn_type_index_types = TESSEL_TRY(map_sized_array<std::uint64_t>(seg, "conn_type_index_types"));
  g.conn_type_index_offsets = TESSEL_TRY(map_sized_array<std::uint64_t>(seg, "conn_type_index_offsets"));
  g.conn_type_index_sources =
      TESSEL_TRY(map_sized_array<std::uint32_t>(seg, "conn_type_index_sources", nullptr, damage));
  if (!g.conn_type_index_types.empty() && g.conn_type_index_offsets.size() != g.conn_type_index_types.size() + 1)
    return disk_error(IoErrorKind::InvalidData, "the connection-type index has one offset per type plus one");
  TESSEL_TRY(check_offsets(g.conn_type_index_offsets, g.conn_type_index_sources.size(), "connection-type index"));

  g.peer_count_types = TESSEL_TRY(map_sized_array<std::uint64_t>(seg, "peer_count_types"));
  g.peer_count_offsets = TESSEL_TRY(map_sized_array<std::uint64_t>(seg, "peer_count_offsets"));
  g.peer_count_entries = TESSEL_TRY(map_sized_array<std::uint32_t>(seg, "peer_count_entries", nullptr, damage));
  if (!g.peer_count_types.empty() && g.peer_count_offsets.size() != g.peer_count_types.size() + 1)
    return disk_error(IoErrorKind::InvalidData, "the peer-count histogram has one offset per type plus one");
  TESSEL_TRY(check_offsets(g.peer_count_offsets, g.peer_count_entries.size() / 2, "peer-count"));
  return ok();
}

// A segment's CSR offsets, from the file's size, checked to ascend as their
// blocks are read.
Result<MappedArray<std::uint64_t>> map_sized_offsets(const std::string& seg, std::string_view name,
                                                     const std::string& expand_dir, const Damage& damage,
                                                     std::uint64_t target_len, std::string_view what) {
  // The count is the file's: a block's rule checks the entries in it.
  return map_sized_array<std::uint64_t>(seg, name, &expand_dir, damage, rising_offsets(UINT64_MAX, target_len, what));
}

// One segment of several: every length from its file's size.
Result<MappedDiskGraph> map_sized_segment(const std::string& seg, const std::string& expand_dir, const Damage& damage,
                                          indexes::BlockRule slot_rule) {
  MappedDiskGraph g;
  g.node_slots = TESSEL_TRY(map_sized_array<NodeSlot>(seg, "node_slots", &expand_dir, damage, std::move(slot_rule)));
  // Each direction's entries first: their count bounds its offsets.
  g.out_edges = TESSEL_TRY(map_sized_array<CsrEntry>(seg, "out_edges", &expand_dir, damage));
  g.out_offsets = TESSEL_TRY(map_sized_offsets(seg, "out_offsets", expand_dir, damage, g.out_edges.size(), "out"));
  g.in_edges = TESSEL_TRY(map_sized_array<CsrEntry>(seg, "in_edges", &expand_dir, damage));
  g.in_offsets = TESSEL_TRY(map_sized_offsets(seg, "in_offsets", expand_dir, damage, g.in_edges.size(), "in"));
  g.edge_endpoints = TESSEL_TRY(map_sized_array<EdgeEndpoints>(seg, "edge_endpoints", &expand_dir, damage));
  TESSEL_TRY(check_csr_offsets(g));
  TESSEL_TRY(map_index_arrays(seg, g, damage));
  return g;
}

}  // namespace

Result<MappedDiskGraph> read_segments_in_place(std::vector<MappedDiskGraph> segments) {
  if (segments.empty()) return MappedDiskGraph{};
  std::vector<MappedArray<NodeSlot>> slots;
  std::vector<MappedArray<EdgeEndpoints>> endpoints;
  slots.reserve(segments.size());
  endpoints.reserve(segments.size());
  std::uint64_t nodes = segments[0].node_slots.size(), edges = segments[0].edge_endpoints.size();
  std::vector<SegmentCsr> later;
  later.reserve(segments.size() - 1);
  for (std::size_t i = 1; i < segments.size(); ++i) {
    MappedDiskGraph& seg = segments[i];
    SegmentCsr c;
    c.node_base = nodes;
    c.node_end = nodes + seg.node_slots.size();
    c.edge_base = static_cast<std::uint32_t>(edges);
    c.out_global = seg.out_offsets.size() > seg.node_slots.size() + 1;
    c.in_global = seg.in_offsets.size() > seg.node_slots.size() + 1;
    nodes = c.node_end;
    edges += seg.edge_endpoints.size();
    if (nodes >= kNoEdge || edges >= kNoEdge) break;
    c.out_offsets = std::move(seg.out_offsets);
    c.in_offsets = std::move(seg.in_offsets);
    c.out_edges = std::move(seg.out_edges);
    c.in_edges = std::move(seg.in_edges);
    c.conn_type_index_types = std::move(seg.conn_type_index_types);
    c.conn_type_index_offsets = std::move(seg.conn_type_index_offsets);
    c.conn_type_index_sources = std::move(seg.conn_type_index_sources);
    c.peer_count_types = std::move(seg.peer_count_types);
    c.peer_count_offsets = std::move(seg.peer_count_offsets);
    c.peer_count_entries = std::move(seg.peer_count_entries);
    later.push_back(std::move(c));
  }
  if (nodes >= kNoEdge || edges >= kNoEdge)
    return disk_error(IoErrorKind::InvalidInput, "the segments hold more slots than a graph can index");
  for (MappedDiskGraph& seg : segments) {
    slots.push_back(std::move(seg.node_slots));
    endpoints.push_back(std::move(seg.edge_endpoints));
  }
  MappedDiskGraph g = std::move(segments[0]);
  g.node_slots = MappedArray<NodeSlot>::chain(std::move(slots));
  g.edge_endpoints = MappedArray<EdgeEndpoints>::chain(std::move(endpoints));
  g.later_segments = std::move(later);
  return g;
}

Result<MappedDiskGraph> open_mapped_disk_graph(const GenerationHeader& header, const std::string& expand_dir,
                                               const Damage& damage, std::shared_ptr<const SlotListCheck> slots) {
  const DiskGraphMeta& m = header.meta;
  const std::string& seg = header.segment_dir;
  auto slot_rule = [&](std::uint64_t first_node) {
    return slots != nullptr && damage != nullptr ? slot_list_rule(slots, first_node) : indexes::BlockRule();
  };
  if (!header.segment_dirs.empty()) {
    std::vector<MappedDiskGraph> segments;
    segments.reserve(header.segment_dirs.size());
    std::uint64_t first_node = 0;
    for (const std::string& dir : header.segment_dirs) {
      segments.push_back(TESSEL_TRY(map_sized_segment(dir, expand_dir, damage, slot_rule(first_node))));
      first_node += segments.back().node_slots.size();
    }
    MappedDiskGraph g = TESSEL_TRY(read_segments_in_place(std::move(segments)));
    expect_one_pass(g.node_slots);
    expect_random_reads(g.edge_endpoints);
    g.next_edge_idx = m.next_edge_idx;
    g.csr_sorted_by_type = m.csr_sorted_by_type;
    g.has_tombstones = m.has_tombstones;
    return g;
  }
  MappedDiskGraph g;
  g.node_slots = TESSEL_TRY(map_array<NodeSlot>(seg, "node_slots", m.node_slots_len, expand_dir, damage, slot_rule(0)));
  g.out_offsets = TESSEL_TRY(map_array<std::uint64_t>(seg, "out_offsets", m.out_offsets_len, expand_dir, damage,
                                                      rising_offsets(m.out_offsets_len, m.out_edges_len, "out")));
  g.out_edges = TESSEL_TRY(map_array<CsrEntry>(seg, "out_edges", m.out_edges_len, expand_dir, damage));
  g.in_offsets = TESSEL_TRY(map_array<std::uint64_t>(seg, "in_offsets", m.in_offsets_len, expand_dir, damage,
                                                     rising_offsets(m.in_offsets_len, m.in_edges_len, "in")));
  g.in_edges = TESSEL_TRY(map_array<CsrEntry>(seg, "in_edges", m.in_edges_len, expand_dir, damage));
  g.edge_endpoints =
      TESSEL_TRY(map_array<EdgeEndpoints>(seg, "edge_endpoints", m.edge_endpoints_len, expand_dir, damage));
  // Queries read these arrays a node's range or a record at a time, anywhere
  // in them: a fault reads the page it needs, not a window around it, so a
  // reader whose memory is a fraction of the arrays keeps the pages it uses.
  // The open reads the node slots through once first, and the offsets it
  // checks now: those are read ahead in large windows until the open is
  // done with them (`expect_random_reads_after_open`).
  expect_one_pass(g.node_slots);
  for (const MappedArray<std::uint64_t>* offsets : {&g.out_offsets, &g.in_offsets}) {
    if (checked_as_read(*offsets))
      expect_random_reads(*offsets);
    else
      expect_one_pass(*offsets);
  }
  expect_random_reads(g.out_edges);
  expect_random_reads(g.in_edges);
  expect_random_reads(g.edge_endpoints);
  TESSEL_TRY(check_csr_offsets(g));
  TESSEL_TRY(map_index_arrays(seg, g, damage));

  g.next_edge_idx = m.next_edge_idx;
  g.csr_sorted_by_type = m.csr_sorted_by_type;
  g.has_tombstones = m.has_tombstones;
  return g;
}

}  // namespace tessel::disk
