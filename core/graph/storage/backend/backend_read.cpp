/*
 * Answers reads of nodes, edges, counts and column stores for any kind of backend. The functions
 * that touch storage go to the innermost backend, past the Recording layers, and choose between
 * the fork, disk and heap forms. Ids and titles share one path: the record's own value wins, and a
 * null one is looked up by row in the column store of the node's type. Node views pair a record
 * with that store, and property reads and name listing build on them. Pointers handed out are
 * borrowed from the backend or from the caller's scratch record.
 */
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/backend/node_record_reads.h"

namespace tessel::storage {
namespace {

// Picks the field, so one lookup with the same fallback order serves both ids and titles.
enum class IdOrTitle : std::uint8_t { Id, Title };

// `store`: the column store of the record's type, null when it has none.
Value stored_id_or_title(const ColumnStore* store, const NodeRecord& rec, IdOrTitle which) {
  const Value& own = which == IdOrTitle::Id ? rec.id : rec.title;
  auto row = rec.row();
  // A value in the record ends the search at once: a record with id 7 and a row answers 7 whatever
  // the store holds. Past this line the record's own value is null.
  if (!own.is_null() || !row || store == nullptr) return own;
  // The row may belong to one of several layers. The result names the layer and the row's place
  // within it, so the reads below must use r->local and not the row number of the record.
  auto r = column_store_resolve(*store, *row);
  if (!r) return own;
  const ColumnStore& layer = *r->layer;
  const SharedColumn& col = which == IdOrTitle::Id ? layer.id_column : layer.title_column;
  // The mapped base is asked only when the layer has no typed column for the field. A typed column
  // without a value for the row does not lead on to the mapped base.
  if (col) {
    if (auto v = typed_column_get(*col, r->local)) return *std::move(v);
  } else if (layer.mapped_base) {
    auto v = which == IdOrTitle::Id ? mapped_id_at(*layer.mapped_base, r->local)
                                    : mapped_title_at(*layer.mapped_base, r->local);
    if (v) return *std::move(v);
  }
  // Only a null can be returned here, so a columnar node without a stored value answers Null.
  return own;
}

Value record_id_or_title(const GraphBackend& backend, const NodeRecord& rec, IdOrTitle which) {
  const Value& own = which == IdOrTitle::Id ? rec.id : rec.title;
  // The same test as in the store lookup, made earlier so that a record with its own value, or
  // without a row, costs no search of the store map.
  if (!own.is_null() || !rec.row()) return own;
  const SharedColumnStore* store = column_store_for_type(backend, rec.node_type);
  return stored_id_or_title(store == nullptr ? nullptr : store->get(), rec, which);
}

std::optional<Value> id_or_title(const GraphBackend& backend, NodeIndex n, IdOrTitle which) {
  const NodeRecord* rec = backend_node_record(backend, n);
  // No value means there is no such node. A live node whose id or title is null answers a Value
  // that holds Null, and callers must keep the two apart.
  if (rec == nullptr) return std::nullopt;
  return record_id_or_title(backend, *rec, which);
}

}  // namespace

Value node_record_id(const GraphBackend& backend, const NodeRecord& record) {
  return record_id_or_title(backend, record, IdOrTitle::Id);
}

// No lookup by type is made here: the caller must pass the store of the record's own type, because
// the row is resolved in whatever store it is given.
Value node_record_id_in_store(const ColumnStore* store, const NodeRecord& record) {
  return stored_id_or_title(store, record, IdOrTitle::Id);
}

Value node_record_title_in_store(const ColumnStore* store, const NodeRecord& record) {
  return stored_id_or_title(store, record, IdOrTitle::Title);
}

// An exclusive upper limit for node indices, not a count: slots below it may be vacant, so a loop
// up to it must test each record for null.
std::uint32_t backend_node_bound(const GraphBackend& backend) {
  const GraphBackend& b = backend.innermost();
  if (const DiskStorage* disk = b.disk()) return disk_storage_node_bound(*disk);
  // A fork's bound is the one its folded graph would have: no fold for it.
  if (const ForkedStorage* fork = b.forked()) return fork->node_bound;
  return b.heap().graph.node_bound();
}

void for_each_backend_node(const GraphBackend& backend, absl::FunctionRef<void(NodeIndex, const NodeRecord&)> f) {
  const GraphBackend& b = backend.innermost();
  if (const DiskStorage* disk = b.disk()) return disk_storage_for_each_node(*disk, f);
  if (const ForkedStorage* fork = b.forked()) {
    // Base and overlay in slot order, as the folded graph would list them.
    for (NodeIndex n = 0; n < fork->node_bound; ++n)
      if (const NodeRecord* rec = forked_node_record(*fork, n)) f(n, *rec);
    return;
  }
  b.heap().graph.for_each_node([&f](NodeIndex n, const NodeRecord& rec) { f(n, rec); });
}

const NodeRecord* backend_node_record(const GraphBackend& backend, NodeIndex n) {
  const GraphBackend& b = backend.innermost();
  if (const ForkedStorage* fork = b.forked()) return forked_node_record(*fork, n);
  if (const DiskStorage* disk = b.disk()) return disk_storage_node(*disk, n);
  return b.heap().graph.node(n);
}

// Only the disk form is given scratch. The other forms answer a pointer into their own storage and
// leave scratch as it was, so callers must read through the returned pointer and never through
// scratch itself.
const NodeRecord* backend_node_record_into(const GraphBackend& backend, NodeIndex n, NodeRecord& scratch) {
  if (const DiskStorage* disk = backend.innermost().disk()) return disk_storage_node_into(*disk, n, scratch);
  return backend_node_record(backend, n);
}

ArenaGuard begin_arena_guard(const GraphBackend& backend) {
  if (const DiskStorage* disk = backend.innermost().disk()) {
    note_disk_read(*disk);
    // This is the overload that takes an arena, not a call back into this function. Backends
    // without a disk get an empty guard, so callers can hold one without asking for the kind.
    return begin_arena_guard(disk->arena);
  }
  return ArenaGuard();
}

// Only the disk form has damage to report; heap and forked backends answer ok without looking at
// anything.
Result<void> storage_damage(const GraphBackend& backend) {
  if (const DiskStorage* disk = backend.innermost().disk()) return disk_storage_damage(*disk);
  return ok();
}

// Null for a backend that is not on disk, so the caller must test the pointer before using it.
std::shared_ptr<indexes::StorageDamage> storage_damage_sink(const GraphBackend& backend) {
  if (const DiskStorage* disk = backend.innermost().disk()) return disk_storage_damage_sink(*disk);
  return nullptr;
}

void prefetch_node_record(const GraphBackend& backend, NodeIndex n) {
  const GraphBackend& b = backend.innermost();
  // The prefetch is a hint with no effect on results, so forks and disk storages can leave it out.
  if (b.forked() != nullptr || b.disk() != nullptr) return;
  b.heap().graph.prefetch_node(n);
}

std::optional<InternedKey> backend_node_type(const GraphBackend& backend, NodeIndex n) {
  // The disk form answers the type by a call of its own, without asking for the whole record as
  // the other forms do.
  if (const DiskStorage* disk = backend.innermost().disk()) return disk_storage_node_type(*disk, n);
  const NodeRecord* rec = backend_node_record(backend, n);
  if (rec == nullptr) return std::nullopt;
  return rec->node_type;
}

std::optional<Value> backend_node_id(const GraphBackend& backend, NodeIndex n) {
  return id_or_title(backend, n, IdOrTitle::Id);
}

std::optional<Value> backend_node_title(const GraphBackend& backend, NodeIndex n) {
  return id_or_title(backend, n, IdOrTitle::Title);
}

namespace {

std::optional<NodeView> view_of_record(const GraphBackend& backend, const NodeRecord* rec) {
  if (rec == nullptr) return std::nullopt;
  // The store stays null for an inline record and also for a columnar one whose type has no store.
  // The row number means something only when the store is set.
  NodeView view{rec, nullptr, 0};
  if (auto row = rec->row()) {
    if (const SharedColumnStore* store = column_store_for_type(backend, rec->node_type)) {
      // A raw pointer into the backend's store: the view owns neither record nor store and must
      // not outlive a change to either.
      view.store = store->get();
      view.row = *row;
    }
  }
  return view;
}

}  // namespace

std::optional<NodeView> resolve_node_view(const GraphBackend& backend, NodeIndex n) {
  return view_of_record(backend, backend_node_record(backend, n));
}

// The view may point at scratch, so scratch must stay alive and unchanged for as long as the view
// is used.
std::optional<NodeView> resolve_node_view_into(const GraphBackend& backend, NodeIndex n, NodeRecord& scratch) {
  return view_of_record(backend, backend_node_record_into(backend, n, scratch));
}

std::optional<Value> node_property_by_index(const GraphBackend& backend, NodeIndex n, InternedKey key) {
  auto view = resolve_node_view(backend, n);
  if (!view) return std::nullopt;
  return node_get_property(*view, key);
}

// The pointer leads into the map's own entry and must not be kept across a change of the column
// stores.
const SharedColumnStore* column_store_for_type(const GraphBackend& backend, InternedKey node_type) {
  const ColumnStoreMap& stores = iter_column_stores(backend);
  auto it = stores.find(node_type);
  return it == stores.end() ? nullptr : &it->second;
}

const ColumnStoreMap& iter_column_stores(const GraphBackend& backend) {
  const GraphBackend& b = backend.innermost();
  if (const ForkedStorage* fork = b.forked()) return fork->column_stores;
  if (const DiskStorage* disk = b.disk()) return disk->nodes->column_stores;
  return b.heap().column_stores;
}

std::optional<std::pair<NodeIndex, NodeIndex>> edge_endpoints_by_index(const GraphBackend& backend, EdgeIndex e) {
  const GraphBackend& b = backend.innermost();
  if (const ForkedStorage* fork = b.forked()) return forked_edge_endpoints(*fork, e);
  if (const DiskStorage* disk = b.disk()) return disk_storage_endpoints(*disk, e);
  return b.heap().graph.endpoints(e);
}

const EdgeRecord* backend_edge_record(const GraphBackend& backend, EdgeIndex e) {
  const GraphBackend& b = backend.innermost();
  if (const ForkedStorage* fork = b.forked()) return forked_edge_record(*fork, e);
  if (const DiskStorage* disk = b.disk()) return disk_storage_edge_record(*disk, e);
  return b.heap().graph.edge(e);
}

std::optional<Value> backend_edge_property(const GraphBackend& backend, EdgeIndex e, InternedKey key) {
  const EdgeRecord* rec = backend_edge_record(backend, e);
  if (rec == nullptr) return std::nullopt;
  // A key may occur more than once, and a null entry does not end the search: with since = Null
  // followed by since = 2020 the answer is 2020.
  for (const auto& [k, v] : rec->properties)
    if (k == key && !v.is_null()) return v;
  return std::nullopt;
}

// Counts live edges, so it is no limit for a loop over indices. With edges 1 and 2 live and slot 0
// vacant the count is 2, and a loop below 2 would miss edge 2; backend_edge_bound is the limit for
// that.
std::uint64_t backend_edge_count(const GraphBackend& backend) {
  const GraphBackend& b = backend.innermost();
  if (const ForkedStorage* fork = b.forked()) return forked_edge_count(*fork);
  if (const DiskStorage* disk = b.disk()) return disk_storage_edge_count(*disk);
  return b.heap().graph.edge_count();
}

std::uint32_t backend_edge_bound(const GraphBackend& backend) {
  const GraphBackend& b = backend.innermost();
  if (const ForkedStorage* fork = b.forked()) return fork->edge_bound;
  if (const DiskStorage* disk = b.disk()) return disk_storage_edge_bound(*disk);
  return b.heap().graph.edge_bound();
}

std::uint64_t backend_node_count(const GraphBackend& backend) {
  const GraphBackend& b = backend.innermost();
  if (const ForkedStorage* fork = b.forked()) return forked_node_count(*fork);
  if (const DiskStorage* disk = b.disk()) return disk_storage_node_count(*disk);
  return b.heap().graph.node_count();
}

namespace {
bool reserved_name(std::string_view n) {
  return n == "id" || n == "type" || n == "title" || n == "git_sha" || n == "updated_at" || n == "modified_by";
}
}  // namespace

// Adds to the set without clearing it, so names can be gathered over many nodes. The answer is
// true when a key may have gone unnamed, which tells the caller that the set may be incomplete.
Result<bool> node_property_names(absl::flat_hash_set<std::string>& names, const NodeView& view,
                                 const StringInterner& interner) {
  TESSEL_CHECK(view.record != nullptr, "node view without a record");
  std::vector<InternedKey> keys;
  if (view.store != nullptr) {
    keys = column_store_row_keys(*view.store, view.row);
  } else {
    const auto* props = view.record->inline_properties();
    // Reached by a columnar record whose type has no store, since its view then carries a null
    // store and the record has no inline list to read.
    TESSEL_CHECK(props != nullptr, "a columnar node's store is resolved before its property names are listed");
    for (const auto& [k, v] : *props)
      if (!v.is_null()) keys.push_back(k);
  }
  // An empty interner can name nothing, so the answer is true even for a node without keys.
  bool skipped = interner.empty();
  for (InternedKey k : keys) {
    const std::string* name = interner.find(k);
    if (name == nullptr) {
      skipped = true;
      continue;
    }
    // Reserved names are left out on purpose and do not count as skipped.
    if (!reserved_name(*name)) names.insert(*name);
  }
  return skipped;
}

}  // namespace tessel::storage
