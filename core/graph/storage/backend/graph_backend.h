// GraphBackend: the storage of a graph's nodes, edges and property columns,
// a tagged union over the storage variants. Every read goes through the
// dispatching operations below, which switch on the variant; callers hold a
// NodeIndex or EdgeIndex and never look at the variant.
//
// Variants built so far, with their fixed tags: Memory (0), a heap graph
// behind a shared pointer; Forked (1), a copy-on-write overlay over a shared
// heap graph (see forked_storage.h); Mapped (2), the same shape as Memory
// whose property columns live in files; Disk (3), a loaded disk graph read
// from its generation's maps (see disk/disk_storage.h), which becomes Mapped
// on its first write; Recording (4), a wrapper that
// captures every write (see recording/capture_state.h) and is looked through
// by every read. Reads treat Memory and Mapped alike. Reads never fail on a
// bad index: an index beyond the slots, a vacant slot or a node removed in a
// fork reads as none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <absl/container/flat_hash_set.h>
#include <absl/functional/function_ref.h>

#include "datatypes/result.h"
#include "graph/storage/backend/forked_storage.h"
#include "graph/storage/change_tracker.h"
#include "graph/storage/disk/disk_storage.h"
#include "graph/storage/memory/heap_graph.h"
#include "graph/storage/node_view/node_view.h"
#include "graph/storage/recording/capture_state.h"
#include "graph/storage/undo_journal.h"

namespace tessel::storage {

enum class BackendKind : std::uint8_t { Memory = 0, Forked = 1, Mapped = 2, Disk = 3, Recording = 4 };

struct MemoryBackend {
  CowRef<MemoryGraph> graph;
  JournalSlot journal;
};
struct MappedBackend {
  CowRef<MemoryGraph> graph;
  JournalSlot journal;
};

struct GraphBackend {
  std::variant<MemoryBackend, ForkedStorage, MappedBackend, DiskStorage, CaptureState> variant;
  // The text index trackers its writes mark; copies share it. Looked up
  // through Recording layers (the first one found counts).
  std::shared_ptr<const TextWatch> text_watch;

  explicit GraphBackend(MemoryBackend b) : variant(std::move(b)) {}
  explicit GraphBackend(ForkedStorage f) : variant(std::move(f)) {}
  explicit GraphBackend(MappedBackend b) : variant(std::move(b)) {}
  explicit GraphBackend(DiskStorage d) : variant(std::move(d)) {}
  explicit GraphBackend(CaptureState s) : variant(std::move(s)) {}
  // A copy is an independent backend (see clone_backend): heap graphs are
  // shared until either side writes, a journal is never copied, and a
  // Recording wrapper starts with empty lists and the same flags.
  GraphBackend(const GraphBackend& other);
  GraphBackend& operator=(const GraphBackend& other);
  GraphBackend(GraphBackend&&) noexcept = default;
  GraphBackend& operator=(GraphBackend&&) noexcept = default;
  ~GraphBackend() = default;

  static GraphBackend memory() { return GraphBackend(MemoryBackend{make_cow<MemoryGraph>(), {}}); }
  static GraphBackend mapped() { return GraphBackend(MappedBackend{make_cow<MemoryGraph>(), {}}); }

  BackendKind kind() const {
    switch (variant.index()) {
      case 0: return BackendKind::Memory;
      case 1: return BackendKind::Forked;
      case 2: return BackendKind::Mapped;
      case 3: return BackendKind::Disk;
      default: return BackendKind::Recording;
    }
  }
  CaptureState* recording() { return std::get_if<CaptureState>(&variant); }
  const CaptureState* recording() const { return std::get_if<CaptureState>(&variant); }
  ForkedStorage* forked() { return std::get_if<ForkedStorage>(&variant); }
  const ForkedStorage* forked() const { return std::get_if<ForkedStorage>(&variant); }
  const DiskStorage* disk() const { return std::get_if<DiskStorage>(&variant); }
  DiskStorage* disk_mut() { return std::get_if<DiskStorage>(&variant); }
  // The storage under every Recording layer.
  const GraphBackend& innermost() const;
  GraphBackend& innermost();

  // The heap graph of the innermost storage. A fork answers base plus
  // overlay, folded once per change into a graph of its own; a disk storage
  // its whole graph, built once.
  const MemoryGraph& heap() const;
  // Exclusive access to the heap graph (copied first when shared). A fork
  // is collapsed into a plain Memory backend first, a disk storage turned
  // into a Mapped backend over its whole graph.
  MemoryGraph& heap_mut();
  // The innermost storage's statement undo journal, when one is installed.
  UndoJournal* journal() const;
  void install_journal();
  std::unique_ptr<UndoJournal> take_journal();
};

// An independent backend, carrying no journal: a Memory graph whose slot
// mirror is on becomes a fork over the shared graph (otherwise both share it
// until either side writes); a fork whose overlay outgrew its clone limit is
// collapsed into a new Memory graph, else copied over the same base; Mapped
// shares the heap graph until either side writes (the column stores stay
// shared until their next write); a disk storage shares its maps and node
// graph and its whole-graph heap; a Recording wrapper clones its inner
// backend and starts with empty lists, the same flags and a fresh node-key
// map.
// The copy keeps the text watch.
GraphBackend clone_backend(const GraphBackend& backend);

// The text watch of the backend or of the first Recording layer's inner
// storage that has one; null when there is none or it is empty.
const TextWatch* find_text_watch(const GraphBackend& backend);

// Turns the innermost Forked backend (under any Recording wrappers, which
// stay) into a Memory backend holding base plus overlay, folding into the
// base itself when nothing else holds it. Never fails: a fold that cannot be
// done leaves the fork as it was.
void collapse_overlay_in_place(GraphBackend& backend);
// As above, folding into a copy when the base is shared. Other variants are
// left as they are. Fails (the fork kept, overlay unchanged) only when the
// overlay cannot be folded.
Result<void> collapse_overlay(GraphBackend& backend);

using ColumnStoreMap = absl::flat_hash_map<InternedKey, SharedColumnStore, InternedKeyHash>;

// The innermost storage's node slot bound (live and vacant slots), and
// every live node with its record, ascending, for readers of nodes alone: a
// disk storage answers from its node slots without a heap graph.
std::uint32_t backend_node_bound(const GraphBackend& backend);
void for_each_backend_node(const GraphBackend& backend, absl::FunctionRef<void(NodeIndex, const NodeRecord&)> f);

const NodeRecord* backend_node_record(const GraphBackend& backend, NodeIndex n);
// As backend_node_record, for a reader that keeps nothing of the record past
// its own call: a disk graph's mapped node is made in `scratch` instead of
// being held by the storage until the read ends.
const NodeRecord* backend_node_record_into(const GraphBackend& backend, NodeIndex n, NodeRecord& scratch);
// A read guard on the record arena of the storage under any wrappers (a
// disk storage), held by an operation that reads the graph for its whole
// length: the records its thread reads from the maps meanwhile stay valid
// until it ends and are freed once no older guard is left. The empty guard
// for any other storage.
ArenaGuard begin_arena_guard(const GraphBackend& backend);
// The damage a disk storage's block checks found in its mapped files as
// they were read (block_check.h): a statement that read a damaged block, and
// every statement after it, fails with this error. Ok for any other storage.
Result<void> storage_damage(const GraphBackend& backend);
// Where files read with the storage record the damage their block checks
// find (so that storage_damage answers it); null for a storage without one.
std::shared_ptr<indexes::StorageDamage> storage_damage_sink(const GraphBackend& backend);
// Asks for a heap graph's node slot ahead of a read (a disk or forked
// storage: nothing).
void prefetch_node_record(const GraphBackend& backend, NodeIndex n);
std::optional<InternedKey> backend_node_type(const GraphBackend& backend, NodeIndex n);
std::optional<Value> backend_node_id(const GraphBackend& backend, NodeIndex n);
std::optional<Value> backend_node_title(const GraphBackend& backend, NodeIndex n);
std::optional<Value> node_property_by_index(const GraphBackend& backend, NodeIndex n, InternedKey key);
std::optional<NodeView> resolve_node_view(const GraphBackend& backend, NodeIndex n);
// As resolve_node_view, its record made as backend_node_record_into makes it.
std::optional<NodeView> resolve_node_view_into(const GraphBackend& backend, NodeIndex n, NodeRecord& scratch);
const SharedColumnStore* column_store_for_type(const GraphBackend& backend, InternedKey node_type);
const ColumnStoreMap& iter_column_stores(const GraphBackend& backend);
std::optional<std::pair<NodeIndex, NodeIndex>> edge_endpoints_by_index(const GraphBackend& backend, EdgeIndex e);
const EdgeRecord* backend_edge_record(const GraphBackend& backend, EdgeIndex e);
std::optional<Value> backend_edge_property(const GraphBackend& backend, EdgeIndex e, InternedKey key);
std::uint64_t backend_edge_count(const GraphBackend& backend);
// The innermost storage's relationship slot bound: live and removed slots
// (on disk storage the mapped, pending and added ones).
std::uint32_t backend_edge_bound(const GraphBackend& backend);
std::uint64_t backend_node_count(const GraphBackend& backend);

// Adds the names of the view's non-null properties to names, skipping
// reserved names ("id", "type", "title", "git_sha", "updated_at",
// "modified_by"). Returns true when some key had no name in the interner
// (also when the interner is empty).
Result<bool> node_property_names(absl::flat_hash_set<std::string>& names, const NodeView& view,
                                 const StringInterner& interner);

}  // namespace tessel::storage
