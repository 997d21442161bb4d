// DiskStorage's reads: a relationship's record and ends, a node's lists of
// relationships, its record and type, the live nodes in order and their
// column rows, each over the maps and the edits made since they were opened;
// and the source a save reads every record through.
#include "graph/storage/disk/disk_storage.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "graph/storage/disk/disk_storage_parts.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "graph/parallel/query_pool.h"
#include "graph/storage/disk/read_hints.h"
#include "graph/storage/disk/record_arena.h"

namespace tessel::storage {

using namespace disk_storage_parts;

namespace {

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

// The record of a relationship as the maps or the pending block hold it,
// before any change of its properties; null for a vacant slot of either.
const EdgeRecord* base_edge_record(const DiskStorage& s, const DiskEdgeEdits* x, EdgeIndex e) {
  if (const DiskPendingEdges* p = pending_of(x); p != nullptr && p->holds(e))
    return &p->plain.at(p->records.at(e - p->first).conn_type);
  return mapped_edge_record(*s.maps, s.arena.get(), e);
}

}  // namespace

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

std::optional<InternedKey> disk_storage_edge_type(const DiskStorage& s, EdgeIndex e) {
  const DiskEdgeEdits* x = edits_of(s);
  if (x != nullptr) {
    if (auto it = x->added.find(e); it != x->added.end()) return it->second.record.connection_type;
    if (x->removed.test(e)) return std::nullopt;
    if (const DiskPendingEdges* p = pending_of(x); p != nullptr && p->holds(e))
      return InternedKey{p->records.at(e - p->first).conn_type};
  }
  if (e >= s.maps->edge_bound()) return std::nullopt;
  const disk::EdgeEndpoints ep = s.maps->arrays.edge_endpoints[e];
  if (ep.removed()) return std::nullopt;
  return InternedKey{ep.conn_type};
}

namespace {

// Whether the property heap holds a byte of the reference tag, every block
// of it checked first (side by side on the query pool).
bool heap_may_hold_node_refs(const DiskGenerationMaps& m) {
  if (m.prop_heap_len == 0) return false;
  constexpr std::uint64_t kRunBytes = std::uint64_t{1} << 24;
  const std::size_t runs = static_cast<std::size_t>((m.prop_heap_len + kRunBytes - 1) / kRunBytes);
  std::vector<std::uint8_t> found(runs, 0);
  auto search = [&](std::size_t r) {
    const std::uint64_t from = r * kRunBytes, to = std::min(m.prop_heap_len, from + kRunBytes);
    found[r] = m.heap_bytes(from, to).find(static_cast<char>(ValueTag::NodeRef)) != std::string_view::npos;
  };
  if (runs == 1) {
    search(0);
  } else {
    run_in_query_pool([&] { for_each_index(runs, search); });
  }
  return std::find(found.begin(), found.end(), 1) != found.end();
}

}  // namespace

void disk_storage_for_each_edge_maybe_with_node_refs(
    const DiskStorage& s, absl::FunctionRef<void(EdgeIndex, InternedKey, std::span<const KeyValue>)> f) {
  const DiskEdgeEdits* x = edits_of(s);
  const DiskPendingEdges* pending = pending_of(x);
  const DiskGenerationMaps& m = *s.maps;
  const std::uint32_t bound = disk_storage_edge_bound(s);
  auto visit = [&](EdgeIndex e, const EdgeRecord& rec) {
    if (!rec.properties.empty()) f(e, rec.connection_type, {rec.properties.data(), rec.properties.size()});
  };
  // The save recorded whether the heap holds a reference; a heap of an
  // earlier build without a byte of the reference tag holds none. Either
  // way the maps' relationships are then not read one by one.
  const bool maps_may_hold_refs = m.prop_node_refs ? *m.prop_node_refs : heap_may_hold_node_refs(m);
  if (!maps_may_hold_refs && x == nullptr) return;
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
    if (!maps_may_hold_refs || e >= m.edge_bound()) continue;
    const std::string_view blob = m.blob(e);
    if (blob.empty() || blob.find(static_cast<char>(ValueTag::NodeRef)) == std::string_view::npos) continue;
    const disk::EdgeEndpoints ends = m.arrays.edge_endpoints[e];
    if (ends.removed()) continue;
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
      std::vector<std::pair<std::uint64_t, EdgeIndex>> merged;
      auto take = [&](std::uint32_t position) {
        const EdgeIndex e = p->first + position;
        if (!x->removed.test(e)) merged.emplace_back(p->sequence_of(e), e);
      };
      if (auto lists = p->node_lists(outgoing ? 0 : 1); lists.ok()) {
        (*lists)->for_each(n, take);
      } else {
        // No room for the index: the records are read through instead.
        for (std::uint64_t i = 0; i < p->len(); ++i) {
          const disk::EdgeEndpoints r = p->records.at(i);
          if ((outgoing ? r.source : r.target) == n) take(static_cast<std::uint32_t>(i));
        }
      }
      if (!merged.empty()) {
        for (EdgeIndex e : out) merged.emplace_back(x->added.at(e).sequence, e);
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
    // Inside the entries even where the offsets are faulty (the read that
    // found them fails its statement).
    const std::uint64_t end = std::min(offsets[n + 1], entries.size());
    const std::uint64_t begin = std::min(offsets[n], end);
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

// The record of a live mapped slot, placed in the arena under the calling
// thread's guard (outside one: kept apart, the fault noted).
const NodeRecord* mapped_node_record(const DiskGenerationMaps& m, RecordArena* arena, NodeIndex n) {
  if (!mapped_live(m, n)) return nullptr;
  RecordArena& into = arena_of(arena);
  if (arena_guard_held_here(into)) return &pin_materialized_node(into, record_of_slot(m.arrays.node_slots[n]));
  return &keep_unguarded_node(into, record_of_slot(m.arrays.node_slots[n]));
}

// The record of a live slot node. Under the calling thread's guard it is
// placed in the arena, which frees it when the guard ends; outside one it
// is made a chunk at a time and kept with the slots until they are dropped.
const NodeRecord* slot_node_record(const DiskSlotNodes& a, RecordArena* arena, NodeIndex n) {
  const std::uint64_t at = n - a.first;
  const disk::NodeSlot live = a.slots.at(at);
  if (!slot_live(live)) return nullptr;
  if (arena != nullptr && arena_guard_held_here(*arena))
    return &pin_materialized_node(*arena, record_of_appended_slot(live));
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

// The overlay's own answer for a node: its record, a vacated slot (null),
// or nothing (read its appended or mapped slot).
std::optional<const NodeRecord*> overlay_node(const DiskNodes& x, NodeIndex n) {
  if (!x.records.empty())
    if (auto it = x.records.find(n); it != x.records.end()) return &it->second;
  if (x.vacated.test(n)) return static_cast<const NodeRecord*>(nullptr);
  return std::nullopt;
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
  const DiskNodes& x = *s.nodes;
  if (auto own = overlay_node(x, n)) return *own;
  if (x.slot_nodes && x.slot_nodes->holds(n)) return slot_node_record(*x.slot_nodes, s.arena.get(), n);
  return mapped_node_record(*s.maps, s.arena.get(), n);
}

const NodeRecord* disk_storage_node_into(const DiskStorage& s, NodeIndex n, NodeRecord& scratch) {
  const DiskNodes& x = *s.nodes;
  if (auto own = overlay_node(x, n)) return *own;
  if (x.slot_nodes && x.slot_nodes->holds(n)) {
    const disk::NodeSlot slot = x.slot_nodes->slots.at(n - x.slot_nodes->first);
    if (!slot_live(slot)) return nullptr;
    scratch = record_of_appended_slot(slot);
    return &scratch;
  }
  if (!mapped_live(*s.maps, n)) return nullptr;
  scratch = record_of_slot(s.maps->arrays.node_slots[n]);
  return &scratch;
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
  // So is a mapped relationship's: pinned in the arena, the records of the
  // whole graph (properties and all) would be held until the build ends.
  source.edge = [&s](EdgeIndex e) -> const EdgeRecord* {
    const DiskEdgeEdits* x = edits_of(s);
    if (x != nullptr && (x->added.contains(e) || x->removed.test(e) || x->changed.contains(e) ||
                         (pending_of(x) != nullptr && pending_of(x)->holds(e))))
      return disk_storage_edge_record(s, e);
    const DiskGenerationMaps& m = *s.maps;
    if (e >= m.edge_bound()) return nullptr;
    const disk::EdgeEndpoints ep = m.arrays.edge_endpoints[e];
    if (ep.removed()) return nullptr;
    if (m.blob(e).empty()) return m.plain_records.get(ep.conn_type);
    thread_local EdgeRecord scratch;
    scratch = decode_mapped_edge(m, e, ep.conn_type);
    return &scratch;
  };
  return source;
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

std::optional<bool> disk_storage_reads_type_rows_in_order(const DiskStorage& s, InternedKey type, std::uint64_t rows) {
  const DiskNodes& x = *s.nodes;
  const DiskGenerationMaps& m = *s.maps;
  if (!x.records.empty() || x.slot_nodes || x.node_bound != m.node_bound() || m.row_fault()) return std::nullopt;
  bool vacated = false;
  x.vacated.for_each([&](std::uint32_t) { vacated = true; });
  if (vacated) return std::nullopt;
  // Slots read from the generation's files, where the open found each live
  // slot naming its rank among the live slots of its type.
  bool from_files = true;
  m.arrays.node_slots.for_each_region(
      [&](std::uint64_t, std::span<const std::uint8_t>, bool file) { from_files = from_files && file; });
  if (!from_files) return std::nullopt;
  auto it = m.type_rows.find(type.value);
  return (it == m.type_rows.end() ? 0 : it->second) == rows;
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

}  // namespace tessel::storage
