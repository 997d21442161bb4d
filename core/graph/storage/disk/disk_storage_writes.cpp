// DiskStorage's writes: the overlay of nodes and the edits of relationships
// a write makes over the maps (added, removed and changed records, slot
// nodes and relationships appended in blocks), each undone through the
// statement's journal.
#include "graph/storage/disk/disk_storage.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "graph/storage/disk/disk_storage_parts.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "graph/storage/disk/disk_error.h"
#include "graph/storage/memory/heap_graph_write.h"
#include "platform/file_system.h"

namespace tessel::storage {

using namespace disk_storage_parts;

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

Result<void> disk_storage_set_node_property(DiskStorage& s, NodeIndex n, InternedKey key, Value value,
                                            std::optional<std::string_view> column_word) {
  if (disk_storage_node(s, n) == nullptr) return ok();
  UndoJournal* journal = s.journal.get();
  DiskNodes& x = nodes_mut(s);
  const DiskGenerationMaps& m = *s.maps;
  auto record = [&s](NodeIndex i) { return disk_storage_node(s, i); };
  auto record_mut = [&m, &x](NodeIndex i) { return own_node_record(m, x, i); };
  return set_node_property_in(NodeWriteTarget{x.column_stores, record, record_mut}, journal, n, key, std::move(value),
                              column_word);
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

// Whether the next new node is a slot node's: one run of consecutive slots
// at the end, after every other node.
bool appends_slot_node(const DiskStorage& s) {
  const DiskNodes& x = *s.nodes;
  return x.free_nodes.empty() && (!x.slot_nodes ? x.node_bound >= s.maps->node_bound()
                                                : x.slot_nodes->first + x.slot_nodes->len() == x.node_bound);
}

// Appends `slot` to the storage's slot nodes (see disk_storage_add_slot_node).
// REQUIRES: appends_slot_node(s).
// `journalled`: false when the caller journals the slot in a run.
Result<NodeIndex> append_slot_node(DiskStorage& s, const disk::NodeSlot& slot, const std::string& slots_path,
                                   bool journalled = true) {
  UndoJournal* journal = s.journal.get();
  DiskNodes& x = nodes_mut(s);
  if (x.node_bound >= kNoIndex) return GraphError::argument("the graph holds at most 4294967295 node slots");
  if (!x.slot_nodes || x.slot_nodes.use_count() > 1) {
    auto fresh = std::make_shared<DiskSlotNodes>();
    if (x.slot_nodes) {
      // Shared with a copy of the storage, which keeps reading it.
      const DiskSlotNodes& was = *x.slot_nodes;
      std::optional<MmapOrVec<disk::NodeSlot>> own = array_in_own_file<disk::NodeSlot>(slots_path);
      if (own && own->is_mapped() && own->extend(was.slots.view()).ok())
        fresh->slots = std::move(*own);
      else
        fresh->slots = TESSEL_TRY(was.slots.to_heap());
      fresh->first = was.first;
    } else {
      fresh->first = x.node_bound;
      if (auto array = array_in_own_file<disk::NodeSlot>(slots_path)) fresh->slots = std::move(*array);
    }
    x.slot_nodes = std::move(fresh);
  }
  DiskSlotNodes& a = *x.slot_nodes;
  // Slots that a write naming no file put on the heap (a single created
  // node after a save) move into the file once a write names one. A move
  // that fails leaves them on the heap; it is tried again each time their
  // count reaches a power of two, so a full disk costs no retry per node.
  if (!slots_path.empty() && !a.slots.is_mapped() && std::has_single_bit(a.slots.len())) {
    (void)::unlink(slots_path.c_str());
    (void)a.slots.spill_to_new_file(slots_path);
  }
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
  if (journalled) journal_node_added(journal, InternedKey{slot.node_type}, n);
  return n;
}

}  // namespace

Result<NodeIndex> disk_storage_add_node(DiskStorage& s, NodeRecord record, bool* in_run,
                                        const std::string& slots_path) {
  const InternedKey type = record.node_type;
  // A node whose record is its column row alone (as the bulk loads and the
  // node writes of a columnar type make them) takes a 16-byte slot at the
  // end of the slot nodes instead of an entry of its own, while those are
  // this storage's alone.
  if (const std::optional<std::uint32_t> row = record.row();
      row && record.id.is_null() && record.title.is_null() && appends_slot_node(s) &&
      (!s.nodes->slot_nodes || s.nodes->slot_nodes.use_count() == 1)) {
    // When this add makes the slot nodes' array (none yet, or the node side
    // is shared with a copy, which keeps reading its own), a file left at
    // the path holds slots this storage no longer appends to (a copy that
    // still reads them keeps its mapping), so the new array takes the path
    // over instead of falling back to the heap.
    if (!slots_path.empty() && (!s.nodes->slot_nodes || !s.nodes.is_unique())) (void)::unlink(slots_path.c_str());
    const NodeIndex n = TESSEL_TRY(append_slot_node(
        s, disk::NodeSlot{type.value, *row, disk::kLiveNode | DiskSlotNodes::kPlaced}, slots_path, in_run == nullptr));
    if (in_run != nullptr) *in_run = true;
    return n;
  }
  UndoJournal* journal = s.journal.get();
  DiskNodes& x = nodes_mut(s);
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

Result<NodeIndex> disk_storage_add_slot_node(DiskStorage& s, InternedKey type, const std::string& slots_path) {
  if (!appends_slot_node(s)) return disk_storage_add_node(s, NodeRecord{Value::null(), Value::null(), type, {}});
  return append_slot_node(s, disk::NodeSlot{type.value, 0, disk::kLiveNode}, slots_path);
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
                                              InternedKey connection_type, const std::string& pending_path,
                                              bool* in_block) {
  if (in_block != nullptr) *in_block = false;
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
    // A file left at the path belongs to a block this storage no longer
    // appends to (a copy that still reads it keeps its mapping), so the new
    // block takes the path over instead of falling back to the heap.
    if (!pending_path.empty()) (void)::unlink(pending_path.c_str());
    std::optional<MmapOrVec<disk::EdgeEndpoints>> own = array_in_own_file<disk::EdgeEndpoints>(pending_path);
    if (edits.pending_count != 0) {
      // Shared with a copy of the storage, which keeps reading it.
      const DiskPendingEdges& was = *edits.pending;
      if (own && own->extend(was.records.view()).ok())
        fresh->records = std::move(*own);
      else
        fresh->records = TESSEL_TRY(was.records.to_heap());
      fresh->first = was.first;
      fresh->first_sequence = was.first_sequence;
      fresh->plain = was.plain;
    } else {
      fresh->first = edits.edge_bound;
      fresh->first_sequence = edits.next_sequence;
      if (own) fresh->records = std::move(*own);
    }
    edits.pending = std::move(fresh);
  }
  DiskPendingEdges& p = *edits.pending;
  // The index by node covers the records before this one and is extended
  // by the next read that needs it.
  TESSEL_TRY(p.records.push(disk::EdgeEndpoints{source, target, connection_type.value}));
  p.plain.try_emplace(connection_type.value, EdgeRecord{{}, connection_type});
  const EdgeIndex e = edits.edge_bound++;
  ++edits.next_sequence;
  ++edits.pending_count;
  ++edits.type_delta[connection_type.value];
  if (in_block != nullptr) {
    *in_block = true;
  } else if (journal != nullptr) {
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

}  // namespace tessel::storage
