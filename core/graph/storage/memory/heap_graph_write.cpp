/*
 * Writes to a heap graph's nodes and edges, pairing each change with the undo record that reverses
 * it when a journal is given. Title and property writes share one path: fetch the record, look for
 * a column store through its row and type, and fall back to the record when there is no store or
 * the store declines the value. Old values are captured before anything is overwritten, so the
 * journal calls must stay ahead of the writes they cover. Column stores are reached for writing
 * through make_mut.
 */
#include "graph/storage/memory/heap_graph_write.h"

namespace tessel::storage {

std::optional<EdgeRecord> remove_heap_edge(MemoryGraph& g, UndoJournal* journal, EdgeIndex e) {
  // The endpoints are read while the edge still exists, because the undo entry needs them along
  // with the removed record.
  auto ends = g.graph.endpoints(e);
  if (!ends) return std::nullopt;
  std::optional<EdgeRecord> out = g.graph.remove_edge(e);
  if (g.slot_mirror) g.vacated_edges.push_back(e);
  if (journal != nullptr) journal->push(undo::EdgeDeleted{e, ends->first, ends->second, *out});
  return out;
}

void log_node_before_image(const MemoryGraph& g, UndoJournal& journal, NodeIndex n) {
  log_node_record_image(g.graph.node(n), journal, n);
}

void log_node_record_image(const NodeRecord* rec, UndoJournal& journal, NodeIndex n) {
  // The first image wins: if a title goes from A to B to C under one journal, only the record
  // holding A is kept. Call this before the change, or the altered record is what gets saved.
  if (rec == nullptr || journal.imaged_nodes.contains(n)) return;
  journal.push(undo::NodeReplaced{rec->node_type, n, *rec});
  journal.imaged_nodes.insert(n);
}

std::optional<Value> store_title_at(const ColumnStore& store, std::uint32_t row) {
  auto r = column_store_resolve(store, row);
  if (!r) return std::nullopt;
  // The mapped base is consulted only when the layer has no title column at all. Both are indexed
  // by the row within the layer, not the global row.
  if (r->layer->title_column) return typed_column_get(*r->layer->title_column, r->local);
  if (r->layer->mapped_base) return mapped_title_at(*r->layer->mapped_base, r->local);
  return std::nullopt;
}

namespace {

// The record's title, after its before-image went to the journal.
void set_record_title(const NodeWriteTarget& t, UndoJournal* journal, NodeIndex n, Value title) {
  if (journal != nullptr) log_node_record_image(t.record(n), *journal, n);
  if (NodeRecord* rec = t.record_mut(n)) rec->title = std::move(title);
}

void set_record_property(const NodeWriteTarget& t, UndoJournal* journal, NodeIndex n, InternedKey key, Value value) {
  if (journal != nullptr) log_node_record_image(t.record(n), *journal, n);
  NodeRecord* rec = t.record_mut(n);
  if (rec != nullptr) set_record_property_value(*rec, key, std::move(value));
}

}  // namespace

Result<void> set_node_title_in(const NodeWriteTarget& t, UndoJournal* journal, NodeIndex n, Value title) {
  const NodeRecord* rec = t.record(n);
  if (rec == nullptr) return ok();
  auto row = rec->row();
  // A record without a row and a type without a store both end up as end(), so one test sends both
  // to the record.
  auto it = row ? t.stores.find(rec->node_type) : t.stores.end();
  if (it == t.stores.end()) {
    set_record_title(t, journal, n, std::move(title));
    return ok();
  }
  // Pushed before the store is asked. If it declines, this entry stays and the record's image
  // follows it in the journal.
  if (journal != nullptr)
    journal->push(undo::TitleCellChanged{rec->node_type, *row, store_title_at(*it->second, *row)});
  // The title is passed without a move because the record still needs it when the store answers
  // false.
  if (TESSEL_TRY(column_store_set_title(it->second.make_mut(), *row, title))) return ok();
  set_record_title(t, journal, n, std::move(title));
  return ok();
}

Result<void> set_node_property_in(const NodeWriteTarget& t, UndoJournal* journal, NodeIndex n, InternedKey key,
                                  Value value, std::optional<std::string_view> column_word) {
  const NodeRecord* rec = t.record(n);
  if (rec == nullptr) return ok();
  auto row = rec->row();
  auto it = row ? t.stores.find(rec->node_type) : t.stores.end();
  if (it == t.stores.end()) {
    set_record_property(t, journal, n, key, std::move(value));
    return ok();
  }
  if (journal != nullptr) {
    StoreValue prev = column_store_get(*it->second, *row, key);
    std::optional<Value> previous;
    // The journal gets its own copy, as the cell is about to be overwritten; a null pointer leaves
    // the previous value empty.
    if (const Value* p = prev.get()) previous = *p;
    journal->push(undo::ColumnCellChanged{rec->node_type, *row, key, std::move(previous)});
  }
  if (TESSEL_TRY(column_store_set(it->second.make_mut(), *row, key, value, column_word))) return ok();
  set_record_property(t, journal, n, key, std::move(value));
  return ok();
}

Result<void> set_heap_node_title(MemoryGraph& g, UndoJournal* journal, NodeIndex n, Value title) {
  // NodeWriteTarget only refers to these lambdas through FunctionRef, so they must outlive the
  // call.
  auto record = [&g](NodeIndex i) { return g.graph.node(i); };
  auto record_mut = [&g](NodeIndex i) { return g.graph.node_mut(i); };
  return set_node_title_in(NodeWriteTarget{g.column_stores, record, record_mut}, journal, n, std::move(title));
}

Result<void> set_heap_node_property(MemoryGraph& g, UndoJournal* journal, NodeIndex n, InternedKey key, Value value,
                                    std::optional<std::string_view> column_word) {
  auto record = [&g](NodeIndex i) { return g.graph.node(i); };
  auto record_mut = [&g](NodeIndex i) { return g.graph.node_mut(i); };
  return set_node_property_in(NodeWriteTarget{g.column_stores, record, record_mut}, journal, n, key, std::move(value),
                              column_word);
}

void set_record_property_value(NodeRecord& rec, InternedKey key, Value value) {
  // The std::get below throws unless the vector is the active alternative, so a columnar record is
  // switched to an empty one first.
  if (rec.is_columnar()) rec.properties = std::vector<KeyValue>{};
  auto& props = std::get<std::vector<KeyValue>>(rec.properties);
  for (auto& [k, v] : props) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  props.emplace_back(key, std::move(value));
}

void tombstone_store_row(absl::flat_hash_map<InternedKey, SharedColumnStore, InternedKeyHash>& stores,
                         UndoJournal* journal, InternedKey type, std::uint32_t row) {
  auto it = stores.find(type);
  if (it == stores.end()) return;
  ColumnStore* l = &it->second.make_mut();
  std::uint32_t local = row;
  // Turns the global row into a layer and a row within it, detaching each layer on the way. With
  // layers of 100 and 50 rows, row 120 becomes row 20 of the second; row 170 leaves 70, which is
  // past the end, so nothing is marked or journalled.
  while (local >= l->row_count && l->tail) {
    local -= l->row_count;
    l = &l->tail.make_mut();
  }
  if (local >= l->row_count) return;
  storage::mark_row_removed(*l, local);
  l->dirty = true;
  // Records the row as passed in, not the layer's local one.
  if (journal != nullptr) journal->push(undo::RowTombstoned{type, row});
}

MemoryGraph clone_memory_graph(const MemoryGraph& g) { return g; }

std::vector<EdgeIndex> incident_edges(const HeapGraph& g, NodeIndex n) {
  std::vector<EdgeIndex> out;
  for (EdgeIndex e = g.first_out(n); e != kNoIndex; e = g.next_out(e)) out.push_back(e);
  for (EdgeIndex e = g.first_in(n); e != kNoIndex; e = g.next_in(e)) {
    auto ends = g.endpoints(e);
    // A self-loop is on both of the node's lists; its source is n, so the incoming pass skips it.
    if (ends && ends->first != n) out.push_back(e);
  }
  return out;
}

}  // namespace tessel::storage
