// The parts of a disk storage that its source files share: the maps of the
// generation it reads (opened and checked in disk_storage.cpp), and the small
// helpers the readers, the writes and a save call for each relationship or
// node, kept inline here so that a pass over the records calls none of them
// out of line.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "graph/storage/disk/disk_adjacency.h"
#include "graph/storage/disk/disk_header.h"
#include "graph/storage/disk/disk_pending_edges.h"
#include "graph/storage/disk/disk_storage.h"
#include "graph/storage/disk/element_files.h"
#include "graph/storage/disk/overflow_edges.h"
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

  // The first damaged block the block checks of the large arrays found as
  // they were read (block_check.h); the statement that read it and every
  // one after it fail with its error.
  std::shared_ptr<indexes::StorageDamage> damage = std::make_shared<indexes::StorageDamage>();
  // After a save, the sink of the maps the storage read since its open:
  // the column stores it holds over the save check their files' blocks into
  // it. Null for the maps of an open.
  std::shared_ptr<indexes::StorageDamage> carried;
  disk::MappedDiskGraph arrays;
  // The relationship property store. Both files are checked block by block
  // as they are read (the offsets' order with them): the heap's bytes are
  // read through `heap_bytes`, which checks their blocks first.
  std::shared_ptr<const indexes::MappedFile> prop_offsets_file, prop_heap_file;
  disk::MappedArray<std::uint64_t> prop_offsets;  // one per edge slot plus one, or none
  std::uint64_t prop_heap_len = 0;
  // Whether a blob of the heap holds a node reference, as the save that
  // wrote it recorded; none for a generation of an earlier build.
  std::optional<bool> prop_node_refs;
  std::vector<NodeIndex> free_nodes, free_edges;  // as the header lists them
  std::uint64_t live_nodes = 0, live_edges = 0;
  // The segments "seg_manifest.json" lists; none when it is missing or
  // does not read (the arrays and header alone decide what is served).
  std::vector<disk::SegmentSummary> segments;
  // Each type's live slots, as the open's pass over the node slots counted
  // them or as the generation's type index lists them.
  absl::flat_hash_map<std::uint64_t, std::uint32_t> type_rows;
  // The first slot naming a row other than its rank among its type's live
  // slots. Found by the open's pass over the slots (and reported by
  // `check_disk_node_rows` once the column stores are filled); when the
  // open took the live slots from the type index instead (`rows_deferred`),
  // by the first reader that asks, which also records any disagreement of
  // the slots with the type index as the maps' damage.
  const std::optional<std::string>& row_fault() const;
  mutable std::optional<std::string> found_row_fault;
  bool rows_deferred = false;
  mutable std::once_flag rows_once;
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
  // The live mapped node slots, one bit each, taken at open (from the slots
  // or from the type index's node lists): a reader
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
  // Bytes [begin, end) of the property heap, their blocks checked; empty
  // for a range outside it (offsets that do not rise, which their block's
  // check records as the maps' damage).
  std::string_view heap_bytes(std::uint64_t begin, std::uint64_t end) const {
    if (begin >= end || end > prop_heap_len) return {};
    prop_heap_file->ensure(begin, end - begin);
    return {reinterpret_cast<const char*>(prop_heap_file->bytes().data()) + begin,
            static_cast<std::size_t>(end - begin)};
  }
  std::string_view blob(EdgeIndex e) const {
    if (std::uint64_t{e} + 1 >= prop_offsets.size()) return {};
    return heap_bytes(prop_offsets[e], prop_offsets[e + 1]);
  }
};

namespace disk_storage_parts {

inline const DiskEdgeEdits* edits_of(const DiskStorage& s) { return s.edits ? s.edits.get() : nullptr; }

inline bool mapped_removed(const DiskEdgeEdits* x, EdgeIndex e) { return x != nullptr && x->removed.test(e); }

// The record of one mapped relationship slot, decoded for the caller alone.
inline EdgeRecord decode_mapped_edge(const DiskGenerationMaps& m, EdgeIndex e, std::uint64_t type) {
  EdgeRecord rec{{}, InternedKey{type}};
  if (const std::string_view blob = m.blob(e); !blob.empty())
    if (auto props = disk::decode_edge_property_blob(blob); props.ok()) rec.properties = std::move(props).value();
  return rec;
}

inline const DiskPendingEdges* pending_of(const DiskEdgeEdits* x) {
  return x != nullptr && x->pending_count != 0 ? x->pending.get() : nullptr;
}

// A copy of that record, made without keeping or placing one.
inline EdgeRecord base_edge_copy(const DiskStorage& s, const DiskEdgeEdits* x, EdgeIndex e) {
  if (const DiskPendingEdges* p = pending_of(x); p != nullptr && p->holds(e))
    return p->plain.at(p->records.at(e - p->first).conn_type);
  const disk::EdgeEndpoints ep = s.maps->arrays.edge_endpoints[e];
  return decode_mapped_edge(*s.maps, e, ep.conn_type);
}

inline bool mapped_live(const DiskGenerationMaps& m, NodeIndex n) {
  return n < m.node_bound() && (m.arrays.node_slots[n].flags & disk::kLiveNode) != 0;
}

inline NodeRecord record_of_slot(const disk::NodeSlot& slot) {
  return NodeRecord{Value::null(), Value::null(), InternedKey{slot.node_type}, ColumnarRow{slot.row}};
}

// The slot of a node appended as a slot node, when it is one.
inline std::optional<disk::NodeSlot> appended_slot(const DiskNodes& x, NodeIndex n) {
  if (!x.slot_nodes || !x.slot_nodes->holds(n)) return std::nullopt;
  return x.slot_nodes->slots.at(n - x.slot_nodes->first);
}

inline bool slot_live(const disk::MappedDiskGraph& a, std::uint64_t n) {
  return n < a.node_slots.size() && (a.node_slots[n].flags & disk::kLiveNode) != 0;
}

inline bool slot_live(const disk::NodeSlot& slot) { return (slot.flags & disk::kLiveNode) != 0; }

inline NodeRecord record_of_appended_slot(const disk::NodeSlot& slot) {
  if ((slot.flags & DiskSlotNodes::kPlaced) != 0) return record_of_slot(slot);
  return NodeRecord{Value::null(), Value::null(), InternedKey{slot.node_type}, std::vector<KeyValue>{}};
}

// The overlay's records, sorted by node once, so that a pass over the
// slots meets them in order instead of looking each slot up.
inline std::vector<std::pair<NodeIndex, const NodeRecord*>> sorted_records(const DiskNodes& x) {
  std::vector<std::pair<NodeIndex, const NodeRecord*>> own;
  own.reserve(x.records.size());
  for (const auto& entry : x.records) own.emplace_back(entry.first, &entry.second);
  std::sort(own.begin(), own.end());
  return own;
}

template <class OnRecord, class OnSlot>
void walk_live_nodes_past_maps(const DiskStorage& s, const std::vector<std::pair<NodeIndex, const NodeRecord*>>& own,
                               std::size_t k, OnRecord&& on_record, OnSlot&& on_slot);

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
  walk_live_nodes_past_maps(s, own, k, on_record, on_slot);
}

// The live nodes past the mapped slots, ascending, as walk_live_nodes meets
// them: `own` the overlay's sorted records, from position k on.
template <class OnRecord, class OnSlot>
void walk_live_nodes_past_maps(const DiskStorage& s, const std::vector<std::pair<NodeIndex, const NodeRecord*>>& own,
                               std::size_t k, OnRecord&& on_record, OnSlot&& on_slot) {
  const DiskNodes& x = *s.nodes;
  const NodeIndex mapped = std::min(x.node_bound, s.maps->node_bound());
  NodeIndex n = 0;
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

}  // namespace disk_storage_parts

}  // namespace tessel::storage
