#include "graph/io/file/legacy_endpoints.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "datatypes/stack_growth.h"
#include "graph/io/file/load_estimate.h"
#include "graph/mutation/wal_replay/install.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/backend/node_ref_titles.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/disk/disk_storage.h"
#include "graph/storage/mapped/mapped_column_store.h"
#include "graph/storage/node_view/node_access.h"

namespace tessel::graph_file {
namespace {

using storage::KeyValue;

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t value_level_estimate_bytes(const Value& v);

std::uint64_t props_heap(const SharedPropMap& props) {
  std::uint64_t out = 0;
  for (const auto& [k, v] : props->entries) out = add_sat(out, add_sat(k.size(), value_estimate_bytes(v)));
  return out;
}
std::uint64_t node_value_heap(const NodeValue& n) {
  std::uint64_t out = 40;
  for (const std::string& l : n.labels) out = add_sat(out, l.size());
  return add_sat(out, props_heap(n.properties));
}
std::uint64_t rel_value_heap(const RelValue& r) {
  return add_sat(add_sat(72, r.rel_type.size()), props_heap(r.properties));
}

// Whether a store of a type (any of its layers) can hold a value of any
// kind: only such columns, and the values kept beside the columns, can hold
// a node reference.
bool store_may_hold_refs(const storage::ColumnStore& store) {
  auto mixed = [](const storage::SharedColumn& c) {
    return c && std::holds_alternative<storage::MixedColumn>(c->data);
  };
  if (mixed(store.id_column) || mixed(store.title_column)) return true;
  if (std::any_of(store.columns.begin(), store.columns.end(), mixed)) return true;
  if (store.overflow_data && store.overflow_data->len() != 0) return true;
  if (store.mapped_base && store.mapped_base->has_overflow) return true;
  return store.tail && store_may_hold_refs(*store.tail);
}

// Whether a title kept in the store's title columns can hold a reference:
// only a column of arbitrary values can (a mapped base keeps its titles as
// text or integers).
bool store_title_may_hold_refs(const storage::ColumnStore& store) {
  if (store.title_column && std::holds_alternative<storage::MixedColumn>(store.title_column->data)) return true;
  return store.tail && store_title_may_hold_refs(*store.tail);
}

struct NodeRewrite {
  NodeIndex node = 0;
  std::string type;
  std::optional<Value> title;
  std::vector<KeyValue> properties;
};
struct RelationshipRewrite {
  EdgeIndex edge = 0;
  std::uint64_t type = 0;
  std::vector<KeyValue> properties;
};

template <class Entries>
std::vector<KeyValue> collect_ref_entries(const Entries& entries) {
  std::vector<KeyValue> out;
  for (const KeyValue& kv : entries)
    if (value_contains_node_ref(kv.second)) out.push_back(kv);
  return out;
}

}  // namespace

std::uint64_t value_estimate_bytes(const Value& v) {
  return maybe_grow_stack(kStackRedZone, kStackSegment, [&] { return value_level_estimate_bytes(v); });
}

namespace {

std::uint64_t value_level_estimate_bytes(const Value& v) {
  std::uint64_t heap = 0;
  switch (v.tag()) {
    case ValueTag::String: heap = v.as_string()->size(); break;
    case ValueTag::List:
      for (const Value& e : *v.as_list()) heap = add_sat(heap, value_estimate_bytes(e));
      break;
    case ValueTag::Map:
      for (const auto& [k, e] : v.as_map()->entries) heap = add_sat(heap, add_sat(k.size(), value_estimate_bytes(e)));
      break;
    case ValueTag::Node: heap = node_value_heap(*v.as_node()); break;
    case ValueTag::Relationship: heap = rel_value_heap(*v.as_rel()); break;
    case ValueTag::Path: {
      heap = 48;
      for (const NodeValue& n : v.as_path()->nodes) heap = add_sat(heap, node_value_heap(n));
      for (const RelValue& r : v.as_path()->rels) heap = add_sat(heap, rel_value_heap(r));
      break;
    }
    default: break;
  }
  return add_sat(32, heap);
}

}  // namespace

Result<LegacyRewriteKeys> normalize_legacy_endpoint_refs(DirGraph& g, std::optional<LoadCeiling> ceiling) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard reading = storage::begin_arena_guard(g.backend);
  const storage::GraphBackend& backend = g.backend;
  // A disk graph read from its maps keeps every loaded node's values in the
  // column stores: its nodes are looked at only when a store can hold a
  // reference.
  const bool disk = backend.innermost().disk() != nullptr;
  bool scan_nodes = !disk;
  for (const auto& [type, store] : storage::iter_column_stores(backend))
    if (store && store_may_hold_refs(*store)) scan_nodes = true;
  std::vector<NodeRewrite> nodes;
  absl::flat_hash_map<InternedKey, bool, InternedKeyHash> store_candidates;
  storage::NodeIndexIter it = storage::iter_node_indices(backend);
  while (std::optional<NodeIndex> n = scan_nodes ? it.next() : std::nullopt) {
    std::optional<storage::NodeView> view = storage::resolve_node_view(backend, *n);
    if (!view || view->record == nullptr) continue;
    if (view->store != nullptr) {
      auto [at, fresh] = store_candidates.try_emplace(view->record->node_type, false);
      if (fresh) at->second = store_may_hold_refs(*view->store);
      if (!at->second) continue;
    } else if (!value_contains_node_ref(view->record->title)) {
      const std::vector<KeyValue>* inline_props = view->record->inline_properties();
      if (inline_props == nullptr || std::none_of(inline_props->begin(), inline_props->end(), [](const KeyValue& kv) {
            return value_contains_node_ref(kv.second);
          }))
        continue;
    }
    NodeRewrite rec;
    rec.node = *n;
    // A title read from typed title columns is never a reference: only the
    // record's own title or a column of arbitrary values is read for it.
    const bool title_may_hold_ref = view->store == nullptr || value_contains_node_ref(view->record->title) ||
                                    store_title_may_hold_refs(*view->store);
    if (std::optional<Value> title = title_may_hold_ref ? storage::backend_node_title(backend, *n) : std::nullopt;
        title && value_contains_node_ref(*title))
      rec.title = std::move(*title);
    rec.properties = collect_ref_entries(storage::node_property_entries(*view));
    if (!rec.title && rec.properties.empty()) continue;
    const std::string* type = g.interner->find(view->record->node_type);
    rec.type = type != nullptr ? *type : std::string();
    nodes.push_back(std::move(rec));
  }
  std::vector<RelationshipRewrite> relationships;
  if (const storage::DiskStorage* disk_storage = backend.innermost().disk()) {
    // Its relationship properties are decoded from the mapped property heap
    // for the scan alone.
    storage::disk_storage_for_each_edge_maybe_with_node_refs(
        *disk_storage, [&](EdgeIndex e, InternedKey type, std::span<const KeyValue> properties) {
          std::vector<KeyValue> kept = collect_ref_entries(properties);
          if (!kept.empty()) relationships.push_back(RelationshipRewrite{e, type.value, std::move(kept)});
        });
  } else {
    storage::EdgeIndexIter edges = storage::iter_edge_indices(backend);
    while (std::optional<EdgeIndex> e = edges.next()) {
      const storage::EdgeRecord* rec = storage::backend_edge_record(backend, *e);
      if (rec == nullptr) continue;
      std::vector<KeyValue> kept = collect_ref_entries(rec->properties);
      if (!kept.empty()) relationships.push_back(RelationshipRewrite{*e, rec->connection_type.value, std::move(kept)});
    }
  }
  LegacyRewriteKeys keys;
  if (nodes.empty() && relationships.empty()) return keys;

  std::set<std::string> types;
  for (const NodeRewrite& r : nodes) types.insert(r.type);
  const replay::ConstraintBaseline before = replay::collect_constraint_baseline(g, types);

  // Every value is rewritten against the graph as it was loaded, before
  // anything is written back.
  std::uint64_t state = 0;
  for (NodeRewrite& r : nodes) {
    state = add_sat(state, 88);
    if (r.title) {
      storage::resolve_value_node_refs(backend, *r.title);
      state = add_sat(state, value_estimate_bytes(*r.title));
    }
    for (auto& [k, v] : r.properties) {
      storage::resolve_value_node_refs(backend, v);
      state = add_sat(state, add_sat(40, value_estimate_bytes(v)));
    }
  }
  for (RelationshipRewrite& r : relationships) {
    state = add_sat(state, 32);
    for (auto& [k, v] : r.properties) {
      storage::resolve_value_node_refs(backend, v);
      state = add_sat(state, add_sat(40, value_estimate_bytes(v)));
    }
  }
  if (ceiling && add_sat(ceiling->first, state) > ceiling->second) {
    return GraphError::file_io(IoError::with_kind(
        IoErrorKind::OutOfMemory,
        fmt::format("loading this .tqz is estimated to peak at {} after discovering {} of legacy endpoint-reference "
                    "normalization state, over the {} ceiling supplied by LoadOptions::max_load_bytes / {}. The "
                    "metadata-only estimate passed before decompression; this additional term can be measured only "
                    "after decoding the affected values. The private load workspace was not published. Raise the "
                    "ceiling or repair the legacy references with a compatible build",
                    format_byte_size(add_sat(ceiling->first, state)), format_byte_size(state),
                    format_byte_size(ceiling->second), kMaxLoadMbVariable)));
  }

  for (NodeRewrite& r : nodes) {
    if (r.title) TESSEL_TRY(storage::backend_set_node_title(g.backend, r.node, std::move(*r.title)));
    for (auto& [k, v] : r.properties) {
      if (const std::string* name = g.interner->find(k)) keys.nodes.emplace(r.type, *name);
      TESSEL_TRY(storage::backend_set_node_property(g.backend, r.node, k, std::move(v)));
    }
  }
  for (RelationshipRewrite& r : relationships) {
    storage::EdgeRecord* rec = storage::backend_edge_record_mut(g.backend, r.edge);
    if (rec == nullptr) continue;
    KeyValue* entries = rec->properties.data();
    for (auto& [k, v] : r.properties) {
      for (std::size_t i = 0; i < rec->properties.size(); ++i) {
        if (entries[i].first != k) continue;
        entries[i].second = std::move(v);
        keys.relationships.emplace(r.type, k.value);
        break;
      }
    }
  }

  const replay::ConstraintBaseline after = replay::collect_constraint_baseline(g, types);
  if (std::optional<std::string> violation =
          replay::first_new_violation(before, after, "legacy endpoint-reference normalization")) {
    return GraphError::file_io(IoError::with_kind(
        IoErrorKind::InvalidData,
        fmt::format("legacy endpoint-reference normalization was refused before publication: {}", *violation)));
  }
  return keys;
}

}  // namespace tessel::graph_file
