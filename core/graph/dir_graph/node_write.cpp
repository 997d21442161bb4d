#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/disk_mutation_lease.h"
#include "graph/dir_graph/disk_property_indexes.h"
#include "graph/dir_graph/node_write_unindexed.h"

#include <algorithm>
#include <chrono>

#include <absl/container/flat_hash_map.h>

#include "graph/dir_graph/edge_run_journal.h"
#include "graph/dir_graph/index_layers/index_upkeep.h"
#include "graph/dir_graph/index_maintenance.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/node_set_removal.h"
#include "graph/embeddings/node_stores.h"
#include "graph/embeddings/relationship_stores.h"
#include "graph/embeddings/text_indexes.h"
#include "graph/storage/backend/backend_write.h"

namespace tessel {
namespace {

using storage::ColumnStore;

Timestamp now_utc() {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  constexpr std::int64_t kDay = 86'400LL * 1'000'000'000LL;
  std::int64_t days = ns / kDay;
  std::int64_t rest = ns % kDay;
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  return Timestamp{Date{static_cast<std::int32_t>(days)}, static_cast<std::uint32_t>(rest / 1'000'000'000),
                   static_cast<std::uint32_t>(rest % 1'000'000'000)};
}

undo::LayerLayout layout_of(const ColumnStore& layer) {
  return undo::LayerLayout{layer.key_slots, layer.columns.size()};
}

// The store as it is before the write, for rollback.
undo::RowsAppended store_before_image(const DirGraph& g, InternedKey type_key) {
  undo::RowsAppended rec{type_key, true, 0, std::nullopt, std::nullopt};
  if (const storage::SharedColumnStore* s = storage::column_store_for_type(g.backend, type_key)) {
    const ColumnStore& store = **s;
    rec.store_created = false;
    rec.previous_rows = static_cast<std::uint32_t>(storage::column_store_total_rows(store));
    rec.store = layout_of(store);
    if (store.tail) rec.tail = layout_of(*store.tail);
  }
  return rec;
}

}  // namespace

std::string_view node_write_word(const Value& v) {
  return v.is_null() ? std::string_view("Unknown") : builtin_value_type_name(v);
}

bool stamps_provenance(const DirGraph& g, std::string_view type) {
  if (!g.schema.schema) return false;
  auto it = g.schema.schema->node_schemas.find(std::string(type));
  return it != g.schema.schema->node_schemas.end() && it->second.auto_timestamp.value_or(false);
}

std::vector<std::pair<std::string, Value>> provenance_fields(const DirGraph& g) {
  std::vector<std::pair<std::string, Value>> out;
  out.reserve(3);
  out.emplace_back("updated_at", Value(now_utc()));
  if (g.git_sha) out.emplace_back("git_sha", Value(*g.git_sha));
  if (g.modified_by) out.emplace_back("modified_by", Value(*g.modified_by));
  return out;
}

bool keep_recorded_type_word(const DirGraph& g, std::string_view type, std::string_view property,
                             std::string_view new_word, std::string_view recorded_word) {
  if (storage::column_type_word(recorded_word) != std::optional<std::string_view>("float64")) return false;
  if (storage::column_type_word(new_word) != std::optional<std::string_view>("int64")) return false;
  const storage::SharedColumnStore* s = storage::column_store_for_type(g.backend, name_key(type));
  if (s == nullptr) return false;
  const storage::ColumnStore& store = **s;
  const InternedKey key = name_key(property);
  auto slot = store.key_slots ? store.key_slots->slot_of(key) : std::nullopt;
  if (slot && *slot < store.columns.size()) return store.columns[*slot]->type() == storage::ColumnType::Float64;
  // A store over a mapped file keeps the property's column in the file until
  // a write gives the layer a column of its own.
  if (!store.mapped_base) return false;
  const storage::MappedColumnStore& base = *store.mapped_base;
  auto it = base.column_map.find(key);
  if (it == base.column_map.end() || it->second.kind != storage::MappedColumnRef::Kind::Fixed) return false;
  return it->second.index < base.fixed_columns.size() &&
         base.fixed_columns[it->second.index].code == storage::FixedCode::Float64;
}

std::optional<std::string> recorded_node_property_word(const DirGraph& g, std::uint32_t node, InternedKey key) {
  const std::optional<InternedKey> type_key = storage::backend_node_type(g.backend, node);
  if (!type_key) return std::nullopt;
  const std::string* type = g.interner->find(*type_key);
  const std::string* property = g.interner->find(key);
  if (type == nullptr || property == nullptr) return std::nullopt;
  auto t = g.node_type_metadata->find(*type);
  if (t == g.node_type_metadata->end()) return std::nullopt;
  auto w = t->second.find(*property);
  if (w == t->second.end()) return std::nullopt;
  return w->second;
}

void update_node_type_metadata(DirGraph& g, std::string_view type, const PropertyTypeMap& words) {
  PropertyTypeMap incoming = words;
  if (auto it = g.node_type_metadata->find(std::string(type)); it != g.node_type_metadata->end()) {
    const PropertyTypeMap& recorded = it->second;
    bool unchanged = true;
    for (auto& [property, word] : incoming) {
      auto r = recorded.find(property);
      if (r == recorded.end()) {
        unchanged = false;
        continue;
      }
      if (keep_recorded_type_word(g, type, property, word, r->second)) word = r->second;
      if (word != r->second) unchanged = false;
    }
    if (unchanged) return;
  }
  PropertyTypeMap& entry = g.node_type_metadata.make_mut()[std::string(type)];
  for (auto& [property, word] : incoming) entry.insert_or_assign(property, std::move(word));
}

void append_replaced_columns(UndoJournal& journal, InternedKey node_type,
                             std::vector<storage::DisplacedColumn> replaced) {
  for (auto& d : replaced) journal.push(undo::ColumnReplaced{node_type, std::move(d)});
}

Result<void> ensure_heap_tail_layer(ColumnStore& store, CowRef<storage::KeySlots> key_slots,
                                    const storage::TypeWordMap& types, const StringInterner& interner) {
  if (!store.mapped_base || store.tail) return ok();
  ColumnStore tail = TESSEL_TRY(storage::column_store_new(std::move(key_slots), types, interner));
  store.tail = make_cow<ColumnStore>(std::move(tail));
  return ok();
}

Result<ColumnStore*> column_store_for_new_rows(DirGraph& g, std::string_view type) {
  const InternedKey type_key = name_key(type);
  undo::RowsAppended before = store_before_image(g, type_key);
  ColumnStore* store = TESSEL_TRY(ensure_column_store_for_push(g, type));
  TESSEL_CHECK(store != nullptr, "ensure_column_store_for_push installed it");
  if (UndoJournal* journal = g.backend.journal(); journal != nullptr) {
    if (journal->imaged_store_types.insert(type_key).second) journal->push(std::move(before));
  }
  return store;
}

namespace {

// Once a batch, for each type it writes: a disk graph's column store moves
// into files of the working directory, mapped shared, so that the rows
// the bulk writes append grow there and the kernel may write them back and
// drop them, instead of on the heap until the save. A store that does not
// move (no room on the disk, no working directory) keeps its rows on the
// heap, which reads the same.
void file_appended_columns(DirGraph& g, std::string_view type, ColumnStore& store, NodeRunTail& tail) {
  if (tail.filed_type && *tail.filed_type == type) return;
  tail.filed_type = std::string(type);
  const std::string dir = disk::appended_node_columns_dir(g);
  if (dir.empty() || storage::column_store_spillable_bytes(store) == 0) return;
  (void)storage::column_store_spill(store, dir);
}

Result<std::uint32_t> write_node(DirGraph& g, Value id, Value title, std::string_view type, NodeProperties properties,
                                 bool indexed, NodeRunTail* tail = nullptr) {
  // Provenance stamps replace caller-supplied values of the same names.
  if (stamps_provenance(g, type)) {
    for (auto& [name, value] : provenance_fields(g)) properties.insert_or_assign(name, std::move(value));
  }

  // Names first: a collision abandons the write before anything changes.
  InternedKey type_key = name_key(type);
  TESSEL_TRY(intern_type_name(g, std::string(type)));
  std::vector<InternedKey> row_keys;  // in the properties' order
  row_keys.reserve(properties.size());
  for (const auto& [name, value] : properties) row_keys.push_back(TESSEL_TRY(intern_name(g.interner, name)));
  std::vector<InternedKey> keys = row_keys;
  std::sort(keys.begin(), keys.end());
  TESSEL_TRY(register_property_keys(g, type, keys));

  // Type words: only for properties the type does not record yet, or
  // records as "Unknown" and now have a value.
  PropertyTypeMap words;
  const PropertyTypeMap* recorded = nullptr;
  if (auto it = g.node_type_metadata->find(std::string(type)); it != g.node_type_metadata->end())
    recorded = &it->second;
  for (const auto& [name, value] : properties) {
    auto r = recorded != nullptr ? recorded->find(name) : PropertyTypeMap::const_iterator{};
    bool missing = recorded == nullptr || r == recorded->end();
    if (missing || (r->second == "Unknown" && !value.is_null()))
      words.emplace(name, std::string(node_write_word(value)));
  }
  if (!words.empty()) update_node_type_metadata(g, type, words);

  // The values move into the row: nothing reads the properties after this.
  std::vector<storage::KeyValue> row;
  row.reserve(properties.size());
  std::size_t at = 0;
  for (auto& [name, value] : properties) row.emplace_back(row_keys[at++], std::move(value));

  ColumnStore* store = TESSEL_TRY(column_store_for_new_rows(g, type));

  TESSEL_TRY(storage::column_store_push_id(*store, id));
  TESSEL_TRY(storage::column_store_push_title(*store, title));
  std::uint32_t row_number = TESSEL_TRY(storage::column_store_push_row(*store, row));
  if (tail != nullptr) file_appended_columns(g, type, *store, *tail);

  storage::NodeRecord record{Value::null(), Value::null(), type_key, storage::ColumnarRow{row_number}};
  std::uint32_t index = 0;
  const UndoJournal* run_journal = nullptr;  // the journal whose run takes the slot
  if (tail != nullptr) {
    if (!tail->slots_path) tail->slots_path = disk::appended_node_slots_path(g);
    const storage::RunNodeSlot slot =
        TESSEL_TRY(storage::backend_add_run_node(g.backend, std::move(record), *tail->slots_path));
    index = slot.node;
    if (slot.in_run) run_journal = g.backend.journal();
  } else {
    index = TESSEL_TRY(storage::backend_add_node(g.backend, std::move(record)));
  }

  if (storage::CaptureState* state = g.backend.recording(); state != nullptr && state->records_identity())
    state->push(storage::CapturedChange{storage::NodeTouched{id, type_key, index, true}});
  if (run_journal != nullptr) {
    // The slot joins the run it follows, or opens one. The type-list append
    // is the run's: its undo cuts the list back.
    const bool extends = tail->journal == run_journal && tail->type == type && tail->end == index &&
                         tail->records == run_journal->records.size();
    if (!extends) {
      const auto listed = g.type_index.nodes_of_type(type);
      journal_node_run(*run_journal, index, std::string(type), !g.type_index.has_node_type(type),
                       listed ? listed->size() : 0);
      tail->journal = run_journal;
      tail->type = std::string(type);
    }
    // The run covers the slot before anything else can fail.
    tail->end = index + 1;
    extend_last_node_run(*run_journal, tail->end);
    tail->records = run_journal->records.size();
    TESSEL_TRY(indexes::index_run_node_added(g, type, index, id));
  } else {
    TESSEL_TRY(indexes::index_node_added(g, type, index, id));
  }
  // Every creator (CREATE, MERGE, the bulk batches and their endpoint
  // stubs) comes through here, so the property, range and composite
  // indexes stay in step without each of them asking.
  if (indexed) {
    TESSEL_TRY(index_new_node(g, type, index));
  } else {
    disk::mark_index_node_changed(g, index, type, std::nullopt);
  }
  // The node gate judges it at the statement's end; the relationship
  // presence rules at the end of the unit of work.
  queue_node_for_gate(g.ontology, index);
  if (g.ontology.presence_rules_active) g.relationship_checks.added_nodes.push_back(index);
  return index;
}

}  // namespace

Result<std::uint32_t> write_node_row(DirGraph& g, Value id, Value title, std::string_view type,
                                     NodeProperties properties) {
  return write_node(g, std::move(id), std::move(title), type, std::move(properties), true);
}

Result<std::uint32_t> write_node_row_unindexed(DirGraph& g, Value id, Value title, std::string_view type,
                                               NodeProperties properties) {
  return write_node(g, std::move(id), std::move(title), type, std::move(properties), false);
}

Result<std::uint32_t> write_node_row_in_run(DirGraph& g, Value id, Value title, std::string_view type,
                                            NodeProperties properties, NodeRunTail& tail) {
  return write_node(g, std::move(id), std::move(title), type, std::move(properties), false, &tail);
}

Result<std::uint32_t> write_indexed_node_row_in_run(DirGraph& g, Value id, Value title, std::string_view type,
                                                    NodeProperties properties, NodeRunTail& tail) {
  return write_node(g, std::move(id), std::move(title), type, std::move(properties), true, &tail);
}

namespace {

// A removed node's time series goes with it (journalled, so that a rollback
// gives it back).
void drop_node_timeseries(DirGraph& g, std::uint32_t node) {
  if (!g.node_timeseries->contains(node)) return;
  NodeTimeseriesMap& series = g.node_timeseries.make_mut();
  auto it = series.find(node);
  if (UndoJournal* journal = g.backend.journal(); journal != nullptr)
    journal->push(undo::TimeseriesReplaced{node, std::move(it->second)});
  series.erase(it);
}

// Takes the node out of its property indexes, labels, embedding stores, text
// indexes and time series, then out of storage; the type list and id index
// are the caller's.
Result<std::optional<storage::NodeRecord>> remove_node_and_its_parts(DirGraph& g, const std::string& type,
                                                                     std::uint32_t node) {
  TESSEL_TRY(unindex_node(g, type, node));
  drop_node_labels(g, node);
  // Its relationships go with it.
  embeddings::drop_node_relationship_vectors(g, node);
  embeddings::drop_incident_relationship_text_documents(g, node);
  // So that a reused slot starts without vectors, and no search scores it.
  embeddings::drop_node_vectors(g, node);
  embeddings::drop_node_text_documents(g, type, node);
  drop_node_timeseries(g, node);
  return storage::backend_remove_node(g.backend, node);
}

using IdsByType = absl::flat_hash_map<std::string, std::vector<std::pair<Value, storage::NodeIndex>>>;

// Removes each live node of `nodes` in order, leaving the type lists and id
// indexes to the caller, and gives back by type the ids the nodes held.
Result<IdsByType> remove_nodes_collecting_ids(DirGraph& g, std::span<const std::uint32_t> nodes) {
  IdsByType ids;
  for (std::uint32_t node : nodes) {
    const storage::NodeRecord* rec = storage::backend_node_record(g.backend, node);
    if (rec == nullptr) continue;
    std::string type(TESSEL_TRY(resolve_key(*g.interner, rec->node_type)));
    Value id = storage::backend_node_id(g.backend, node).value_or(Value::null());
    TESSEL_TRY(remove_node_and_its_parts(g, type, node));
    ids[type].emplace_back(std::move(id), node);
  }
  return ids;
}

}  // namespace

Result<std::optional<storage::NodeRecord>> remove_graph_node(DirGraph& g, std::uint32_t node) {
  const storage::NodeRecord* rec = storage::backend_node_record(g.backend, node);
  if (rec == nullptr) return std::optional<storage::NodeRecord>{};
  std::string type(TESSEL_TRY(resolve_key(*g.interner, rec->node_type)));
  Value id = storage::backend_node_id(g.backend, node).value_or(Value::null());
  TESSEL_TRY(indexes::index_node_removed(g, type, node, id));
  return remove_node_and_its_parts(g, type, node);
}

Result<void> remove_graph_nodes_unjournalled(DirGraph& g, std::span<const std::uint32_t> nodes) {
  // The type lists and id indexes change once per type at the end.
  const IdsByType by_type = TESSEL_TRY(remove_nodes_collecting_ids(g, nodes));
  for (const auto& entry : by_type) {
    const std::string& type = entry.first;
    const auto& pairs = entry.second;
    std::vector<storage::NodeIndex> removed;
    removed.reserve(pairs.size());
    for (const auto& p : pairs) removed.push_back(p.second);
    auto located = TESSEL_TRY(g.type_index.locate_nodes(type, removed));
    if (located) {
      std::vector<std::size_t> positions;
      positions.reserve(located->size());
      for (const auto& p : *located) positions.push_back(p.first);
      TESSEL_TRY(g.type_index.remove_positions(type, positions));
    } else {
      for (storage::NodeIndex n : removed) TESSEL_TRY(g.type_index.remove_node(type, n));
    }
    // Many removals at once: the id index is rebuilt when next read.
    g.id_index.invalidate_id_index(type);
  }
  return ok();
}

Result<void> remove_graph_nodes_journalled(DirGraph& g, std::span<const std::uint32_t> nodes) {
  UndoJournal* journal = g.backend.journal();
  struct Leaving {
    std::vector<storage::NodeIndex> nodes;
    std::vector<std::pair<std::size_t, storage::NodeIndex>> located;  // by type-list position, ascending
  };
  absl::flat_hash_map<std::string, Leaving> by_type;
  for (std::uint32_t node : nodes) {
    const storage::NodeRecord* rec = storage::backend_node_record(g.backend, node);
    if (rec == nullptr) continue;
    by_type[std::string(TESSEL_TRY(resolve_key(*g.interner, rec->node_type)))].nodes.push_back(node);
  }
  for (auto& [type, leaving] : by_type) {
    auto located = TESSEL_TRY(g.type_index.locate_nodes(type, leaving.nodes));
    if (!located) {
      for (std::uint32_t node : nodes) TESSEL_TRY(remove_graph_node(g, node));
      return ok();
    }
    leaving.located = std::move(*located);
  }
  // The type lists first, each position as the list held it when every
  // higher one had gone: rollback, newest first, puts them back ascending.
  for (auto& [type, leaving] : by_type) {
    std::vector<std::size_t> positions;
    positions.reserve(leaving.located.size());
    for (const auto& [position, node] : leaving.located) positions.push_back(position);
    if (journal != nullptr)
      for (auto p = leaving.located.rbegin(); p != leaving.located.rend(); ++p)
        journal->push(undo::IndexEntryRemoved{undo::TypeKey{type}, p->second, static_cast<std::uint64_t>(p->first)});
    TESSEL_TRY(g.type_index.remove_positions(type, positions));
  }
  // Then the nodes themselves, ascending, as one by one.
  const IdsByType ids = TESSEL_TRY(remove_nodes_collecting_ids(g, nodes));
  for (const auto& [type, pairs] : ids) g.id_index.remove_id_pairs(type, pairs);
  return ok();
}

Result<std::uint32_t> add_graph_edge(DirGraph& g, std::uint32_t source, std::uint32_t target,
                                     storage::EdgeRecord record) {
  std::uint32_t edge = TESSEL_TRY(storage::backend_add_edge(g.backend, source, target, std::move(record)));
  queue_relationship_for_gate(g.ontology, edge);
  return edge;
}

}  // namespace tessel
