#include "graph/storage/backend/backend_write.h"

#include <algorithm>

#include "graph/storage/memory/heap_graph_write.h"

namespace tessel::storage {
namespace {

void push_written(CaptureState& state, NodeIndex n) { state.push(CapturedChange{NodeWritten{n}}); }

// The edge's removal as the log needs it: endpoints by type and id.
std::optional<ConnectionRemoved> edge_removal(const GraphBackend& inner, EdgeIndex e) {
  auto ends = edge_endpoints_by_index(inner, e);
  const EdgeRecord* rec = inner.heap().graph.edge(e);
  if (!ends || rec == nullptr) return std::nullopt;
  auto st = backend_node_type(inner, ends->first);
  auto tt = backend_node_type(inner, ends->second);
  auto sid = backend_node_id(inner, ends->first);
  auto tid = backend_node_id(inner, ends->second);
  if (!st || !tt || !sid || !tid) return std::nullopt;
  return ConnectionRemoved{std::move(*sid), std::move(*tid), rec->connection_type, *st, *tt};
}

// Marks a removed columnar node's row as gone in its type's store.
void tombstone_row(MemoryGraph& g, UndoJournal* journal, InternedKey type, std::uint32_t row) {
  auto it = g.column_stores.find(type);
  if (it == g.column_stores.end()) return;
  ColumnStore* l = &it->second.make_mut();
  std::uint32_t local = row;
  while (local >= l->row_count && l->tail) {
    local -= l->row_count;
    l = &l->tail.make_mut();
  }
  if (local >= l->row_count) return;
  if (l->removed_rows.size() < l->row_count) l->removed_rows.resize(l->row_count, 0);
  l->removed_rows[local] = 1;
  l->dirty = true;
  if (journal != nullptr) journal->push(undo::RowTombstoned{type, row});
}

}  // namespace

Result<NodeIndex> backend_add_node(GraphBackend& backend, NodeRecord record) {
  switch (backend.kind()) {
    case BackendKind::Memory:
    case BackendKind::Mapped: {
      UndoJournal* journal = backend.journal();
      MemoryGraph& g = backend.heap_mut();
      InternedKey type = record.node_type;
      NodeIndex n = TESSEL_TRY(g.graph.add_node(std::move(record)));
      if (g.slot_mirror && !g.vacated_nodes.empty()) g.vacated_nodes.pop_back();
      if (journal != nullptr) {
        journal->push(undo::NodeAdded{type, n});
        journal->created_nodes.insert(n);
        journal->imaged_nodes.insert(n);
      }
      return n;
    }
    case BackendKind::Recording: {
      CaptureState& state = *backend.recording();
      bool inline_props = record.inline_properties() != nullptr;
      NodeIndex n = TESSEL_TRY(backend_add_node(*state.inner, std::move(record)));
      if (inline_props) capture_node_identity(state, n, true);
      push_written(state, n);
      return n;
    }
  }
  return GraphError::internal("unknown backend variant", TESSEL_HERE);
}

Result<EdgeIndex> backend_add_edge(GraphBackend& backend, NodeIndex source, NodeIndex target, EdgeRecord record) {
  switch (backend.kind()) {
    case BackendKind::Memory:
    case BackendKind::Mapped: {
      UndoJournal* journal = backend.journal();
      MemoryGraph& g = backend.heap_mut();
      EdgeIndex e = TESSEL_TRY(g.graph.add_edge(source, target, std::move(record)));
      if (g.slot_mirror && !g.vacated_edges.empty()) g.vacated_edges.pop_back();
      if (journal != nullptr) {
        journal->push(undo::EdgeAdded{e});
        journal->created_edges.insert(e);
      }
      return e;
    }
    case BackendKind::Recording: {
      CaptureState& state = *backend.recording();
      capture_edge_identity(state, source, target, record.connection_type);
      EdgeIndex e = TESSEL_TRY(backend_add_edge(*state.inner, source, target, std::move(record)));
      state.push(CapturedChange{ConnectionWritten{e}});
      return e;
    }
  }
  return GraphError::internal("unknown backend variant", TESSEL_HERE);
}

Result<std::optional<NodeRecord>> backend_remove_node(GraphBackend& backend, NodeIndex n) {
  switch (backend.kind()) {
    case BackendKind::Memory:
    case BackendKind::Mapped: {
      if (backend.heap().graph.node(n) == nullptr) return std::optional<NodeRecord>{};
      UndoJournal* journal = backend.journal();
      MemoryGraph& g = backend.heap_mut();
      std::vector<EdgeIndex> incident = incident_edges(g.graph, n);
      if (journal != nullptr) {
        for (EdgeIndex e : incident) {
          auto ends = g.graph.endpoints(e);
          journal->push(undo::EdgeDeleted{e, ends->first, ends->second, *g.graph.edge(e)});
        }
      }
      std::optional<NodeRecord> removed = g.graph.remove_node(n);
      TESSEL_CHECK(removed.has_value(), "a live node is removed");
      if (g.slot_mirror) {
        g.vacated_edges.insert(g.vacated_edges.end(), incident.begin(), incident.end());
        g.vacated_nodes.push_back(n);
      }
      if (journal != nullptr) journal->push(undo::NodeDeleted{removed->node_type, n, *removed});
      // Journalled after the node, so rollback clears the row's mark before
      // it puts the node back.
      if (auto row = removed->row()) tombstone_row(g, journal, removed->node_type, *row);
      return removed;
    }
    case BackendKind::Recording: {
      CaptureState& state = *backend.recording();
      if (state.records_identity() && backend_node_record(*state.inner, n) != nullptr) {
        for (EdgeIndex e : incident_edges(state.inner->heap().graph, n)) {
          if (auto entry = edge_removal(*state.inner, e)) state.push(CapturedChange{std::move(*entry)});
        }
        capture_node_removal(state, n);
      }
      return backend_remove_node(*state.inner, n);
    }
  }
  return GraphError::internal("unknown backend variant", TESSEL_HERE);
}

std::optional<EdgeRecord> backend_remove_edge(GraphBackend& backend, EdgeIndex e) {
  switch (backend.kind()) {
    case BackendKind::Memory:
    case BackendKind::Mapped: {
      if (backend.heap().graph.edge(e) == nullptr) return std::nullopt;
      UndoJournal* journal = backend.journal();
      return remove_heap_edge(backend.heap_mut(), journal, e);
    }
    case BackendKind::Recording: {
      CaptureState& state = *backend.recording();
      std::optional<ConnectionRemoved> entry = edge_removal(*state.inner, e);
      std::optional<EdgeRecord> removed = backend_remove_edge(*state.inner, e);
      if (removed && entry) state.push(CapturedChange{std::move(*entry)});
      return removed;
    }
  }
  return std::nullopt;
}

namespace {

// Records a node change in every Recording layer whose inner backend holds
// the node; answers the innermost storage.
GraphBackend& note_node_change(GraphBackend& backend, NodeIndex n) {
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

}  // namespace

Result<void> backend_set_node_title(GraphBackend& backend, NodeIndex n, Value title) {
  GraphBackend& inner = note_node_change(backend, n);
  if (inner.heap().graph.node(n) == nullptr) return ok();
  UndoJournal* journal = inner.journal();
  return set_heap_node_title(inner.heap_mut(), journal, n, std::move(title));
}

Result<void> backend_set_node_property(GraphBackend& backend, NodeIndex n, InternedKey key, Value value) {
  GraphBackend& inner = note_node_change(backend, n);
  if (inner.heap().graph.node(n) == nullptr) return ok();
  UndoJournal* journal = inner.journal();
  return set_heap_node_property(inner.heap_mut(), journal, n, key, std::move(value));
}

void backend_install_column_store(GraphBackend& backend, InternedKey node_type, SharedColumnStore store) {
  backend.heap_mut().column_stores.insert_or_assign(node_type, std::move(store));
}

std::optional<SharedColumnStore> backend_remove_column_store(GraphBackend& backend, InternedKey node_type) {
  if (column_store_for_type(backend, node_type) == nullptr) return std::nullopt;
  auto node = backend.heap_mut().column_stores.extract(node_type);
  return std::move(node.mapped());
}

GraphBackend clone_backend(const GraphBackend& backend) {
  switch (backend.variant.index()) {
    case 0: return GraphBackend(MemoryBackend{std::get<0>(backend.variant).graph, {}});
    case 1: return GraphBackend(MappedBackend{std::get<1>(backend.variant).graph, {}});
    default: {
      const CaptureState& from = std::get<2>(backend.variant);
      CaptureState fresh(clone_backend(*from.inner));
      fresh.durable_capture = from.durable_capture;
      fresh.embedding_capture = from.embedding_capture;
      fresh.change_capture = from.change_capture;
      return GraphBackend(std::move(fresh));
    }
  }
}

void note_relationship_embedding_write(GraphBackend& backend, std::string_view connection_type, std::string_view column,
                                       std::vector<EdgeIndex> edges) {
  CaptureState* state = backend.recording();
  if (state == nullptr) return;
  state->embedding_capture = true;
  if (!state->durable_capture) return;
  state->push(CapturedChange{RelationshipStoreChanged{std::string(connection_type), std::string(column)}});
  const HeapGraph& g = state->inner->heap().graph;
  for (EdgeIndex e : edges) {
    const EdgeRecord* rec = g.edge(e);
    if (rec == nullptr) continue;
    auto ends = g.endpoints(e);
    capture_edge_identity(*state, ends->first, ends->second, rec->connection_type);
  }
}

void capture_node_identity(CaptureState& state, NodeIndex n, bool added) {
  if (!state.records_identity()) return;
  auto type = backend_node_type(*state.inner, n);
  auto id = backend_node_id(*state.inner, n);
  if (!type || !id) return;
  state.push(CapturedChange{NodeTouched{std::move(*id), *type, n, added}});
}

void capture_node_removal(CaptureState& state, NodeIndex n) {
  if (!state.records_identity()) return;
  auto type = backend_node_type(*state.inner, n);
  auto id = backend_node_id(*state.inner, n);
  if (!type || !id) return;
  state.push(CapturedChange{NodeRemoved{std::move(*id), *type}});
}

void capture_edge_identity(CaptureState& state, NodeIndex source, NodeIndex target, InternedKey connection_type) {
  if (!state.records_identity()) return;
  const GraphBackend& inner = *state.inner;
  auto st = backend_node_type(inner, source);
  auto tt = backend_node_type(inner, target);
  auto sid = backend_node_id(inner, source);
  auto tid = backend_node_id(inner, target);
  if (!st || !tt || !sid || !tid) return;
  GroupTouched entry{GroupIdentity{connection_type, *st, std::move(*sid), *tt, std::move(*tid)}, source, target, {}};
  const HeapGraph& g = inner.heap().graph;
  for (EdgeIndex e = g.first_out(source); e != kNoIndex; e = g.next_out(e)) {
    const EdgeRecord* rec = g.edge(e);
    if (rec == nullptr || g.endpoints(e)->second != target || rec->connection_type != connection_type) continue;
    entry.entries.push_back(GroupEntry{e, rec->properties});
  }
  std::sort(entry.entries.begin(), entry.entries.end(),
            [](const GroupEntry& a, const GroupEntry& b) { return a.edge < b.edge; });
  state.push(CapturedChange{std::move(entry)});
}

}  // namespace tessel::storage
