// Plain reads of a graph's nodes and relationships by index, for the callers
// outside the engine (the Python binding): counts, a node's type, id, title,
// properties and record, a relationship's ends and record, the walks over
// every live node and relationship and over a node's relationships, and the
// read guard an operation holds for its whole length. They answer engine
// values and read through the storage as the engine itself does; every one
// is inline over the storage's own operation, so a bulk read costs what the
// storage's read costs, and the header stands alone (no source file).
//
// Reads never fail on a bad index: an index beyond the slots, a vacant slot
// or a removed node reads as none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/backend/node_record_reads.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/node_view/node_access.h"

namespace tessel {

// A read guard on the records a disk graph's maps hand out: held by an
// operation that reads the graph for its whole length, the records its
// thread reads meanwhile stay valid until it ends. Empty for any other
// storage.
using GraphReadGuard = storage::ArenaGuard;
inline GraphReadGuard begin_graph_read(const DirGraph& g) { return storage::begin_arena_guard(g.backend); }

// A new empty graph, stamped as DirGraph::create() stamps it, whose property
// columns live in files ("mapped") with no memory limit of its own.
inline DirGraph create_mapped_graph() {
  DirGraph g = DirGraph::create();
  g.backend = storage::GraphBackend::mapped();
  g.memory_limit = 0;  // its property columns go out to files
  return g;
}

// --- Counts ---

inline std::uint64_t graph_node_count(const DirGraph& g) { return storage::backend_node_count(g.backend); }
inline std::uint64_t graph_relationship_count(const DirGraph& g) { return storage::backend_edge_count(g.backend); }
// The node slot bound: every node index is below it (live and vacant slots).
inline std::uint32_t graph_node_bound(const DirGraph& g) { return storage::backend_node_bound(g.backend); }
// Whether the graph's storage is a copy-on-write fork over a shared one.
inline bool graph_storage_is_forked(const DirGraph& g) { return g.backend.innermost().forked() != nullptr; }
// Whether the graph's property columns live in files ("mapped") rather than
// on the heap.
inline bool graph_storage_is_mapped(const DirGraph& g) {
  return g.backend.innermost().kind() == storage::BackendKind::Mapped;
}
// Whether any node type has a column store.
inline bool graph_has_column_stores(const DirGraph& g) { return !storage::iter_column_stores(g.backend).empty(); }

// --- A node by index ---

inline const storage::NodeRecord* node_record_at(const DirGraph& g, NodeIndex n) {
  return storage::backend_node_record(g.backend, n);
}
inline std::optional<InternedKey> node_type_at(const DirGraph& g, NodeIndex n) {
  return storage::backend_node_type(g.backend, n);
}
inline std::optional<Value> node_id_at(const DirGraph& g, NodeIndex n) {
  return storage::backend_node_id(g.backend, n);
}
inline std::optional<Value> node_title_at(const DirGraph& g, NodeIndex n) {
  return storage::backend_node_title(g.backend, n);
}
// The node's id as text (empty for a node that does not resolve).
inline std::string node_id_text_at(const DirGraph& g, NodeIndex n) { return storage::node_id_text(g.backend, n); }
inline std::optional<Value> node_property_at(const DirGraph& g, NodeIndex n, InternedKey key) {
  return storage::node_property_by_index(g.backend, n, key);
}
// The node's view (record, and column store row when it has one).
inline std::optional<storage::NodeView> node_view_at(const DirGraph& g, NodeIndex n) {
  return storage::resolve_node_view(g.backend, n);
}
// The view's properties by name (keys the interner cannot name are left
// out), and by key as stored.
inline std::vector<std::pair<std::string, Value>> node_properties_at(const DirGraph& g, const storage::NodeView& view) {
  return storage::node_property_pairs(view, *g.interner);
}
inline std::vector<storage::KeyValue> node_property_entries_at(const storage::NodeView& view) {
  return storage::node_property_entries(view);
}
// The view's id and title where they are stored, without a copy when the
// record holds them (absent when the node has none).
inline storage::StoreValue node_view_id_field(const storage::NodeView& view) { return storage::node_view_id(view); }
inline storage::StoreValue node_view_title_field(const storage::NodeView& view) {
  return storage::node_view_title(view);
}
// The text a node's property holds where it is stored (a column store's
// text, valid while the graph and the caller's read guard are); none when
// the node has no column row or the property holds no stored text there.
inline std::optional<std::string_view> stored_property_text(const DirGraph& g, NodeIndex n, InternedKey key) {
  const auto stored = storage::resolve_node_view(g.backend, n);
  if (!stored || stored->record == nullptr || stored->store == nullptr) return std::nullopt;
  const storage::StoreText text = storage::column_store_get_str(*stored->store, stored->row, key);
  if (text.kind != storage::StoreText::Kind::Borrowed) return std::nullopt;
  return text.borrowed;
}

// The type, id and title of many nodes, one record lookup a node: the
// column store of the last type met is kept, so a run of nodes of one type
// finds its store once. Answers what node_type_at, node_id_at and
// node_title_at answer. Valid while the graph and the caller's read guard
// are.
//
// int_id() reads an id stored as an Int64 or a UniqueId (the record's own,
// or its row's in the type's id column) without making a Value, for callers
// that turn many ids into numbers; any other id answers none there.
class NodeFieldReader {
 public:
  explicit NodeFieldReader(const DirGraph& g) : g_(g) {}

  // Selects the node; false for a vacant index (the reads below then do
  // not apply).
  bool at(NodeIndex n) {
    record_ = storage::backend_node_record(g_.backend, n);
    if (record_ == nullptr) return false;
    if (!has_type_ || record_->node_type != type_) {
      const storage::SharedColumnStore* shared = storage::column_store_for_type(g_.backend, record_->node_type);
      store_ = shared == nullptr ? nullptr : shared->get();
      type_ = record_->node_type;
      has_type_ = true;
    }
    return true;
  }
  // Asks for the node's record ahead of its read (memory storage only).
  void prefetch(NodeIndex n) const { storage::prefetch_node_record(g_.backend, n); }
  InternedKey type() const { return record_->node_type; }
  // The id when it is stored as an Int64 or a UniqueId (whose 32 bits it
  // holds unchanged); none otherwise (also for no id at all: id() tells
  // them apart).
  std::optional<std::int64_t> int_id() const {
    if (!record_->id.is_null()) {
      if (const std::int64_t* own = record_->id.as_int()) return *own;
      if (const auto* own = std::get_if<UniqueId>(&record_->id.data())) return std::int64_t{own->value};
      return std::nullopt;
    }
    const std::optional<std::uint32_t> row = record_->row();
    if (!row || store_ == nullptr) return std::nullopt;
    const std::optional<storage::RowRef> at = storage::column_store_resolve(*store_, *row);
    if (!at || !at->layer->id_column) return std::nullopt;
    const storage::TypedColumn::Data& column = at->layer->id_column->data;
    if (const auto* ints = std::get_if<storage::Int64Column>(&column)) return fixed_at(*ints, at->local);
    if (const auto* ids = std::get_if<storage::UniqueIdColumn>(&column)) return fixed_at(*ids, at->local);
    return std::nullopt;
  }
  Value id() const { return storage::node_record_id_in_store(store_, *record_); }
  Value title() const { return storage::node_record_title_in_store(store_, *record_); }

 private:
  template <class Column>
  static std::optional<std::int64_t> fixed_at(const Column& column, std::uint32_t row) {
    if (row >= column.data.len() || row >= column.nulls.len() || column.nulls.at(row) != 0) return std::nullopt;
    return static_cast<std::int64_t>(column.data.at(row));
  }

  const DirGraph& g_;
  const storage::NodeRecord* record_ = nullptr;
  const storage::ColumnStore* store_ = nullptr;
  InternedKey type_{};
  bool has_type_ = false;
};

// The id, title and numeric property rows of one node type, for the
// algorithms that take a type's nodes.
inline Result<storage::NodeRows> node_rows_of_type(const DirGraph& g, std::string_view type_name) {
  return storage::node_rows_for_algorithm(g.backend, type_name);
}

// --- A relationship by index ---

inline const storage::EdgeRecord* relationship_record_at(const DirGraph& g, EdgeIndex e) {
  return storage::backend_edge_record(g.backend, e);
}
// (source, target) of a live relationship.
inline std::optional<std::pair<NodeIndex, NodeIndex>> relationship_ends_at(const DirGraph& g, EdgeIndex e) {
  return storage::edge_endpoints_by_index(g.backend, e);
}

// --- Walks ---

// Every live node with its record, ascending; `f(n, record)` answers false
// to stop the walk.
template <class F>
void walk_nodes(const DirGraph& g, F&& f) {
  storage::NodeIndexIter nodes = storage::iter_node_indices(g.backend);
  while (auto n = nodes.next()) {
    if (const storage::NodeRecord* record = storage::backend_node_record(g.backend, *n))
      if (!f(*n, *record)) return;
  }
}

// Every live relationship with its ends and record, ascending;
// `f(e, source, target, record)` answers false to stop the walk.
template <class F>
void walk_relationships(const DirGraph& g, F&& f) {
  storage::EdgeIndexIter edges = storage::iter_edge_indices(g.backend);
  while (auto e = edges.next()) {
    const storage::EdgeRecord* record = storage::backend_edge_record(g.backend, *e);
    const auto ends = storage::edge_endpoints_by_index(g.backend, *e);
    if (record != nullptr && ends)
      if (!f(*e, ends->first, ends->second, *record)) return;
  }
}

using storage::Direction;
// A node's relationships in one direction, newest first: each `next()`
// answers an `EdgeRef` (index, source, target, record) or none at the end.
// The iterator borrows the graph, which must not change while it lives.
inline storage::EdgesIter node_relationships(const DirGraph& g, NodeIndex n, Direction direction) {
  return storage::backend_edges_directed(g.backend, n, direction);
}

}  // namespace tessel
