// Node and connection type tables: property keys and their slots, type
// words, field aliases, connection endpoints and column store installation.
#include <algorithm>
#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "graph/dir_graph/column_consolidation.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/graph_statistics.h"
#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/vacuum.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/column_store/consolidation.h"
#include "graph/storage/disk/disk_storage.h"
#include "graph/storage/mapped/mapped_column_store.h"
#include "graph/storage/node_view/node_access.h"

namespace tessel {
namespace {

using storage::KeySlots;

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An interner collision between two stored names is a broken invariant here.
Result<void> intern_checked(DirGraph& g, InternedKey key, std::string_view name) {
  auto r = intern(g.interner, key, name);
  if (!r.ok()) return GraphError::internal(r.error().to_string(), TESSEL_HERE);
  return ok();
}

}  // namespace

std::string_view resolve_field_alias(const DirGraph& g, std::string_view type, std::string_view name) {
  if (g.id_field_aliases->empty() && g.title_field_aliases->empty()) return name;
  if (auto it = g.id_field_aliases->find(std::string(type)); it != g.id_field_aliases->end()) {
    if (it->second != "title" && it->second == name) return "id";
  }
  if (auto it = g.title_field_aliases->find(std::string(type)); it != g.title_field_aliases->end()) {
    if (it->second == name) return "title";
  }
  return name;
}

bool has_reserved_type_property(const DirGraph& g) {
  for (const auto& [type, props] : *g.node_type_metadata) {
    if (props.contains("type") || props.contains("node_type") || props.contains("label")) return true;
  }
  return false;
}

Result<void> register_property_keys(DirGraph& g, std::string_view type, std::span<const InternedKey> keys) {
  std::string type_name(type);
  auto it = g.property_keys->find(type_name);
  std::size_t fresh = 0;
  if (it != g.property_keys->end()) {
    absl::flat_hash_set<InternedKey, InternedKeyHash> seen;
    for (InternedKey k : keys)
      if (!it->second->slot_of(k) && seen.insert(k).second) ++fresh;
    if (fresh == 0) return ok();
  } else {
    fresh = absl::flat_hash_set<InternedKey, InternedKeyHash>(keys.begin(), keys.end()).size();
  }
  std::size_t held = it != g.property_keys->end() ? it->second->keys.size() : 0;
  if (held + fresh > storage::kMaxColumnSlots) {
    // Refuse before anything changes: a slot is 16 bits wide.
    return GraphError::invalid_argument(
        "property key", fmt::format("at most {} property keys for node type '{}'", storage::kMaxColumnSlots, type),
        fmt::format("{} keys", held + fresh));
  }
  PropertyKeyTable& table = g.property_keys.make_mut();
  CowRef<KeySlots>& slots = table[type_name];
  if (!slots) slots = make_cow<KeySlots>();
  KeySlots& writable = slots.make_mut();
  for (InternedKey k : keys) TESSEL_CHECK(writable.push(k).has_value(), "key slots full after the count check");
  return ok();
}

namespace {

using TripleCounts = std::map<std::tuple<InternedKey, InternedKey, InternedKey>, std::uint64_t>;
using CountsByKey = absl::flat_hash_map<InternedKey, std::uint64_t, InternedKeyHash>;

// The heap graph whose slots hold the graph's relationships as its reads
// see them; none for a fork or a disk storage.
const storage::HeapGraph* whole_heap(const DirGraph& g) {
  const storage::GraphBackend& inner = g.backend.innermost();
  if (inner.forked() != nullptr || inner.disk() != nullptr) return nullptr;
  return &inner.heap().graph;
}

// Relationship slots one range of a count over them holds.
constexpr std::size_t kCountRangeSlots = std::size_t{1} << 16;

// One Part per range of the heap's relationship slots, each filled by
// `count(part, first, end)`, the ranges side by side on the query pool.
template <class Part, class Count>
std::vector<Part> count_in_ranges(const storage::HeapGraph& heap, const Count& count) {
  const std::size_t bound = heap.edge_bound();
  std::vector<Part> parts((bound + kCountRangeSlots - 1) / kCountRangeSlots);
  auto range = [&](std::size_t r) {
    count(parts[r], r * kCountRangeSlots, std::min(bound, (r + 1) * kCountRangeSlots));
  };
  if (parts.size() == 1) {
    range(0);
  } else if (parts.size() > 1) {
    run_in_query_pool([&] { for_each_index(parts.size(), range); });
  }
  return parts;
}

// Each live relationship of the heap under (source type, type, target
// type); runs of one triple, common in slot order, are counted before they
// reach the map.
TripleCounts count_heap_triples(const storage::HeapGraph& heap) {
  using Triple = std::tuple<InternedKey, InternedKey, InternedKey>;
  using Part = absl::flat_hash_map<Triple, std::uint64_t>;
  std::vector<Part> parts = count_in_ranges<Part>(heap, [&](Part& out, std::size_t first, std::size_t end) {
    Triple last{};
    std::uint64_t run = 0;
    for (std::size_t e = first; e < end; ++e) {
      const auto index = static_cast<storage::EdgeIndex>(e);
      const storage::EdgeRecord* rec = heap.edge(index);
      if (rec == nullptr) continue;
      const auto ends = heap.endpoints(index);
      const storage::NodeRecord* source = ends ? heap.node(ends->first) : nullptr;
      const storage::NodeRecord* target = ends ? heap.node(ends->second) : nullptr;
      if (source == nullptr || target == nullptr) continue;
      const Triple triple{source->node_type, rec->connection_type, target->node_type};
      if (run > 0 && triple != last) {
        out[last] += run;
        run = 0;
      }
      last = triple;
      ++run;
    }
    if (run > 0) out[last] += run;
  });
  TripleCounts counts;
  for (const Part& part : parts)
    for (const auto& [triple, n] : part) counts[triple] += n;
  return counts;
}

// Each live relationship of the heap under its type.
CountsByKey count_heap_edges_by_type(const storage::HeapGraph& heap) {
  std::vector<CountsByKey> parts =
      count_in_ranges<CountsByKey>(heap, [&](CountsByKey& out, std::size_t first, std::size_t end) {
        InternedKey last{};
        std::uint64_t run = 0;
        for (std::size_t e = first; e < end; ++e) {
          const storage::EdgeRecord* rec = heap.edge(static_cast<storage::EdgeIndex>(e));
          if (rec == nullptr) continue;
          if (run > 0 && rec->connection_type != last) {
            out[last] += run;
            run = 0;
          }
          last = rec->connection_type;
          ++run;
        }
        if (run > 0) out[last] += run;
      });
  CountsByKey counts;
  for (const CountsByKey& part : parts)
    for (const auto& [key, n] : part) counts[key] += n;
  return counts;
}

// One live edge counted under (source type, connection type, target type);
// an edge with an end that has no node is not counted. Allocates only for a
// triple seen first.
void count_connection_triple(const storage::GraphBackend& b, TripleCounts& counts, storage::NodeIndex source,
                             storage::NodeIndex target, InternedKey connection_type) {
  auto st = storage::backend_node_type(b, source);
  if (!st) return;
  auto tt = storage::backend_node_type(b, target);
  if (tt) ++counts[{*st, connection_type, *tt}];
}

}  // namespace

Result<std::vector<ConnectivityTriple>> compute_type_connectivity(const DirGraph& g) {
  TripleCounts counts;
  const storage::GraphBackend& b = g.backend;
  if (const storage::HeapGraph* heap = whole_heap(g)) {
    counts = count_heap_triples(*heap);
  } else {
    storage::EdgeIndexIter edges = storage::iter_edge_indices(b);
    while (auto e = edges.next()) {
      const storage::EdgeRecord* rec = storage::backend_edge_record(b, *e);
      auto ends = storage::edge_endpoints_by_index(b, *e);
      if (rec == nullptr || !ends) continue;
      count_connection_triple(b, counts, ends->first, ends->second, rec->connection_type);
    }
  }
  std::vector<ConnectivityTriple> out;
  out.reserve(counts.size());
  for (const auto& [k, n] : counts) {
    auto [s, c, t] = k;
    out.push_back({std::string(TESSEL_TRY(resolve_key(*g.interner, s))),
                   std::string(TESSEL_TRY(resolve_key(*g.interner, c))),
                   std::string(TESSEL_TRY(resolve_key(*g.interner, t))), n});
  }
  return out;
}

void install_type_connectivity(DirGraph& g, std::vector<ConnectivityTriple> triples) {
  ConnectionTypeMetadata& table = g.connection_type_metadata.make_mut();
  for (auto& [name, meta] : table) {
    meta.source_types.clear();
    meta.target_types.clear();
  }
  for (const ConnectivityTriple& t : triples) {
    ConnectionTypeMeta& meta = table[t.conn];
    meta.source_types.insert(t.src);
    meta.target_types.insert(t.tgt);
  }
  g.type_connectivity.set(std::move(triples));
  (void)label_statistics(g);
}

Result<std::shared_ptr<const ConnectionTypeCounts>> connection_type_counts(const DirGraph& g) {
  // A map whose total no longer matches the live edges missed an
  // invalidation: it is counted again rather than trusted.
  if (std::optional<std::shared_ptr<const ConnectionTypeCounts>> cached = g.connection_type_count_cache.get();
      cached && *cached != nullptr) {
    std::uint64_t total = 0;
    for (const auto& entry : **cached) total += entry.second;
    if (total == storage::backend_edge_count(g.backend)) return *cached;
  }
  CountsByKey by_key;
  if (const storage::DiskStorage* disk = g.backend.innermost().disk()) {
    // A disk graph keeps its counts per type beside the relationships.
    for (const auto& [type, n] : storage::disk_storage_edge_type_counts(*disk)) by_key[InternedKey{type}] = n;
  } else if (const storage::HeapGraph* heap = whole_heap(g)) {
    by_key = count_heap_edges_by_type(*heap);
  } else {
    storage::EdgeIndexIter edges = storage::iter_edge_indices(g.backend);
    while (auto e = edges.next())
      if (const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, *e)) ++by_key[rec->connection_type];
  }
  auto counts = std::make_shared<ConnectionTypeCounts>();
  for (const auto& [key, n] : by_key) counts->emplace(std::string(TESSEL_TRY(resolve_key(*g.interner, key))), n);
  std::shared_ptr<const ConnectionTypeCounts> shared = std::move(counts);
  g.connection_type_count_cache.set(shared);
  return shared;
}

bool has_connection_type_counts(const DirGraph& g) { return g.connection_type_count_cache.get().has_value(); }

bool has_type_connectivity(const DirGraph& g) { return g.type_connectivity.get().has_value(); }

void invalidate_edge_caches(DirGraph& g) {
  g.connection_type_count_cache.set(std::nullopt);
  g.type_connectivity.set(std::nullopt);
}

void note_relationships_added(DirGraph& g, const std::string& type, std::uint64_t added) {
  std::optional<std::shared_ptr<const ConnectionTypeCounts>> cached = g.connection_type_count_cache.get();
  const std::shared_ptr<const ConnectionTypeCounts> before = cached ? *cached : nullptr;
  invalidate_edge_caches(g);
  std::uint64_t total = 0;
  if (before != nullptr)
    for (const auto& entry : *before) total += entry.second;
  // Unknown before: known now only when these are the graph's first.
  if (total + added != storage::backend_edge_count(g.backend)) return;
  auto moved =
      before != nullptr ? std::make_shared<ConnectionTypeCounts>(*before) : std::make_shared<ConnectionTypeCounts>();
  (*moved)[type] += added;
  g.connection_type_count_cache.set(std::shared_ptr<const ConnectionTypeCounts>(std::move(moved)));
}

std::shared_ptr<const InternedKeySet> alias_property_keys(const DirGraph& g) {
  const FieldAliases& ids = *g.id_field_aliases;
  const FieldAliases& titles = *g.title_field_aliases;
  if (std::optional<AliasKeySet> cached = g.alias_key_cache.get();
      cached && cached->keys != nullptr && cached->id_aliases_ref == &ids && cached->title_aliases_ref == &titles &&
      cached->id_alias_count == ids.size() && cached->title_alias_count == titles.size())
    return cached->keys;
  auto keys = std::make_shared<InternedKeySet>();
  for (const auto& entry : ids) keys->insert(name_key(entry.second));
  for (const auto& entry : titles) keys->insert(name_key(entry.second));
  AliasKeySet built{std::move(keys), &ids, &titles, ids.size(), titles.size()};
  std::shared_ptr<const InternedKeySet> out = built.keys;
  g.alias_key_cache.set(std::move(built));
  return out;
}

void invalidate_alias_property_keys(const DirGraph& g) { g.alias_key_cache.set(std::nullopt); }

std::optional<std::uint64_t> distinct_value_count(const DirGraph& g, std::string_view node_type,
                                                  std::string_view property) {
  constexpr std::uint64_t kMaxCountedNodes = 200'000;
  constexpr std::uint64_t kApproximateAbove = 2'048;
  constexpr std::uint64_t kApproximateVersions = 255;
  std::optional<indexes::NodeSlice> nodes = g.type_index.nodes_of_type(node_type);
  if (!nodes) return std::nullopt;
  const std::uint64_t n = nodes->size();
  if (n == 0 || n > kMaxCountedNodes || g.distinct_value_stats == nullptr) return std::nullopt;
  const std::string resolved(resolve_field_alias(g, node_type, property));
  std::pair<std::string, std::string> key{std::string(node_type), resolved};
  DirGraph::DistinctValueStats& stats = *g.distinct_value_stats;
  {
    ReaderLock lock(stats.mu);
    if (auto it = stats.by_property.find(key); it != stats.by_property.end()) {
      const DistinctValueStat& s = it->second;
      const std::uint64_t size_drift = n > s.node_count ? n - s.node_count : s.node_count - n;
      const std::uint64_t version_drift = g.version > s.version ? g.version - s.version : s.version - g.version;
      const bool reuse =
          s.version == g.version || (n > kApproximateAbove && s.node_count > kApproximateAbove &&
                                     size_drift <= s.node_count / 10 && version_drift <= kApproximateVersions);
      if (reuse) return s.distinct > 0 ? std::optional<std::uint64_t>(s.distinct) : std::nullopt;
    }
  }
  const InternedKey property_key = name_key(resolved);
  absl::flat_hash_set<Value, ValueHash, ValueEq> seen;
  seen.reserve(n);
  for (const std::span<const storage::NodeIndex>& part : nodes->parts()) {
    for (const storage::NodeIndex node : part) {
      std::optional<storage::NodeView> view = storage::resolve_node_view(g.backend, node);
      if (!view) continue;
      storage::StoreValue value = storage::property_value_with_title(*view, node_type, resolved, property_key);
      if (const Value* v = value.get()) seen.insert(*v);
    }
  }
  {
    WriterLock lock(stats.mu);
    stats.by_property.insert_or_assign(std::move(key), DistinctValueStat{seen.size(), n, g.version});
  }
  return seen.empty() ? std::nullopt : std::optional<std::uint64_t>(seen.size());
}

Result<void> ensure_connection_type_keys(DirGraph& g) {
  if (!g.connection_type_keys.empty()) return ok();
  if (!g.connection_type_metadata->empty()) {
    for (const auto& [name, meta] : *g.connection_type_metadata) {
      InternedKey key = name_key(name);
      TESSEL_TRY(intern_checked(g, key, name));
      g.connection_type_keys.insert(key);
    }
    return ok();
  }
  storage::EdgeIndexIter edges = storage::iter_edge_indices(g.backend);
  while (auto e = edges.next())
    if (const storage::EdgeRecord* rec = storage::backend_edge_record(g.backend, *e))
      g.connection_type_keys.insert(rec->connection_type);
  return ok();
}

Result<storage::ColumnStore*> ensure_column_store_for_push(DirGraph& g, std::string_view type) {
  InternedKey key = name_key(type);
  std::string type_name(type);
  auto slots = [&]() {
    CowRef<KeySlots> out;
    if (auto it = g.property_keys->find(type_name); it != g.property_keys->end()) out = it->second;
    if (!out) out = make_cow<KeySlots>();
    return out;
  };
  auto types = [&]() {
    storage::TypeWordMap out;
    if (auto it = g.node_type_metadata->find(type_name); it != g.node_type_metadata->end()) out = it->second;
    return out;
  };
  const storage::SharedColumnStore* existing = storage::column_store_for_type(g.backend, key);
  if (existing == nullptr) {
    storage::ColumnStore fresh = TESSEL_TRY(storage::column_store_new(slots(), types(), *g.interner));
    storage::backend_column_stores_for_write(g.backend).insert_or_assign(
        key, make_cow<storage::ColumnStore>(std::move(fresh)));
  } else if ((*existing)->mapped_base && !(*existing)->tail) {
    auto& store = storage::backend_column_stores_for_write(g.backend)[key];
    TESSEL_TRY(ensure_heap_tail_layer(store.make_mut(), slots(), types(), *g.interner));
  }
  auto& stores = storage::backend_column_stores_for_write(g.backend);
  auto it = stores.find(key);
  TESSEL_CHECK(it != stores.end(), "column store missing right after it was installed");
  return &it->second.make_mut();
}

std::optional<std::string> merge_type_word(std::optional<std::string_view> stored, std::string_view incoming) {
  if (incoming == "Null" || incoming == "Unknown") return std::nullopt;
  if (!stored) return std::string(incoming);
  if (ascii_iequal(*stored, incoming)) return std::nullopt;
  if (*stored == "Unknown" || *stored == "Null") return std::string(incoming);
  if (*stored == "mixed") return std::nullopt;
  return std::string("mixed");
}

namespace {
std::optional<std::string_view> stored_word(const ConnectionTypeMeta& meta, std::string_view property) {
  auto it = meta.property_types.find(std::string(property));
  if (it == meta.property_types.end()) return std::nullopt;
  return std::string_view(it->second);
}
void merge_into(ConnectionTypeMeta& meta, std::string_view property, std::string_view word) {
  if (auto merged = merge_type_word(stored_word(meta, property), word))
    meta.property_types.insert_or_assign(std::string(property), std::move(*merged));
}
}  // namespace

void record_connection_property_type(DirGraph& g, std::string_view type, std::string_view property,
                                     std::string_view word) {
  if (auto it = g.connection_type_metadata->find(std::string(type)); it != g.connection_type_metadata->end()) {
    if (!merge_type_word(stored_word(it->second, property), word)) return;
  }
  merge_into(g.connection_type_metadata.make_mut()[std::string(type)], property, word);
}

Result<void> upsert_connection_type_metadata(DirGraph& g, std::string_view type, std::string_view source,
                                             std::string_view target, const PropertyTypeMap& property_types) {
  std::string type_name(type);
  auto it = g.connection_type_metadata->find(type_name);
  if (it != g.connection_type_metadata->end() && it->second.source_types.empty()) {
    // Records made before endpoints were tracked: fill them from the edges.
    absl::flat_hash_set<std::string> missing;
    for (const auto& [name, meta] : *g.connection_type_metadata)
      if (meta.source_types.empty()) missing.insert(name);
    std::vector<ConnectivityTriple> triples = TESSEL_TRY(compute_type_connectivity(g));
    ConnectionTypeMetadata& table = g.connection_type_metadata.make_mut();
    for (const auto& t : triples) {
      if (!missing.contains(t.conn)) continue;
      ConnectionTypeMeta& meta = table[t.conn];
      meta.source_types.insert(t.src);
      meta.target_types.insert(t.tgt);
    }
  } else if (it != g.connection_type_metadata->end()) {
    const ConnectionTypeMeta& meta = it->second;
    bool unchanged = meta.source_types.contains(std::string(source)) && meta.target_types.contains(std::string(target));
    for (const auto& [p, w] : property_types) {
      if (!unchanged) break;
      unchanged = !merge_type_word(stored_word(meta, p), w).has_value();
    }
    if (unchanged) return ok();
  }
  ConnectionTypeMeta& meta = g.connection_type_metadata.make_mut()[type_name];
  meta.source_types.insert(std::string(source));
  meta.target_types.insert(std::string(target));
  for (const auto& [p, w] : property_types) merge_into(meta, p, w);
  return ok();
}

namespace {

// The key table rebuilt from the declared property types and the keys the
// nodes hold: the declared keys of each type first (by name), then each
// node's keys in node order. A store all of whose keys a type's slots hold
// already is passed over: a row of a single-layer store without mapped
// base or overflow part has only keys of the store's own columns.
class PropertyKeyRebuild {
 public:
  explicit PropertyKeyRebuild(DirGraph& g) : g_(g) {}

  Result<void> declare() {
    for (const auto& [type, props] : *g_.node_type_metadata) {
      std::vector<std::string_view> names;
      names.reserve(props.size());
      for (const auto& [name, word] : props) names.emplace_back(name);
      std::sort(names.begin(), names.end());
      KeySlots& slots = table_[type];
      for (std::string_view n : names) {
        InternedKey key = name_key(n);
        TESSEL_TRY(intern_checked(g_, key, n));
        if (!slots.push(key))
          return GraphError::invalid_argument(
              "property key",
              fmt::format("at most {} property keys for node type '{}'", storage::kMaxColumnSlots, type),
              fmt::format("{} keys", props.size()));
      }
    }
    return ok();
  }

  // Starts the nodes of a type; false (the failure kept) when the type has no name.
  bool enter_type(InternedKey type) {
    auto name = resolve_key(*g_.interner, type);
    if (!name.ok()) {
      failure_ = name.error();
      return false;
    }
    type_name_ = *name;
    slots_ = &table_[std::string(type_name_)];
    slots_type_ = type;
    covered_ = nullptr;
    return true;
  }
  bool in_type(InternedKey type) const { return slots_ != nullptr && slots_type_ == type; }
  // Whether the rest of the type's columnar rows add nothing.
  bool covered() const { return covered_ != nullptr; }
  bool failed() const { return failure_.has_value(); }

  // Node n of the entered type; false once a failure is kept.
  bool visit(storage::NodeIndex n, const std::vector<storage::KeyValue>* inline_props) {
    std::vector<InternedKey> keys;
    const storage::ColumnStore* store = nullptr;
    if (inline_props != nullptr) {
      for (const auto& [k, v] : *inline_props) keys.push_back(k);
    } else if (auto view = storage::resolve_node_view(g_.backend, n); view && view->store != nullptr) {
      store = view->store;
      if (store == covered_) return true;
      keys = storage::column_store_row_keys(*store, view->row);
    }
    std::sort(keys.begin(), keys.end());
    for (InternedKey k : keys) {
      if (!slots_->push(k) && !failure_)
        failure_ = GraphError::invalid_argument(
            "property key",
            fmt::format("at most {} property keys for node type '{}'", storage::kMaxColumnSlots, type_name_), "more");
    }
    if (store != nullptr && !store->tail && !store->overflow_offsets && !store->overflow_data &&
        every_row_key_held(*store))
      covered_ = store;
    return !failure_;
  }

  // Whether every key a row of the store can hold has a slot already: the
  // keys of its own columns and, over a mapped column file without overflow
  // records, those of the file's columns. REQUIRES: the store has no tail
  // and no overflow part of its own.
  bool every_row_key_held(const storage::ColumnStore& store) const {
    auto held = [&](InternedKey k) { return slots_->slot_of(k).has_value(); };
    if (!store.key_slots && !store.mapped_base) return false;
    if (store.key_slots && !std::all_of(store.key_slots->keys.begin(), store.key_slots->keys.end(), held)) return false;
    if (!store.mapped_base) return true;
    const storage::MappedColumnStore& base = *store.mapped_base;
    return !base.has_overflow && std::all_of(base.column_order.begin(), base.column_order.end(), held);
  }

  // The failure kept, or the table installed.
  Result<void> finish() {
    if (failure_) return *failure_;
    PropertyKeyTable installed;
    for (auto& [type, slots] : table_) installed.emplace(type, make_cow<KeySlots>(std::move(slots)));
    g_.property_keys = make_cow<PropertyKeyTable>(std::move(installed));
    return ok();
  }

  std::optional<GraphError> take_failure() { return std::exchange(failure_, std::nullopt); }
  void keep_failure(GraphError e) { failure_ = std::move(e); }

 private:
  DirGraph& g_;
  absl::flat_hash_map<std::string, KeySlots> table_;
  KeySlots* slots_ = nullptr;
  InternedKey slots_type_{};
  std::string_view type_name_;
  const storage::ColumnStore* covered_ = nullptr;
  std::optional<GraphError> failure_;
};

// A disk storage whose nodes are all its maps' live slots, as opened: each
// is a columnar row of its type's store.
bool nodes_all_mapped(const storage::GraphBackend& b) {
  const storage::DiskStorage* disk = b.disk();
  return disk != nullptr && storage::disk_storage_nodes_as_mapped(*disk);
}

// The heap graph of a Memory or Mapped storage, or null.
const storage::HeapGraph* own_heap_graph(const storage::GraphBackend& b) {
  const storage::GraphBackend& inner = b.innermost();
  if (inner.kind() != storage::BackendKind::Memory && inner.kind() != storage::BackendKind::Mapped) return nullptr;
  return &inner.heap().graph;
}

// The nodes among `nodes` that hold properties of their own (not a columnar
// row), in order; a long list is read in ranges side by side.
std::vector<storage::NodeIndex> nodes_with_own_properties(const storage::HeapGraph& heap,
                                                          std::span<const storage::NodeIndex> nodes) {
  constexpr std::size_t kNodesPerRange = std::size_t{1} << 16;
  const std::size_t ranges = (nodes.size() + kNodesPerRange - 1) / kNodesPerRange;
  std::vector<std::vector<storage::NodeIndex>> found(ranges);
  auto read_ranges = [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      for (std::size_t i = r * kNodesPerRange, last = std::min(nodes.size(), i + kNodesPerRange); i < last; ++i) {
        const storage::NodeRecord* rec = heap.node(nodes[i]);
        const std::vector<storage::KeyValue>* own = rec == nullptr ? nullptr : rec->inline_properties();
        if (own != nullptr && !own->empty()) found[r].push_back(nodes[i]);
      }
    }
  };
  if (ranges > 1)
    run_in_query_pool([&] { parallel_detail::for_each_range(ranges, 1, read_ranges); });
  else
    read_ranges(0, ranges);
  std::vector<storage::NodeIndex> out;
  for (const auto& list : found) out.insert(out.end(), list.begin(), list.end());
  return out;
}

}  // namespace

Result<void> rebuild_property_keys(DirGraph& g) {
  PropertyKeyRebuild rebuild(g);
  TESSEL_TRY(rebuild.declare());
  storage::for_each_backend_node(g.backend, [&](storage::NodeIndex n, const storage::NodeRecord& rec) {
    if (rebuild.failed()) return;
    if (!rebuild.in_type(rec.node_type) && !rebuild.enter_type(rec.node_type)) return;
    // A columnar row of the same type lives in the same store.
    if (rebuild.covered() && rec.is_columnar()) return;
    rebuild.visit(n, rec.inline_properties());
  });
  return rebuild.finish();
}

Result<void> rebuild_property_keys(DirGraph& g, std::span<const TypeNodes> by_type) {
  const bool mapped = nodes_all_mapped(g.backend);
  const storage::HeapGraph* heap = mapped ? nullptr : own_heap_graph(g.backend);
  if (!mapped && heap == nullptr) return rebuild_property_keys(g);
  PropertyKeyRebuild rebuild(g);
  TESSEL_TRY(rebuild.declare());
  // Each type's keys depend on its own nodes only, in node order: the types
  // are taken one after another. The failure reported is the one the walk
  // in node order meets first.
  std::optional<GraphError> first;
  storage::NodeIndex first_at = storage::kNoIndex;
  for (const TypeNodes& t : by_type) {
    if (t.nodes.empty() || t.nodes.front() >= first_at) continue;
    storage::NodeIndex at = t.nodes.front();
    if (!rebuild.enter_type(t.type)) {
      // The failure is taken below.
    } else if (heap == nullptr) {
      for (storage::NodeIndex n : t.nodes) {
        if (rebuild.covered()) break;  // every node here is a columnar row
        at = n;
        if (!rebuild.visit(n, nullptr)) break;
      }
    } else {
      // A heap graph's node holds a columnar row or properties of its own:
      // once the type's store adds no key, only the latter are visited.
      std::size_t i = 0;
      bool visiting = true;
      for (; i < t.nodes.size() && visiting && !rebuild.covered(); ++i) {
        at = t.nodes[i];
        const storage::NodeRecord* rec = heap->node(at);
        visiting = rec == nullptr || rebuild.visit(at, rec->inline_properties());
      }
      // Nodes a load bound to their store's rows hold no properties of their own.
      if (visiting && i < t.nodes.size() && !t.rows_bound) {
        for (storage::NodeIndex n : nodes_with_own_properties(*heap, t.nodes.subspan(i))) {
          at = n;
          if (!rebuild.visit(n, heap->node(n)->inline_properties())) break;
        }
      }
    }
    if (auto failure = rebuild.take_failure(); failure && at < first_at) {
      first = std::move(failure);
      first_at = at;
    }
  }
  if (first) rebuild.keep_failure(std::move(*first));
  return rebuild.finish();
}

Result<void> intern_type_name(DirGraph& g, std::string name) {
  InternedKey key = name_key(name);
  TESSEL_TRY(intern(g.interner, key, name));
  g.node_type_keys.insert(key);
  return ok();
}

// --- Graph statistics (graph_statistics.h) ---

namespace {

std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) {
  return a > ~std::uint64_t{0} - b ? ~std::uint64_t{0} : a + b;
}

// The per-label statistics of the most recent graph states, keyed by graph
// instance and version. The key moves with every write (the version rises)
// and every copy (a new instance), so a state's record is never read for
// another, as if it were a member of the graph; it is kept beside the graph
// so that the graph container's header stays as it is.
class LabelStatisticsTable {
 public:
  std::shared_ptr<const LabelStatistics> find(std::uint64_t instance, std::uint64_t version) const {
    ReaderLock lock(mu_);
    for (const auto& entry : entries_)
      if (entry->instance == instance && entry->version == version) return entry;
    return nullptr;
  }
  void store(std::shared_ptr<const LabelStatistics> stats) {
    WriterLock lock(mu_);
    // A graph's earlier states are never read again.
    std::erase_if(entries_, [&](const auto& entry) { return entry->instance == stats->instance; });
    entries_.push_back(std::move(stats));
    if (entries_.size() > kKept) entries_.erase(entries_.begin());
  }

 private:
  static constexpr std::size_t kKept = 64;
  mutable SharedMutex mu_;
  std::vector<std::shared_ptr<const LabelStatistics>> entries_ ABSL_GUARDED_BY(mu_);  // oldest first
};

LabelStatisticsTable& label_statistics_table() {
  static LabelStatisticsTable table;
  return table;
}

}  // namespace

std::shared_ptr<const LabelStatistics> built_label_statistics(const DirGraph& g) {
  return label_statistics_table().find(g.instance, g.version);
}

bool has_label_statistics(const DirGraph& g) { return built_label_statistics(g) != nullptr; }

std::shared_ptr<const LabelStatistics> label_statistics(const DirGraph& g) {
  if (auto cached = built_label_statistics(g)) return cached;
  auto stats = std::make_shared<LabelStatistics>();
  stats->instance = g.instance;
  stats->version = g.version;
  for (const auto& [type, slice] : g.type_index.entries())
    stats->node_counts[std::string(type)] = add_capped(stats->node_counts[std::string(type)], slice.size());
  if (g.has_secondary_labels) {
    for (const auto& [key, members] : *g.secondary_labels) {
      const std::string* name = g.interner->find(key);
      // A label key is interned when the label is given; one that is not
      // names no label a query can write.
      if (name == nullptr || members.empty()) continue;
      stats->node_counts[*name] = add_capped(stats->node_counts[*name], members.size());
    }
  }
  std::shared_ptr<const LabelStatistics> shared = std::move(stats);
  label_statistics_table().store(shared);
  return shared;
}

Result<std::vector<ConnectivityTriple>> label_pair_counts(const DirGraph& g) {
  if (std::optional<std::vector<ConnectivityTriple>> cached = g.type_connectivity.get()) return std::move(*cached);
  std::vector<ConnectivityTriple> computed = TESSEL_TRY(compute_type_connectivity(g));
  // The cache sits behind its own lock and is derived from the graph's
  // contents, so filling it is not a change of the graph.
  const_cast<DirGraph&>(g).type_connectivity.set(computed);
  return computed;
}

bool has_label_pair_counts(const DirGraph& g) { return has_type_connectivity(g); }

namespace {

// Whether a column's values live in a file (spilled or mapped) rather than
// on the heap.
bool stats_column_file_backed(const storage::TypedColumn& column) {
  return std::visit(
      [](const auto& c) {
        if constexpr (requires { c.offsets; })
          return c.offsets.is_mapped() || c.bytes.is_mapped();
        else if constexpr (requires { c.data.is_mapped(); })
          return c.data.is_mapped();
        else
          return false;
      },
      column.data);
}

bool stats_store_file_backed(const storage::ColumnStore& store) {
  if (store.mapped_base) return true;
  for (const storage::ColumnStore* layer = &store; layer != nullptr; layer = layer->tail.get()) {
    for (const auto& column : layer->columns)
      if (stats_column_file_backed(*column)) return true;
    if ((layer->id_column && stats_column_file_backed(*layer->id_column)) ||
        (layer->title_column && stats_column_file_backed(*layer->title_column)))
      return true;
  }
  return false;
}

}  // namespace

GraphStats graph_stats(const DirGraph& g) {
  GraphStats s;
  const storage::GraphBackend& inner = g.backend.innermost();
  if (const storage::DiskStorage* disk = inner.disk()) {
    // A disk graph's heap holds its nodes only; the edges are its arrays
    // and the edits since they were written, counted without building a
    // whole-graph view.
    s.node_count = storage::backend_node_count(g.backend);
    s.node_capacity = storage::backend_node_bound(g.backend);
    s.edges_mapped = true;
    s.edge_count = storage::backend_edge_count(g.backend);
    s.edge_capacity = storage::disk_storage_edge_bound(*disk);
    if (disk->edits) s.edge_property_overlay_rows = disk->edits->changed.size();
    std::tie(s.columnar_total_rows, s.columnar_live_rows) = column_row_usage(g);
  } else {
    const StorageUsage usage = storage_usage(g);
    s.node_count = usage.live_nodes;
    s.node_capacity = usage.node_slots;
    s.edge_count = usage.live_edges;
    s.edge_capacity = usage.edge_slots;
    s.columnar_total_rows = usage.column_rows;
    s.columnar_live_rows = usage.live_rows;
  }
  if (inner.kind() == storage::BackendKind::Mapped) s.columnar_is_mapped = true;
  s.node_tombstones = s.node_capacity - std::min(s.node_capacity, s.node_count);
  s.edge_tombstones = s.edge_capacity - std::min(s.edge_capacity, s.edge_count);
  s.fragmentation_ratio =
      s.node_capacity == 0 ? 0.0 : static_cast<double>(s.node_tombstones) / static_cast<double>(s.node_capacity);
  s.type_count = g.type_index.type_count();
  s.property_index_count = g.indexes.property.size();
  s.composite_index_count = g.indexes.composite.size();
  for (const auto& [type, store] : storage::iter_column_stores(g.backend)) {
    s.columnar_heap_bytes += storage::column_store_heap_bytes(*store);
    if (!s.columnar_is_mapped && stats_store_file_backed(*store)) s.columnar_is_mapped = true;
  }
  return s;
}

// --- Column stores made ready to persist (column_consolidation.h) ---

namespace {

bool consolidation_has_foldable_tail(const storage::ColumnStore& store) { return store.tail && !store.mapped_base; }

std::size_t consolidation_mixed_columns(const storage::ColumnStore& store) {
  std::size_t n = 0;
  auto count = [&n](const storage::SharedColumn& column) {
    if (column && column->type() == storage::ColumnType::Mixed) ++n;
  };
  for (const storage::ColumnStore* layer = &store; layer != nullptr; layer = layer->tail.get()) {
    for (const storage::SharedColumn& column : layer->columns) count(column);
    count(layer->id_column);
    count(layer->title_column);
  }
  return n;
}

bool consolidation_any_layer_mapped(const storage::ColumnStore& store) {
  for (const storage::ColumnStore* layer = &store; layer != nullptr; layer = layer->tail.get())
    if (layer->mapped_base) return true;
  return false;
}

// The property type words the type declares.
storage::TypeWordMap consolidation_declared_words(const DirGraph& g, InternedKey type) {
  if (const std::string* name = g.interner->find(type)) {
    if (auto it = g.node_type_metadata->find(*name); it != g.node_type_metadata->end()) return it->second;
  }
  return {};
}

// The store rebuilt by retype_column_store, when that leaves it with fewer
// Mixed columns; none for a store over a mapped base or with nothing to
// narrow.
Result<std::optional<storage::ColumnStore>> consolidation_narrowed(const DirGraph& g, InternedKey type,
                                                                   const storage::ColumnStore& store) {
  const std::size_t before = consolidation_mixed_columns(store);
  if (before == 0 || consolidation_any_layer_mapped(store) || !storage::mixed_columns_may_narrow(store))
    return std::optional<storage::ColumnStore>();
  storage::ColumnStore narrow =
      TESSEL_TRY(storage::retype_column_store(store, consolidation_declared_words(g, type), *g.interner));
  if (consolidation_mixed_columns(narrow) >= before) return std::optional<storage::ColumnStore>();
  return std::optional<storage::ColumnStore>(std::move(narrow));
}

}  // namespace

Result<void> absorb_column_tails(DirGraph& g) {
  bool any = false;
  for (const auto& [type, store] : storage::iter_column_stores(g.backend))
    any = any || consolidation_has_foldable_tail(*store);
  if (!any) return ok();
  for (auto& [type, store] : storage::backend_column_stores_mut(g.backend))
    if (consolidation_has_foldable_tail(*store)) TESSEL_TRY(storage::absorb_tail_layers(store.make_mut()));
  return ok();
}

Result<std::size_t> narrow_mixed_column_stores(DirGraph& g) {
  std::vector<std::pair<InternedKey, storage::ColumnStore>> rebuilt;
  for (const auto& [type, store] : storage::iter_column_stores(g.backend)) {
    std::optional<storage::ColumnStore> narrow = TESSEL_TRY(consolidation_narrowed(g, type, *store));
    if (narrow) rebuilt.emplace_back(type, std::move(*narrow));
  }
  for (auto& [type, store] : rebuilt)
    storage::backend_install_column_store(g.backend, type, make_cow<storage::ColumnStore>(std::move(store)));
  return rebuilt.size();
}

Result<bool> merge_column_store_layers(DirGraph& g, InternedKey type) {
  const storage::SharedColumnStore* store = storage::column_store_for_type(g.backend, type);
  if (store == nullptr || consolidation_any_layer_mapped(**store)) return false;
  if (!(*store)->tail && !(*store)->null_overlay) return false;
  storage::ColumnStore merged =
      TESSEL_TRY(storage::retype_column_store(**store, consolidation_declared_words(g, type), *g.interner));
  storage::backend_install_column_store(g.backend, type, make_cow<storage::ColumnStore>(std::move(merged)));
  return true;
}

Result<std::vector<PreparedColumnStore>> prepare_column_stores(const DirGraph& g) {
  std::vector<PreparedColumnStore> out;
  for (const auto& [type, store] : storage::iter_column_stores(g.backend)) {
    std::optional<storage::ColumnStore> narrow = TESSEL_TRY(consolidation_narrowed(g, type, *store));
    if (!narrow && consolidation_has_foldable_tail(*store)) {
      // A copy: its layers are shared with the graph's store until the fold
      // writes into them.
      narrow.emplace(*store);
      TESSEL_TRY(storage::absorb_tail_layers(*narrow));
    }
    if (narrow) out.push_back(PreparedColumnStore{type, store, make_cow<storage::ColumnStore>(std::move(*narrow))});
  }
  return out;
}

std::size_t adopt_prepared_column_stores(DirGraph& g, std::span<const PreparedColumnStore> prepared) {
  std::size_t installed = 0;
  for (const PreparedColumnStore& p : prepared) {
    const storage::SharedColumnStore* live = storage::column_store_for_type(g.backend, p.type);
    if (live == nullptr || live->get() != p.source.get()) continue;
    storage::backend_install_column_store(g.backend, p.type, p.prepared);
    ++installed;
  }
  return installed;
}

}  // namespace tessel
