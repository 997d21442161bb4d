// DiskStorage: the storage of a loaded disk graph, answered from the
// read-only maps of its generation instead of a heap graph rebuilt from them.
//
// Node records are read from the mapped node slots (type and column row):
// the record a reader is handed for a mapped node is made for the read and
// placed in the storage's record arena under the reading thread's guard on
// it (record_arena.h), freed once no guard that could use it is left
// (liveness and type checks read the slot alone); the node types' column
// stores hold ids, titles and properties. Relationships are never copied:
// endpoints, connection types and both adjacency directions are read from
// the mapped endpoint records and CSR arrays, and a relationship's
// properties are decoded from the mapped property heap into the arena when
// read (relationships without properties share one record per connection
// type). A read on a thread without a guard on the arena is an internal
// fault of its caller: its record is kept apart until the arena is cleared
// or dropped, and the fault is noted for the caller's entry to report.
//
// Writes stay in the storage: node edits go to an overlay over the mapped
// slots (`nodes`: records of nodes added or changed since the maps were
// written, mapped slots vacated, the free node slots and slot bound a heap
// graph would have) beside the column stores, copied first when shared;
// relationship edits go to an overlay
// over the maps (`edits`): relationships added since the maps were written
// (with their endpoints, in creation order per node), mapped relationships
// removed, mapped relationships whose properties changed, and the free edge
// slots and slot bound a heap graph holding the same graph would have, so
// indices are handed out as it hands them out. Reads look at the overlay
// first, then the maps. A save writes a new generation from the maps plus
// the overlay; the maps are never written.
//
// Readers that need a whole heap graph get one built on first use (the
// `nodes` graph plus every relationship) and kept until the storage is
// dropped or written. A caller that must write a heap graph directly
// (GraphBackend::heap_mut) turns the storage into a plain mapped heap graph
// over the whole graph.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/node_hash_map.h>
#include <absl/functional/function_ref.h>

#include "datatypes/result.h"
#include "graph/storage/backend/forked_storage.h"
#include "graph/storage/disk/element_files.h"
#include "graph/storage/disk/record_arena.h"
#include "graph/storage/mapped/mmap_vec.h"
#include "graph/storage/memory/heap_graph.h"
#include "graph/storage/undo_journal.h"
#include "platform/mutex.h"

namespace tessel::storage {

struct DiskGenerationMaps;

// The whole-graph heap of a disk storage, built on first use and shared by
// the copies of the storage (all of them read the same maps and nodes).
struct DiskHeapCache {
  struct State {
    Mutex mu;
    CowRef<MemoryGraph> full ABSL_GUARDED_BY(mu);
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  bool built() const {
    MutexLock lock(state->mu);
    return static_cast<bool>(state->full);
  }
};

struct DiskPendingEdges;

// The arrays of a storage built before its save, in `dir` (its "seg_000",
// "seg_manifest.json" and header), while the storage's write count is
// `writes`; the directory is the builder's, removed with it, or, with
// `removes_dir`, when the last storage (or copy) holding them lets go.
struct DiskArraysAhead {
  std::string dir;
  std::uint64_t writes = 0;
  bool removes_dir = false;

  DiskArraysAhead() = default;
  DiskArraysAhead(const DiskArraysAhead&) = delete;
  DiskArraysAhead& operator=(const DiskArraysAhead&) = delete;
  ~DiskArraysAhead();
};

// The relationship edits of a disk storage since its maps were written.
struct DiskEdgeEdits {
  struct Added {
    NodeIndex source = kNoIndex;
    NodeIndex target = kNoIndex;
    EdgeRecord record;
    std::uint64_t sequence = 0;  // creation order
  };
  absl::flat_hash_map<EdgeIndex, Added> added;
  // Per direction (0 outgoing, 1 incoming): node -> its added edges, oldest first.
  std::array<absl::flat_hash_map<NodeIndex, std::vector<EdgeIndex>>, 2> by_node;
  IndexBits removed;  // mapped and pending edges removed (an added edge may reuse the slot)
  std::uint32_t removed_count = 0;
  // Mapped edges whose properties changed, with their whole record.
  absl::flat_hash_map<EdgeIndex, EdgeRecord> changed;
  // Live edges per connection type, as a change of the maps' counts.
  absl::flat_hash_map<std::uint64_t, std::int64_t> type_delta;
  std::vector<EdgeIndex> free_edges;  // most recently vacated last
  EdgeIndex edge_bound = 0;
  std::uint64_t next_sequence = 0;
  // Relationships a bulk load appended in one run, without properties, as
  // 16-byte records in a file instead of one entry of `added` each
  // (disk_pending_edges.h); appended to only while no copy shares them.
  // A pending relationship removed later is marked in `removed`; one whose
  // properties change is in `changed`.
  std::shared_ptr<DiskPendingEdges> pending;
  std::uint32_t pending_count = 0;  // records in `pending`, removed ones included

  bool structural() const { return !added.empty() || removed_count != 0 || pending_count != 0; }
  bool empty() const { return !structural() && changed.empty(); }
};

// Nodes a bulk load appended as bare 16-byte slots (type, column row, flags)
// in a file of its build directory instead of one record each: slot i is
// node `first + i`. Flag bit 0 marks a live node, bit 1 a node placed at its
// column row (without it the node has no properties yet). Appended to and
// changed only while one storage holds them; once shared they are only read.
// A reader handed a node's record gets one made from its slot, a chunk at a
// time, kept until the slots change or the load lets them go.
struct DiskSlotNodes {
  static constexpr std::uint32_t kPlaced = 2;
  static constexpr std::uint32_t kRecordChunk = 16;

  MmapOrVec<disk::NodeSlot> slots;
  NodeIndex first = 0;
  mutable Mutex mu;
  mutable absl::flat_hash_map<std::uint32_t, std::unique_ptr<NodeRecord[]>> chunks ABSL_GUARDED_BY(mu);

  std::uint64_t len() const { return slots.len(); }
  bool holds(NodeIndex n) const { return n >= first && n - first < slots.len(); }
};

// The node side of a disk storage: the column stores of its node types and
// the node edits since its maps were written. A node's record is its entry
// in `records` when it has one, else none when its slot is in `vacated`,
// else the one its appended slot (`slot_nodes`) or mapped slot gives.
struct DiskNodes {
  absl::flat_hash_map<InternedKey, SharedColumnStore, InternedKeyHash> column_stores;
  absl::node_hash_map<NodeIndex, NodeRecord> records;  // added or changed since the maps
  IndexBits vacated;                                   // mapped or appended slots whose record is gone
  std::shared_ptr<DiskSlotNodes> slot_nodes;           // nodes a bulk load appended as slots
  std::vector<NodeIndex> free_nodes;                   // most recently vacated last
  NodeIndex node_bound = 0;
  std::uint32_t live = 0;
};

struct DiskStorage {
  std::shared_ptr<const DiskGenerationMaps> maps;  // shared by every copy, never written
  CowRef<DiskNodes> nodes;                         // node edits and column stores
  JournalSlot journal;
  DiskHeapCache whole;
  CowRef<DiskEdgeEdits> edits;  // empty until the first relationship write
  // Set by the first write of any kind since the maps were written.
  bool written = false;
  // Counts every write; arrays built ahead (disk_storage_files.h) hold for
  // the count they were built at.
  std::uint64_t writes = 0;
  std::shared_ptr<const DiskArraysAhead> ahead;
  // Where a read made under a guard of the calling thread places the records
  // it builds from the maps (record_arena.h); a copy of the storage has its
  // own.
  std::shared_ptr<RecordArena> arena = new_record_arena(1024);
};

// Maps the arrays of the generation read-only (".bin.zst" forms expanded
// into `expand_dir`) and checks what readers rely on before their first
// read, without reading every relationship: the header, the array sizes,
// ascending offsets, the live node count against the header's, the free
// lists vacant. Relationships are checked as they are read (a CSR entry is
// served only when its endpoint record agrees). None when the CSR arrays
// cannot serve the maps (missing, or fewer entries than live
// relationships): the caller rebuilds a heap graph instead.
// With `groups`, the live node slots by type are left there, as the open's
// one pass over the slots found them: the types in the order the slots first
// name them, each type's slots ascending (nothing when there are no maps).
struct DiskTypeNodes {
  InternedKey type;
  std::vector<NodeIndex> nodes;
};
// With `filed`, the node lists of the generation's type index (each type's
// live slots ascending, read in place): when the slots are checked as they
// are read and the lists account for every live slot the header counts,
// the live slots and the rows per type are taken from them and the slots
// are not read at the open; otherwise the slots are surveyed as without.
// The slots are then compared with the lists as their blocks are read.
struct DiskTypeList {
  InternedKey type;
  std::span<const NodeIndex> nodes;
};
struct DiskFiledTypes {
  std::shared_ptr<const void> owner;  // keeps the lists' memory
  std::vector<DiskTypeList> lists;
};
Result<std::optional<std::shared_ptr<const DiskGenerationMaps>>> open_disk_generation_maps(
    const std::string& generation_dir, const std::string& expand_dir, std::vector<DiskTypeNodes>* groups = nullptr,
    const DiskFiledTypes* filed = nullptr);

// Asks the system to start reading the file-mapped offsets arrays of the
// maps in now (a hint only: nothing fails, a heap array is passed over).
void prefetch_hot_regions(const DiskGenerationMaps& maps);

// The damage the block checks of the maps' large arrays found as they were
// read (block_check.h): ok while none was found, and for a storage without
// maps.
Result<void> disk_storage_damage(const DiskStorage& s);
// The sink of the maps' checks, for the other files of the generation read
// as the storage serves it (its column files): the first sink of the maps
// the storage has read since its open, carried over saves (null without
// maps).
std::shared_ptr<indexes::StorageDamage> disk_storage_damage_sink(const DiskStorage& s);
// Notes, on the calling thread, that it reads the storage under a guard;
// `take_disk_read_damage` then answers the damage those reads met (or met
// before), once, and clears the notes.
void note_disk_read(const DiskStorage& s);
std::optional<GraphError> take_disk_read_damage();

// The generation's edge slot bound and its free edge slots (header order).
std::uint32_t disk_maps_edge_bound(const DiskGenerationMaps& maps);
const std::vector<EdgeIndex>& disk_maps_free_edges(const DiskGenerationMaps& maps);
// The live node slots of each node type (by type key), as the open counted them.
const absl::flat_hash_map<std::uint64_t, std::uint32_t>& disk_maps_type_counts(const DiskGenerationMaps& maps);

// Node reads: the record (null for a vacant or unknown slot; for a mapped
// node, valid until the calling thread's guard on the storage's arena ends;
// read without one, an internal fault, until the arena is cleared), the slot
// bound, live nodes, and every live node ascending.
const NodeRecord* disk_storage_node(const DiskStorage& s, NodeIndex n);
// As disk_storage_node, but a mapped node's record is made in `scratch`
// (valid until `scratch` is next written) instead of the arena: a reader
// that keeps nothing of the record past its own call holds no record per
// node it reads, however many nodes the statement walks.
const NodeRecord* disk_storage_node_into(const DiskStorage& s, NodeIndex n, NodeRecord& scratch);
// A live node's type (none for a vacant slot), read without making its record.
std::optional<InternedKey> disk_storage_node_type(const DiskStorage& s, NodeIndex n);
std::uint32_t disk_storage_node_bound(const DiskStorage& s);
// Whether the storage's nodes are exactly its maps' live slots: none added,
// changed or removed since the maps were opened.
bool disk_storage_nodes_as_mapped(const DiskStorage& s);
std::uint64_t disk_storage_node_count(const DiskStorage& s);
void disk_storage_for_each_node(const DiskStorage& s, absl::FunctionRef<void(NodeIndex, const NodeRecord&)> f);

// Relationship reads.
std::uint32_t disk_storage_edge_bound(const DiskStorage& s);
std::uint64_t disk_storage_edge_count(const DiskStorage& s);
std::optional<std::pair<NodeIndex, NodeIndex>> disk_storage_endpoints(const DiskStorage& s, EdgeIndex e);
const EdgeRecord* disk_storage_edge_record(const DiskStorage& s, EdgeIndex e);
// A live relationship's connection type (none for a vacant slot), read from
// its endpoint record or its edit without decoding its properties.
std::optional<InternedKey> disk_storage_edge_type(const DiskStorage& s, EdgeIndex e);
// Every live relationship whose properties may hold a node reference, in
// index order, with its connection type and properties: a mapped one only
// when its stored record holds the byte of the reference's value tag, its
// properties decoded from the property heap for the call alone, without
// filling the record cache that reads keep.
void disk_storage_for_each_edge_maybe_with_node_refs(
    const DiskStorage& s, absl::FunctionRef<void(EdgeIndex, InternedKey, std::span<const KeyValue>)> f);
// The node's relationships in one direction, newest (highest index) first,
// the order a heap graph rebuilt from the same arrays lists them in.
void disk_storage_edges_of(const DiskStorage& s, NodeIndex n, bool outgoing, std::vector<EdgeIndex>& out);
// Whether some live relationship has the connection type.
bool disk_storage_has_connection_type(const DiskStorage& s, InternedKey connection_type);
// Live relationships per connection type (the maps' counts moved by the
// edits since), without reading the relationships.
absl::flat_hash_map<std::uint64_t, std::uint64_t> disk_storage_edge_type_counts(const DiskStorage& s);

// Writes. Each keeps the statement journal (when installed) as the heap
// graph's own writes do and drops the whole-graph view. A node's removal
// removes its relationships first (outgoing, then incoming, newest first).
// `in_run`, when given, is set when the node took the next slot node (see
// the add's own comment): that slot is not journalled here, and the caller
// journals it as part of a run of consecutive slots. Any other slot is
// journalled as before. `slots_path`, when given, is where the slot nodes
// are kept when this add makes their array (a file of the working
// directory, so that the kernel can write them back and evict them; on the
// heap when it is empty or the file cannot be made).
Result<NodeIndex> disk_storage_add_node(DiskStorage& s, NodeRecord record, bool* in_run = nullptr,
                                        const std::string& slots_path = {});
Result<EdgeIndex> disk_storage_add_edge(DiskStorage& s, NodeIndex source, NodeIndex target, EdgeRecord record);
Result<std::optional<NodeRecord>> disk_storage_remove_node(DiskStorage& s, NodeIndex n);
std::optional<EdgeRecord> disk_storage_remove_edge(DiskStorage& s, EdgeIndex e);
// A live node's record for an in-place change (a mapped one is copied into
// the overlay first); null for a vacant slot.
NodeRecord* disk_storage_node_mut(DiskStorage& s, NodeIndex n);
// The column stores for writing (the node side copied first when shared).
absl::flat_hash_map<InternedKey, SharedColumnStore, InternedKeyHash>& disk_storage_column_stores_mut(DiskStorage& s);
// A node's title or property, into its type's column store when the store
// takes it, else into its record (journalled as a heap graph's writes are).
Result<void> disk_storage_set_node_title(DiskStorage& s, NodeIndex n, Value title);
Result<void> disk_storage_set_node_property(DiskStorage& s, NodeIndex n, InternedKey key, Value value,
                                            std::optional<std::string_view> column_word = std::nullopt);

// Adds a live node of the type whose record is its slot alone (no id, title
// or properties), as a bulk load adds it: appended to the storage's slot
// nodes, which are made on first use in a new file at `slots_path` (created
// exclusively; on the heap when the path is empty or the file cannot be
// made). Added as `disk_storage_add_node` adds it when a freed slot is
// handed out first or a node was added otherwise since the last slot node.
Result<NodeIndex> disk_storage_add_slot_node(DiskStorage& s, InternedKey type, const std::string& slots_path);
// Sets a live node's type, and its column row when given, leaving the rest
// of its record as it is: in its slot when it is an unshared slot node
// without a record of its own, else in its record. False for a vacant slot.
bool disk_storage_place_node(DiskStorage& s, NodeIndex n, InternedKey type, std::optional<std::uint32_t> row);
// Lets go of the records made from slot nodes for readers (they are made
// again when read). REQUIRES: no reader holds one.
void disk_storage_drop_slot_records(const DiskStorage& s);
// The number of slots appended as slot nodes (live or not).
std::uint64_t disk_storage_slot_node_count(const DiskStorage& s);

// The record of a live relationship for an in-place change of its
// properties (a mapped one is copied into the overlay first); null for a
// vacant slot.
EdgeRecord* disk_storage_edge_record_mut(DiskStorage& s, EdgeIndex e);
// The relationships added since the maps were written.
std::vector<EdgeIndex> disk_storage_added_edges(const DiskStorage& s);

// Frees every record of the storage's arena (under its guard lock, so no
// guard begins or ends meanwhile); only where the caller has the storage to
// itself and no reference a read handed out is still in use.
void clear_pinned_records(DiskStorage& s);

// The whole graph as one heap graph, built once (see above).
const MemoryGraph& disk_storage_heap_view(const DiskStorage& s);
// The whole heap graph, handed over for writing (shared with the storage's
// copies until written); the storage is left empty.
CowRef<MemoryGraph> disk_storage_take_heap(DiskStorage& s);

}  // namespace tessel::storage
