// DiskStorage's generation maps: opening the arrays of a generation and
// checking, once, what every reader relies on before its first read (the
// header, the array sizes, the CSR offsets, the node slots and the overflow
// lists); the reads are in disk_storage_reads.cpp, the writes in
// disk_storage_writes.cpp, a save's arrays in disk_storage_patch.cpp and the
// carrying and sealing of a published generation in disk_storage_publish.cpp.
#include "graph/storage/disk/disk_storage.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "graph/storage/disk/disk_storage_parts.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "graph/parallel/query_pool.h"
#include "graph/storage/disk/csr_build.h"
#include "graph/storage/disk/disk_error.h"
#include "graph/storage/disk/file_checksums.h"
#include "graph/storage/disk/generation_names.h"
#include "graph/storage/disk/read_hints.h"
#include "graph/storage/disk/segment_dirs.h"
#include "platform/file_system.h"

namespace tessel::storage {

using namespace disk_storage_parts;

namespace {

GraphError disk_maps_invalid(std::string why) {
  return disk::disk_error(IoErrorKind::InvalidData, "disk graph arrays: " + std::move(why));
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

// What one pass over every node slot found: the live bitmap's words, each
// run's survey, the rows of each type before each run (by the run's types
// in order), each type's live slots, the live count and the first slot
// whose row is not its rank among its type's live slots.
struct SlotTally {
  std::vector<std::uint64_t> words;
  std::vector<SlotRunSurvey> runs;
  std::vector<std::vector<std::uint32_t>> bases;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> type_rows;
  std::uint64_t live = 0;
  std::optional<std::string> row_fault;
};

// The pass, in runs side by side on the query pool.
SlotTally tally_node_slots(const disk::MappedArray<disk::NodeSlot>& slots) {
  const std::uint64_t bound = slots.size();
  const std::size_t run_count = static_cast<std::size_t>((bound + kSlotRun - 1) / kSlotRun);
  SlotTally t;
  t.words.assign(static_cast<std::size_t>((bound + 63) / 64), 0);
  t.runs.resize(run_count);
  for_each_run(run_count, [&](std::size_t r) {
    const std::uint64_t begin = r * kSlotRun;
    t.runs[r] = survey_slot_run(slots, begin, std::min(bound, begin + kSlotRun), t.words.data());
  });
  // The runs in order: each type's rows so far are the rank its next slot
  // must name; the first fault in slot order is kept.
  t.bases.resize(run_count);
  for (std::size_t r = 0; r < run_count; ++r) {
    std::optional<NodeIndex> fault_at;
    std::uint32_t fault_row = 0, fault_rank = 0;
    auto note = [&](NodeIndex n, std::uint32_t row, std::uint32_t rank) {
      if (fault_at && *fault_at <= n) return;
      fault_at = n;
      fault_row = row;
      fault_rank = rank;
    };
    for (const SlotRunSurvey::OfType& o : t.runs[r].types.entries) {
      std::uint32_t& total = t.type_rows[o.type];
      t.bases[r].push_back(total);
      if (!t.row_fault) {
        if (o.first_row != total)
          note(o.first, o.first_row, total);
        else if (o.stray)
          note(*o.stray, o.stray_row, total + o.stray_rank);
      }
      total += o.count;
    }
    t.live += t.runs[r].live;
    if (fault_at)
      t.row_fault = fmt::format("node slot {} names row {} of its type, not {}", *fault_at, fault_row, fault_rank);
  }
  return t;
}

// One pass over the node slots: the live count, the live bitmap, each
// type's live count and the first slot whose row is not its rank among its
// type's live slots; with `groups`, the live slots by type too (a second
// pass over the live slots).
void survey_node_slots(DiskGenerationMaps& m, std::vector<DiskTypeNodes>* groups) {
  const disk::MappedArray<disk::NodeSlot>& slots = m.arrays.node_slots;
  const std::uint64_t bound = slots.size();
  SlotTally t = tally_node_slots(slots);
  m.live_slots = IndexBits(std::move(t.words));
  m.type_rows = std::move(t.type_rows);
  m.live_nodes = t.live;
  m.found_row_fault = std::move(t.row_fault);
  if (groups == nullptr) return;
  absl::flat_hash_map<std::uint64_t, std::size_t> group_of;
  for (const SlotRunSurvey& run : t.runs)
    for (const SlotRunSurvey::OfType& o : run.types.entries)
      if (group_of.emplace(o.type, groups->size()).second) groups->push_back(DiskTypeNodes{InternedKey{o.type}, {}});
  for (DiskTypeNodes& g : *groups) g.nodes.resize(m.type_rows[g.type.value]);
  // Each run's slots of a type go where the slots before the run end. The
  // file is never written while mapped; should it change under the open all
  // the same, a run writes no more than the first pass counted.
  for_each_run(t.runs.size(), [&](std::size_t r) {
    struct Cursor {
      std::uint64_t type;
      NodeIndex* next;
      NodeIndex* end;
    };
    RunEntries<Cursor> cursors;
    const std::vector<SlotRunSurvey::OfType>& types = t.runs[r].types.entries;
    for (std::size_t j = 0; j < types.size(); ++j) {
      NodeIndex* first = (*groups)[group_of.at(types[j].type)].nodes.data() + t.bases[r][j];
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

// Whether every part of the node slots is read from a file whose blocks are
// checked as they are read: a damaged slot is then refused by its reader.
bool slots_checked_as_read(const disk::MappedArray<disk::NodeSlot>& slots) {
  if (slots.empty() || slots.file() == nullptr || slots.file()->block_check() == nullptr) return false;
  bool from_files = true;
  slots.for_each_region(
      [&](std::uint64_t, std::span<const std::uint8_t>, bool file) { from_files = from_files && file; });
  return from_files;
}

// The live bitmap and the rows per type from the type index's node lists
// (each ascending, as its reader checked), when they name slots inside the
// maps, no slot twice, and as many as the header counts live: the slots
// themselves are then surveyed by the first reader that asks for their
// rows (`row_fault`). False, with nothing set, otherwise.
bool take_filed_type_lists(DiskGenerationMaps& m, const DiskFiledTypes& types, disk::SlotListCheck& check,
                           std::uint64_t live) {
  const std::vector<DiskTypeList>& filed = types.lists;
  const std::uint64_t bound = m.arrays.node_slots.size();
  std::uint64_t listed = 0;
  for (const DiskTypeList& l : filed) {
    if (l.nodes.empty()) continue;
    if (l.nodes.back() >= bound) return false;
    listed += l.nodes.size();
  }
  if (listed != live) return false;
  const std::size_t run_count = static_cast<std::size_t>((bound + kSlotRun - 1) / kSlotRun);
  std::vector<std::uint64_t> words(static_cast<std::size_t>((bound + 63) / 64), 0);
  std::vector<std::uint64_t> set(run_count, 0);
  // Each run owns whole words of the bitmap: the lists' nodes inside it.
  for_each_run(run_count, [&](std::size_t r) {
    const NodeIndex begin = static_cast<NodeIndex>(r * kSlotRun);
    const std::uint64_t end = std::min(bound, std::uint64_t{begin} + kSlotRun);
    for (const DiskTypeList& l : filed) {
      for (auto it = std::lower_bound(l.nodes.begin(), l.nodes.end(), begin); it != l.nodes.end() && *it < end; ++it)
        words[*it >> 6] |= std::uint64_t{1} << (*it & 63);
    }
    for (std::uint64_t w = begin / 64; w < (end + 63) / 64; ++w) set[r] += std::popcount(words[w]);
  });
  std::uint64_t distinct = 0;
  for (const std::uint64_t n : set) distinct += n;
  if (distinct != listed) return false;
  // The slots' blocks are compared with the lists from now on: none may
  // have been checked before.
  check.owner = types.owner;
  check.live_words = words;
  for (const DiskTypeList& l : filed) check.lists.emplace(l.type.value, l.nodes);
  check.armed.store(true, std::memory_order_release);
  if (check.unarmed_blocks.load() != 0) {
    check.armed.store(false, std::memory_order_release);
    return false;
  }
  m.live_slots = IndexBits(std::move(words));
  m.live_nodes = live;
  for (const DiskTypeList& l : filed)
    if (!l.nodes.empty()) m.type_rows[l.type.value] = static_cast<std::uint32_t>(l.nodes.size());
  m.rows_deferred = true;
  return true;
}

// The survey the open left to the first reader that asks for the rows: the
// slots' own live bits and counts must be those taken from the type index,
// and a slot naming another row is the maps' damage, as it would have
// refused the open.
void survey_deferred_slots(const DiskGenerationMaps& m) {
  SlotTally t = tally_node_slots(m.arrays.node_slots);
  // A damaged slot block, or a slot not as the lists have it, was recorded
  // as its block was read.
  if (m.damage->found()) {
    m.found_row_fault = "the generation is damaged";
    return;
  }
  bool agrees = t.live == m.live_nodes && t.type_rows == m.type_rows;
  for (std::size_t w = 0; agrees && w < t.words.size(); ++w)
    for (std::uint64_t bits = t.words[w]; agrees && bits != 0; bits &= bits - 1)
      agrees = m.live_slots.test(static_cast<std::uint32_t>(w * 64 + std::countr_zero(bits)));
  if (!agrees) {
    m.found_row_fault = "the live node slots are not those type_indices.bin lists";
  } else {
    m.found_row_fault = std::move(t.row_fault);
  }
  if (m.found_row_fault) m.damage->record(disk_maps_invalid(*m.found_row_fault));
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
// (`csr_entry_joins`). The property files are checked a block at a time as
// they are first read (their offsets' order with them); a record decodes
// on first read, and one that does not decode reads as no properties.
Result<std::optional<std::shared_ptr<const DiskGenerationMaps>>> open_generation_maps(
    const std::string& generation_dir, const std::string& expand_dir, std::vector<DiskTypeNodes>* groups,
    const DiskFiledTypes* filed, std::shared_ptr<DiskGenerationMaps> maps) {
  disk::PhaseTimer timer;
  disk::GenerationHeader header = TESSEL_TRY(disk::read_generation_header(generation_dir));
  timer.mark("dg.meta_parse");
  maps->generation_dir = generation_dir;
  maps->segment_dir = header.segment_dir;
  maps->segment_dirs = header.segment_dirs;
  // Taking the live slots from the type index needs the slots' blocks
  // compared with its lists as they are read.
  std::shared_ptr<disk::SlotListCheck> slot_check;
  if (filed != nullptr && groups == nullptr) slot_check = std::make_shared<disk::SlotListCheck>();
  maps->arrays = TESSEL_TRY(disk::open_mapped_disk_graph(header, expand_dir, maps->damage, slot_check));
  timer.mark("dg.segment_csr");
  const disk::DiskGraphMeta& meta = header.meta;
  const disk::MappedDiskGraph& a = maps->arrays;
  const std::uint64_t nodes = a.node_slots.size(), edges = a.edge_endpoints.size();
  if (nodes >= kNoIndex || edges >= kNoIndex) return disk_maps_invalid("too many slots");

  // The property store is mapped, not read: its blocks are checked (the
  // offsets' order with them) as readers first reach them.
  const std::uint64_t offsets_len = meta.edge_properties_meta.offsets_len;
  const std::uint64_t heap_len = meta.edge_properties_meta.heap_len;
  if (offsets_len > 0) {
    maps->prop_offsets_file = TESSEL_TRY(disk::map_counted_array(
        header.segment_dir, "edge_prop_offsets", offsets_len, sizeof(std::uint64_t), expand_dir, maps->damage,
        disk::rising_offsets_rule(offsets_len, heap_len, [](std::uint64_t at) {
          return disk::disk_error(IoErrorKind::InvalidData,
                                  fmt::format("edge property offsets are not ascending at entry {}", at));
        })));
    maps->prop_offsets = disk::MappedArray<std::uint64_t>(maps->prop_offsets_file, offsets_len);
  }
  if (heap_len > 0) {
    maps->prop_heap_file = TESSEL_TRY(
        disk::map_counted_array(header.segment_dir, "edge_prop_heap", heap_len, 1, expand_dir, maps->damage));
    maps->prop_heap_len = heap_len;
  }
  // Offsets not checked block by block (a small file, or a generation
  // without a checksum record) are checked whole now.
  if (maps->prop_offsets_file != nullptr && maps->prop_offsets_file->block_check() == nullptr)
    if (const std::optional<std::uint64_t> bad = first_descending_offset(maps->prop_offsets, heap_len))
      return disk::disk_error(IoErrorKind::InvalidData,
                              fmt::format("edge property offsets are not ascending at entry {}", *bad));
  maps->prop_node_refs = meta.edge_properties_node_refs;
  timer.mark("dg.edge_properties");
  if (slot_check == nullptr || !slots_checked_as_read(a.node_slots) ||
      !take_filed_type_lists(*maps, *filed, *slot_check, meta.node_count))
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

}  // namespace

Result<std::optional<std::shared_ptr<const DiskGenerationMaps>>> open_disk_generation_maps(
    const std::string& generation_dir, const std::string& expand_dir, std::vector<DiskTypeNodes>* groups,
    const DiskFiledTypes* filed) {
  auto made = std::make_shared<DiskGenerationMaps>();
  const std::shared_ptr<indexes::StorageDamage> damage = made->damage;
  auto maps = open_generation_maps(generation_dir, expand_dir, groups, filed, std::move(made));
  // What the open read of the arrays was checked as it was read: a damaged
  // block there refuses the open naming its file, before any finding the
  // damaged bytes led to (a count that does not add up, say).
  if (damage->found()) {
    Result<void> status = damage->status();
    maps = std::move(status).error();
  }
  if (groups != nullptr && (!maps.ok() || !*maps)) groups->clear();
  return maps;
}

Result<std::optional<std::shared_ptr<const DiskGenerationMaps>>> open_written_generation_maps(
    const std::string& generation_dir, const std::string& expand_dir) {
  return open_generation_maps(generation_dir, expand_dir, nullptr, nullptr, std::make_shared<DiskGenerationMaps>());
}

DiskNodes disk_nodes_of_maps(const DiskGenerationMaps& maps) {
  DiskNodes nodes;
  nodes.node_bound = maps.node_bound();
  nodes.live = static_cast<std::uint32_t>(maps.live_nodes);
  nodes.free_nodes = maps.free_nodes;
  return nodes;
}

Result<void> disk_storage_damage(const DiskStorage& s) {
  if (s.maps == nullptr) return ok();
  TESSEL_TRY(s.maps->damage->status());
  if (s.maps->carried != nullptr) return s.maps->carried->status();
  return ok();
}

std::shared_ptr<indexes::StorageDamage> disk_storage_damage_sink(const DiskStorage& s) {
  if (s.maps == nullptr) return nullptr;
  return s.maps->carried != nullptr ? s.maps->carried : s.maps->damage;
}

namespace {
// The damage sinks of the disk storages the calling thread began a read
// guard on since its last take: an answer built from those reads is only
// sound while none of them found damage.
thread_local std::vector<std::weak_ptr<const indexes::StorageDamage>> t_read_damage;
}  // namespace

void note_disk_read(const DiskStorage& s) {
  if (s.maps == nullptr) return;
  std::erase_if(t_read_damage, [](const auto& w) { return w.expired(); });
  auto note = [](const std::shared_ptr<indexes::StorageDamage>& sink) {
    if (sink == nullptr) return;
    for (const auto& w : t_read_damage)
      if (w.lock() == sink) return;
    t_read_damage.emplace_back(sink);
  };
  note(s.maps->damage);
  note(s.maps->carried);
}

std::optional<GraphError> take_disk_read_damage() {
  std::vector<std::weak_ptr<const indexes::StorageDamage>> noted;
  noted.swap(t_read_damage);
  for (const auto& w : noted) {
    const std::shared_ptr<const indexes::StorageDamage> sink = w.lock();
    if (sink == nullptr || !sink->found()) continue;
    Result<void> status = sink->status();
    if (!status.ok()) return std::move(status).error();
  }
  return std::nullopt;
}

void prefetch_hot_regions(const DiskGenerationMaps& maps) { disk::prefetch_hot_regions(maps.arrays); }

std::uint32_t disk_maps_edge_bound(const DiskGenerationMaps& maps) { return maps.edge_bound(); }

std::uint64_t disk_maps_live_edges(const DiskGenerationMaps& maps) { return maps.live_edges; }

const std::vector<EdgeIndex>& disk_maps_free_edges(const DiskGenerationMaps& maps) { return maps.free_edges; }
const absl::flat_hash_map<std::uint64_t, std::uint32_t>& disk_maps_type_counts(const DiskGenerationMaps& maps) {
  return maps.type_rows;
}

const std::optional<std::string>& DiskGenerationMaps::row_fault() const {
  if (rows_deferred) std::call_once(rows_once, [this] { survey_deferred_slots(*this); });
  return found_row_fault;
}

Result<void> check_disk_node_rows(const DiskStorage& s) {
  // Found by the open's pass over the node slots; a survey left to the
  // first reader that asks reports to that reader.
  const DiskGenerationMaps& m = *s.maps;
  if (!m.rows_deferred && m.found_row_fault) return disk_maps_invalid(*m.found_row_fault);
  for (const auto& [type, rows] : m.type_rows) {
    auto it = s.nodes->column_stores.find(InternedKey{type});
    if (it == s.nodes->column_stores.end() || column_store_total_rows(*it->second) < rows)
      return disk_maps_invalid(
          fmt::format("node type {:#x} has {} live nodes and no column rows for them", type, rows));
  }
  return ok();
}

}  // namespace tessel::storage
