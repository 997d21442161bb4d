/*
 * Applies writes to a backend and keeps its side records in step: undo journal, lists of vacated
 * slots, capture log and text watch. The public functions mark the text watch where the write
 * calls for it and pass the work to a helper that switches on the kind. A Recording layer logs the
 * change and repeats the write on its inner backend, down to the disk, forked or heap storage. A
 * fork may turn into a plain graph before or after a write, so kind and storage pointers are read
 * after settling. What a removal destroys is read beforehand.
 */
#include "graph/storage/backend/backend_write.h"

#include <algorithm>

#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "graph/storage/memory/heap_graph_write.h"

namespace tessel::storage {
namespace {

void push_written(CaptureState& state, NodeIndex n) { state.push(CapturedChange{NodeWritten{n}}); }

// The edge's removal as the log needs it: endpoints by type and id.
std::optional<ConnectionRemoved> edge_removal(const GraphBackend& inner, EdgeIndex e) {
  // Must run while the edge and both its nodes are still live, since everything in the entry is
  // read from the backend. If a part is missing there is no entry at all; a null id is still a
  // value and does not count as missing.
  auto ends = edge_endpoints_by_index(inner, e);
  const EdgeRecord* rec = backend_edge_record(inner, e);
  if (!ends || rec == nullptr) return std::nullopt;
  auto st = backend_node_type(inner, ends->first);
  auto tt = backend_node_type(inner, ends->second);
  auto sid = backend_node_id(inner, ends->first);
  auto tid = backend_node_id(inner, ends->second);
  if (!st || !tt || !sid || !tid) return std::nullopt;
  return ConnectionRemoved{std::move(*sid), std::move(*tid), rec->connection_type, *st, *tt};
}

// Outgoing edges, then incoming ones; a self-loop once.
std::vector<EdgeIndex> backend_incident_edges(const GraphBackend& backend, NodeIndex n) {
  // The indices are copied out first, because an iterator must not be alive while the backend
  // changes and callers may remove what is listed.
  std::vector<EdgeIndex> out;
  EdgesIter outgoing = backend_edges_directed(backend, n, Direction::Outgoing);
  while (auto r = outgoing.next()) out.push_back(r->index);
  EdgesIter incoming = backend_edges_directed(backend, n, Direction::Incoming);
  while (auto r = incoming.next())
    if (r->source != n) out.push_back(r->index);
  return out;
}

// A fork whose whole-graph view was built has paid for its copy: it becomes
// that plain graph before its next write, so alternating whole-graph reads
// and writes never fold more than once. A fork whose readers have all gone
// folds into its base in place, so reads go back to the plain graph.
void settle_fork(GraphBackend& backend) {
  // This can change the kind of the backend, so callers settle before they switch on kind() or
  // take a storage pointer. Only the backend passed in is looked at: for a fork under a Recording
  // layer it has to be called on the inner backend.
  const ForkedStorage* fork = backend.forked();
  if (fork != nullptr && (fork->cache.built() || fork->base.is_unique())) collapse_overlay_in_place(backend);
}

// A fork whose overlay outgrew its limit becomes a plain heap graph; a fork
// that cannot be folded stays as it is (the write itself succeeded).
void check_overlay(GraphBackend& backend) {
  const ForkedStorage* fork = backend.forked();
  if (fork != nullptr && fork_exceeds_write_limit(*fork)) (void)collapse_overlay(backend);
}

}  // namespace

namespace {

// Adds the record to whichever storage lies below. A Recording layer calls this again on its inner
// backend, so nested layers each log the node once.
Result<NodeIndex> add_node_to(GraphBackend& backend, NodeRecord record) {
  settle_fork(backend);
  switch (backend.kind()) {
    case BackendKind::Disk: return disk_storage_add_node(*backend.disk_mut(), std::move(record));
    case BackendKind::Memory:
    case BackendKind::Mapped: {
      UndoJournal* journal = backend.journal();
      MemoryGraph& g = backend.heap_mut();
      InternedKey type = record.node_type;
      // A failed add returns from here, before the slot mirror and the journal are touched, so
      // both still match the graph.
      NodeIndex n = TESSEL_TRY(g.graph.add_node(std::move(record)));
      // The graph fills a vacated slot before it opens a new one, and the mirror drops its last
      // entry to match. With the mirror empty the node got a new slot and there is nothing to
      // drop.
      if (g.slot_mirror && !g.vacated_nodes.empty()) g.vacated_nodes.pop_back();
      if (journal != nullptr) {
        journal->push(undo::NodeAdded{type, n});
        journal->created_nodes.insert(n);
        journal->imaged_nodes.insert(n);
      }
      return n;
    }
    case BackendKind::Forked: return forked_add_node(*backend.forked(), std::move(record));
    case BackendKind::Recording: {
      CaptureState& state = *backend.recording();
      // Asked before the record is moved away, as it cannot be read afterwards.
      bool inline_props = record.inline_properties() != nullptr;
      NodeIndex n = TESSEL_TRY(add_node_to(*state.inner, std::move(record)));
      // The identity is read back from the inner backend by index, so it can only be taken after
      // the add. A node with a column row gets just the written entry below.
      if (inline_props) capture_node_identity(state, n, true);
      push_written(state, n);
      return n;
    }
  }
  return GraphError::internal("unknown backend variant", TESSEL_HERE);
}

Result<EdgeIndex> add_edge_to(GraphBackend& backend, NodeIndex source, NodeIndex target, EdgeRecord record) {
  settle_fork(backend);
  switch (backend.kind()) {
    case BackendKind::Disk: return disk_storage_add_edge(*backend.disk_mut(), source, target, std::move(record));
    case BackendKind::Memory:
    case BackendKind::Mapped: {
      UndoJournal* journal = backend.journal();
      MemoryGraph& g = backend.heap_mut();
      EdgeIndex e = TESSEL_TRY(g.graph.add_edge(source, target, std::move(record)));
      // Same rule as for nodes: the edge took the slot vacated last, if there was one.
      if (g.slot_mirror && !g.vacated_edges.empty()) g.vacated_edges.pop_back();
      if (journal != nullptr) {
        journal->push(undo::EdgeAdded{e});
        journal->created_edges.insert(e);
      }
      return e;
    }
    case BackendKind::Forked: {
      EdgeIndex e = TESSEL_TRY(forked_add_edge(*backend.forked(), source, target, std::move(record)));
      // The index is returned after a possible fold, so this relies on the fold keeping edge
      // indices as they are.
      check_overlay(backend);
      return e;
    }
    case BackendKind::Recording: {
      CaptureState& state = *backend.recording();
      // Taken before the add, so the entry lists the parallel edges without the new one. With
      // edges 4 and 7 in the group and 9 being added, the log holds {4, 7} and then the write of
      // 9.
      capture_edge_identity(state, source, target, record.connection_type);
      EdgeIndex e = TESSEL_TRY(add_edge_to(*state.inner, source, target, std::move(record)));
      state.push(CapturedChange{ConnectionWritten{e}});
      return e;
    }
  }
  return GraphError::internal("unknown backend variant", TESSEL_HERE);
}

Result<std::optional<NodeRecord>> remove_node_from(GraphBackend& backend, NodeIndex n) {
  settle_fork(backend);
  switch (backend.kind()) {
    case BackendKind::Disk: return disk_storage_remove_node(*backend.disk_mut(), n);
    case BackendKind::Memory:
    case BackendKind::Mapped: {
      // Asked through the read-only graph, so a miss does not request the mutable one. An unknown
      // node is no error: the result is ok and holds an empty optional.
      if (backend.heap().graph.node(n) == nullptr) return std::optional<NodeRecord>{};
      UndoJournal* journal = backend.journal();
      MemoryGraph& g = backend.heap_mut();
      // Listed before anything goes, since the slot mirror below needs the indices after the edges
      // have left the graph.
      std::vector<EdgeIndex> incident = incident_edges(g.graph, n);
      if (journal != nullptr) {
        // Each relationship leaves in the order the node's own removal would
        // take it, and its record moves into its undo record instead of
        // being copied there and then dropped.
        for (EdgeIndex e : incident) {
          // The endpoints must be read first; once the edge is removed its index has none.
          auto ends = g.graph.endpoints(e);
          std::optional<EdgeRecord> record = g.graph.remove_edge(e);
          TESSEL_CHECK(ends.has_value() && record.has_value(), "an incident relationship is live");
          journal->push(undo::EdgeDeleted{e, ends->first, ends->second, std::move(*record)});
        }
      }
      // With a journal the node has no edges left by now; without one this call takes them along
      // with the node.
      std::optional<NodeRecord> removed = g.graph.remove_node(n);
      TESSEL_CHECK(removed.has_value(), "a live node is removed");
      if (g.slot_mirror) {
        // The order counts because later adds pop from the end of each list. If the node's edges
        // are 5 and then 2, the next added edge drops 2 from the mirror.
        g.vacated_edges.insert(g.vacated_edges.end(), incident.begin(), incident.end());
        g.vacated_nodes.push_back(n);
      }
      // The journal gets a copy, as the record itself is still needed for its row and as the
      // return value.
      if (journal != nullptr) journal->push(undo::NodeDeleted{removed->node_type, n, *removed});
      // Journalled after the node, so rollback clears the row's mark before
      // it puts the node back.
      if (auto row = removed->row()) tombstone_store_row(g.column_stores, journal, removed->node_type, *row);
      return removed;
    }
    case BackendKind::Forked: {
      std::optional<NodeRecord> removed = TESSEL_TRY(forked_remove_node(*backend.forked(), n));
      // A miss leaves the overlay as it was, so its size is checked only after a real removal.
      if (removed) check_overlay(backend);
      return removed;
    }
    case BackendKind::Recording: {
      CaptureState& state = *backend.recording();
      if (state.notes_removals() && backend_node_record(*state.inner, n) != nullptr) {
        // The edges are logged before their node, and all of it before the removal, because types
        // and ids can no longer be read once the node is gone.
        for (EdgeIndex e : backend_incident_edges(*state.inner, n)) {
          if (auto entry = edge_removal(*state.inner, e)) state.push(CapturedChange{std::move(*entry)});
        }
        capture_node_removal(state, n);
      }
      return remove_node_from(*state.inner, n);
    }
  }
  return GraphError::internal("unknown backend variant", TESSEL_HERE);
}

// None means that the backend is not a plain heap graph and nothing was detached, so the caller
// has to take another way. Zero means that it is one and the nodes had no edges.
std::optional<std::uint64_t> detach_nodes_of(GraphBackend& backend, std::span<const NodeIndex> nodes) {
  settle_fork(backend);
  if (backend.kind() != BackendKind::Memory && backend.kind() != BackendKind::Mapped) return std::nullopt;
  UndoJournal* journal = backend.journal();
  MemoryGraph& g = backend.heap_mut();
  const std::vector<EdgeIndex> gone = g.graph.detach_nodes(
      nodes,
      [&](std::size_t count) {
        // Makes room for one record per detached edge up front, so the journal does not grow step
        // by step during the detach.
        if (journal != nullptr) journal->records.reserve(journal->records.size() + count);
      },
      [&](EdgeIndex e, NodeIndex source, NodeIndex target, EdgeRecord record) {
        if (journal == nullptr) return;
        // The journal's property holder takes over the list, and the undo record keeps what it
        // hands back. Without a journal the removed record is simply dropped.
        record.properties = journal->edge_properties.hold(std::move(record.properties));
        journal->push(undo::EdgeDeleted{e, source, target, std::move(record)});
      });
  // Appended in the order the graph reports, for the same reason as in a node's removal: the end
  // of the list is reused first.
  if (g.slot_mirror) g.vacated_edges.insert(g.vacated_edges.end(), gone.begin(), gone.end());
  return gone.size();
}

std::optional<EdgeRecord> remove_edge_from(GraphBackend& backend, EdgeIndex e) {
  settle_fork(backend);
  switch (backend.kind()) {
    case BackendKind::Disk: return disk_storage_remove_edge(*backend.disk_mut(), e);
    case BackendKind::Memory:
    case BackendKind::Mapped: {
      // A miss is answered from the read-only graph, before the mutable one is asked for.
      if (backend.heap().graph.edge(e) == nullptr) return std::nullopt;
      UndoJournal* journal = backend.journal();
      return remove_heap_edge(backend.heap_mut(), journal, e);
    }
    case BackendKind::Forked: {
      std::optional<EdgeRecord> removed = forked_remove_edge(*backend.forked(), e);
      if (removed) check_overlay(backend);
      return removed;
    }
    case BackendKind::Recording: {
      CaptureState& state = *backend.recording();
      // The log writes the group's remaining members: a removal named only
      // by its endpoints could not tell parallel relationships apart.
      if (const EdgeRecord* rec = backend_edge_record(*state.inner, e); rec != nullptr && state.records_identity())
        if (auto ends = edge_endpoints_by_index(*state.inner, e))
          capture_edge_identity(state, ends->first, ends->second, rec->connection_type);
      // Built while the edge is live, but pushed only after the inner backend confirms the
      // removal, so an unknown edge leaves no removal entry.
      std::optional<ConnectionRemoved> entry = edge_removal(*state.inner, e);
      std::optional<EdgeRecord> removed = remove_edge_from(*state.inner, e);
      if (removed && entry) state.push(CapturedChange{std::move(*entry)});
      return removed;
    }
  }
  return std::nullopt;
}

// Marks the relationships of the nodes in the text watch before they go.
void watch_incident_edges(const GraphBackend& backend, const TextWatch* watch, std::span<const NodeIndex> nodes) {
  // Without a relationship tracker there is nothing to mark, and the walk over the edges of all
  // the nodes is saved. Otherwise an edge between two listed nodes is marked twice, once from each
  // end.
  if (watch == nullptr || watch->relationships.empty()) return;
  for (NodeIndex n : nodes)
    for (EdgeIndex e : backend_incident_edges(backend, n))
      if (const EdgeRecord* rec = backend_edge_record(backend, e))
        watch_relationship_changed(*watch, rec->connection_type, e);
}

}  // namespace

Result<NodeIndex> backend_add_node(GraphBackend& backend, NodeRecord record) {
  // Kept aside because the record is moved into the add, while the text watch needs the type
  // afterwards. A failed add marks nothing.
  const InternedKey type = record.node_type;
  const NodeIndex n = TESSEL_TRY(add_node_to(backend, std::move(record)));
  // A new node lies at or above every tracker's mark unless it took a
  // vacated slot below it.
  if (const TextWatch* watch = find_text_watch(backend)) watch_node_changed(*watch, type, n);
  return n;
}

Result<RunNodeSlot> backend_add_run_node(GraphBackend& backend, NodeRecord record, const std::string& slots_path) {
  // Looks at the outer kind only: a disk storage under a Recording layer takes the ordinary path,
  // which logs the node, and answers false for the run flag.
  if (backend.kind() != BackendKind::Disk)
    return RunNodeSlot{TESSEL_TRY(backend_add_node(backend, std::move(record))), false};
  const InternedKey type = record.node_type;
  RunNodeSlot slot;
  // The storage sets in_run itself through the pointer; the caller learns from it whether the node
  // joined the run.
  slot.node = TESSEL_TRY(disk_storage_add_node(*backend.disk_mut(), std::move(record), &slot.in_run, slots_path));
  if (const TextWatch* watch = find_text_watch(backend)) watch_node_changed(*watch, type, slot.node);
  return slot;
}

Result<EdgeIndex> backend_add_edge(GraphBackend& backend, NodeIndex source, NodeIndex target, EdgeRecord record) {
  const InternedKey type = record.connection_type;
  const EdgeIndex e = TESSEL_TRY(add_edge_to(backend, source, target, std::move(record)));
  if (const TextWatch* watch = find_text_watch(backend)) watch_relationship_changed(*watch, type, e);
  return e;
}

Result<BulkEdgeSlot> backend_add_bulk_edge(GraphBackend& backend, NodeIndex source, NodeIndex target, EdgeRecord record,
                                           const std::string& pending_path) {
  // Any backend other than a bare disk storage, or an empty path, takes the ordinary add, and the
  // flag then says that the edge is in no block.
  if (backend.kind() != BackendKind::Disk || pending_path.empty())
    return BulkEdgeSlot{TESSEL_TRY(backend_add_edge(backend, source, target, std::move(record))), false};
  DiskStorage& s = *backend.disk_mut();
  const InternedKey type = record.connection_type;
  BulkEdgeSlot slot;
  slot.edge = TESSEL_TRY(disk_storage_add_plain_edge(s, source, target, type, pending_path, &slot.in_block));
  // The edge goes in plain, by endpoints and type alone. Properties are moved into its mutable
  // record afterwards, and an edge without any never asks for that record.
  if (!record.properties.empty()) {
    EdgeRecord* stored = disk_storage_edge_record_mut(s, slot.edge);
    TESSEL_CHECK(stored != nullptr, "a relationship just added is not live");
    stored->properties = std::move(record.properties);
  }
  if (const TextWatch* watch = find_text_watch(backend)) watch_relationship_changed(*watch, type, slot.edge);
  return slot;
}

// A removal does not mark the trackers: the graph takes the entity's
// documents out of its text indexes at once (and a rollback of a statement
// puts back into them what its catch-ups took).
Result<std::optional<NodeRecord>> backend_remove_node(GraphBackend& backend, NodeIndex n) {
  return remove_node_from(backend, n);
}

std::optional<std::uint64_t> backend_detach_nodes(GraphBackend& backend, std::span<const NodeIndex> nodes) {
  // Marking comes first because the edges and their types cannot be looked up after the detach. It
  // also happens when the detach then answers none.
  watch_incident_edges(backend, find_text_watch(backend), nodes);
  return detach_nodes_of(backend, nodes);
}

std::optional<EdgeRecord> backend_remove_edge(GraphBackend& backend, EdgeIndex e) {
  return remove_edge_from(backend, e);
}

namespace {

// Records a node change in every Recording layer whose inner backend holds
// the node; answers the innermost storage.
GraphBackend& note_node_change(GraphBackend& backend, NodeIndex n) {
  // Walks down through nested Recording layers, each with a log of its own. It runs before the
  // write, so the identity entry carries the node as it still stands.
  GraphBackend* b = &backend;
  while (CaptureState* state = b->recording()) {
    if (backend_node_record(*state->inner, n) != nullptr) {
      capture_node_identity(*state, n, false);
      push_written(*state, n);
    }
    b = state->inner.get();
  }
  return *b;
}

// Marks the node in the trackers of its type.
void watch_node(const GraphBackend& backend, NodeIndex n) {
  const TextWatch* watch = find_text_watch(backend);
  // Returns before the type lookup when no tracker follows nodes. An unknown node has no type and
  // marks nothing.
  if (watch == nullptr || watch->nodes.empty()) return;
  if (std::optional<InternedKey> type = backend_node_type(backend, n)) watch_node_changed(*watch, *type, n);
}

}  // namespace

// The order is fixed: mark the trackers, log in the Recording layers, settle the fork, then write.
// The storage kind is asked only after settling, as a fork may have become a plain graph by then.
// On a heap graph an unknown node answers ok without a change.
Result<void> backend_set_node_title(GraphBackend& backend, NodeIndex n, Value title) {
  watch_node(backend, n);
  GraphBackend& inner = note_node_change(backend, n);
  settle_fork(inner);
  if (ForkedStorage* fork = inner.forked()) return forked_set_node_title(*fork, n, std::move(title));
  if (DiskStorage* disk = inner.disk_mut()) return disk_storage_set_node_title(*disk, n, std::move(title));
  if (inner.heap().graph.node(n) == nullptr) return ok();
  UndoJournal* journal = inner.journal();
  return set_heap_node_title(inner.heap_mut(), journal, n, std::move(title));
}

// Follows the same order as the title write. The optional column word is handed on unread to the
// storage that does the write.
Result<void> backend_set_node_property(GraphBackend& backend, NodeIndex n, InternedKey key, Value value,
                                       std::optional<std::string_view> column_word) {
  watch_node(backend, n);
  GraphBackend& inner = note_node_change(backend, n);
  settle_fork(inner);
  if (ForkedStorage* fork = inner.forked())
    return forked_set_node_property(*fork, n, key, std::move(value), column_word);
  if (DiskStorage* disk = inner.disk_mut())
    return disk_storage_set_node_property(*disk, n, key, std::move(value), column_word);
  if (inner.heap().graph.node(n) == nullptr) return ok();
  UndoJournal* journal = inner.journal();
  return set_heap_node_property(inner.heap_mut(), journal, n, key, std::move(value), column_word);
}

// The caller changes the record through the returned pointer after this function has ended, so
// marks and log entries are made up front, even if the caller then changes nothing. Asking for the
// pointer counts as a write.
EdgeRecord* backend_edge_record_mut(GraphBackend& backend, EdgeIndex e) {
  if (const TextWatch* watch = find_text_watch(backend))
    if (const EdgeRecord* rec = backend_edge_record(backend, e))
      watch_relationship_changed(*watch, rec->connection_type, e);
  GraphBackend* b = &backend;
  while (CaptureState* state = b->recording()) {
    if (const EdgeRecord* rec = backend_edge_record(*state->inner, e)) {
      // Copies the properties of the whole group into the log before the caller can alter them.
      if (auto ends = edge_endpoints_by_index(*state->inner, e))
        capture_edge_identity(*state, ends->first, ends->second, rec->connection_type);
      state->push(CapturedChange{ConnectionWritten{e}});
    }
    b = state->inner.get();
  }
  // An unknown edge answers null here, before mutable access to the storage is requested.
  if (backend_edge_record(*b, e) == nullptr) return nullptr;
  if (DiskStorage* disk = b->disk_mut()) return disk_storage_edge_record_mut(*disk, e);
  return b->heap_mut().graph.edge_mut(e);
}

// Has no branch for a fork: backend_column_stores_for_write looks for one first and answers the
// fork's own map.
ColumnStoreMap& backend_column_stores_mut(GraphBackend& backend) {
  if (DiskStorage* disk = backend.innermost().disk_mut()) return disk_storage_column_stores_mut(*disk);
  return backend.heap_mut().column_stores;
}

NodeRecord* backend_node_record_mut(GraphBackend& backend, NodeIndex n) {
  // The caller may change anything, the type too: every tracker looks again.
  if (const TextWatch* watch = find_text_watch(backend)) watch_node_changed(*watch, std::nullopt, n);
  if (DiskStorage* disk = backend.innermost().disk_mut()) return disk_storage_node_mut(*disk, n);
  return backend.heap_mut().graph.node_mut(n);
}

ColumnStoreMap& backend_column_stores_for_write(GraphBackend& backend) {
  // Called on the innermost backend because settling looks at just the one it is given, and a
  // Recording layer on top would hide the fork.
  settle_fork(backend.innermost());
  if (ForkedStorage* fork = backend.innermost().forked()) return forked_column_stores_mut(*fork);
  return backend_column_stores_mut(backend);
}

// Replaces the store already held for the type, if there is one.
void backend_install_column_store(GraphBackend& backend, InternedKey node_type, SharedColumnStore store) {
  backend_column_stores_for_write(backend).insert_or_assign(node_type, std::move(store));
}

std::optional<SharedColumnStore> backend_remove_column_store(GraphBackend& backend, InternedKey node_type) {
  // Settles two things: a type without a store leaves the backend as it is, and the handle
  // extracted below is not empty when mapped() is called on it.
  if (column_store_for_type(backend, node_type) == nullptr) return std::nullopt;
  auto node = backend_column_stores_for_write(backend).extract(node_type);
  return std::move(node.mapped());
}

namespace {

// Builds a backend of the same content with as much shared as its kind allows. Pending state such
// as a capture log is not copied.
GraphBackend clone_variant(const GraphBackend& backend) {
  switch (backend.kind()) {
    case BackendKind::Memory: {
      const CowRef<MemoryGraph>& graph = std::get<MemoryBackend>(backend.variant).graph;
      // A memory graph is cloned as a fork over the shared graph. When no fork can be made, the
      // clone holds a second reference to the same graph.
      if (std::optional<ForkedStorage> fork = make_fork(graph)) return GraphBackend(std::move(*fork));
      return GraphBackend(MemoryBackend{graph, {}});
    }
    case BackendKind::Forked: {
      const ForkedStorage& fork = std::get<ForkedStorage>(backend.variant);
      // A fork over the clone limit is folded, so the clone starts as a plain memory graph. If the
      // fold fails the fork is cloned as it is, so cloning itself does not fail.
      if (fork_exceeds_clone_limit(fork)) {
        Result<MemoryGraph> folded = fork_for_snapshot(fork);
        if (folded.ok()) return GraphBackend(MemoryBackend{make_cow<MemoryGraph>(std::move(folded).value()), {}});
      }
      return GraphBackend(clone_fork(fork));
    }
    case BackendKind::Mapped: return GraphBackend(MappedBackend{std::get<MappedBackend>(backend.variant).graph, {}});
    case BackendKind::Disk: {
      const DiskStorage& disk = std::get<DiskStorage>(backend.variant);
      // The clone takes over the maps, nodes and edits of the source but gets a record arena of
      // its own.
      return GraphBackend(DiskStorage{
          disk.maps, disk.nodes, {}, disk.whole, disk.edits, disk.written, 0, nullptr, new_record_arena(0)});
    }
    case BackendKind::Recording: {
      const CaptureState& from = std::get<CaptureState>(backend.variant);
      // The inner backend goes through clone_backend, so a text watch set on an inner layer is
      // carried over too. The new layer starts without the changes logged so far; just the three
      // capture flags are copied.
      CaptureState fresh(clone_backend(*from.inner));
      fresh.durable_capture = from.durable_capture;
      fresh.embedding_capture = from.embedding_capture;
      fresh.change_capture = from.change_capture;
      return GraphBackend(std::move(fresh));
    }
  }
  return GraphBackend::memory();  // every variant is handled above
}

}  // namespace

GraphBackend clone_backend(const GraphBackend& backend) {
  GraphBackend out = clone_variant(backend);
  out.text_watch = backend.text_watch;
  return out;
}

// The outermost layer that has a watch decides. If that watch is empty the answer is null, and the
// layers below are not searched.
const TextWatch* find_text_watch(const GraphBackend& backend) {
  const GraphBackend* b = &backend;
  while (true) {
    if (b->text_watch) return b->text_watch->empty() ? nullptr : b->text_watch.get();
    const CaptureState* state = b->recording();
    if (state == nullptr) return nullptr;
    b = state->inner.get();
  }
}

void note_relationship_embedding_write(GraphBackend& backend, std::string_view connection_type, std::string_view column,
                                       std::vector<EdgeIndex> edges) {
  // Only the backend passed in is asked: when it is not a Recording layer the call does nothing.
  CaptureState* state = backend.recording();
  if (state == nullptr) return;
  // Set before the durable test, so the layer remembers the embedding write even when it keeps no
  // entries for it.
  state->embedding_capture = true;
  if (!state->durable_capture) return;
  state->push(CapturedChange{RelationshipStoreChanged{std::string(connection_type), std::string(column)}});
  for (EdgeIndex e : edges) {
    const EdgeRecord* rec = backend_edge_record(*state->inner, e);
    // An edge that is no longer live is passed over. For a live one the endpoints are taken as
    // present and read without a test.
    if (rec == nullptr) continue;
    auto ends = edge_endpoints_by_index(*state->inner, e);
    capture_edge_identity(*state, ends->first, ends->second, rec->connection_type);
  }
}

// Needs the node to be live in the inner backend: it runs after an add, with added true, and
// before a change, with added false. An unknown node logs nothing.
void capture_node_identity(CaptureState& state, NodeIndex n, bool added) {
  if (!state.records_identity()) return;
  auto type = backend_node_type(*state.inner, n);
  auto id = backend_node_id(*state.inner, n);
  if (!type || !id) return;
  state.push(CapturedChange{NodeTouched{std::move(*id), *type, n, added}});
}

void capture_node_removal(CaptureState& state, NodeIndex n) {
  // Must be called before the node is removed, or the lookups below find nothing and the removal
  // goes unlogged.
  if (!state.notes_removals()) return;
  auto type = backend_node_type(*state.inner, n);
  auto id = backend_node_id(*state.inner, n);
  if (!type || !id) return;
  state.push(CapturedChange{NodeRemoved{std::move(*id), *type}});
}

// Logs a group: all edges of one type from source to target, each with a copy of its properties as
// they stand now. The group is logged even when it has no members yet, as before its first edge is
// added.
void capture_edge_identity(CaptureState& state, NodeIndex source, NodeIndex target, InternedKey connection_type) {
  if (!state.records_identity()) return;
  const GraphBackend& inner = *state.inner;
  auto st = backend_node_type(inner, source);
  auto tt = backend_node_type(inner, target);
  auto sid = backend_node_id(inner, source);
  auto tid = backend_node_id(inner, target);
  if (!st || !tt || !sid || !tid) return;
  GroupTouched entry{GroupIdentity{connection_type, *st, std::move(*sid), *tt, std::move(*tid)}, source, target, {}};
  EdgesIter parallel = backend_edges_connecting(inner, source, target);
  while (auto r = parallel.next()) {
    // The walk yields edges of each type between the two nodes, so the type is tested here.
    if (r->record == nullptr || r->record->connection_type != connection_type) continue;
    entry.entries.push_back(GroupEntry{r->index, r->record->properties});
  }
  // The walk runs from the newest edge and reused slots can mix up the indices, so the entries are
  // sorted. KNOWS edges met as 7 and then 2, with a LIVES_IN edge 5 between them, are logged as 2,
  // 7.
  std::sort(entry.entries.begin(), entry.entries.end(),
            [](const GroupEntry& a, const GroupEntry& b) { return a.edge < b.edge; });
  state.push(CapturedChange{std::move(entry)});
}

}  // namespace tessel::storage
