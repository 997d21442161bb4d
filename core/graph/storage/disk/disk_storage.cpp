// DiskStorage: opening the maps of a generation, reading relationships from
// them, and building the whole-graph heap for readers that need one.
#include "graph/storage/disk/disk_storage.h"
#include "graph/storage/disk/disk_storage_files.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "graph/parallel/query_pool.h"
#include "graph/storage/disk/csr_build.h"
#include "graph/storage/disk/disk_adjacency.h"
#include "graph/storage/disk/disk_error.h"
#include "graph/storage/disk/disk_pending_edges.h"
#include "graph/storage/disk/element_files.h"
#include "graph/storage/disk/file_checksums.h"
#include "graph/storage/disk/generation_names.h"
#include "graph/storage/disk/overflow_edges.h"
#include "graph/storage/disk/read_hints.h"
#include "graph/storage/disk/segment_dirs.h"
#include "graph/storage/memory/heap_graph_write.h"
#include "platform/file_system.h"
#include "platform/mutex.h"

namespace tessel::storage {

// The shared record of the relationships of one type that carry no
// properties, made on first read: a lock-free probe of a small table, a
// mutex only to add a type (or past the table, for very many types).
class PlainEdgeRecords {
 public:
  const EdgeRecord* get(std::uint64_t type) const {
    const std::size_t home = home_of(type);
    for (std::size_t probe = 0; probe < kSlots; ++probe) {
      const EdgeRecord* held = slots_[(home + probe) % kSlots].load(std::memory_order_acquire);
      if (held == nullptr) break;
      if (held->connection_type.value == type) return held;
    }
    return add(type);
  }

 private:
  static constexpr std::size_t kSlots = 64;
  static std::size_t home_of(std::uint64_t type) {
    return static_cast<std::size_t>((type * 0x9E3779B97F4A7C15ull) >> 58);  // 6 bits: kSlots
  }

  // Slots are filled only here, under the lock, and never cleared, so a
  // probe that meets an empty slot has not missed a type placed before it.
  const EdgeRecord* add(std::uint64_t type) const {
    MutexLock lock(mu_);
    std::unique_ptr<const EdgeRecord>& made = made_[type];
    if (made != nullptr) return made.get();
    made = std::make_unique<const EdgeRecord>(EdgeRecord{{}, InternedKey{type}});
    const std::size_t home = home_of(type);
    for (std::size_t probe = 0; probe < kSlots; ++probe) {
      std::atomic<const EdgeRecord*>& slot = slots_[(home + probe) % kSlots];
      if (slot.load(std::memory_order_relaxed) != nullptr) continue;
      slot.store(made.get(), std::memory_order_release);
      break;
    }
    return made.get();
  }

  mutable std::array<std::atomic<const EdgeRecord*>, kSlots> slots_{};
  mutable Mutex mu_;
  mutable absl::flat_hash_map<std::uint64_t, std::unique_ptr<const EdgeRecord>> made_ ABSL_GUARDED_BY(mu_);
};

// What a disk storage reads: the generation's maps, checked once at open
// for what a reader relies on before its first read (header, array sizes,
// offsets, node slots); relationships are checked as they are read.
struct DiskGenerationMaps {
  std::string generation_dir, segment_dir;
  // Every segment directory when the arrays were joined from several (the
  // first is `segment_dir`); empty when they are mapped from one.
  std::vector<std::string> segment_dirs;
  std::shared_ptr<const void> pin;  // the shared lock on generation_dir

  disk::MappedDiskGraph arrays;
  std::shared_ptr<const indexes::MappedFile> prop_offsets_file, prop_heap_file;
  disk::MappedArray<std::uint64_t> prop_offsets;  // one per edge slot plus one, or none
  std::string_view prop_heap;
  std::vector<NodeIndex> free_nodes, free_edges;  // as the header lists them
  std::uint64_t live_nodes = 0, live_edges = 0;
  // The segments "seg_manifest.json" lists; none when it is missing or
  // does not read (the arrays and header alone decide what is served).
  std::vector<disk::SegmentSummary> segments;
  // What the open's one pass over the node slots found besides the live
  // count: each type's live slots, and the first slot naming a row other
  // than its rank among them (reported by `check_disk_node_rows`, once the
  // column stores are filled).
  absl::flat_hash_map<std::uint64_t, std::uint32_t> type_rows;
  std::optional<std::string> row_fault;
  // CSR entries that serve no live relationship: those of relationships
  // removed since the CSR was built (their endpoint records are the removed
  // record), and those of slots handed to a relationship added since;
  // readers skip them.
  std::uint64_t csr_stale = 0;
  // Relationships outside the CSR (added since it was built), listed per
  // node in `arrays.overflow_out` and `arrays.overflow_in`: a CSR entry
  // naming one of them is a stale entry of the slot's earlier relationship.
  IndexBits overflow_edges;
  std::uint64_t overflow_count = 0;
  // The live mapped node slots, one bit each, taken at open: a reader
  // checking the ends of a relationship reads these rather than the node
  // slot file, whose pages would otherwise all stay in use.
  IndexBits live_slots;
  // The record of every relationship without properties, one per type,
  // made the first time a relationship of the type is read.
  PlainEdgeRecords plain_records;
  // Live relationships per type, counted on first use (`edge_type_counts`).
  mutable std::once_flag type_counts_once;
  mutable absl::flat_hash_map<std::uint64_t, std::uint64_t> type_counts;

  std::uint32_t node_bound() const { return static_cast<std::uint32_t>(arrays.node_slots.size()); }
  // The nodes the CSR ranges cover: those there were when it was built.
  std::uint32_t csr_nodes() const {
    return arrays.out_offsets.empty() ? 0 : static_cast<std::uint32_t>(arrays.out_offsets.size() - 1);
  }
  bool outside_csr(EdgeIndex e) const { return overflow_count != 0 && overflow_edges.test(e); }
  // Whether a mapped CSR entry names a relationship the CSR serves.
  bool csr_entry_live(const disk::CsrEntry& entry) const {
    return entry.edge < arrays.edge_endpoints.size() &&
           (csr_stale == 0 || (!arrays.edge_endpoints[entry.edge].removed() && !outside_csr(entry.edge)));
  }
  // Whether an entry (CSR or overflow) in node n's list names a live
  // relationship that leaves (outgoing) or reaches n and joins the entry's
  // peer, both live slots. The open does not check the entries one by one,
  // so a reader serves only those that agree with the endpoint records.
  bool entry_joins(NodeIndex n, const disk::CsrEntry& entry, bool outgoing) const {
    if (entry.edge >= arrays.edge_endpoints.size()) return false;
    const disk::EdgeEndpoints ep = arrays.edge_endpoints[entry.edge];
    if (ep.removed()) return false;
    const NodeIndex own = outgoing ? ep.source : ep.target, other = outgoing ? ep.target : ep.source;
    return own == n && other == entry.peer && slot_is_live(n) && slot_is_live(other);
  }
  bool csr_entry_joins(NodeIndex n, const disk::CsrEntry& entry, bool outgoing) const {
    return !outside_csr(entry.edge) && entry_joins(n, entry, outgoing);
  }
  // The overflow entries of node n in the direction; null when none.
  const std::vector<disk::CsrEntry>* overflow_of(NodeIndex n, bool outgoing) const {
    if (overflow_count == 0) return nullptr;
    const disk::OverflowLists& lists = outgoing ? arrays.overflow_out : arrays.overflow_in;
    auto it = lists.find(n);
    return it == lists.end() ? nullptr : &it->second;
  }
  bool slot_is_live(NodeIndex n) const { return live_slots.test(n); }
  std::uint32_t edge_bound() const { return static_cast<std::uint32_t>(arrays.edge_endpoints.size()); }
  std::string_view blob(EdgeIndex e) const {
    if (std::uint64_t{e} + 1 >= prop_offsets.size()) return {};
    const std::uint64_t begin = prop_offsets[e], end = prop_offsets[e + 1];
    return prop_heap.substr(begin, end - begin);
  }
};

namespace {

GraphError disk_maps_invalid(std::string why) {
  return disk::disk_error(IoErrorKind::InvalidData, "disk graph arrays: " + std::move(why));
}

bool slot_live(const disk::MappedDiskGraph& a, std::uint64_t n) {
  return n < a.node_slots.size() && (a.node_slots[n].flags & disk::kLiveNode) != 0;
}

// Whether both CSR directions cover the same nodes (at most every node
// slot), their last offsets end their entries, and they and the overflow
// lists hold at least one entry per live relationship; sets `csr_stale` to
// the CSR entries beyond those.
bool csr_sizes_fit(DiskGenerationMaps& m) {
  const disk::MappedDiskGraph& a = m.arrays;
  const std::uint64_t nodes = a.node_slots.size();
  const std::uint64_t covered = a.out_offsets.size();
  if (m.overflow_count > m.live_edges) return false;
  const std::uint64_t in_csr = m.live_edges - m.overflow_count;
  const std::uint64_t entries = disk::csr_entry_total(a, disk::EdgeDirection::Out);
  if (a.in_offsets.size() != covered || covered > nodes + 1 || a.out_edges.size() != a.in_edges.size() ||
      entries != disk::csr_entry_total(a, disk::EdgeDirection::In) || entries < in_csr)
    return false;
  auto ends_its_entries = [](const disk::MappedArray<std::uint64_t>& offsets, std::uint64_t n) {
    return offsets.empty() ? n == 0 : offsets[offsets.size() - 1] == n;
  };
  if (!ends_its_entries(a.out_offsets, a.out_edges.size()) || !ends_its_entries(a.in_offsets, a.in_edges.size()))
    return false;
  // A later segment's ranges lie inside the nodes there were when it was
  // sealed, and each direction's last offset ends its entries.
  for (const disk::SegmentCsr& seg : a.later_segments) {
    if (seg.out_edges.size() != seg.in_edges.size() || !ends_its_entries(seg.out_offsets, seg.out_edges.size()) ||
        !ends_its_entries(seg.in_offsets, seg.in_edges.size()))
      return false;
    const std::uint64_t out_rows = seg.out_global ? seg.node_end : seg.node_end - seg.node_base;
    const std::uint64_t in_rows = seg.in_global ? seg.node_end : seg.node_end - seg.node_base;
    if (seg.out_offsets.size() > out_rows + 1 || seg.in_offsets.size() > in_rows + 1) return false;
  }
  m.csr_stale = entries - in_csr;
  return true;
}

// The entries of the types a run names, found by a scan while they are few
// and through a map once they are many.
template <class Entry>
class RunEntries {
 public:
  std::vector<Entry> entries;

  Entry* find(std::uint64_t type) {
    if (!index_.empty()) {
      auto it = index_.find(type);
      return it == index_.end() ? nullptr : &entries[it->second];
    }
    for (Entry& t : entries)
      if (t.type == type) return &t;
    return nullptr;
  }
  Entry* add(Entry e) {
    entries.push_back(std::move(e));
    if (!index_.empty() || entries.size() > kScanned) {
      for (std::size_t i = index_.size(); i < entries.size(); ++i) index_.emplace(entries[i].type, i);
    }
    return &entries.back();
  }

 private:
  static constexpr std::size_t kScanned = 16;
  absl::flat_hash_map<std::uint64_t, std::size_t> index_;
};

// What the open's pass found in one run of consecutive node slots.
struct SlotRunSurvey {
  struct OfType {
    std::uint64_t type = 0;
    NodeIndex first = 0;          // the run's first live slot of the type
    std::uint32_t first_row = 0;  // the row that slot names
    std::uint32_t count = 0;      // the run's live slots of the type
    // The first of them whose row is not first_row plus its rank in the run.
    std::optional<NodeIndex> stray;
    std::uint32_t stray_row = 0, stray_rank = 0;
  };
  RunEntries<OfType> types;  // in the order the run first names them
  std::uint64_t live = 0;
};

// Node slots per run of the pass; a multiple of 64, so that each run fills
// whole words of the live bitmap.
constexpr std::uint64_t kSlotRun = std::uint64_t{1} << 16;

// Surveys slots [begin, end) and writes their live bits into `words`.
SlotRunSurvey survey_slot_run(const disk::MappedArray<disk::NodeSlot>& slots, std::uint64_t begin, std::uint64_t end,
                              std::uint64_t* words) {
  SlotRunSurvey out;
  SlotRunSurvey::OfType* at = nullptr;
  std::uint64_t word = 0;
  for (std::uint64_t n = begin; n < end; ++n) {
    const disk::NodeSlot slot = slots[n];
    if ((slot.flags & disk::kLiveNode) != 0) {
      word |= std::uint64_t{1} << (n & 63);
      if (at == nullptr || at->type != slot.node_type) {
        at = out.types.find(slot.node_type);
        if (at == nullptr)
          at = out.types.add(SlotRunSurvey::OfType{slot.node_type, static_cast<NodeIndex>(n), slot.row});
      }
      if (!at->stray && std::uint64_t{slot.row} != std::uint64_t{at->first_row} + at->count) {
        at->stray = static_cast<NodeIndex>(n);
        at->stray_row = slot.row;
        at->stray_rank = at->count;
      }
      ++at->count;
      ++out.live;
    }
    if ((n & 63) == 63 || n + 1 == end) {
      words[n >> 6] = word;
      word = 0;
    }
  }
  return out;
}

// body(r) for every run r below run_count: side by side on the query pool
// when there are several, on the calling thread otherwise.
void for_each_run(std::size_t run_count, absl::FunctionRef<void(std::size_t)> body) {
  if (run_count <= 1) {
    if (run_count == 1) body(0);
    return;
  }
  run_in_query_pool([&] { for_each_index(run_count, body); });
}

// One pass over the node slots, in runs side by side on the query pool: the
// live count, the live bitmap, each type's live count and the first slot
// whose row is not its rank among its type's live slots; with `groups`, the
// live slots by type too (a second pass over the live slots).
void survey_node_slots(DiskGenerationMaps& m, std::vector<DiskTypeNodes>* groups) {
  const disk::MappedArray<disk::NodeSlot>& slots = m.arrays.node_slots;
  const std::uint64_t bound = slots.size();
  const std::size_t run_count = static_cast<std::size_t>((bound + kSlotRun - 1) / kSlotRun);
  std::vector<std::uint64_t> words(static_cast<std::size_t>((bound + 63) / 64), 0);
  std::vector<SlotRunSurvey> runs(run_count);
  for_each_run(run_count, [&](std::size_t r) {
    const std::uint64_t begin = r * kSlotRun;
    runs[r] = survey_slot_run(slots, begin, std::min(bound, begin + kSlotRun), words.data());
  });
  m.live_slots = IndexBits(std::move(words));

  // The runs in order: each type's rows so far are the rank its next slot
  // must name; the first fault in slot order is kept.
  std::vector<std::vector<std::uint32_t>> bases(run_count);
  absl::flat_hash_map<std::uint64_t, std::size_t> group_of;
  for (std::size_t r = 0; r < run_count; ++r) {
    std::optional<NodeIndex> fault_at;
    std::uint32_t fault_row = 0, fault_rank = 0;
    auto note = [&](NodeIndex n, std::uint32_t row, std::uint32_t rank) {
      if (fault_at && *fault_at <= n) return;
      fault_at = n;
      fault_row = row;
      fault_rank = rank;
    };
    for (const SlotRunSurvey::OfType& t : runs[r].types.entries) {
      std::uint32_t& total = m.type_rows[t.type];
      bases[r].push_back(total);
      if (!m.row_fault) {
        if (t.first_row != total)
          note(t.first, t.first_row, total);
        else if (t.stray)
          note(*t.stray, t.stray_row, total + t.stray_rank);
      }
      total += t.count;
      if (groups != nullptr && group_of.emplace(t.type, groups->size()).second)
        groups->push_back(DiskTypeNodes{InternedKey{t.type}, {}});
    }
    m.live_nodes += runs[r].live;
    if (fault_at)
      m.row_fault = fmt::format("node slot {} names row {} of its type, not {}", *fault_at, fault_row, fault_rank);
  }
  if (groups == nullptr) return;
  for (DiskTypeNodes& g : *groups) g.nodes.resize(m.type_rows[g.type.value]);
  // Each run's slots of a type go where the slots before the run end. The
  // file is never written while mapped; should it change under the open all
  // the same, a run writes no more than the first pass counted.
  for_each_run(run_count, [&](std::size_t r) {
    struct Cursor {
      std::uint64_t type;
      NodeIndex* next;
      NodeIndex* end;
    };
    RunEntries<Cursor> cursors;
    const std::vector<SlotRunSurvey::OfType>& types = runs[r].types.entries;
    for (std::size_t j = 0; j < types.size(); ++j) {
      NodeIndex* first = (*groups)[group_of.at(types[j].type)].nodes.data() + bases[r][j];
      cursors.add(Cursor{types[j].type, first, first + types[j].count});
    }
    Cursor* at = nullptr;
    const std::uint64_t begin = r * kSlotRun, end = std::min(bound, begin + kSlotRun);
    for (std::uint64_t n = begin; n < end; ++n) {
      if (!m.live_slots.test(static_cast<std::uint32_t>(n))) continue;
      const std::uint64_t type = slots[n].node_type;
      if (at == nullptr || at->type != type) at = cursors.find(type);
      if (at != nullptr && at->next != at->end) *at->next++ = static_cast<NodeIndex>(n);
    }
  });
}

// The overflow lists of the generation: each entry naming a relationship
// slot of the maps, and both directions listing the same number.
Result<void> install_overflow_edges(DiskGenerationMaps& m, disk::OverflowEdges overflow) {
  const std::uint64_t edges = m.arrays.edge_endpoints.size();
  std::uint64_t out = 0, in = 0;
  for (const auto& [node, list] : overflow.out) {
    for (const disk::CsrEntry& e : list) {
      if (e.edge >= edges)
        return disk_maps_invalid(
            fmt::format("overflow relationship {} is past the {} endpoint records", e.edge, edges));
      m.overflow_edges.set(e.edge);
    }
    out += list.size();
  }
  for (const auto& [node, list] : overflow.in) {
    for (const disk::CsrEntry& e : list)
      if (e.edge >= edges || !m.overflow_edges.test(e.edge))
        return disk_maps_invalid(fmt::format("incoming overflow relationship {} is not an outgoing one", e.edge));
    in += list.size();
  }
  if (in != out) return disk_maps_invalid(fmt::format("{} outgoing and {} incoming overflow entries", out, in));
  m.overflow_count = out;
  m.arrays.overflow_out = std::move(overflow.out);
  m.arrays.overflow_in = std::move(overflow.in);
  return ok();
}

}  // namespace

namespace {

// The first entry i whose offset is above the next one, or whose next one
// lies past `bound`; read in runs side by side (a large graph's offsets are
// tens of megabytes of mapped pages), the lowest faulty entry kept.
std::optional<std::uint64_t> first_descending_offset(const disk::MappedArray<std::uint64_t>& offsets,
                                                     std::uint64_t bound) {
  const std::uint64_t pairs = offsets.size() > 0 ? offsets.size() - 1 : 0;
  constexpr std::uint64_t kPairsPerRun = std::uint64_t{1} << 18;
  const std::size_t run_count = static_cast<std::size_t>((pairs + kPairsPerRun - 1) / kPairsPerRun);
  std::vector<std::uint64_t> first_bad(run_count, pairs);
  auto check_run = [&](std::size_t r) {
    const std::uint64_t end = std::min(pairs, (r + 1) * kPairsPerRun);
    for (std::uint64_t i = r * kPairsPerRun; i < end; ++i) {
      if (offsets[i] > offsets[i + 1] || offsets[i + 1] > bound) {
        first_bad[r] = i;
        return;
      }
    }
  };
  for_each_run(run_count, check_run);
  for (const std::uint64_t at : first_bad)
    if (at < pairs) return at;
  return std::nullopt;
}

// The open reads what every reader relies on before its first read: the
// header, the array sizes, the CSR offsets (ascending inside their arrays),
// the node slots (their live count against the header's) and the free
// slots the header lists. Nothing here reads every relationship: the live
// count is the header's, the per-type counts are made on first use, and a
// reader serves a CSR entry only when its endpoint record agrees
// (`csr_entry_joins`). Property records decode on first read; one that
// does not decode reads as no properties.
Result<std::optional<std::shared_ptr<const DiskGenerationMaps>>> open_generation_maps(
    const std::string& generation_dir, const std::string& expand_dir, std::vector<DiskTypeNodes>* groups) {
  disk::PhaseTimer timer;
  disk::GenerationHeader header = TESSEL_TRY(disk::read_generation_header(generation_dir));
  timer.mark("dg.meta_parse");
  auto maps = std::make_shared<DiskGenerationMaps>();
  maps->generation_dir = generation_dir;
  maps->segment_dir = header.segment_dir;
  maps->segment_dirs = header.segment_dirs;
  maps->arrays = TESSEL_TRY(disk::open_mapped_disk_graph(header, expand_dir));
  timer.mark("dg.segment_csr");
  const disk::DiskGraphMeta& meta = header.meta;
  const disk::MappedDiskGraph& a = maps->arrays;
  const std::uint64_t nodes = a.node_slots.size(), edges = a.edge_endpoints.size();
  if (nodes >= kNoIndex || edges >= kNoIndex) return disk_maps_invalid("too many slots");

  const std::uint64_t offsets_len = meta.edge_properties_meta.offsets_len;
  if (offsets_len > 0) {
    maps->prop_offsets_file = TESSEL_TRY(disk::map_counted_array(header.segment_dir, "edge_prop_offsets", offsets_len,
                                                                 sizeof(std::uint64_t), expand_dir));
    maps->prop_offsets = disk::MappedArray<std::uint64_t>(maps->prop_offsets_file, offsets_len);
  }
  const std::uint64_t heap_len = meta.edge_properties_meta.heap_len;
  if (heap_len > 0) {
    maps->prop_heap_file =
        TESSEL_TRY(disk::map_counted_array(header.segment_dir, "edge_prop_heap", heap_len, 1, expand_dir));
    maps->prop_heap = std::string_view(reinterpret_cast<const char*>(maps->prop_heap_file->bytes().data()), heap_len);
  }
  if (const std::optional<std::uint64_t> bad = first_descending_offset(maps->prop_offsets, heap_len))
    return disk::disk_error(IoErrorKind::InvalidData,
                            fmt::format("edge property offsets are not ascending at entry {}", *bad));

  timer.mark("dg.edge_properties");
  survey_node_slots(*maps, groups);
  disk::expect_random_reads_after_open(a);
  if (maps->live_nodes != meta.node_count)
    return disk_maps_invalid(fmt::format("{} live node slots, header counts {}", maps->live_nodes, meta.node_count));
  // A header counting more live relationships than the CSR holds entries
  // fails `csr_sizes_fit` below: that generation is read whole and checked.
  maps->live_edges = meta.edge_count;
  for (std::uint32_t n : meta.free_node_slots)
    if (slot_live(a, n) || n >= nodes) return disk_maps_invalid(fmt::format("free node slot {} is not vacant", n));
  for (std::uint32_t e : meta.free_edge_slots)
    if (e >= edges || !a.edge_endpoints[e].removed())
      return disk_maps_invalid(fmt::format("free edge slot {} is not vacant", e));
  maps->free_nodes = meta.free_node_slots;
  maps->free_edges = meta.free_edge_slots;
  TESSEL_TRY(install_overflow_edges(*maps, TESSEL_TRY(disk::read_overflow_edges_file(generation_dir))));
  timer.mark("dg.overflow_edges");
  const bool servable = csr_sizes_fit(*maps);
  // The manifest only summarises the arrays: one that does not read leaves
  // none, unless the generation recorded it and it is not what was written.
  const std::string manifest = platform::path_join(generation_dir, disk::kManifestFile);
  if (auto text = platform::read_file(manifest); text.ok()) {
    TESSEL_TRY(disk::check_generation_bytes(manifest, *text));
    if (auto segments = disk::read_segment_manifest(*text); segments.ok()) maps->segments = std::move(segments).value();
  } else {
    TESSEL_TRY(disk::check_generation_file_absent(manifest));
  }
  timer.mark("dg.segment_manifest");
  if (!servable) return std::optional<std::shared_ptr<const DiskGenerationMaps>>();

  return std::optional<std::shared_ptr<const DiskGenerationMaps>>(std::move(maps));
}

// Live relationships per type: from the peer-count histogram when its
// counts add up to the header's live count, else one pass over the
// endpoint records.
const absl::flat_hash_map<std::uint64_t, std::uint64_t>& edge_type_counts(const DiskGenerationMaps& m) {
  std::call_once(m.type_counts_once, [&m] {
    const disk::MappedDiskGraph& a = m.arrays;
    absl::flat_hash_map<std::uint64_t, std::uint64_t> counts;
    std::uint64_t total = 0;
    // Each segment's histogram counts the relationships it holds.
    auto add = [&](const disk::MappedArray<std::uint64_t>& types, const disk::MappedArray<std::uint64_t>& offsets,
                   const disk::MappedArray<std::uint32_t>& entries) {
      const std::uint64_t n_types = types.size();
      if (n_types == 0 || offsets.size() != n_types + 1 || offsets[n_types] > entries.size() / 2) return;
      for (std::uint64_t t = 0; t < n_types; ++t) {
        std::uint64_t n = 0;
        for (std::uint64_t j = offsets[t]; j < offsets[t + 1]; ++j) n += entries[2 * j + 1];
        if (n > 0) counts[types[t]] += n;
        total += n;
      }
    };
    add(a.peer_count_types, a.peer_count_offsets, a.peer_count_entries);
    for (const disk::SegmentCsr& seg : a.later_segments)
      add(seg.peer_count_types, seg.peer_count_offsets, seg.peer_count_entries);
    if (total != m.live_edges) {
      counts.clear();
      disk::expect_whole_read(a.edge_endpoints);
      for (std::uint64_t e = 0; e < a.edge_endpoints.size(); ++e)
        if (const disk::EdgeEndpoints ep = a.edge_endpoints[e]; !ep.removed()) ++counts[ep.conn_type];
    }
    m.type_counts = std::move(counts);
  });
  return m.type_counts;
}

}  // namespace

Result<std::optional<std::shared_ptr<const DiskGenerationMaps>>> open_disk_generation_maps(
    const std::string& generation_dir, const std::string& expand_dir, std::vector<DiskTypeNodes>* groups) {
  auto maps = open_generation_maps(generation_dir, expand_dir, groups);
  if (groups != nullptr && (!maps.ok() || !*maps)) groups->clear();
  return maps;
}

Result<std::optional<std::shared_ptr<const DiskGenerationMaps>>> open_written_generation_maps(
    const std::string& generation_dir, const std::string& expand_dir) {
  return open_generation_maps(generation_dir, expand_dir, nullptr);
}

DiskNodes disk_nodes_of_maps(const DiskGenerationMaps& maps) {
  DiskNodes nodes;
  nodes.node_bound = maps.node_bound();
  nodes.live = static_cast<std::uint32_t>(maps.live_nodes);
  nodes.free_nodes = maps.free_nodes;
  return nodes;
}

std::uint32_t disk_maps_edge_bound(const DiskGenerationMaps& maps) { return maps.edge_bound(); }

std::uint64_t disk_maps_live_edges(const DiskGenerationMaps& maps) { return maps.live_edges; }

const std::vector<EdgeIndex>& disk_maps_free_edges(const DiskGenerationMaps& maps) { return maps.free_edges; }
const absl::flat_hash_map<std::uint64_t, std::uint32_t>& disk_maps_type_counts(const DiskGenerationMaps& maps) {
  return maps.type_rows;
}

namespace {

const DiskEdgeEdits* edits_of(const DiskStorage& s) { return s.edits ? s.edits.get() : nullptr; }

bool mapped_removed(const DiskEdgeEdits* x, EdgeIndex e) { return x != nullptr && x->removed.test(e); }

// The record of one mapped relationship slot, decoded for the caller alone.
EdgeRecord decode_mapped_edge(const DiskGenerationMaps& m, EdgeIndex e, std::uint64_t type) {
  EdgeRecord rec{{}, InternedKey{type}};
  if (const std::string_view blob = m.blob(e); !blob.empty())
    if (auto props = disk::decode_edge_property_blob(blob); props.ok()) rec.properties = std::move(props).value();
  return rec;
}

// The arena a storage places its records in (a storage made without one
// keeps them in a process-wide arena of its own kind).
RecordArena& arena_of(RecordArena* arena) {
  if (arena != nullptr) return *arena;
  static RecordArena* const none = new RecordArena(0);  // never freed: outlives every reader
  return *none;
}

// The record of a live mapped relationship, placed in the arena under the
// calling thread's guard (a read outside one is an internal fault: the
// record is kept apart and the fault noted).
const EdgeRecord* mapped_edge_record(const DiskGenerationMaps& m, RecordArena* arena, EdgeIndex e) {
  if (e >= m.edge_bound()) return nullptr;
  const disk::EdgeEndpoints ep = m.arrays.edge_endpoints[e];
  if (ep.removed()) return nullptr;
  if (m.blob(e).empty()) return m.plain_records.get(ep.conn_type);
  RecordArena& into = arena_of(arena);
  if (arena_guard_held_here(into)) return &locked_arena_push(into, decode_mapped_edge(m, e, ep.conn_type));
  return &keep_unguarded_edge(into, decode_mapped_edge(m, e, ep.conn_type));
}

const DiskPendingEdges* pending_of(const DiskEdgeEdits* x) {
  return x != nullptr && x->pending_count != 0 ? x->pending.get() : nullptr;
}

// The record of a relationship as the maps or the pending block hold it,
// before any change of its properties; null for a vacant slot of either.
const EdgeRecord* base_edge_record(const DiskStorage& s, const DiskEdgeEdits* x, EdgeIndex e) {
  if (const DiskPendingEdges* p = pending_of(x); p != nullptr && p->holds(e))
    return &p->plain.at(p->records.at(e - p->first).conn_type);
  return mapped_edge_record(*s.maps, s.arena.get(), e);
}

// A copy of that record, made without keeping or placing one.
EdgeRecord base_edge_copy(const DiskStorage& s, const DiskEdgeEdits* x, EdgeIndex e) {
  if (const DiskPendingEdges* p = pending_of(x); p != nullptr && p->holds(e))
    return p->plain.at(p->records.at(e - p->first).conn_type);
  const disk::EdgeEndpoints ep = s.maps->arrays.edge_endpoints[e];
  return decode_mapped_edge(*s.maps, e, ep.conn_type);
}

}  // namespace

const DiskPendingEdges::NodeLists& DiskPendingEdges::node_lists(int direction) const {
  MutexLock lock(mu);
  std::unique_ptr<const NodeLists>& slot = lists[static_cast<std::size_t>(direction)];
  if (slot) return *slot;
  auto built = std::make_unique<NodeLists>();
  const std::uint64_t n = records.len();
  std::uint32_t nodes = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const disk::EdgeEndpoints r = records.at(i);
    nodes = std::max(nodes, (direction == 0 ? r.source : r.target) + 1);
  }
  built->offsets.assign(std::size_t{nodes} + 1, 0);
  for (std::uint64_t i = 0; i < n; ++i) {
    const disk::EdgeEndpoints r = records.at(i);
    ++built->offsets[(direction == 0 ? r.source : r.target) + std::size_t{1}];
  }
  for (std::size_t i = 1; i < built->offsets.size(); ++i) built->offsets[i] += built->offsets[i - 1];
  built->positions.resize(n);
  std::vector<std::uint64_t> cursor(built->offsets.begin(), built->offsets.end() - 1);
  for (std::uint64_t i = 0; i < n; ++i) {
    const disk::EdgeEndpoints r = records.at(i);
    built->positions[cursor[direction == 0 ? r.source : r.target]++] = static_cast<std::uint32_t>(i);
  }
  slot = std::move(built);
  return *slot;
}

std::uint32_t disk_storage_edge_bound(const DiskStorage& s) {
  const DiskEdgeEdits* x = edits_of(s);
  return x != nullptr ? x->edge_bound : s.maps->edge_bound();
}

std::uint64_t disk_storage_edge_count(const DiskStorage& s) {
  const DiskEdgeEdits* x = edits_of(s);
  if (x == nullptr) return s.maps->live_edges;
  return s.maps->live_edges - x->removed_count + x->added.size() + x->pending_count;
}

std::optional<std::pair<NodeIndex, NodeIndex>> disk_storage_endpoints(const DiskStorage& s, EdgeIndex e) {
  const DiskEdgeEdits* x = edits_of(s);
  if (x != nullptr) {
    if (auto it = x->added.find(e); it != x->added.end()) return std::pair{it->second.source, it->second.target};
    if (x->removed.test(e)) return std::nullopt;
    if (const DiskPendingEdges* p = pending_of(x); p != nullptr && p->holds(e)) {
      const disk::EdgeEndpoints r = p->records.at(e - p->first);
      return std::pair{r.source, r.target};
    }
  }
  if (e >= s.maps->edge_bound()) return std::nullopt;
  const disk::EdgeEndpoints ep = s.maps->arrays.edge_endpoints[e];
  // A mapped record joining a vacant slot (damage the open does not read
  // for) names no relationship.
  if (ep.removed() || !s.maps->slot_is_live(ep.source) || !s.maps->slot_is_live(ep.target)) return std::nullopt;
  return std::pair{ep.source, ep.target};
}

const EdgeRecord* disk_storage_edge_record(const DiskStorage& s, EdgeIndex e) {
  const DiskEdgeEdits* x = edits_of(s);
  if (x != nullptr) {
    if (auto it = x->added.find(e); it != x->added.end()) return &it->second.record;
    if (x->removed.test(e)) return nullptr;
    if (auto it = x->changed.find(e); it != x->changed.end()) return &it->second;
  }
  return base_edge_record(s, x, e);
}

void disk_storage_for_each_edge_maybe_with_node_refs(
    const DiskStorage& s, absl::FunctionRef<void(EdgeIndex, InternedKey, std::span<const KeyValue>)> f) {
  const DiskEdgeEdits* x = edits_of(s);
  const DiskPendingEdges* pending = pending_of(x);
  const DiskGenerationMaps& m = *s.maps;
  const std::uint32_t bound = disk_storage_edge_bound(s);
  auto visit = [&](EdgeIndex e, const EdgeRecord& rec) {
    if (!rec.properties.empty()) f(e, rec.connection_type, {rec.properties.data(), rec.properties.size()});
  };
  for (EdgeIndex e = 0; e < bound; ++e) {
    if (x != nullptr) {
      if (auto it = x->added.find(e); it != x->added.end()) {
        visit(e, it->second.record);
        continue;
      }
      if (x->removed.test(e)) continue;
      if (auto it = x->changed.find(e); it != x->changed.end()) {
        visit(e, it->second);
        continue;
      }
      if (pending != nullptr && pending->holds(e)) {
        visit(e, pending->plain.at(pending->records.at(e - pending->first).conn_type));
        continue;
      }
    }
    if (e >= m.edge_bound()) continue;
    const disk::EdgeEndpoints ends = m.arrays.edge_endpoints[e];
    if (ends.removed()) continue;
    const std::string_view blob = m.blob(e);
    if (blob.empty() || blob.find(static_cast<char>(ValueTag::NodeRef)) == std::string_view::npos) continue;
    auto props = disk::decode_edge_property_blob(blob);
    if (props.ok() && !props->empty()) f(e, InternedKey{ends.conn_type}, *props);
  }
}

// The longest CSR range whose endpoint records are asked for ahead.
constexpr std::uint64_t kPrefetchedRange = 256;

namespace {

// Whether this thread's reads of mapped files have lately waited on the
// disk. Asking for pages ahead pays only then: each request is a system
// call, which costs far more than reading a page already in memory. The
// thread's count of faults that read from the disk is looked at every 64
// calls; a thread whose reads all hit memory asks for nothing ahead.
bool reads_wait_on_disk() {
  thread_local std::uint32_t calls = 0;
  thread_local long disk_faults_seen = -1;
  thread_local bool waiting = true;
  if ((calls++ & 63U) == 0) {
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) == 0) {
      waiting = disk_faults_seen < 0 || usage.ru_majflt != disk_faults_seen;
      disk_faults_seen = usage.ru_majflt;
    }
  }
  return waiting;
}

}  // namespace

void disk_storage_edges_of(const DiskStorage& s, NodeIndex n, bool outgoing, std::vector<EdgeIndex>& out) {
  out.clear();
  const DiskEdgeEdits* x = edits_of(s);
  if (x != nullptr) {
    const auto& lists = x->by_node[outgoing ? 0 : 1];
    if (auto it = lists.find(n); it != lists.end()) out.assign(it->second.rbegin(), it->second.rend());
    if (const DiskPendingEdges* p = pending_of(x)) {
      // Pending relationships of the node, newest first, merged with the
      // added ones by creation order.
      const DiskPendingEdges::NodeLists& lists = p->node_lists(outgoing ? 0 : 1);
      if (std::size_t{n} + 1 < lists.offsets.size() && lists.offsets[n] != lists.offsets[n + 1]) {
        std::vector<std::pair<std::uint64_t, EdgeIndex>> merged;
        merged.reserve(out.size() + (lists.offsets[n + 1] - lists.offsets[n]));
        for (EdgeIndex e : out) merged.emplace_back(x->added.at(e).sequence, e);
        for (std::uint64_t i = lists.offsets[n]; i < lists.offsets[n + 1]; ++i) {
          const EdgeIndex e = p->first + lists.positions[i];
          if (!x->removed.test(e)) merged.emplace_back(p->sequence_of(e), e);
        }
        std::sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        out.clear();
        for (const auto& entry : merged) out.push_back(entry.second);
      }
    }
  }
  const std::size_t added = out.size();
  const DiskGenerationMaps& m = *s.maps;
  const disk::MappedDiskGraph& a = m.arrays;
  if (n < m.csr_nodes()) {
    const auto& offsets = outgoing ? a.out_offsets : a.in_offsets;
    const auto& entries = outgoing ? a.out_edges : a.in_edges;
    const std::uint64_t begin = offsets[n], end = offsets[n + 1];
    // The range's endpoint records lie anywhere in their file: their pages
    // are asked for together first, so that the reads the system has to
    // make proceed side by side rather than one after another. A long
    // range is read as it comes, and nothing is asked for while the
    // thread's reads find their pages in memory.
    if (end - begin > 1 && end - begin <= kPrefetchedRange && reads_wait_on_disk())
      for (std::uint64_t i = begin; i < end; ++i)
        if (const disk::CsrEntry entry = entries[i]; entry.edge < a.edge_endpoints.size())
          disk::expect_read(a.edge_endpoints, entry.edge);
    for (std::uint64_t i = begin; i < end; ++i) {
      const disk::CsrEntry entry = entries[i];
      if (m.csr_entry_joins(n, entry, outgoing) && !mapped_removed(x, entry.edge)) out.push_back(entry.edge);
    }
  }
  // The later segments' entries of the node, where they lie.
  disk::for_each_later_csr_entry(a, n, outgoing ? disk::EdgeDirection::Out : disk::EdgeDirection::In,
                                 [&](const disk::CsrEntry& entry) {
                                   if (m.csr_entry_joins(n, entry, outgoing) && !mapped_removed(x, entry.edge))
                                     out.push_back(entry.edge);
                                   return true;
                                 });
  // The generation's relationships outside its CSR, listed as the CSR's are.
  if (const auto* extra = m.overflow_of(n, outgoing))
    for (const disk::CsrEntry& entry : *extra)
      if (m.entry_joins(n, entry, outgoing) && !mapped_removed(x, entry.edge)) out.push_back(entry.edge);
  if (out.size() == added) return;
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(added), out.end(),
            [](EdgeIndex p, EdgeIndex q) { return p > q; });
}

bool disk_storage_has_connection_type(const DiskStorage& s, InternedKey connection_type) {
  std::int64_t live = 0;
  const auto& counts = edge_type_counts(*s.maps);
  if (auto it = counts.find(connection_type.value); it != counts.end()) live = static_cast<std::int64_t>(it->second);
  if (const DiskEdgeEdits* x = edits_of(s))
    if (auto it = x->type_delta.find(connection_type.value); it != x->type_delta.end()) live += it->second;
  return live > 0;
}

absl::flat_hash_map<std::uint64_t, std::uint64_t> disk_storage_edge_type_counts(const DiskStorage& s) {
  absl::flat_hash_map<std::uint64_t, std::int64_t> live;
  for (const auto& [type, n] : edge_type_counts(*s.maps)) live[type] += static_cast<std::int64_t>(n);
  if (const DiskEdgeEdits* x = edits_of(s))
    for (const auto& [type, delta] : x->type_delta) live[type] += delta;
  absl::flat_hash_map<std::uint64_t, std::uint64_t> out;
  for (const auto& [type, n] : live)
    if (n > 0) out.emplace(type, static_cast<std::uint64_t>(n));
  return out;
}

void clear_pinned_records(DiskStorage& s) {
  if (s.arena != nullptr) clear_record_arena(*s.arena);
}

std::vector<EdgeIndex> disk_storage_added_edges(const DiskStorage& s) {
  std::vector<EdgeIndex> out;
  if (const DiskEdgeEdits* x = edits_of(s)) {
    out.reserve(x->added.size() + x->pending_count);
    for (const auto& entry : x->added) out.push_back(entry.first);
    if (const DiskPendingEdges* p = pending_of(x))
      for (std::uint64_t i = 0; i < p->len(); ++i)
        if (!x->removed.test(p->first + static_cast<EdgeIndex>(i))) out.push_back(p->first + static_cast<EdgeIndex>(i));
    std::sort(out.begin(), out.end());
  }
  return out;
}

namespace {

bool mapped_live(const DiskGenerationMaps& m, NodeIndex n) {
  return n < m.node_bound() && (m.arrays.node_slots[n].flags & disk::kLiveNode) != 0;
}

NodeRecord record_of_slot(const disk::NodeSlot& slot) {
  return NodeRecord{Value::null(), Value::null(), InternedKey{slot.node_type}, ColumnarRow{slot.row}};
}

// The record of a live mapped slot, placed in the arena under the calling
// thread's guard (outside one: kept apart, the fault noted).
const NodeRecord* mapped_node_record(const DiskGenerationMaps& m, RecordArena* arena, NodeIndex n) {
  if (!mapped_live(m, n)) return nullptr;
  RecordArena& into = arena_of(arena);
  if (arena_guard_held_here(into)) return &pin_materialized_node(into, record_of_slot(m.arrays.node_slots[n]));
  return &keep_unguarded_node(into, record_of_slot(m.arrays.node_slots[n]));
}

// The slot of a node appended as a slot node, when it is one.
std::optional<disk::NodeSlot> appended_slot(const DiskNodes& x, NodeIndex n) {
  if (!x.slot_nodes || !x.slot_nodes->holds(n)) return std::nullopt;
  return x.slot_nodes->slots.at(n - x.slot_nodes->first);
}

bool slot_live(const disk::NodeSlot& slot) { return (slot.flags & disk::kLiveNode) != 0; }

NodeRecord record_of_appended_slot(const disk::NodeSlot& slot) {
  if ((slot.flags & DiskSlotNodes::kPlaced) != 0) return record_of_slot(slot);
  return NodeRecord{Value::null(), Value::null(), InternedKey{slot.node_type}, std::vector<KeyValue>{}};
}

// The record of a live slot node, made a chunk at a time.
const NodeRecord* slot_node_record(const DiskSlotNodes& a, NodeIndex n) {
  const std::uint64_t at = n - a.first;
  if (!slot_live(a.slots.at(at))) return nullptr;
  const auto chunk = static_cast<std::uint32_t>(at / DiskSlotNodes::kRecordChunk);
  MutexLock lock(a.mu);
  auto& records = a.chunks[chunk];
  if (!records) {
    const std::uint64_t begin = std::uint64_t{chunk} * DiskSlotNodes::kRecordChunk;
    const std::uint64_t end = std::min<std::uint64_t>(begin + DiskSlotNodes::kRecordChunk, a.len());
    records = std::make_unique<NodeRecord[]>(DiskSlotNodes::kRecordChunk);
    for (std::uint64_t i = begin; i < end; ++i) {
      const disk::NodeSlot slot = a.slots.at(i);
      if (slot_live(slot)) records[i - begin] = record_of_appended_slot(slot);
    }
  }
  return &records[at - std::uint64_t{chunk} * DiskSlotNodes::kRecordChunk];
}

// The overlay's answer for a node: its record, a vacated slot (null), or
// nothing (read the maps).
std::optional<const NodeRecord*> overlay_node(const DiskNodes& x, NodeIndex n) {
  if (!x.records.empty())
    if (auto it = x.records.find(n); it != x.records.end()) return &it->second;
  if (x.vacated.test(n)) return static_cast<const NodeRecord*>(nullptr);
  if (x.slot_nodes && x.slot_nodes->holds(n)) return slot_node_record(*x.slot_nodes, n);
  return std::nullopt;
}

// The overlay's records, sorted by node once, so that a pass over the
// slots meets them in order instead of looking each slot up.
std::vector<std::pair<NodeIndex, const NodeRecord*>> sorted_records(const DiskNodes& x) {
  std::vector<std::pair<NodeIndex, const NodeRecord*>> own;
  own.reserve(x.records.size());
  for (const auto& entry : x.records) own.emplace_back(entry.first, &entry.second);
  std::sort(own.begin(), own.end());
  return own;
}

// Every live node ascending, in one pass over the mapped slots: on_record
// for a node the overlay holds a record of, on_slot for one read from its
// mapped slot (vacated slots skipped).
template <class OnRecord, class OnSlot>
void walk_live_nodes(const DiskStorage& s, OnRecord&& on_record, OnSlot&& on_slot) {
  const DiskNodes& x = *s.nodes;
  const DiskGenerationMaps& m = *s.maps;
  const std::vector<std::pair<NodeIndex, const NodeRecord*>> own = sorted_records(x);
  const NodeIndex mapped = std::min(x.node_bound, m.node_bound());
  const disk::MappedArray<disk::NodeSlot>& slot_array = m.arrays.node_slots;
  const std::uint8_t* slots = slot_array.contiguous() ? slot_array.bytes().data() : nullptr;
  std::size_t k = 0;
  NodeIndex n = 0;
  while (n < mapped) {
    const NodeIndex until = k < own.size() ? std::min(own[k].first, mapped) : mapped;
    for (; n < until; ++n) {
      disk::NodeSlot slot;
      if (slots != nullptr)
        std::memcpy(&slot, slots + std::size_t{n} * sizeof(disk::NodeSlot), sizeof(disk::NodeSlot));
      else
        slot = slot_array[n];
      if ((slot.flags & disk::kLiveNode) == 0 || x.vacated.test(n)) continue;
      on_slot(n, slot);
    }
    if (n == mapped) break;
    on_record(n, *own[k].second);
    ++k;
    ++n;
  }
  if (!x.slot_nodes || x.slot_nodes->len() == 0) {
    for (; k < own.size(); ++k)
      if (own[k].first >= mapped && own[k].first < x.node_bound) on_record(own[k].first, *own[k].second);
    return;
  }
  // Past the maps: records, and the slot nodes without one, in node order.
  while (k < own.size() && own[k].first < mapped) ++k;
  const DiskSlotNodes& a = *x.slot_nodes;
  NodeRecord scratch;
  auto on_appended = [&](NodeIndex at) {
    const disk::NodeSlot slot = a.slots.at(at - a.first);
    if (!slot_live(slot) || x.vacated.test(at)) return;
    if ((slot.flags & DiskSlotNodes::kPlaced) != 0)
      return on_slot(at, disk::NodeSlot{slot.node_type, slot.row, disk::kLiveNode});
    scratch = record_of_appended_slot(slot);
    on_record(at, scratch);
  };
  for (n = mapped; n < x.node_bound; ++n) {
    if (k < own.size() && own[k].first == n) {
      on_record(n, *own[k].second);
      ++k;
    } else if (a.holds(n)) {
      on_appended(n);
    } else if (k >= own.size() && n >= a.first + a.len()) {
      break;
    }
  }
}

// Every live node ascending with its type.
template <class F>
void for_each_live_node_type(const DiskStorage& s, F&& f) {
  walk_live_nodes(
      s, [&](NodeIndex n, const NodeRecord& rec) { f(n, rec.node_type.value); },
      [&](NodeIndex n, const disk::NodeSlot& slot) { f(n, slot.node_type); });
}

// Each node's rank among the live nodes of its type, counted in node order.
// Types are few and come in runs: the count of the last one is kept at hand.
class TypeRanks {
 public:
  std::uint32_t next(std::uint64_t type) {
    if (last_ == nullptr || last_type_ != type) {
      last_ = &counts_[type];
      last_type_ = type;
    }
    return (*last_)++;
  }

 private:
  absl::flat_hash_map<std::uint64_t, std::uint32_t> counts_;
  std::uint32_t* last_ = nullptr;
  std::uint64_t last_type_ = 0;
};

}  // namespace

const NodeRecord* disk_storage_node(const DiskStorage& s, NodeIndex n) {
  if (auto own = overlay_node(*s.nodes, n)) return *own;
  return mapped_node_record(*s.maps, s.arena.get(), n);
}

std::optional<InternedKey> disk_storage_node_type(const DiskStorage& s, NodeIndex n) {
  const DiskNodes& x = *s.nodes;
  if (x.slot_nodes && x.slot_nodes->holds(n) && !x.vacated.test(n) && !x.records.contains(n)) {
    const disk::NodeSlot slot = *appended_slot(x, n);
    if (!slot_live(slot)) return std::nullopt;
    return InternedKey{slot.node_type};
  }
  if (auto own = overlay_node(x, n)) {
    if (*own == nullptr) return std::nullopt;
    return (*own)->node_type;
  }
  if (!mapped_live(*s.maps, n)) return std::nullopt;
  return InternedKey{s.maps->arrays.node_slots[n].node_type};
}

std::uint32_t disk_storage_node_bound(const DiskStorage& s) { return s.nodes->node_bound; }

bool disk_storage_nodes_as_mapped(const DiskStorage& s) {
  // A removed slot lowers the live count; an added or changed node has a record.
  const DiskNodes& x = *s.nodes;
  return x.records.empty() && (!x.slot_nodes || x.slot_nodes->len() == 0) && x.node_bound == s.maps->node_bound() &&
         x.live == s.maps->live_nodes;
}

std::uint64_t disk_storage_node_count(const DiskStorage& s) { return s.nodes->live; }

void disk_storage_for_each_node(const DiskStorage& s, absl::FunctionRef<void(NodeIndex, const NodeRecord&)> f) {
  // A scan makes no chunk of records: each mapped record is made for its call.
  NodeRecord scratch;
  walk_live_nodes(
      s, [&](NodeIndex n, const NodeRecord& rec) { f(n, rec); },
      [&](NodeIndex n, const disk::NodeSlot& slot) {
        scratch.node_type = InternedKey{slot.node_type};
        scratch.properties = ColumnarRow{slot.row};
        f(n, scratch);
      });
}

std::vector<std::uint32_t> disk_storage_column_rows(const DiskStorage& s) {
  std::vector<std::uint32_t> rows(disk_storage_node_bound(s), 0);
  TypeRanks ranks;
  for_each_live_node_type(s, [&](NodeIndex n, std::uint64_t type) { rows[n] = ranks.next(type); });
  return rows;
}

Result<void> check_disk_node_rows(const DiskStorage& s) {
  // Found by the open's pass over the node slots.
  const DiskGenerationMaps& m = *s.maps;
  if (m.row_fault) return disk_maps_invalid(*m.row_fault);
  for (const auto& [type, rows] : m.type_rows) {
    auto it = s.nodes->column_stores.find(InternedKey{type});
    if (it == s.nodes->column_stores.end() || column_store_total_rows(*it->second) < rows)
      return disk_maps_invalid(
          fmt::format("node type {:#x} has {} live nodes and no column rows for them", type, rows));
  }
  return ok();
}

namespace {

// Makes the storage's own copy of what a write changes: the edits (made on
// first use), and a whole-graph view of its own to build again.
DiskEdgeEdits& edits_mut(DiskStorage& s) {
  if (!s.edits) {
    DiskEdgeEdits fresh;
    fresh.edge_bound = s.maps->edge_bound();
    fresh.free_edges = s.maps->free_edges;
    s.edits = make_cow<DiskEdgeEdits>(std::move(fresh));
  }
  return s.edits.make_mut();
}

void note_write(DiskStorage& s) {
  s.written = true;
  ++s.writes;
  // Copies of the storage keep the view they share; this one builds its own.
  s.whole = DiskHeapCache{};
}

void drop_from_list(std::vector<EdgeIndex>& list, EdgeIndex e) {
  auto it = std::find(list.begin(), list.end(), e);
  if (it != list.end()) list.erase(it);
}

}  // namespace

namespace {

DiskNodes& nodes_mut(DiskStorage& s) {
  note_write(s);
  return s.nodes.make_mut();
}

// The overlay's own record of a live node, copied from the maps first.
NodeRecord* own_node_record(const DiskGenerationMaps& m, DiskNodes& x, NodeIndex n) {
  if (auto it = x.records.find(n); it != x.records.end()) return &it->second;
  if (x.vacated.test(n)) return nullptr;
  if (auto slot = appended_slot(x, n)) {
    if (!slot_live(*slot)) return nullptr;
    return &x.records.emplace(n, record_of_appended_slot(*slot)).first->second;
  }
  if (!mapped_live(m, n)) return nullptr;
  return &x.records.emplace(n, record_of_slot(m.arrays.node_slots[n])).first->second;
}

}  // namespace

NodeRecord* disk_storage_node_mut(DiskStorage& s, NodeIndex n) {
  if (disk_storage_node(s, n) == nullptr) return nullptr;
  return own_node_record(*s.maps, nodes_mut(s), n);
}

absl::flat_hash_map<InternedKey, SharedColumnStore, InternedKeyHash>& disk_storage_column_stores_mut(DiskStorage& s) {
  return nodes_mut(s).column_stores;
}

Result<void> disk_storage_set_node_title(DiskStorage& s, NodeIndex n, Value title) {
  if (disk_storage_node(s, n) == nullptr) return ok();
  UndoJournal* journal = s.journal.get();
  DiskNodes& x = nodes_mut(s);
  const DiskGenerationMaps& m = *s.maps;
  auto record = [&s](NodeIndex i) { return disk_storage_node(s, i); };
  auto record_mut = [&m, &x](NodeIndex i) { return own_node_record(m, x, i); };
  return set_node_title_in(NodeWriteTarget{x.column_stores, record, record_mut}, journal, n, std::move(title));
}

Result<void> disk_storage_set_node_property(DiskStorage& s, NodeIndex n, InternedKey key, Value value) {
  if (disk_storage_node(s, n) == nullptr) return ok();
  UndoJournal* journal = s.journal.get();
  DiskNodes& x = nodes_mut(s);
  const DiskGenerationMaps& m = *s.maps;
  auto record = [&s](NodeIndex i) { return disk_storage_node(s, i); };
  auto record_mut = [&m, &x](NodeIndex i) { return own_node_record(m, x, i); };
  return set_node_property_in(NodeWriteTarget{x.column_stores, record, record_mut}, journal, n, key, std::move(value));
}

namespace {
// A node added under a statement's journal: undone by removing it.
void journal_node_added(UndoJournal* journal, InternedKey type, NodeIndex n) {
  if (journal == nullptr) return;
  journal->push(undo::NodeAdded{type, n});
  journal->created_nodes.insert(n);
  journal->imaged_nodes.insert(n);
}
}  // namespace

Result<NodeIndex> disk_storage_add_node(DiskStorage& s, NodeRecord record) {
  UndoJournal* journal = s.journal.get();
  DiskNodes& x = nodes_mut(s);
  const InternedKey type = record.node_type;
  // The slot a heap graph would hand out: the most recently vacated, else
  // a new one at the end.
  NodeIndex n;
  if (!x.free_nodes.empty()) {
    n = x.free_nodes.back();
    x.free_nodes.pop_back();
  } else {
    if (x.node_bound >= kNoIndex) return GraphError::argument("the graph holds at most 4294967295 node slots");
    n = x.node_bound++;
  }
  x.records.insert_or_assign(n, std::move(record));
  ++x.live;
  journal_node_added(journal, type, n);
  return n;
}

namespace {
// An empty array in a file of its own at `path` when one can be made there,
// on the heap otherwise; none when not even the heap has room.
template <class T>
std::optional<MmapOrVec<T>> array_in_own_file(const std::string& path) {
  auto array = MmapOrVec<T>::with_capacity(0);
  if (!array.ok()) return std::nullopt;
  if (!path.empty()) (void)array->spill_to_new_file(path);
  return std::move(array).value();
}
}  // namespace

Result<NodeIndex> disk_storage_add_slot_node(DiskStorage& s, InternedKey type, const std::string& slots_path) {
  {
    const DiskNodes& x = *s.nodes;
    // One run of consecutive slots at the end, after every other node.
    const bool continues =
        x.free_nodes.empty() && (!x.slot_nodes ? x.node_bound >= s.maps->node_bound()
                                               : x.slot_nodes->first + x.slot_nodes->len() == x.node_bound);
    if (!continues) return disk_storage_add_node(s, NodeRecord{Value::null(), Value::null(), type, {}});
  }
  UndoJournal* journal = s.journal.get();
  DiskNodes& x = nodes_mut(s);
  if (x.node_bound >= kNoIndex) return GraphError::argument("the graph holds at most 4294967295 node slots");
  if (!x.slot_nodes || x.slot_nodes.use_count() > 1) {
    auto fresh = std::make_shared<DiskSlotNodes>();
    if (x.slot_nodes) {
      // Shared with a copy of the storage, which keeps reading it.
      fresh->slots = TESSEL_TRY(x.slot_nodes->slots.to_heap());
      fresh->first = x.slot_nodes->first;
    } else {
      fresh->first = x.node_bound;
      if (auto array = array_in_own_file<disk::NodeSlot>(slots_path)) fresh->slots = std::move(*array);
    }
    x.slot_nodes = std::move(fresh);
  }
  DiskSlotNodes& a = *x.slot_nodes;
  const disk::NodeSlot slot{type.value, 0, disk::kLiveNode};
  TESSEL_TRY(a.slots.push(slot));
  const NodeIndex n = x.node_bound++;
  {
    // A chunk of records made before this slot existed gets its record.
    MutexLock lock(a.mu);
    const std::uint64_t at = n - a.first;
    if (auto it = a.chunks.find(static_cast<std::uint32_t>(at / DiskSlotNodes::kRecordChunk)); it != a.chunks.end())
      it->second[at % DiskSlotNodes::kRecordChunk] = record_of_appended_slot(slot);
  }
  ++x.live;
  journal_node_added(journal, type, n);
  return n;
}

bool disk_storage_place_node(DiskStorage& s, NodeIndex n, InternedKey type, std::optional<std::uint32_t> row) {
  const DiskNodes& seen = *s.nodes;
  std::optional<disk::NodeSlot> slot = appended_slot(seen, n);
  if (slot && !seen.vacated.test(n) && !seen.records.contains(n)) {
    if (!slot_live(*slot)) return false;
  } else {
    slot.reset();
  }
  // Slots a copy of the storage reads too stay as they are.
  if (slot && nodes_mut(s).slot_nodes.use_count() == 1) {
    DiskSlotNodes& a = *s.nodes.make_mut().slot_nodes;
    slot->node_type = type.value;
    if (row) {
      slot->row = *row;
      slot->flags |= DiskSlotNodes::kPlaced;
    }
    if (!a.slots.set(n - a.first, *slot).ok()) return false;
    MutexLock lock(a.mu);
    const std::uint64_t at = n - a.first;
    if (auto it = a.chunks.find(static_cast<std::uint32_t>(at / DiskSlotNodes::kRecordChunk)); it != a.chunks.end())
      it->second[at % DiskSlotNodes::kRecordChunk] = record_of_appended_slot(*slot);
    return true;
  }
  NodeRecord* rec = disk_storage_node_mut(s, n);
  if (rec == nullptr) return false;
  rec->node_type = type;
  if (row) rec->properties = ColumnarRow{*row};
  return true;
}

void disk_storage_drop_slot_records(const DiskStorage& s) {
  if (!s.nodes->slot_nodes) return;
  const DiskSlotNodes& a = *s.nodes->slot_nodes;
  MutexLock lock(a.mu);
  a.chunks.clear();
}

std::uint64_t disk_storage_slot_node_count(const DiskStorage& s) {
  return s.nodes->slot_nodes ? s.nodes->slot_nodes->len() : 0;
}

Result<EdgeIndex> disk_storage_add_edge(DiskStorage& s, NodeIndex source, NodeIndex target, EdgeRecord record) {
  if (!disk_storage_node_type(s, source) || !disk_storage_node_type(s, target))
    return GraphError::internal("edge endpoint is not a live node", TESSEL_HERE);
  UndoJournal* journal = s.journal.get();
  note_write(s);
  DiskEdgeEdits& x = edits_mut(s);
  EdgeIndex e;
  if (!x.free_edges.empty()) {
    e = x.free_edges.back();
    x.free_edges.pop_back();
  } else {
    if (x.edge_bound >= kNoIndex) return GraphError::argument("the graph holds at most 4294967295 edge slots");
    e = x.edge_bound++;
  }
  ++x.type_delta[record.connection_type.value];
  x.added.insert_or_assign(e, DiskEdgeEdits::Added{source, target, std::move(record), x.next_sequence++});
  x.by_node[0][source].push_back(e);
  x.by_node[1][target].push_back(e);
  if (journal != nullptr) {
    journal->push(undo::EdgeAdded{e});
    journal->created_edges.insert(e);
  }
  return e;
}

Result<EdgeIndex> disk_storage_add_plain_edge(DiskStorage& s, NodeIndex source, NodeIndex target,
                                              InternedKey connection_type, const std::string& pending_path) {
  if (!disk_storage_node_type(s, source) || !disk_storage_node_type(s, target))
    return GraphError::internal("edge endpoint is not a live node", TESSEL_HERE);
  UndoJournal* journal = s.journal.get();
  note_write(s);
  DiskEdgeEdits& edits = edits_mut(s);
  // A freed slot is handed out first, as a heap graph hands it out; the
  // block holds one run of consecutive slots and creations only.
  const bool continues =
      edits.free_edges.empty() &&
      (edits.pending_count == 0 || (edits.pending->first + edits.pending_count == edits.edge_bound &&
                                    edits.pending->first_sequence + edits.pending_count == edits.next_sequence));
  if (!continues) return disk_storage_add_edge(s, source, target, EdgeRecord{{}, connection_type});
  if (edits.edge_bound >= kNoIndex) return GraphError::argument("the graph holds at most 4294967295 edge slots");
  if (edits.pending_count == 0 || edits.pending.use_count() > 1) {
    auto fresh = std::make_shared<DiskPendingEdges>();
    if (edits.pending_count != 0) {
      // Shared with a copy of the storage, which keeps reading it.
      const DiskPendingEdges& was = *edits.pending;
      fresh->records = TESSEL_TRY(was.records.to_heap());
      fresh->first = was.first;
      fresh->first_sequence = was.first_sequence;
      fresh->plain = was.plain;
    } else {
      fresh->first = edits.edge_bound;
      fresh->first_sequence = edits.next_sequence;
      if (auto array = array_in_own_file<disk::EdgeEndpoints>(pending_path)) fresh->records = std::move(*array);
    }
    edits.pending = std::move(fresh);
  }
  DiskPendingEdges& p = *edits.pending;
  {
    MutexLock lock(p.mu);
    p.lists = {};
  }
  TESSEL_TRY(p.records.push(disk::EdgeEndpoints{source, target, connection_type.value}));
  p.plain.try_emplace(connection_type.value, EdgeRecord{{}, connection_type});
  const EdgeIndex e = edits.edge_bound++;
  ++edits.next_sequence;
  ++edits.pending_count;
  ++edits.type_delta[connection_type.value];
  if (journal != nullptr) {
    journal->push(undo::EdgeAdded{e});
    journal->created_edges.insert(e);
  }
  return e;
}

std::optional<EdgeRecord> disk_storage_remove_edge(DiskStorage& s, EdgeIndex e) {
  auto ends = disk_storage_endpoints(s, e);
  if (!ends) return std::nullopt;
  UndoJournal* journal = s.journal.get();
  note_write(s);
  DiskEdgeEdits& x = edits_mut(s);
  EdgeRecord removed;
  if (auto it = x.added.find(e); it != x.added.end()) {
    removed = std::move(it->second.record);
    x.added.erase(it);
    drop_from_list(x.by_node[0][ends->first], e);
    drop_from_list(x.by_node[1][ends->second], e);
    if (x.by_node[0][ends->first].empty()) x.by_node[0].erase(ends->first);
    if (x.by_node[1][ends->second].empty()) x.by_node[1].erase(ends->second);
  } else {
    if (auto it = x.changed.find(e); it != x.changed.end()) {
      removed = std::move(it->second);
      x.changed.erase(it);
    } else {
      removed = base_edge_copy(s, &x, e);
    }
    x.removed.set(e);
    ++x.removed_count;
  }
  --x.type_delta[removed.connection_type.value];
  x.free_edges.push_back(e);
  if (journal != nullptr) journal->push(undo::EdgeDeleted{e, ends->first, ends->second, removed});
  return removed;
}

Result<std::optional<NodeRecord>> disk_storage_remove_node(DiskStorage& s, NodeIndex n) {
  if (!disk_storage_node_type(s, n)) return std::optional<NodeRecord>{};
  // The order a heap graph frees them in: outgoing, then incoming, newest
  // first (a self-loop goes with the outgoing ones).
  std::vector<EdgeIndex> incident, list;
  disk_storage_edges_of(s, n, true, list);
  incident = list;
  disk_storage_edges_of(s, n, false, list);
  for (EdgeIndex e : list)
    if (auto ends = disk_storage_endpoints(s, e); ends && ends->first != n) incident.push_back(e);
  for (EdgeIndex e : incident) (void)disk_storage_remove_edge(s, e);
  UndoJournal* journal = s.journal.get();
  const DiskGenerationMaps& m = *s.maps;
  DiskNodes& x = nodes_mut(s);
  std::optional<NodeRecord> removed;
  if (auto it = x.records.find(n); it != x.records.end()) {
    removed = std::move(it->second);
    x.records.erase(it);
  } else if (auto slot = appended_slot(x, n)) {
    TESSEL_CHECK(slot_live(*slot), "a live node is removed");
    removed = record_of_appended_slot(*slot);
  } else {
    TESSEL_CHECK(mapped_live(m, n), "a live node is removed");
    removed = record_of_slot(m.arrays.node_slots[n]);
  }
  if (n < m.node_bound() || (x.slot_nodes && x.slot_nodes->holds(n))) x.vacated.set(n);
  x.free_nodes.push_back(n);
  --x.live;
  if (journal != nullptr) journal->push(undo::NodeDeleted{removed->node_type, n, *removed});
  // Journalled after the node, so rollback clears the row's mark before it
  // puts the node back.
  if (auto row = removed->row()) tombstone_store_row(x.column_stores, journal, removed->node_type, *row);
  return removed;
}

EdgeRecord* disk_storage_edge_record_mut(DiskStorage& s, EdgeIndex e) {
  if (disk_storage_edge_record(s, e) == nullptr) return nullptr;
  note_write(s);
  DiskEdgeEdits& x = edits_mut(s);
  if (auto it = x.added.find(e); it != x.added.end()) return &it->second.record;
  auto it = x.changed.find(e);
  if (it == x.changed.end()) it = x.changed.emplace(e, base_edge_copy(s, &x, e)).first;
  return &it->second;
}

namespace {

MemoryGraph build_whole_heap(const DiskStorage& s) {
  const DiskGenerationMaps& m = *s.maps;
  const DiskEdgeEdits* x = edits_of(s);
  MemoryGraph whole;
  whole.column_stores = s.nodes->column_stores;
  whole.graph.grow_slots(disk_storage_node_bound(s), disk_storage_edge_bound(s));
  disk_storage_for_each_node(s, [&whole](NodeIndex n, const NodeRecord& rec) { whole.graph.put_node(n, rec); });
  whole.vacated_nodes = s.nodes->free_nodes;
  auto put = [&whole](EdgeIndex e, NodeIndex source, NodeIndex target, EdgeRecord rec, bool mapped) {
    if (whole.graph.put_edge(e, source, target, std::move(rec))) return;
    // A mapped endpoint record joining a vacant slot is damage the open does
    // not read for, and no reader serves it (`csr_entry_joins`): it is left
    // out. Removals keep the overlay whole, so an added relationship joining
    // a node that is gone is a fault.
    if (mapped) return;
    std::fprintf(stderr, "tessel: disk graph relationship %u joins a node that is not live\n", e);
    std::abort();
  };
  // Mapped relationships by index, then the added ones in creation order:
  // each is linked at the head of its lists, so lists read newest first.
  for (EdgeIndex e = 0; e < m.edge_bound(); ++e) {
    if (mapped_removed(x, e)) continue;
    const disk::EdgeEndpoints ep = m.arrays.edge_endpoints[e];
    if (ep.removed()) continue;
    const EdgeRecord* rec = nullptr;
    if (x != nullptr)
      if (auto it = x->changed.find(e); it != x->changed.end()) rec = &it->second;
    put(e, ep.source, ep.target, rec != nullptr ? *rec : decode_mapped_edge(m, e, ep.conn_type), true);
  }
  std::vector<EdgeIndex> free_edges = m.free_edges;
  if (x != nullptr) {
    std::vector<const std::pair<const EdgeIndex, DiskEdgeEdits::Added>*> added;
    added.reserve(x->added.size());
    for (const auto& entry : x->added) added.push_back(&entry);
    std::sort(added.begin(), added.end(),
              [](const auto* p, const auto* q) { return p->second.sequence < q->second.sequence; });
    // The pending block is one run of creations: the added relationships
    // made before it, then it, then the rest.
    const DiskPendingEdges* pending = pending_of(x);
    auto put_pending = [&] {
      for (std::uint64_t i = 0; i < pending->len(); ++i) {
        const EdgeIndex e = pending->first + static_cast<EdgeIndex>(i);
        if (x->removed.test(e)) continue;
        const disk::EdgeEndpoints r = pending->records.at(i);
        const EdgeRecord* rec = nullptr;
        if (auto it = x->changed.find(e); it != x->changed.end()) rec = &it->second;
        put(e, r.source, r.target, rec != nullptr ? *rec : pending->plain.at(r.conn_type), false);
      }
    };
    bool pending_put = pending == nullptr;
    for (const auto* entry : added) {
      if (!pending_put && entry->second.sequence > pending->first_sequence) {
        put_pending();
        pending_put = true;
      }
      put(entry->first, entry->second.source, entry->second.target, entry->second.record, false);
    }
    if (!pending_put) put_pending();
    free_edges = x->free_edges;
  }
  std::vector<NodeIndex> free_nodes = whole.vacated_nodes;
  whole.graph.set_free_slots(std::move(free_nodes), free_edges);
  whole.vacated_edges = std::move(free_edges);
  return whole;
}

}  // namespace

const MemoryGraph& disk_storage_heap_view(const DiskStorage& s) {
  DiskHeapCache::State& cache = *s.whole.state;
  MutexLock lock(cache.mu);
  if (!cache.full) cache.full = make_cow<MemoryGraph>(build_whole_heap(s));
  return *cache.full;
}

CowRef<MemoryGraph> disk_storage_take_heap(DiskStorage& s) {
  CowRef<MemoryGraph> out;
  {
    DiskHeapCache::State& cache = *s.whole.state;
    MutexLock lock(cache.mu);
    // A copy of the storage may still read the cached graph: it keeps it.
    if (s.whole.state.use_count() > 1)
      out = cache.full;
    else
      out = std::move(cache.full);
  }
  if (!out) out = make_cow<MemoryGraph>(build_whole_heap(s));
  s.nodes.reset();
  s.edits.reset();
  return out;
}

namespace {

// The array files of a segment, each "<name>.bin" or "<name>.bin.zst".
constexpr std::string_view kCarriedArrays[] = {"node_slots",
                                               "out_offsets",
                                               "out_edges",
                                               "in_offsets",
                                               "in_edges",
                                               "edge_endpoints",
                                               "conn_type_index_types",
                                               "conn_type_index_offsets",
                                               "conn_type_index_sources",
                                               "edge_prop_offsets",
                                               "edge_prop_heap",
                                               "peer_count_types",
                                               "peer_count_offsets",
                                               "peer_count_entries"};

}  // namespace

std::shared_ptr<const DiskGenerationMaps> pin_disk_generation_maps(std::shared_ptr<const DiskGenerationMaps> maps,
                                                                   std::shared_ptr<const void> pin) {
  // Made non-const by open_disk_generation_maps and not yet shared.
  const_cast<DiskGenerationMaps&>(*maps).pin = std::move(pin);
  return maps;
}

std::shared_ptr<const DiskGenerationMaps> open_staged_generation_maps(const std::string& stage_dir) {
  const std::string seg = platform::path_join(stage_dir, disk::kSegmentDir);
  for (std::string_view name : kCarriedArrays)
    if (platform::file_system().lstat(platform::path_join(seg, fmt::format("{}.bin.zst", name))).ok()) return nullptr;
  // Every array is a plain file: nothing is expanded. The directory named
  // for expansions lies under a regular file, so that none could be made.
  const std::string no_expansions = platform::path_join(platform::path_join(stage_dir, disk::kHeaderFile), "expanded");
  auto maps = open_written_generation_maps(stage_dir, no_expansions);
  if (!maps.ok() || !*maps) return nullptr;
  return std::move(**maps);
}

const std::string& disk_maps_generation_dir(const DiskGenerationMaps& maps) { return maps.generation_dir; }

std::shared_ptr<const DiskGenerationMaps> published_generation_maps(std::shared_ptr<const DiskGenerationMaps> maps,
                                                                    const std::string& generation_dir) {
  // Made non-const by open_staged_generation_maps and not yet shared.
  auto& m = const_cast<DiskGenerationMaps&>(*maps);
  if (m.segment_dir == m.generation_dir)
    m.segment_dir = generation_dir;
  else if (m.segment_dir.starts_with(m.generation_dir))
    m.segment_dir = generation_dir + m.segment_dir.substr(m.generation_dir.size());
  for (std::string& dir : m.segment_dirs)
    if (dir.starts_with(m.generation_dir)) dir = generation_dir + dir.substr(m.generation_dir.size());
  m.generation_dir = generation_dir;
  return maps;
}

Result<std::optional<disk::DiskGraphMeta>> carry_disk_arrays(const DiskStorage& s, const std::string& stage_dir) {
  const DiskGenerationMaps& m = *s.maps;
  if (m.segment_dir == m.generation_dir) return std::optional<disk::DiskGraphMeta>();
  // Every segment goes along, under its own name.
  std::vector<std::pair<std::string, std::string>> segments;  // (from, to)
  if (m.segment_dirs.empty()) {
    segments.emplace_back(m.segment_dir, platform::path_join(stage_dir, disk::kSegmentDir));
  } else {
    for (const std::string& dir : m.segment_dirs) {
      const std::size_t slash = dir.find_last_of('/');
      segments.emplace_back(dir,
                            platform::path_join(stage_dir, slash == std::string::npos ? dir : dir.substr(slash + 1)));
    }
  }
  for (const auto& [from_dir, seg] : segments) {
    TESSEL_TRY(platform::with_io_context(platform::file_system().mkdir(seg, 0777), "creating", seg));
    for (std::string_view name : kCarriedArrays) {
      for (std::string_view suffix : {".bin", ".bin.zst"}) {
        const std::string file = fmt::format("{}{}", name, suffix);
        const std::string from = platform::path_join(from_dir, file);
        auto st = platform::file_system().lstat(from);
        if (!st.ok()) continue;
        if (!st->is_regular)
          return disk::disk_error(IoErrorKind::InvalidData, fmt::format("'{}' is not a regular file", from));
        TESSEL_TRY(disk::link_published_file(from, platform::path_join(seg, file)));
      }
    }
  }
  for (std::string_view file : {disk::kManifestFile, disk::kHeaderFile})
    TESSEL_TRY(
        disk::link_published_file(platform::path_join(m.generation_dir, file), platform::path_join(stage_dir, file)));
  if (m.overflow_count != 0)
    TESSEL_TRY(disk::link_published_file(platform::path_join(m.generation_dir, disk::kOverflowEdgesFile),
                                         platform::path_join(stage_dir, disk::kOverflowEdgesFile)));
  disk::GenerationHeader header = TESSEL_TRY(disk::read_generation_header(stage_dir));
  return std::optional<disk::DiskGraphMeta>(std::move(header.meta));
}

Result<void> build_disk_arrays_ahead(DiskStorage& s, const std::string& dir) {
  s.ahead.reset();
  TESSEL_TRY(platform::with_io_context(platform::file_system().mkdir(dir, 0700), "creating", dir));
  const std::vector<std::uint32_t> rows = disk_storage_column_rows(s);
  TESSEL_TRY(disk::write_disk_arrays_through_files(disk_array_source(s), rows, dir));
  s.ahead = std::make_shared<const DiskArraysAhead>(DiskArraysAhead{dir, s.writes});
  return ok();
}

Result<std::optional<disk::DiskGraphMeta>> carry_disk_arrays_ahead(const DiskStorage& s, const std::string& stage_dir) {
  if (!s.ahead || s.ahead->writes != s.writes) return std::optional<disk::DiskGraphMeta>();
  const std::string& dir = s.ahead->dir;
  const std::string from_seg = platform::path_join(dir, disk::kSegmentDir);
  const std::string seg = platform::path_join(stage_dir, disk::kSegmentDir);
  TESSEL_TRY(platform::with_io_context(platform::file_system().mkdir(seg, 0777), "creating", seg));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(from_seg, ec)) {
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec))
      return disk::disk_error(IoErrorKind::InvalidData,
                              fmt::format("'{}' is not a regular file", entry.path().string()));
    const std::string name = entry.path().filename().string();
    TESSEL_TRY(disk::link_published_file(platform::path_join(from_seg, name), platform::path_join(seg, name)));
  }
  if (ec) return disk::disk_error(IoErrorKind::Other, fmt::format("listing '{}': {}", from_seg, ec.message()));
  for (std::string_view file : {disk::kManifestFile, disk::kHeaderFile})
    TESSEL_TRY(disk::link_published_file(platform::path_join(dir, file), platform::path_join(stage_dir, file)));
  disk::GenerationHeader header = TESSEL_TRY(disk::read_generation_header(stage_dir));
  return std::optional<disk::DiskGraphMeta>(std::move(header.meta));
}

Result<std::optional<disk::DiskGraphMeta>> seal_disk_additions(const DiskStorage& s,
                                                               const std::vector<std::uint32_t>& rows,
                                                               const std::string& stage_dir) {
  using None = std::optional<disk::DiskGraphMeta>;
  const DiskGenerationMaps& m = *s.maps;
  const disk::MappedDiskGraph& a = m.arrays;
  if (m.segment_dir == m.generation_dir || m.overflow_count != 0) return None();
  const DiskEdgeEdits* x = edits_of(s);
  if (x != nullptr && (x->removed_count != 0 || x->pending_count != 0 || !x->changed.empty())) return None();
  const std::uint32_t base_nodes = static_cast<std::uint32_t>(a.node_slots.size());
  const std::uint32_t base_edges = m.edge_bound();
  const std::uint32_t nodes = disk_storage_node_bound(s);
  const std::uint32_t edges = disk_storage_edge_bound(s);
  const std::size_t added = x != nullptr ? x->added.size() : 0;
  if (nodes < base_nodes || edges < base_edges || edges - base_edges != added) return None();
  // Only new nodes are sealed (with the relationships added beside them),
  // and only onto a generation that holds some.
  if (nodes == base_nodes || base_nodes == 0) return None();
  // The mapped nodes read as mapped; the new ones are all live.
  bool same = true;
  std::vector<disk::NodeSlot> new_slots(nodes - base_nodes);
  std::uint32_t live_new = 0;
  NodeIndex vacant_from = 0;
  for_each_live_node_type(s, [&](NodeIndex n, std::uint64_t type) {
    const std::uint32_t row = n < rows.size() ? rows[n] : n;
    for (; vacant_from < n; ++vacant_from)
      if (vacant_from >= base_nodes || (a.node_slots[vacant_from].flags & disk::kLiveNode) != 0) same = false;
    vacant_from = n + 1;
    if (n < base_nodes) {
      const disk::NodeSlot slot = a.node_slots[n];
      if ((slot.flags & disk::kLiveNode) == 0 || slot.node_type != type || slot.row != row) same = false;
    } else {
      new_slots[n - base_nodes] = disk::NodeSlot{type, row, disk::kLiveNode};
      ++live_new;
    }
  });
  for (; vacant_from < nodes; ++vacant_from)
    if (vacant_from >= base_nodes || (a.node_slots[vacant_from].flags & disk::kLiveNode) != 0) same = false;
  if (!same || live_new != nodes - base_nodes) return None();
  // The new relationships, numbered inside the segment in edge order.
  // Their properties follow the earlier relationships' in the property
  // store, under the same edge numbers.
  std::vector<disk::EdgeEndpoints> ends(added);
  std::vector<const EdgeProperties*> props(added);
  bool with_properties = false;
  for (std::size_t k = 0; k < added; ++k) {
    auto it = x->added.find(static_cast<EdgeIndex>(base_edges + k));
    if (it == x->added.end()) return None();
    ends[k] = disk::EdgeEndpoints{it->second.source, it->second.target, it->second.record.connection_type.value};
    props[k] = &it->second.record.properties;
    with_properties = with_properties || !props[k]->empty();
  }

  const std::vector<std::pair<std::uint32_t, std::string>> listed = disk::list_segment_dirs(m.generation_dir);
  const std::uint32_t id = listed.empty() ? 0 : listed.back().first + 1;
  auto carried = TESSEL_TRY(carry_disk_arrays(s, stage_dir));
  if (!carried) return None();
  disk::DiskGraphMeta meta = std::move(*carried);
  // The carried header and manifest are links: they are written anew.
  for (std::string_view file : {disk::kManifestFile, disk::kHeaderFile})
    TESSEL_TRY(platform::with_io_context(platform::file_system().unlink(platform::path_join(stage_dir, file)),
                                         "removing", platform::path_join(stage_dir, file)));
  const std::string seg = platform::path_join(stage_dir, fmt::format("seg_{:03}", id));
  TESSEL_TRY(platform::with_io_context(platform::file_system().mkdir(seg, 0777), "creating", seg));

  // CSR of the new relationships, each range by type, then edge: over the
  // new nodes alone (indexed from the first of them) when every new
  // relationship joins two new nodes, else over every node.
  bool crossing = false;
  for (const disk::EdgeEndpoints& e : ends) crossing = crossing || e.source < base_nodes || e.target < base_nodes;
  const std::uint32_t csr_base = crossing ? 0 : base_nodes;
  const std::uint32_t csr_rows = nodes - csr_base;
  auto csr = [&](bool out, std::vector<std::uint64_t>& offsets, std::vector<disk::CsrEntry>& entries) {
    std::vector<std::uint32_t> order(added);
    for (std::uint32_t k = 0; k < added; ++k) order[k] = k;
    auto key = [&](std::uint32_t k) { return (out ? ends[k].source : ends[k].target) - csr_base; };
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t l, std::uint32_t r) {
      return std::pair(key(l), ends[l].conn_type) < std::pair(key(r), ends[r].conn_type);
    });
    offsets.assign(std::size_t{csr_rows} + 1, 0);
    for (std::uint32_t k : order) ++offsets[key(k) + 1];
    for (std::uint32_t v = 0; v < csr_rows; ++v) offsets[v + 1] += offsets[v];
    for (std::uint32_t k : order) entries.push_back({out ? ends[k].target : ends[k].source, k});
  };
  std::vector<std::uint64_t> out_offsets, in_offsets;
  std::vector<disk::CsrEntry> out_edges, in_edges;
  csr(true, out_offsets, out_edges);
  csr(false, in_offsets, in_edges);
  auto put = [&](std::string_view name, const void* data, std::size_t bytes) {
    return disk::write_new_file(platform::path_join(seg, fmt::format("{}.bin", name)), data, bytes);
  };
  TESSEL_TRY(put("node_slots", new_slots.data(), new_slots.size() * sizeof(disk::NodeSlot)));
  TESSEL_TRY(put("out_offsets", out_offsets.data(), out_offsets.size() * 8));
  TESSEL_TRY(put("out_edges", out_edges.data(), out_edges.size() * sizeof(disk::CsrEntry)));
  TESSEL_TRY(put("in_offsets", in_offsets.data(), in_offsets.size() * 8));
  TESSEL_TRY(put("in_edges", in_edges.data(), in_edges.size() * sizeof(disk::CsrEntry)));
  TESSEL_TRY(put("edge_endpoints", ends.data(), ends.size() * sizeof(disk::EdgeEndpoints)));
  if (added > 0) {
    disk::ConnTypeSources sources = TESSEL_TRY(disk::collect_conn_type_sources(out_offsets, out_edges, ends, csr_rows));
    std::vector<std::uint64_t> types, offsets;
    std::vector<std::uint32_t> starts;
    disk::build_conn_type_index(std::move(sources), types, offsets, starts);
    TESSEL_TRY(put("conn_type_index_types", types.data(), types.size() * 8));
    TESSEL_TRY(put("conn_type_index_offsets", offsets.data(), offsets.size() * 8));
    TESSEL_TRY(put("conn_type_index_sources", starts.data(), starts.size() * 4));
    TESSEL_TRY(disk::write_peer_count_arrays(disk::count_peer_histogram(ends, ends.size()), seg));
  }

  if (with_properties) {
    // The store lies in the first segment, where the carried files are links.
    const std::size_t slash = m.segment_dir.find_last_of('/');
    const std::string first = platform::path_join(stage_dir, m.segment_dirs.empty() || slash == std::string::npos
                                                                 ? std::string(disk::kSegmentDir)
                                                                 : m.segment_dir.substr(slash + 1));
    for (std::string_view name :
         {"edge_prop_offsets.bin", "edge_prop_heap.bin", "edge_prop_offsets.bin.zst", "edge_prop_heap.bin.zst"}) {
      const std::string path = platform::path_join(first, name);
      if (platform::file_system().lstat(path).ok())
        TESSEL_TRY(platform::with_io_context(platform::file_system().unlink(path), "removing", path));
    }
    meta.edge_properties_meta =
        TESSEL_TRY(disk::write_appended_edge_properties(first, m.prop_offsets.bytes(), m.prop_heap, base_edges, props));
  }

  // The manifest: the segments listed so far, then this one.
  std::vector<disk::SegmentSummary> segments;
  if (auto text = platform::read_file(platform::path_join(m.generation_dir, disk::kManifestFile)); text.ok())
    if (auto read = disk::read_segment_manifest(*text); read.ok()) segments = std::move(read).value();
  disk::SegmentSummary summary;
  summary.segment_id = id;
  summary.node_id_lo = base_nodes;
  summary.node_id_hi = nodes;
  summary.edge_count = added;
  for (const disk::EdgeEndpoints& e : ends) summary.conn_types.push_back(e.conn_type);
  std::sort(summary.conn_types.begin(), summary.conn_types.end());
  summary.conn_types.erase(std::unique(summary.conn_types.begin(), summary.conn_types.end()), summary.conn_types.end());
  std::map<std::uint64_t, std::uint32_t> per_type;
  for (const disk::NodeSlot& slot : new_slots) ++per_type[slot.node_type];
  summary.node_type_counts.assign(per_type.begin(), per_type.end());
  segments.push_back(std::move(summary));
  const std::string manifest = disk::render_segment_manifest(segments);
  TESSEL_TRY(
      disk::write_new_file(platform::path_join(stage_dir, disk::kManifestFile), manifest.data(), manifest.size()));

  meta.node_count += live_new;
  meta.node_slots_len = nodes;
  meta.edge_count += added;
  meta.next_edge_idx = edges;
  meta.edge_endpoints_len = edges;
  meta.csr_layout_version = 1;
  meta.sealed_nodes_bound = nodes;
  const std::string header = disk::render_disk_graph_meta(meta);
  TESSEL_TRY(disk::write_new_file(platform::path_join(stage_dir, disk::kHeaderFile), header.data(), header.size()));
  return None(std::move(meta));
}

disk::ArraySource disk_array_source(const DiskStorage& s) {
  disk::ArraySource source;
  // The arrays are built from every relationship, in slot order.
  if (s.maps) disk::expect_whole_read(s.maps->arrays.edge_endpoints);
  source.node_bound = disk_storage_node_bound(s);
  source.edge_bound = disk_storage_edge_bound(s);
  // A slot node's record is made for its call alone: the save reads every
  // node once, and a record kept for each would grow with them.
  source.node = [&s](NodeIndex n) -> const NodeRecord* {
    const DiskNodes& x = *s.nodes;
    if (auto slot = appended_slot(x, n); slot && !x.records.contains(n)) {
      if (!slot_live(*slot) || x.vacated.test(n)) return nullptr;
      thread_local NodeRecord scratch;
      scratch = record_of_appended_slot(*slot);
      return &scratch;
    }
    return disk_storage_node(s, n);
  };
  source.endpoints = [&s](EdgeIndex e) { return disk_storage_endpoints(s, e); };
  source.edge = [&s](EdgeIndex e) { return disk_storage_edge_record(s, e); };
  return source;
}

namespace {

// Edits a save always patches in, however small the generation.
constexpr std::uint64_t kPatchedEditsAlways = 65536;
// Relationships a save keeps outside the CSR (in the overflow file) rather
// than building the CSR again: up to this many, or an eighth of the
// relationships, whichever is more. Past that, reads would walk long
// overflow lists and every open decode them.
constexpr std::uint64_t kOverflowKeptAlways = 65536;

const DiskEdgeEdits& no_edge_edits() {
  static const DiskEdgeEdits none;
  return none;
}

// The relationships outside the CSR after a save: the generation's overflow
// entries still standing, then the added relationships in creation order.
disk::OverflowEdges overflow_after_edits(const DiskGenerationMaps& m, const DiskEdgeEdits& x) {
  disk::OverflowEdges out;
  for (bool outgoing : {true, false}) {
    const disk::OverflowLists& lists = outgoing ? m.arrays.overflow_out : m.arrays.overflow_in;
    disk::OverflowLists& into = outgoing ? out.out : out.in;
    for (const auto& [node, list] : lists)
      for (const disk::CsrEntry& entry : list)
        if (!x.removed.test(entry.edge) && m.entry_joins(node, entry, outgoing)) into[node].push_back(entry);
  }
  std::vector<std::pair<std::uint64_t, EdgeIndex>> added;
  added.reserve(x.added.size());
  for (const auto& [e, rec] : x.added) added.emplace_back(rec.sequence, e);
  std::sort(added.begin(), added.end());
  for (const auto& [sequence, e] : added) {
    const DiskEdgeEdits::Added& rec = x.added.at(e);
    out.out[rec.source].push_back(disk::CsrEntry{rec.target, e});
    out.in[rec.target].push_back(disk::CsrEntry{rec.source, e});
  }
  return out;
}

// One node's CSR range in the new arrays: its mapped entries whose
// relationships are still there, plus the entries of the relationships added
// at it, by connection type, then relationship index.
void merge_csr_range(const DiskGenerationMaps& m, const DiskEdgeEdits& x, NodeIndex n, bool outgoing,
                     std::vector<std::pair<std::uint64_t, disk::CsrEntry>>& entries, std::vector<disk::CsrEntry>& out) {
  entries.clear();
  const disk::MappedDiskGraph& a = m.arrays;
  if (n < m.csr_nodes()) {
    const auto& offsets = outgoing ? a.out_offsets : a.in_offsets;
    const auto& mapped = outgoing ? a.out_edges : a.in_edges;
    for (std::uint64_t i = offsets[n]; i < offsets[n + 1]; ++i) {
      const disk::CsrEntry entry = mapped[i];
      if (m.csr_entry_joins(n, entry, outgoing) && !x.removed.test(entry.edge))
        entries.emplace_back(a.edge_endpoints[entry.edge].conn_type, entry);
    }
  }
  if (const auto* extra = m.overflow_of(n, outgoing))
    for (const disk::CsrEntry& entry : *extra)
      if (m.entry_joins(n, entry, outgoing) && !x.removed.test(entry.edge))
        entries.emplace_back(a.edge_endpoints[entry.edge].conn_type, entry);
  if (auto it = x.by_node[outgoing ? 0 : 1].find(n); it != x.by_node[outgoing ? 0 : 1].end()) {
    for (EdgeIndex e : it->second) {
      const DiskEdgeEdits::Added& added = x.added.at(e);
      entries.emplace_back(added.record.connection_type.value,
                           disk::CsrEntry{outgoing ? added.target : added.source, e});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const auto& p, const auto& q) {
    return p.first != q.first ? p.first < q.first : p.second.edge < q.second.edge;
  });
  for (const auto& entry : entries) out.push_back(entry.second);
}

// One CSR direction: the ranges of nodes no relationship edit touched are
// copied from the maps as they are, run by run; the touched ones merged.
void patch_csr(const DiskGenerationMaps& m, const DiskEdgeEdits& x, std::uint32_t nodes, bool outgoing,
               const std::vector<NodeIndex>& touched, std::vector<std::uint64_t>& offsets,
               std::vector<disk::CsrEntry>& entries) {
  const disk::MappedDiskGraph& a = m.arrays;
  const auto& mapped_offsets = outgoing ? a.out_offsets : a.in_offsets;
  const auto& mapped = outgoing ? a.out_edges : a.in_edges;
  const std::uint32_t mapped_nodes = m.csr_nodes();
  auto mapped_at = [&](NodeIndex n) { return mapped_offsets[std::min(n, mapped_nodes)]; };
  offsets.assign(std::size_t{nodes} + 1, 0);
  entries.clear();
  entries.reserve(mapped.size() + x.added.size());
  std::vector<std::pair<std::uint64_t, disk::CsrEntry>> scratch;
  NodeIndex next = 0;  // the first node not placed yet
  auto copy_until = [&](NodeIndex end) {
    if (end <= next) return;
    if (m.csr_stale > 0) {
      // Entries of relationships removed before the maps were written are
      // left out one by one.
      for (NodeIndex n = next; n < end; ++n) {
        offsets[n] = entries.size();
        for (std::uint64_t i = mapped_at(n); i < mapped_at(n + 1); ++i)
          if (m.csr_entry_live(mapped[i])) entries.push_back(mapped[i]);
      }
      next = end;
      return;
    }
    // Nodes [next, end) keep their mapped ranges, shifted as a whole.
    const std::uint64_t from = mapped_at(next), to = mapped_at(end);
    const std::int64_t shift = static_cast<std::int64_t>(entries.size()) - static_cast<std::int64_t>(from);
    for (NodeIndex n = next; n < end; ++n)
      offsets[n] = static_cast<std::uint64_t>(static_cast<std::int64_t>(mapped_at(n)) + shift);
    const std::span<const std::uint8_t> bytes = mapped.bytes();
    const std::size_t old_size = entries.size();
    entries.resize(old_size + (to - from));
    if (to > from)
      std::memcpy(entries.data() + old_size, bytes.data() + from * sizeof(disk::CsrEntry),
                  (to - from) * sizeof(disk::CsrEntry));
    next = end;
  };
  for (NodeIndex n : touched) {
    copy_until(n);
    offsets[n] = entries.size();
    merge_csr_range(m, x, n, outgoing, scratch, entries);
    next = n + 1;
  }
  copy_until(nodes);
  offsets[nodes] = entries.size();
}

}  // namespace

Result<std::optional<disk::DiskArrays>> build_disk_arrays_over_maps(const DiskStorage& s,
                                                                    const std::vector<std::uint32_t>& rows,
                                                                    bool fold_overflow, const std::string& stage_dir) {
  const DiskGenerationMaps& m = *s.maps;
  const disk::MappedDiskGraph& a = m.arrays;
  const DiskEdgeEdits* x = edits_of(s) != nullptr ? edits_of(s) : &no_edge_edits();
  // Only ranges kept in the order a build gives them can be copied as they are.
  if (!a.csr_sorted_by_type || a.out_offsets.empty() || a.in_offsets.size() != a.out_offsets.size())
    return std::optional<disk::DiskArrays>();
  // A bulk load's pending relationships are built whole, and so are arrays
  // joined from several segments (no one segment's files hold them).
  if (x->pending_count != 0 || !m.segment_dirs.empty()) return std::optional<disk::DiskArrays>();
  const std::uint32_t nodes = disk_storage_node_bound(s);
  const std::uint32_t edges = disk_storage_edge_bound(s);
  const std::uint32_t mapped_edges = m.edge_bound();
  if (nodes < a.node_slots.size() || edges < mapped_edges) return std::optional<disk::DiskArrays>();
  // Patching pays while the edits are few beside the mapped relationships; a
  // bulk load over a small generation is built whole.
  const std::uint64_t edit_count = x->added.size() + x->changed.size() + x->removed_count;
  if (edit_count > std::max<std::uint64_t>(m.live_edges / 4, kPatchedEditsAlways))
    return std::optional<disk::DiskArrays>();
  disk::DiskArrays out;
  // The type alone: no record is made for a mapped node. Slots left out
  // stay vacant (16 zero bytes).
  out.node_slots.resize(nodes);
  NodeIndex vacant_from = 0;
  for_each_live_node_type(s, [&](NodeIndex n, std::uint64_t type) {
    for (; vacant_from < n; ++vacant_from) out.free_node_slots.push_back(vacant_from);
    out.node_slots[n] = disk::NodeSlot{type, n < rows.size() ? rows[n] : n, disk::kLiveNode};
    vacant_from = n + 1;
  });
  for (; vacant_from < nodes; ++vacant_from) out.free_node_slots.push_back(vacant_from);
  out.node_count = nodes - out.free_node_slots.size();

  // The relationships the edits touch, ascending, and the nodes at their ends.
  std::vector<EdgeIndex> edited;
  edited.reserve(x->added.size() + x->changed.size() + x->removed_count);
  std::vector<NodeIndex> sources, targets;
  for (const auto& entry : x->added) {
    edited.push_back(entry.first);
    sources.push_back(entry.second.source);
    targets.push_back(entry.second.target);
  }
  for (const auto& entry : x->changed) edited.push_back(entry.first);
  x->removed.for_each([&](std::uint32_t e) {
    if (e >= mapped_edges) return;
    edited.push_back(e);
    const disk::EdgeEndpoints ep = a.edge_endpoints[e];
    if (ep.removed()) return;
    sources.push_back(ep.source);
    targets.push_back(ep.target);
  });
  for (auto* list : {&edited, &sources, &targets}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  for (NodeIndex n : sources)
    if (n >= nodes) return GraphError::internal("an edited relationship starts past the node slots", TESSEL_HERE);
  for (NodeIndex n : targets)
    if (n >= nodes) return GraphError::internal("an edited relationship ends past the node slots", TESSEL_HERE);

  // Endpoint records: the mapped ones with the edits over them, kept as
  // patches over the map (every slot past it patched: added, or vacant).
  disk::PatchedEndpoints endpoints;
  endpoints.base = a.edge_endpoints.bytes().subspan(0, std::size_t{mapped_edges} * sizeof(disk::EdgeEndpoints));
  endpoints.count = edges;
  {
    EdgeIndex past = mapped_edges;  // slots past the map are patched below this
    auto vacant_until = [&](EdgeIndex end) {
      for (; past < end; ++past) endpoints.patches.emplace_back(past, disk::EdgeEndpoints{});
    };
    for (EdgeIndex e : edited) {
      if (auto it = x->added.find(e); it != x->added.end()) {
        vacant_until(e);
        endpoints.patches.emplace_back(
            e, disk::EdgeEndpoints{it->second.source, it->second.target, it->second.record.connection_type.value});
        past = std::max(past, e + 1);
      } else if (e < mapped_edges && x->removed.test(e)) {
        endpoints.patches.emplace_back(e, disk::EdgeEndpoints{});
      }
    }
    vacant_until(edges);
  }
  // The free slots and the live count, the unchanged runs read from the map.
  disk::expect_whole_read(a.edge_endpoints);
  {
    auto count_run = [&](EdgeIndex from, EdgeIndex to) {
      const std::uint8_t* bytes = endpoints.base.data();
      for (EdgeIndex e = from; e < to; ++e) {
        std::uint64_t ends;  // source and target
        std::memcpy(&ends, bytes + std::size_t{e} * sizeof(disk::EdgeEndpoints), sizeof(ends));
        if (ends == ~std::uint64_t{0})
          out.free_edge_slots.push_back(e);
        else
          ++out.edge_count;
      }
    };
    EdgeIndex next = 0;
    for (const auto& [e, record] : endpoints.patches) {
      count_run(next, std::min(e, mapped_edges));
      if (record.removed())
        out.free_edge_slots.push_back(e);
      else
        ++out.edge_count;
      next = e + 1;
    }
    count_run(std::min(next, mapped_edges), mapped_edges);
  }
  auto endpoint_at = [&endpoints](EdgeIndex e) { return endpoints.at(e); };

  // Property records: runs of untouched mapped relationships copied byte for
  // byte, the edited ones encoded. A generation without any, whose edited
  // relationships carry none either, keeps no store (no offsets either).
  const bool no_properties = m.prop_heap.empty() && std::none_of(edited.begin(), edited.end(), [&](EdgeIndex e) {
                               const EdgeRecord* rec = disk_storage_edge_record(s, e);
                               return rec != nullptr && !rec->properties.empty();
                             });
  if (!no_properties) out.edge_prop_offsets.reserve(std::size_t{edges} + 1);
  auto copy_run = [&](EdgeIndex from, EdgeIndex to) {
    const EdgeIndex mapped_to = std::min(to, mapped_edges);
    if (from < mapped_to && m.prop_offsets.size() > mapped_to) {
      const std::uint64_t base = m.prop_offsets[from];
      const std::uint64_t here = out.edge_prop_heap.size();
      for (EdgeIndex e = from; e < mapped_to; ++e) out.edge_prop_offsets.push_back(here + (m.prop_offsets[e] - base));
      out.edge_prop_heap.append(m.prop_heap.substr(base, m.prop_offsets[mapped_to] - base));
      from = mapped_to;
    }
    for (EdgeIndex e = from; e < to; ++e) {
      out.edge_prop_offsets.push_back(out.edge_prop_heap.size());
      if (e < mapped_edges && !endpoint_at(e).removed()) out.edge_prop_heap.append(m.blob(e));
    }
  };
  if (!no_properties) {
    EdgeIndex next = 0;
    for (EdgeIndex e : edited) {
      copy_run(next, e);
      out.edge_prop_offsets.push_back(out.edge_prop_heap.size());
      if (const EdgeRecord* rec = disk_storage_edge_record(s, e))
        disk::encode_edge_property_blob(rec->properties, out.edge_prop_heap);
      next = e + 1;
    }
    copy_run(next, edges);
    out.edge_prop_offsets.push_back(out.edge_prop_heap.size());
    if (out.edge_prop_heap.empty()) out.edge_prop_offsets.clear();
  }

  // The histogram of the maps, moved by the relationships added and removed
  // (a CSR built anew in the stage gives its own).
  auto patch_peer_counts = [&]() -> Result<void> {
    std::vector<disk::PeerCountChange> changes;
    changes.reserve(x->added.size() + x->removed_count);
    for (const auto& [e, added] : x->added) changes.push_back({added.record.connection_type.value, added.target, 1});
    x->removed.for_each([&](std::uint32_t e) {
      if (e >= mapped_edges) return;
      const disk::EdgeEndpoints ep = a.edge_endpoints[e];
      if (!ep.removed()) changes.push_back({ep.conn_type, ep.target, -1});
    });
    if (edges > 0) out.peer_counts = TESSEL_TRY(disk::patch_peer_count_histogram(a, m.live_edges, std::move(changes)));
    return ok();
  };

  auto overflow = std::make_shared<disk::OverflowEdges>(overflow_after_edits(m, *x));
  const std::uint64_t outside = overflow->count();
  const bool fold = outside > 0 && (fold_overflow || outside > std::max(kOverflowKeptAlways, out.edge_count / 8));
  if (!fold) {
    TESSEL_TRY(patch_peer_counts());
    // The CSR arrays stand as they were built, the entries of removed
    // relationships left in them; the relationships added since are listed
    // beside them.
    out.carried_csr =
        disk::CsrLengths{a.out_offsets.size(), a.out_edges.size(), a.in_offsets.size(), a.in_edges.size()};
    const std::span<const std::uint8_t> types = a.conn_type_index_types.bytes();
    out.conn_types.resize(a.conn_type_index_types.size());
    if (!types.empty()) std::memcpy(out.conn_types.data(), types.data(), types.size());
    if (outside > 0) {
      for (const auto& [node, list] : overflow->out)
        for (const disk::CsrEntry& entry : list) out.conn_types.push_back(endpoint_at(entry.edge).conn_type);
      std::sort(out.conn_types.begin(), out.conn_types.end());
      out.conn_types.erase(std::unique(out.conn_types.begin(), out.conn_types.end()), out.conn_types.end());
      out.overflow = std::move(overflow);
    }
    out.patched_endpoints = std::move(endpoints);
    return std::optional<disk::DiskArrays>(std::move(out));
  }
  if (!stage_dir.empty()) {
    // Into the stage: the endpoint records as a file, the CSR built from it.
    const std::string seg = platform::path_join(stage_dir, disk::kSegmentDir);
    TESSEL_TRY(platform::with_io_context(platform::file_system().mkdir(seg, 0777), "creating", seg));
    const std::string path = platform::path_join(seg, "edge_endpoints.bin");
    TESSEL_TRY(disk::write_patched_endpoints(path, endpoints));
    auto records = TESSEL_TRY(
        platform::with_io_context(MmapOrVec<disk::EdgeEndpoints>::open(path, endpoints.count), "memory-mapping", path));
    const disk::CsrBuildConfig config = disk::csr_build_config_from_env();
    disk::CsrBuild csr = TESSEL_TRY(disk::build_csr_files(records, endpoints.count, nodes, seg, config));
    if (csr.out_offsets.back() != out.edge_count || csr.in_offsets.back() != out.edge_count)
      return GraphError::internal("the built CSR arrays do not list every relationship", TESSEL_HERE);
    // Reported with the CSR build's own progress lines.
    const auto index_started = std::chrono::steady_clock::now();
    disk::ConnTypeSources by_type =
        TESSEL_TRY(disk::collect_conn_type_sources(csr.out_offsets, csr.out_edges.view(), records.view(), nodes));
    disk::build_conn_type_index(std::move(by_type), out.conn_types, out.conn_type_offsets, out.conn_type_sources,
                                config.debug ? std::optional(index_started) : std::nullopt);
    TESSEL_TRY(disk::write_peer_counts_of_in_ranges(csr.in_offsets, csr.in_edges, records, seg));
    out.built_csr = disk::CsrLengths{csr.out_offsets.size(), out.edge_count, csr.in_offsets.size(), out.edge_count};
    out.patched_endpoints = std::move(endpoints);
    return std::optional<disk::DiskArrays>(std::move(out));
  }
  // The new CSR is built over the records themselves.
  TESSEL_TRY(patch_peer_counts());
  out.patched_endpoints = std::move(endpoints);
  out.edge_endpoints = disk::endpoint_records(out);
  out.patched_endpoints.reset();
  // Folded into new CSR arrays: the nodes of the generation's overflow
  // relationships are touched too.
  for (const auto& entry : overflow->out) sources.push_back(entry.first);
  for (const auto& entry : overflow->in) targets.push_back(entry.first);
  for (auto* list : {&sources, &targets}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  patch_csr(m, *x, nodes, true, sources, out.out_offsets, out.out_edges);
  patch_csr(m, *x, nodes, false, targets, out.in_offsets, out.in_edges);
  if (out.out_edges.size() != out.edge_count || out.in_edges.size() != out.edge_count)
    return GraphError::internal("the patched CSR arrays do not list every relationship", TESSEL_HERE);
  disk::ConnTypeSources by_type =
      TESSEL_TRY(disk::collect_conn_type_sources(out.out_offsets, out.out_edges, out.edge_endpoints, nodes));
  disk::build_conn_type_index(std::move(by_type), out.conn_types, out.conn_type_offsets, out.conn_type_sources);
  return std::optional<disk::DiskArrays>(std::move(out));
}

void expect_edited_array_reads(const DiskStorage& s) {
  disk::expect_whole_read_soon(s.maps->arrays.edge_endpoints);
  disk::expect_whole_read_soon(s.maps->arrays.peer_count_entries);
}

void expect_save_reads(const DiskStorage& s) {
  disk::expect_whole_read_soon(s.maps->arrays.node_slots);
  if (s.edits && s.edits->structural()) expect_edited_array_reads(s);
}

bool rebase_disk_storage(DiskStorage& s, std::shared_ptr<const DiskGenerationMaps> maps) {
  const DiskGenerationMaps& next = *maps;
  const DiskGenerationMaps& old = *s.maps;
  if (next.node_bound() != s.nodes->node_bound || next.live_nodes != s.nodes->live ||
      next.edge_bound() != disk_storage_edge_bound(s) || next.live_edges != disk_storage_edge_count(s))
    return false;
  // Node records as they read now: those the new slots answer (type and
  // row, nothing of their own) leave the overlay, the others stay in it.
  // The generation holds each type's rows in node order, while the graph
  // keeps the column stores it holds, in which removals left every other
  // row where it was: where a row differs, the slots the graph reads are an
  // owned copy of the new ones naming the rows of the stores it holds, so
  // no node needs a record of its own for that.
  const DiskNodes& x = *s.nodes;
  absl::node_hash_map<NodeIndex, NodeRecord> kept;
  std::vector<disk::NodeSlot> held_rows;
  auto read_row = [&](NodeIndex n, const disk::NodeSlot& slot, std::uint32_t row) {
    if (row == slot.row && held_rows.empty()) return;
    if (held_rows.empty()) {
      held_rows.resize(next.node_bound());
      if (!held_rows.empty()) next.arrays.node_slots.copy_to(held_rows.data());
    }
    held_rows[n].row = row;
  };
  // The overlay's records met in node order, not looked up slot by slot.
  const std::vector<std::pair<NodeIndex, const NodeRecord*>> records = sorted_records(x);
  std::size_t k = 0;
  for (NodeIndex n = 0; n < x.node_bound; ++n) {
    std::optional<const NodeRecord*> own;
    if (k < records.size() && records[k].first == n)
      own = records[k++].second;
    else if (x.vacated.test(n))
      continue;
    const disk::NodeSlot slot = next.arrays.node_slots[n];
    std::optional<NodeRecord> appended;
    if (!own)
      if (auto a = appended_slot(x, n)) {
        if (!slot_live(*a)) continue;
        appended = record_of_appended_slot(*a);
        own = &*appended;
      }
    if (!own) {
      if (!mapped_live(old, n)) continue;
      const disk::NodeSlot was = old.arrays.node_slots[n];
      if (was.node_type == slot.node_type && (slot.flags & disk::kLiveNode) != 0) {
        read_row(n, slot, was.row);
        continue;
      }
      kept.emplace(n, record_of_slot(was));
      continue;
    }
    const NodeRecord& rec = **own;
    if (rec.node_type.value == slot.node_type && (slot.flags & disk::kLiveNode) != 0 && rec.row() && rec.id.is_null() &&
        rec.title.is_null()) {
      read_row(n, slot, *rec.row());
      continue;
    }
    kept.emplace(n, rec);
  }
  if (!held_rows.empty()) {
    // Made by open_written_generation_maps and not yet read or shared.
    auto& slots = const_cast<DiskGenerationMaps&>(next).arrays.node_slots;
    slots = disk::MappedArray<disk::NodeSlot>::owning(std::move(held_rows));
  }
  DiskNodes& mine = s.nodes.make_mut();
  mine.records = std::move(kept);
  mine.vacated = IndexBits();
  mine.slot_nodes.reset();
  s.maps = std::move(maps);
  s.edits.reset();
  s.whole = DiskHeapCache{};
  s.written = false;
  return true;
}

const std::string& disk_storage_segment_dir(const DiskStorage& s) { return s.maps->segment_dir; }

std::optional<std::uint32_t> disk_storage_plain_row(const DiskStorage& s, NodeIndex n) {
  const DiskNodes& x = *s.nodes;
  if (auto slot = appended_slot(x, n); slot && !x.records.contains(n)) {
    if (!slot_live(*slot) || x.vacated.test(n) || (slot->flags & DiskSlotNodes::kPlaced) == 0) return std::nullopt;
    return slot->row;
  }
  if (auto own = overlay_node(x, n)) {
    const NodeRecord* rec = *own;
    if (rec == nullptr || !rec->id.is_null() || !rec->title.is_null()) return std::nullopt;
    return rec->row();
  }
  if (!mapped_live(*s.maps, n)) return std::nullopt;
  return s.maps->arrays.node_slots[n].row;
}

bool disk_storage_plain_rows(const DiskStorage& s, std::span<const NodeIndex> nodes, std::vector<std::uint32_t>& rows) {
  rows.resize(nodes.size());
  const DiskNodes& x = *s.nodes;
  const DiskGenerationMaps& m = *s.maps;
  const std::vector<std::pair<NodeIndex, const NodeRecord*>> own = sorted_records(x);
  std::size_t k = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const NodeIndex n = nodes[i];
    if (i > 0 && n <= nodes[i - 1]) return false;
    while (k < own.size() && own[k].first < n) ++k;
    if (k < own.size() && own[k].first == n) {
      const NodeRecord& rec = *own[k].second;
      if (!rec.id.is_null() || !rec.title.is_null() || !rec.row()) return false;
      rows[i] = *rec.row();
      continue;
    }
    if (x.vacated.test(n)) return false;
    if (auto slot = appended_slot(x, n)) {
      if (!slot_live(*slot) || (slot->flags & DiskSlotNodes::kPlaced) == 0) return false;
      rows[i] = slot->row;
      continue;
    }
    if (!mapped_live(m, n)) return false;
    rows[i] = m.arrays.node_slots[n].row;
  }
  return true;
}

std::optional<std::vector<std::pair<NodeIndex, std::uint32_t>>> disk_storage_type_rows(const DiskStorage& s,
                                                                                       InternedKey type) {
  using Rows = std::vector<std::pair<NodeIndex, std::uint32_t>>;
  const DiskGenerationMaps& m = *s.maps;
  const DiskNodes& x = *s.nodes;
  auto mapped_of_type = [&](NodeIndex n) {
    return mapped_live(m, n) && m.arrays.node_slots[n].node_type == type.value;
  };
  Rows rows;
  for (const auto& [n, rec] : x.records) {
    if (rec.node_type != type && !mapped_of_type(n)) continue;
    if (rec.node_type != type || !rec.id.is_null() || !rec.title.is_null() || !rec.row()) return std::nullopt;
    rows.emplace_back(n, *rec.row());
  }
  bool vacated = false;
  x.vacated.for_each([&](std::uint32_t n) { vacated = vacated || mapped_of_type(n); });
  if (vacated) return std::nullopt;
  if (x.slot_nodes)
    for (std::uint64_t i = 0; i < x.slot_nodes->len(); ++i) {
      const disk::NodeSlot slot = x.slot_nodes->slots.at(i);
      const NodeIndex n = x.slot_nodes->first + static_cast<NodeIndex>(i);
      if (!slot_live(slot) || slot.node_type != type.value || x.records.contains(n)) continue;
      if (x.vacated.test(n) || (slot.flags & DiskSlotNodes::kPlaced) == 0) return std::nullopt;
      rows.emplace_back(n, slot.row);
    }
  std::sort(rows.begin(), rows.end());
  return std::optional<Rows>(std::move(rows));
}

std::uint64_t disk_storage_relationships_outside_csr(const DiskStorage& s) {
  const DiskGenerationMaps& m = *s.maps;
  const DiskEdgeEdits* x = edits_of(s);
  std::uint64_t n = disk_storage_added_edges(s).size();
  for (const auto& [node, list] : m.arrays.overflow_out)
    for (const disk::CsrEntry& entry : list)
      if (!mapped_removed(x, entry.edge) && m.entry_joins(node, entry, true)) ++n;
  const disk::MappedDiskGraph& a = m.arrays;
  if (!a.later_segments.empty()) {
    const EdgeIndex first = a.later_segments.front().edge_base;
    for (EdgeIndex e = first; e < m.edge_bound(); ++e)
      if (!a.edge_endpoints[e].removed() && !mapped_removed(x, e) && !m.outside_csr(e)) ++n;
  }
  return n;
}

bool disk_arrays_unchanged(const DiskStorage& s, const std::vector<std::uint32_t>& rows) {
  if (s.edits && !s.edits->empty()) return false;
  const disk::MappedDiskGraph& a = s.maps->arrays;
  const DiskNodes& x = *s.nodes;
  if (x.node_bound != a.node_slots.size()) return false;
  // No node record changed: every slot reads as mapped, rows included.
  if (x.records.empty() && x.live == s.maps->live_nodes) return true;
  bool same = true;
  NodeIndex vacant_from = 0;
  auto vacant_until = [&](NodeIndex end) {
    for (; vacant_from < end; ++vacant_from)
      if ((a.node_slots[vacant_from].flags & disk::kLiveNode) != 0) same = false;
  };
  for_each_live_node_type(s, [&](NodeIndex n, std::uint64_t type) {
    vacant_until(n);
    const disk::NodeSlot slot = a.node_slots[n];
    const std::uint32_t row = n < rows.size() ? rows[n] : n;
    if ((slot.flags & disk::kLiveNode) == 0 || slot.node_type != type || slot.row != row) same = false;
    vacant_from = n + 1;
  });
  vacant_until(x.node_bound);
  return same;
}

}  // namespace tessel::storage
