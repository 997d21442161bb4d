#include "graph/io/file/legacy_endpoints.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "datatypes/stack_growth.h"
#include "graph/io/file/load_estimate.h"
#include "graph/mutation/wal_replay/install.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/backend/node_ref_titles.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/disk/disk_storage.h"
#include "graph/storage/mapped/mapped_column_store.h"
#include "graph/storage/node_view/node_access.h"
#include "graph/storage/overflow/overflow_record.h"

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

// The rows of a store (its later layers after its own rows) whose stored
// values may hold a node reference: a value of a column of arbitrary values
// (the id, the title or a property), or a value kept beside the columns (the
// overflow part of a layer or of its mapped base), decoded and tested one by
// one. Typed columns cannot hold one.
using CandidateRows = absl::flat_hash_set<std::uint32_t>;

void add_candidate_rows(const storage::ColumnStore& layer, std::uint32_t offset, CandidateRows& out) {
  auto mixed_column = [&](const storage::SharedColumn& c) {
    const auto* mixed = c ? std::get_if<storage::MixedColumn>(&c->data) : nullptr;
    if (mixed == nullptr) return;
    const std::size_t rows = std::min<std::size_t>(mixed->values.size(), layer.row_count);
    for (std::size_t r = 0; r < rows; ++r)
      if (value_contains_node_ref(mixed->values[r])) out.insert(offset + static_cast<std::uint32_t>(r));
  };
  auto any_ref = [](const std::vector<KeyValue>& entries) {
    return std::any_of(entries.begin(), entries.end(),
                       [](const KeyValue& kv) { return value_contains_node_ref(kv.second); });
  };
  mixed_column(layer.id_column);
  mixed_column(layer.title_column);
  for (const storage::SharedColumn& c : layer.columns) mixed_column(c);
  if (layer.overflow_data && layer.overflow_data->len() != 0) {
    for (std::uint32_t r = 0; r < layer.row_count; ++r)
      if (any_ref(storage::column_store_overflow_entries(layer, r))) out.insert(offset + r);
  }
  if (layer.mapped_base && layer.mapped_base->has_overflow) {
    const storage::MappedColumnStore& base = *layer.mapped_base;
    for (std::uint32_t r = 0; r < std::min(layer.row_count, base.row_count); ++r) {
      const std::optional<std::string_view> record = storage::mapped_overflow_record(base, r);
      if (record && any_ref(storage::overflow_record_decode_all(*record))) out.insert(offset + r);
    }
  }
  if (layer.tail) add_candidate_rows(*layer.tail, offset + layer.row_count, out);
}

CandidateRows candidate_rows(const storage::ColumnStore& store) {
  CandidateRows out;
  add_candidate_rows(store, 0, out);
  return out;
}

// Whether a title kept in the store's title columns can hold a reference:
// only a column of arbitrary values can (a mapped base keeps its titles as
// text or integers).
bool store_title_may_hold_refs(const storage::ColumnStore& store) {
  if (store.title_column && std::holds_alternative<storage::MixedColumn>(store.title_column->data)) return true;
  return store.tail && store_title_may_hold_refs(*store.tail);
}

// Whether a value may hold a reference, its kind read first: most stored
// values are scalars, which cannot.
bool may_hold_node_ref(const Value& v) {
  switch (v.tag()) {
    case ValueTag::NodeRef:
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path:
    case ValueTag::List:
    case ValueTag::Map: return value_contains_node_ref(v);
    default: return false;
  }
}

// The column store of the last node type asked for and its candidate rows
// (none when it has none).
struct RowTypeMemo {
  bool known = false;
  InternedKey type{};
  bool has_store = false;
  const CandidateRows* rows = nullptr;

  // Whether `t` has a column store; `rows` then points at its candidate
  // rows when there are any.
  bool of(InternedKey t, const storage::GraphBackend& backend,
          const absl::flat_hash_map<InternedKey, CandidateRows, InternedKeyHash>& candidates) {
    if (known && t == type) return has_store;
    known = true;
    type = t;
    const storage::SharedColumnStore* store = storage::column_store_for_type(backend, t);
    has_store = store != nullptr && *store;
    rows = nullptr;
    if (has_store) {
      auto at = candidates.find(t);
      if (at != candidates.end() && !at->second.empty()) rows = &at->second;
    }
    return has_store;
  }
};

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

// The slot table of a graph held in memory (or mapped) without an overlay
// over it: read slot by slot; null for a fork or a disk storage.
const storage::HeapGraph* plain_heap(const storage::GraphBackend& backend) {
  const storage::GraphBackend& inner = backend.innermost();
  if (inner.forked() != nullptr || inner.disk() != nullptr) return nullptr;
  return &inner.heap().graph;
}

constexpr std::size_t kSlotsPerChunk = std::size_t{1} << 16;

// What `visit(first, last, out)` keeps of slots [0, bound), read in chunks
// side by side on the query pool (each chunk by one thread, into its own
// list) and joined in slot order.
template <class T, class Visit>
std::vector<T> in_slot_chunks(std::size_t bound, const Visit& visit) {
  const std::size_t chunks = (bound + kSlotsPerChunk - 1) / kSlotsPerChunk;
  std::vector<std::vector<T>> kept(chunks);
  auto read = [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c)
      visit(c * kSlotsPerChunk, std::min(bound, (c + 1) * kSlotsPerChunk), kept[c]);
  };
  if (chunks > 1)
    run_in_query_pool([&] { parallel_detail::for_each_range(chunks, 1, read); });
  else
    read(0, chunks);
  std::size_t total = 0;
  for (const std::vector<T>& part : kept) total += part.size();
  std::vector<T> out;
  out.reserve(total);
  for (std::vector<T>& part : kept) std::move(part.begin(), part.end(), std::back_inserter(out));
  return out;
}

// The relationships of a slot table whose properties hold a node
// reference, in slot order. A loaded graph's relationships share a few
// property blocks: a shared block found to hold none is not read again by
// its other holders in the chunk.
std::vector<RelationshipRewrite> relationship_rewrites(const storage::HeapGraph& heap) {
  const std::span<const storage::HeapGraph::EdgeSlot> slots = heap.edge_slots(0, heap.edge_bound());
  return in_slot_chunks<RelationshipRewrite>(
      slots.size(), [&](std::size_t first, std::size_t last, std::vector<RelationshipRewrite>& out) {
        constexpr std::size_t kCleanBlocks = 256;
        std::array<const KeyValue*, kCleanBlocks> clean{};
        for (std::size_t e = first; e < last; ++e) {
          const storage::HeapGraph::EdgeSlot& slot = slots[e];
          const storage::EdgeProperties& held = slot.record.properties;
          if (slot.source == storage::kNoIndex || held.size() == 0) continue;
          const KeyValue* block = held.data();
          const std::size_t at = ((reinterpret_cast<std::uintptr_t>(block) >> 4) * 0x9E3779B97F4A7C15ULL) >> 56;
          if (held.shared() && clean[at] == block) continue;
          std::vector<KeyValue> kept = collect_ref_entries(held);
          if (!kept.empty())
            out.push_back(
                RelationshipRewrite{static_cast<EdgeIndex>(e), slot.record.connection_type.value, std::move(kept)});
          else if (held.shared())
            clean[at] = block;
        }
      });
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

Result<LegacyRewriteKeys> normalize_legacy_endpoint_refs(DirGraph& g, std::optional<LoadCeiling> ceiling,
                                                         bool records_checked) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard reading = storage::begin_arena_guard(g.backend);
  const storage::GraphBackend& backend = g.backend;
  // Each type's candidate rows, found once, on the type's first node.
  absl::flat_hash_map<InternedKey, CandidateRows, InternedKeyHash> store_candidates;
  auto row_is_candidate = [&](InternedKey type, const storage::ColumnStore& store, std::uint32_t row) {
    auto [at, fresh] = store_candidates.try_emplace(type);
    if (fresh) at->second = candidate_rows(store);
    return at->second.contains(row);
  };
  // Whether a node is a candidate: its own title or properties hold a
  // reference, or its row is one of its store's candidate rows.
  auto is_candidate = [&](const storage::NodeRecord& record) {
    if (std::optional<std::uint32_t> row = record.row()) {
      if (const storage::SharedColumnStore* store = storage::column_store_for_type(backend, record.node_type);
          store != nullptr && *store)
        return value_contains_node_ref(record.title) || row_is_candidate(record.node_type, **store, *row);
    }
    if (value_contains_node_ref(record.title)) return true;
    const std::vector<KeyValue>* inline_props = record.inline_properties();
    return inline_props != nullptr && std::any_of(inline_props->begin(), inline_props->end(), [](const KeyValue& kv) {
             return value_contains_node_ref(kv.second);
           });
  };
  std::vector<NodeIndex> candidates;
  if (const storage::DiskStorage* disk = backend.innermost().disk()) {
    // Nodes read from the maps keep their values in the column stores: when
    // no store has a candidate row there is no node to look at. Otherwise
    // the slots are walked without making a record for each node.
    bool any_rows = !storage::disk_storage_nodes_as_mapped(*disk);
    for (const auto& [type, store] : storage::iter_column_stores(backend)) {
      if (any_rows || !store) continue;
      auto [at, fresh] = store_candidates.try_emplace(type);
      if (fresh) at->second = candidate_rows(*store);
      any_rows = !at->second.empty();
    }
    if (any_rows)
      storage::disk_storage_for_each_node(*disk, [&](NodeIndex n, const storage::NodeRecord& record) {
        if (is_candidate(record)) candidates.push_back(n);
      });
  } else if (const storage::HeapGraph* heap = plain_heap(backend)) {
    // Every store's candidate rows are found first, so that the slots are
    // then read side by side with nothing written but each range's own list.
    for (const auto& [type, store] : storage::iter_column_stores(backend)) {
      if (!store) continue;
      auto [at, fresh] = store_candidates.try_emplace(type);
      if (fresh) at->second = candidate_rows(*store);
    }
    // Records checked as they were made hold none of their own: with no
    // candidate row either, no node is one.
    const bool any_rows = std::any_of(store_candidates.begin(), store_candidates.end(),
                                      [](const auto& entry) { return !entry.second.empty(); });
    if (!records_checked || any_rows)
      candidates = in_slot_chunks<NodeIndex>(
          heap->node_bound(), [&](std::size_t first, std::size_t last, std::vector<NodeIndex>& out) {
            // Nodes of one type come in runs: the type's store and candidate
            // rows are looked up once a run, not once a node.
            RowTypeMemo memo;
            for (std::size_t n = first; n < last; ++n) {
              const storage::NodeRecord* record = heap->node(static_cast<NodeIndex>(n));
              if (record == nullptr) continue;
              bool candidate = false;
              const std::optional<std::uint32_t> row = record->row();
              if (row && memo.of(record->node_type, backend, store_candidates)) {
                candidate = may_hold_node_ref(record->title) || (memo.rows != nullptr && memo.rows->contains(*row));
              } else {
                // A record without a row of a store: its own title and
                // properties (is_candidate reads nothing shared for it).
                candidate = is_candidate(*record);
              }
              if (candidate) out.push_back(static_cast<NodeIndex>(n));
            }
          });
  } else {
    storage::NodeIndexIter it = storage::iter_node_indices(backend);
    while (std::optional<NodeIndex> n = it.next()) {
      const storage::NodeRecord* record = storage::backend_node_record(backend, *n);
      if (record != nullptr && is_candidate(*record)) candidates.push_back(*n);
    }
  }
  std::vector<NodeRewrite> nodes;
  for (NodeIndex n : candidates) {
    std::optional<storage::NodeView> view = storage::resolve_node_view(backend, n);
    if (!view || view->record == nullptr) continue;
    NodeRewrite rec;
    rec.node = n;
    // A title read from typed title columns is never a reference: only the
    // record's own title or a column of arbitrary values is read for it.
    const bool title_may_hold_ref = view->store == nullptr || value_contains_node_ref(view->record->title) ||
                                    store_title_may_hold_refs(*view->store);
    if (std::optional<Value> title = title_may_hold_ref ? storage::backend_node_title(backend, n) : std::nullopt;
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
  } else if (const storage::HeapGraph* heap = plain_heap(backend)) {
    if (!records_checked) relationships = relationship_rewrites(*heap);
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
