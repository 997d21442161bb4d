#include "graph/dir_graph/vacuum.h"
#include "graph/dir_graph/disk_property_indexes.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <span>
#include <string>

#include <absl/container/flat_hash_map.h>

#include "graph/dir_graph/index_layers/index_build.h"
#include "graph/dir_graph/index_layers/index_upkeep.h"
#include "graph/dir_graph/index_maintenance.h"
#include "graph/embeddings/text_indexes.h"
#include "graph/parallel/query_pool.h"
#include "graph/schema/base/graph_key_reader.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel {
namespace {

using storage::ColumnStore;
using storage::HeapGraph;
using storage::kNoIndex;
using storage::NodeIndex;

// The id or title a columnar row holds in its own layer (a column, else the
// mapped base); none when the layer holds nothing for it.
std::optional<Value> row_identity(const ColumnStore& store, std::uint32_t row, bool id) {
  auto r = storage::column_store_resolve(store, row);
  if (!r) return std::nullopt;
  const ColumnStore& layer = *r->layer;
  const storage::SharedColumn& col = id ? layer.id_column : layer.title_column;
  if (col) return storage::typed_column_get(*col, r->local);
  if (layer.mapped_base) {
    return id ? storage::mapped_id_at(*layer.mapped_base, r->local)
              : storage::mapped_title_at(*layer.mapped_base, r->local);
  }
  return std::nullopt;
}

// An empty heap store with the old store's key slots and column types.
ColumnStore empty_like(const ColumnStore& old) {
  ColumnStore fresh;
  fresh.key_slots = old.key_slots ? old.key_slots : make_cow<storage::KeySlots>();
  fresh.store_id = storage::next_store_id();
  fresh.columns.reserve(old.columns.size());
  for (const auto& c : old.columns)
    fresh.columns.push_back(make_cow<storage::TypedColumn>(storage::typed_column_new(c->type())));
  if (old.id_column) fresh.id_column = make_cow<storage::TypedColumn>(storage::typed_column_new(old.id_column->type()));
  if (old.title_column)
    fresh.title_column = make_cow<storage::TypedColumn>(storage::typed_column_new(old.title_column->type()));
  return fresh;
}

// Whether `holds` (given a position and the node there) holds for every
// node of `nodes`; a long list is read in ranges side by side.
bool all_nodes(const std::vector<NodeIndex>& nodes, absl::FunctionRef<bool(std::size_t, NodeIndex)> holds) {
  constexpr std::size_t kNodesAlone = std::size_t{1} << 16;
  if (nodes.size() < kNodesAlone) {
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (!holds(i, nodes[i])) return false;
    return true;
  }
  std::atomic<bool> broken{false};
  split_across_pool(nodes.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && !broken.load(std::memory_order_relaxed); ++i)
      if (!holds(i, nodes[i])) broken.store(true, std::memory_order_relaxed);
  });
  return !broken.load();
}

// Whether a store already is what a rebuild would make of it: one layer of
// plain heap columns holding exactly the rows of `nodes` (its type's live
// columnar nodes, ascending), the i-th node at row i.
bool store_is_flat(const ColumnStore& store, const std::vector<NodeIndex>& nodes, const HeapGraph& heap) {
  if (store.tail || store.mapped_base || store.overflow_offsets || store.overflow_data || store.null_overlay)
    return false;
  if (store.row_count != nodes.size() ||
      std::any_of(store.removed_rows.begin(), store.removed_rows.end(), [](std::uint8_t r) { return r != 0; }))
    return false;
  auto plain = [](const storage::SharedColumn& c) { return !c || storage::typed_column_plain_heap(*c); };
  if (!plain(store.id_column) || !plain(store.title_column) ||
      !std::all_of(store.columns.begin(), store.columns.end(), plain))
    return false;
  return all_nodes(nodes,
                   [&](std::size_t i, NodeIndex n) { return heap.node(n)->row() == static_cast<std::uint32_t>(i); });
}

// Whether a store's rows can be rebuilt column by column (gather_store):
// one layer of heap columns with the id and title columns, nothing held
// beside the columns.
bool store_gathers(const ColumnStore& store) {
  if (store.tail || store.mapped_base || store.overflow_offsets || store.overflow_data || store.null_overlay)
    return false;
  if (!store.id_column || !store.title_column) return false;
  auto plain = [](const storage::SharedColumn& c) { return c && storage::typed_column_plain_heap(*c); };
  return plain(store.id_column) && plain(store.title_column) &&
         std::all_of(store.columns.begin(), store.columns.end(), plain);
}

// The store a rebuild makes of `old` for the rows of `nodes` in order, each
// column gathered whole: what pushing the rows one by one makes, without a
// value per cell. REQUIRES: store_gathers(old).
Result<ColumnStore> gather_store(const ColumnStore& old, const std::vector<NodeIndex>& nodes, const HeapGraph& heap) {
  std::vector<std::uint32_t> rows;
  rows.reserve(nodes.size());
  for (NodeIndex n : nodes) rows.push_back(*heap.node(n)->row());
  ColumnStore fresh;
  fresh.key_slots = old.key_slots ? old.key_slots : make_cow<storage::KeySlots>();
  fresh.store_id = storage::next_store_id();
  fresh.columns.reserve(old.columns.size());
  for (const auto& c : old.columns)
    fresh.columns.push_back(make_cow<storage::TypedColumn>(TESSEL_TRY(storage::typed_column_gather(*c, rows))));
  fresh.id_column = make_cow<storage::TypedColumn>(TESSEL_TRY(storage::typed_column_gather(*old.id_column, rows)));
  fresh.title_column =
      make_cow<storage::TypedColumn>(TESSEL_TRY(storage::typed_column_gather(*old.title_column, rows)));
  fresh.row_count = static_cast<std::uint32_t>(rows.size());
  return fresh;
}

// Some column store holds more rows than its type has live nodes.
bool columns_hold_dead_rows(const DirGraph& g) {
  for (const auto& [type, store] : storage::iter_column_stores(g.backend)) {
    auto name = resolve_key(*g.interner, type);
    std::uint64_t live = 0;
    if (name.ok()) {
      if (auto slice = g.type_index.nodes_of_type(*name)) live = slice->size();
    }
    if (live < storage::column_store_total_rows(*store)) return true;
  }
  return false;
}

// One past the last occupied slot (0 when none is).
std::uint32_t node_high_water(const HeapGraph& heap) {
  std::uint32_t n = heap.node_bound();
  while (n > 0 && heap.node(n - 1) == nullptr) --n;
  return n;
}
std::uint32_t edge_high_water(const HeapGraph& heap) {
  std::uint32_t e = heap.edge_bound();
  while (e > 0 && heap.edge(e - 1) == nullptr) --e;
  return e;
}

std::uint64_t node_slot_count(const storage::GraphBackend& backend) {
  const storage::GraphBackend& b = backend.innermost();
  if (const storage::ForkedStorage* fork = b.forked()) return fork->node_bound;
  return storage::backend_node_bound(b);
}

// Gives each live slot of [0, bound) its rank among the live ones in
// `remap` (kNoIndex for a vacant slot) and returns how many are live; the
// slots are judged in ranges side by side.
std::uint32_t rank_live_slots(std::uint32_t bound, std::vector<std::uint32_t>& remap,
                              absl::FunctionRef<bool(std::uint32_t)> live) {
  remap.assign(bound, kNoIndex);
  constexpr std::size_t kSlotsPerRange = std::size_t{1} << 16;
  const std::size_t ranges = std::max<std::size_t>(1, (std::size_t{bound} + kSlotsPerRange - 1) / kSlotsPerRange);
  auto range_of = [&](std::size_t r) {
    return std::pair{static_cast<std::uint32_t>(r * kSlotsPerRange),
                     static_cast<std::uint32_t>(std::min<std::size_t>(bound, (r + 1) * kSlotsPerRange))};
  };
  std::vector<std::uint32_t> first(ranges + 1, 0);
  run_in_query_pool([&] {
    for_each_index(ranges, [&](std::size_t r) {
      const auto [begin, end] = range_of(r);
      std::uint32_t count = 0;
      for (std::uint32_t i = begin; i < end; ++i) count += live(i) ? 1 : 0;
      first[r + 1] = count;
    });
  });
  for (std::size_t r = 0; r < ranges; ++r) first[r + 1] += first[r];
  run_in_query_pool([&] {
    for_each_index(ranges, [&](std::size_t r) {
      const auto [begin, end] = range_of(r);
      std::uint32_t next = first[r];
      for (std::uint32_t i = begin; i < end; ++i)
        if (live(i)) remap[i] = next++;
    });
  });
  return first[ranges];
}

// Free slots past this share of the slots are sorted at more cost than
// every slot is read.
constexpr std::size_t kFewFreeSlots = 8;

// The same ranks from the free slots, when they are few and name every
// vacant slot of [0, bound) (`live` slots are live): a few vacant slots
// among millions are found without reading every slot. False, with
// `remap` untouched, otherwise.
bool rank_from_free_slots(std::uint32_t bound, std::uint64_t live, std::span<const std::uint32_t> free,
                          std::vector<std::uint32_t>& remap, absl::FunctionRef<bool(std::uint32_t)> is_live) {
  if (live > bound || free.size() * kFewFreeSlots > bound) return false;
  std::vector<std::uint32_t> vacant(free.begin(), free.end());
  std::sort(vacant.begin(), vacant.end());
  vacant.erase(std::unique(vacant.begin(), vacant.end()), vacant.end());
  if (vacant.size() != bound - live) return false;
  for (std::uint32_t slot : vacant)
    if (slot >= bound || is_live(slot)) return false;
  remap.resize(bound);
  split_across_pool(bound, [&](std::size_t begin, std::size_t end) {
    // The vacant slots below `begin` come first in the sorted list.
    std::size_t next = static_cast<std::size_t>(
        std::lower_bound(vacant.begin(), vacant.end(), static_cast<std::uint32_t>(begin)) - vacant.begin());
    for (std::size_t i = begin; i < end; ++i) {
      if (next < vacant.size() && vacant[next] == i) {
        remap[i] = kNoIndex;
        ++next;
      } else {
        remap[i] = static_cast<std::uint32_t>(i - next);
      }
    }
  });
  return true;
}

void remap_list(std::vector<std::uint32_t>& list, const std::vector<std::uint32_t>& remap) {
  std::size_t out = 0;
  for (std::uint32_t old : list) {
    if (old < remap.size() && remap[old] != kNoIndex) list[out++] = remap[old];
  }
  list.resize(out);
}

std::uint32_t remap_one(std::uint32_t old, const std::vector<std::uint32_t>& remap) {
  return old < remap.size() ? remap[old] : kNoIndex;
}

// A store's vectors follow their entities to the new slots; the vectors of
// removed entities go. Rows keep their order. The store is left without an
// index (its tracker reset, the limit kept) until one is built again.
void remap_store_entities(embeddings::EmbeddingStore& store, const std::vector<std::uint32_t>& remap) {
  const std::size_t dim = static_cast<std::size_t>(store.dimension);
  embeddings::EmbeddingStore out = store;
  out.data.clear();
  out.norms.clear();
  out.slot_to_entity.clear();
  out.entity_to_slot.clear();
  out.text_hashes.clear();
  for (std::size_t row = 0; row < store.slot_to_entity.size(); ++row) {
    const std::uint64_t old = store.slot_to_entity[row];
    const std::uint32_t moved = old < remap.size() ? remap[old] : kNoIndex;
    if (moved == kNoIndex) continue;
    out.entity_to_slot.assign(moved, out.slot_to_entity.size());
    out.slot_to_entity.push_back(moved);
    out.data.insert(out.data.end(), store.data.begin() + static_cast<std::ptrdiff_t>(row * dim),
                    store.data.begin() + static_cast<std::ptrdiff_t>((row + 1) * dim));
    out.norms.push_back(store.norms[row]);
    if (auto hash = store.text_hashes.find(old); hash != store.text_hashes.end()) out.text_hashes[moved] = hash->second;
  }
  embeddings::drop_store_index(out);
  store = std::move(out);
}

template <class Stores>
void remap_stores(CowRef<Stores>& stores, const std::vector<std::uint32_t>& remap) {
  if (stores->empty()) return;
  for (auto& [key, store] : stores.make_mut()) remap_store_entities(store, remap);
}

// Everything outside the storage and the indexes that names a slot.
void remap_slot_holders(DirGraph& g, const std::vector<std::uint32_t>& node_remap,
                        const std::vector<std::uint32_t>& edge_remap) {
  remap_stores(g.node_embeddings, node_remap);
  remap_stores(g.relationship_embeddings, edge_remap);
  embeddings::remap_node_text_indexes(g, node_remap);
  embeddings::remap_relationship_text_indexes(g, edge_remap);
  if (!g.node_timeseries->empty()) {
    NodeTimeseriesMap moved;
    for (auto& [node, series] : g.node_timeseries.make_mut()) {
      const std::uint32_t to = remap_one(node, node_remap);
      if (to != kNoIndex) moved.emplace(to, std::move(series));
    }
    g.node_timeseries = make_cow<NodeTimeseriesMap>(std::move(moved));
  }
  if (g.has_secondary_labels) {
    SecondaryLabelMap& labels = g.secondary_labels.make_mut();
    for (auto& [label, nodes] : labels) remap_list(nodes, node_remap);  // the remap keeps the order ascending
    absl::erase_if(labels, [](const auto& entry) { return entry.second.empty(); });
    if (labels.empty()) g.has_secondary_labels = false;
  }
  remap_list(g.ontology.node_queue, node_remap);
  remap_list(g.ontology.relationship_queue, edge_remap);
  mutation::PendingRelationshipChecks& checks = g.relationship_checks;
  remap_list(checks.added_nodes, node_remap);
  remap_list(checks.added_edges, edge_remap);
  // A gone endpoint reads as vacant, as its old slot did.
  for (auto& removed : checks.removed_edges) {
    removed.source = remap_one(removed.source, node_remap);
    removed.target = remap_one(removed.target, node_remap);
  }
  // The touched-entity map keys pre-change images by slot.
  if (storage::CaptureState* state = g.backend.recording()) state->node_keys.clear();
}

}  // namespace

Result<bool> flatten_to_memory_graph(DirGraph& g) {
  if (storage::iter_column_stores(g.backend).empty()) return false;
  TESSEL_TRY(storage::collapse_overlay(g.backend));
  storage::MemoryGraph& mg = g.backend.heap_mut();

  // The columnar nodes of each type with a store, ascending: the slots are
  // grouped by type side by side, then each group of a stored type keeps
  // its columnar nodes.
  absl::flat_hash_map<InternedKey, std::vector<NodeIndex>, InternedKeyHash> by_type;
  for (indexes::TypeGroup& group : indexes::group_nodes_by_type(g.backend)) {
    if (!mg.column_stores.contains(group.type)) continue;
    std::vector<NodeIndex> nodes = group.filed_index != nullptr
                                       ? std::vector<NodeIndex>(group.filed.begin(), group.filed.end())
                                       : std::move(group.nodes);
    const HeapGraph& heap = mg.graph;
    if (!all_nodes(nodes, [&](std::size_t, NodeIndex n) { return heap.node(n)->is_columnar(); }))
      std::erase_if(nodes, [&](NodeIndex n) { return !heap.node(n)->is_columnar(); });
    by_type.insert_or_assign(group.type, std::move(nodes));
  }

  // Build every new store before anything changes: a failure leaves the
  // graph as it was.
  struct Rebuilt {
    InternedKey type;
    storage::SharedColumnStore store;
    std::vector<std::pair<NodeIndex, std::uint32_t>> rows;  // node -> new row
  };
  std::vector<Rebuilt> rebuilt;
  rebuilt.reserve(mg.column_stores.size());
  std::vector<storage::KeyValue> values;
  const std::vector<NodeIndex> no_nodes;
  for (const auto& [type, holder] : mg.column_stores) {
    const ColumnStore& old = *holder;
    auto listed = by_type.find(type);
    const std::vector<NodeIndex>& nodes = listed == by_type.end() ? no_nodes : listed->second;
    // A store a rebuild would leave as it is stays, untouched.
    if (store_is_flat(old, nodes, mg.graph)) continue;
    std::vector<std::pair<NodeIndex, std::uint32_t>> rows;
    rows.reserve(nodes.size());
    if (store_gathers(old)) {
      ColumnStore fresh = TESSEL_TRY(gather_store(old, nodes, mg.graph));
      for (std::size_t i = 0; i < nodes.size(); ++i) rows.emplace_back(nodes[i], static_cast<std::uint32_t>(i));
      rebuilt.push_back(Rebuilt{type, make_cow<ColumnStore>(std::move(fresh)), std::move(rows)});
      continue;
    }
    ColumnStore fresh = empty_like(old);
    for (NodeIndex n : nodes) {
      const storage::NodeRecord* rec = mg.graph.node(n);
      const std::uint32_t row = *rec->row();
      Value id = row_identity(old, row, true).value_or(Value::null());
      Value title = row_identity(old, row, false).value_or(Value::null());
      storage::column_store_row_values(old, row, values);
      TESSEL_TRY(storage::column_store_push_id(fresh, id));
      TESSEL_TRY(storage::column_store_push_title(fresh, title));
      const std::uint32_t got = TESSEL_TRY(storage::column_store_push_row(fresh, values));
      rows.emplace_back(n, got);
    }
    rebuilt.push_back(Rebuilt{type, make_cow<ColumnStore>(std::move(fresh)), std::move(rows)});
  }

  for (Rebuilt& r : rebuilt) {
    for (const auto& [n, row] : r.rows) mg.graph.node_mut(n)->properties = storage::ColumnarRow{row};
    mg.column_stores.insert_or_assign(r.type, std::move(r.store));
  }
  return true;
}

Result<void> rebuild_index_registries(DirGraph& g) {
  TESSEL_TRY(run_pending_index_work(g));
  // Regroups the type lists in ascending node order and drops every id
  // index (rebuilt on its next lookup).
  TESSEL_TRY(indexes::rebuild_type_index(g));

  if (!g.schema.key_indexes.empty()) {
    std::set<std::string> types;
    for (const auto& [key, _] : g.schema.key_indexes) types.insert(key.node_type);
    rebuild_constraint_key_indexes(g, types);
  }

  g.id_index.invalidate_all_id_indexes();
  g.connection_type_keys.clear();

  // Every index starts empty and is filled from the stored values, type by
  // type, nodes ascending.
  std::set<std::string> indexed_types;
  for (auto& [key, index] : g.indexes.property) {
    index = PropertyIndex{};
    indexed_types.insert(key.first);
  }
  for (auto& [key, index] : g.indexes.composite) {
    index = CompositeIndex{};
    indexed_types.insert(key.first);
  }
  for (auto& [key, index] : g.indexes.range) {
    index = LayeredRangeIndex{};
    indexed_types.insert(key.first);
  }
  for (const std::string& type : indexed_types) {
    auto slice = g.type_index.nodes_of_type(type);
    if (!slice) continue;
    const std::vector<NodeIndex> nodes = slice->to_vector();
    for (const std::string& property : indexed_properties(g, type)) {
      const std::pair<std::string, std::string> key{type, property};
      auto equality = g.indexes.property.find(key);
      auto range = g.indexes.range.find(key);
      for (NodeIndex n : nodes) {
        std::optional<Value> v = indexed_value(g, type, n, property);
        if (!v) continue;
        if (equality != g.indexes.property.end()) {
          PostingList* list = TESSEL_TRY(equality->second.posting_mut(*v));
          list->push_back(n);
        }
        if (range != g.indexes.range.end()) {
          PostingList* list = TESSEL_TRY(range->second.posting_mut(*v));
          list->push_back(n);
        }
      }
    }
    for (auto& [key, index] : g.indexes.composite) {
      if (key.first != type) continue;
      for (NodeIndex n : nodes) {
        std::optional<ValueList> values = composite_indexed_values(g, type, n, key.second);
        if (!values) continue;
        PostingList* list = TESSEL_TRY(index.posting_mut(*values));
        list->push_back(n);
      }
    }
  }
  return ok();
}

Result<VacuumReport> vacuum(DirGraph& g) {
  TESSEL_CHECK(g.backend.journal() == nullptr, "vacuum runs outside statements: a statement undo log is installed");
  if (const storage::CaptureState* state = g.backend.recording()) {
    if (!state->changes.empty() || !state->aside.empty() || state->pending_image) {
      return GraphError::internal(
          "vacuum refused: the recording layer holds captured changes that were not taken for the log yet, and "
          "compacting would renumber the slots they name",
          TESSEL_HERE);
    }
  }
  TESSEL_TRY(run_pending_index_work(g));

  VacuumReport report;
  const std::uint64_t live_nodes = storage::backend_node_count(g.backend);
  const std::uint64_t node_slots = node_slot_count(g.backend);
  const std::uint64_t live_edges = storage::backend_edge_count(g.backend);
  const std::uint64_t edge_mark = edge_high_water(g.backend.heap().graph);
  if (live_nodes == node_slots && live_edges >= edge_mark) {
    if (columns_hold_dead_rows(g)) report.columns_rebuilt = TESSEL_TRY(flatten_to_memory_graph(g));
    return report;
  }

  // Slots are renumbered: no persisted index names the right nodes now.
  disk::mark_index_everything_changed(g);
  TESSEL_TRY(storage::collapse_overlay(g.backend));
  TESSEL_CHECK(g.backend.innermost().forked() == nullptr, "take_heap_graph on a forked backend");
  storage::MemoryGraph& mg = g.backend.heap_mut();
  HeapGraph& old = mg.graph;
  const std::uint32_t old_nodes = old.node_bound();
  const std::uint32_t old_edges = old.edge_bound();

  // The slots are compacted where they are: each live slot moves down to
  // its rank among the live ones (the order of the slots is kept), so no
  // table is allocated and first touched afresh; the lists are then linked
  // in runs, as a file load links them.
  std::vector<std::uint32_t> node_remap, edge_remap;
  auto node_live = [&](std::uint32_t n) { return old.node(n) != nullptr; };
  auto edge_live = [&](std::uint32_t e) { return old.edge(e) != nullptr; };
  if (!rank_from_free_slots(old_nodes, old.node_count(), old.free_node_slots(), node_remap, node_live))
    TESSEL_CHECK(rank_live_slots(old_nodes, node_remap, node_live) == old.node_count(),
                 "the live node slots are as many as the nodes counted");
  if (!rank_from_free_slots(old_edges, old.edge_count(), old.free_edge_slots(), edge_remap, edge_live))
    TESSEL_CHECK(rank_live_slots(old_edges, edge_remap, edge_live) == old.edge_count(),
                 "the live edge slots are as many as the edges counted");
  std::atomic<bool> dangling{false};
  split_across_pool(old_edges, [&](std::size_t begin, std::size_t end) {
    for (std::size_t e = begin; e < end; ++e) {
      if (edge_remap[e] == kNoIndex) continue;
      const auto ends = old.endpoints(static_cast<storage::EdgeIndex>(e));
      if (!ends || remap_one(ends->first, node_remap) == kNoIndex || remap_one(ends->second, node_remap) == kNoIndex)
        dangling.store(true, std::memory_order_relaxed);
    }
  });
  TESSEL_CHECK(!dangling.load(), "a live edge joins live nodes");
  const std::size_t runs = std::min<std::size_t>(8, run_in_query_pool([] { return current_worker_count(); }));
  old.compact_slots(node_remap, edge_remap, split_across_pool, runs);
  report.nodes_remapped = old.node_count();
  // No slot is free any more; the mirror (when kept) agrees.
  mg.vacated_nodes.clear();
  mg.vacated_edges.clear();

  remap_slot_holders(g, node_remap, edge_remap);
  TESSEL_TRY(rebuild_index_registries(g));
  if (!storage::iter_column_stores(g.backend).empty()) report.columns_rebuilt = TESSEL_TRY(flatten_to_memory_graph(g));
  report.node_remap = std::move(node_remap);
  return report;
}

// --- Measurements and the trigger ---

std::pair<std::uint64_t, std::uint64_t> column_row_usage(const DirGraph& g) {
  std::uint64_t rows = 0;
  std::uint64_t live = 0;
  for (const auto& [type, store] : storage::iter_column_stores(g.backend)) {
    rows += storage::column_store_total_rows(*store);
    auto name = resolve_key(*g.interner, type);
    if (!name.ok()) continue;
    if (auto slice = g.type_index.nodes_of_type(*name)) live += slice->size();
  }
  return {rows, live};
}

std::pair<std::uint64_t, std::uint64_t> node_capacity_and_count(const DirGraph& g) {
  return {node_slot_count(g.backend), storage::backend_node_count(g.backend)};
}

namespace {

// The slots of a storage whose heap view would be a whole in-memory copy of
// the graph (a disk graph's maps and edits, a fork shared with its
// readers), from its slot bounds: the high-water marks step down over
// vacant slots.
StorageUsage usage_from_bounds(const DirGraph& g, std::uint32_t node_bound, std::uint32_t edge_bound) {
  StorageUsage u;
  u.node_slots = node_bound;
  u.live_nodes = storage::backend_node_count(g.backend);
  NodeIndex n = node_bound;
  while (n > 0 && !storage::backend_node_type(g.backend, n - 1)) --n;
  u.node_high_water = n;
  u.edge_slots = edge_bound;
  u.live_edges = storage::backend_edge_count(g.backend);
  storage::EdgeIndex e = edge_bound;
  while (e > 0 && !storage::edge_endpoints_by_index(g.backend, e - 1)) --e;
  u.edge_high_water = e;
  std::tie(u.column_rows, u.live_rows) = column_row_usage(g);
  return u;
}

}  // namespace

StorageUsage storage_usage(const DirGraph& g) {
  if (const storage::DiskStorage* disk = g.backend.innermost().disk())
    return usage_from_bounds(g, storage::backend_node_bound(g.backend), storage::disk_storage_edge_bound(*disk));
  if (const storage::ForkedStorage* fork = g.backend.innermost().forked())
    return usage_from_bounds(g, fork->node_bound, fork->edge_bound);
  StorageUsage u;
  const HeapGraph& heap = g.backend.heap().graph;
  u.node_slots = heap.node_bound();
  u.node_high_water = node_high_water(heap);
  u.live_nodes = heap.node_count();
  u.edge_slots = heap.edge_bound();
  u.edge_high_water = edge_high_water(heap);
  u.live_edges = heap.edge_count();
  std::tie(u.column_rows, u.live_rows) = column_row_usage(g);
  return u;
}

bool commit_wants_vacuum(const DirGraph& g) {
  if (!g.auto_vacuum_threshold) return false;
  const storage::BackendKind kind = g.backend.innermost().kind();
  if (kind == storage::BackendKind::Mapped || kind == storage::BackendKind::Disk) return false;
  const auto [capacity, live] = node_capacity_and_count(g);
  const std::uint64_t tombstones = capacity > live ? capacity - live : 0;
  if (tombstones <= 100) return false;
  return static_cast<double>(tombstones) / static_cast<double>(capacity) > *g.auto_vacuum_threshold;
}

Result<std::optional<VacuumReport>> auto_vacuum_check(DirGraph& g) {
  if (!g.auto_vacuum_threshold) return std::optional<VacuumReport>{};
  const StorageUsage u = storage_usage(g);
  auto dead = [](std::uint64_t bound, std::uint64_t live) { return bound > live ? bound - live : 0; };
  auto fraction = [](std::uint64_t part, std::uint64_t whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
  };
  const std::uint64_t dead_nodes = dead(u.node_high_water, u.live_nodes);
  const std::uint64_t dead_rows = dead(u.column_rows, u.live_rows);
  const std::uint64_t dead_edges = dead(u.edge_high_water, u.live_edges);
  if (std::max({dead_nodes, dead_rows, dead_edges}) <= 100) return std::optional<VacuumReport>{};
  const double worst = std::max({fraction(dead_nodes, u.node_high_water), fraction(dead_rows, u.column_rows),
                                 fraction(dead_edges, u.edge_high_water)});
  if (!(worst > *g.auto_vacuum_threshold)) return std::optional<VacuumReport>{};
  ++g.auto_vacuums_run;
  VacuumReport report = TESSEL_TRY(vacuum(g));
  return std::optional<VacuumReport>(std::move(report));
}

}  // namespace tessel
