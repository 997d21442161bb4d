/*
 * Changes a node's properties cell by cell through the backend, with Null standing for an absent
 * value. Each of the four writers first checks that the index still holds a node record, and
 * otherwise returns success without writing. For every cell it then marks the property as written
 * for the disk indexes and stores the value through write_cell, in that order. Removal takes the
 * same path with Null as the value, so reads here must treat a stored Null as nothing.
 */
#include "graph/mutation/node_property_writes.h"
#include "graph/dir_graph/disk_property_indexes.h"

#include <algorithm>

#include "graph/dir_graph/node_write.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/column_store/column_store.h"

namespace tessel::mutation {

namespace {

std::optional<Value> held(const DirGraph& g, storage::NodeIndex n, InternedKey key) {
  auto v = storage::node_property_by_index(g.backend, n, key);
  // A cell that was cleared can read back as Null. Without this line set_node_property_if_absent
  // would leave such a cell unfilled and remove_node_property would report Null as a previous
  // value.
  if (v && v->tag() == ValueTag::Null) return std::nullopt;
  return v;
}

bool live(const DirGraph& g, storage::NodeIndex n) { return storage::backend_node_record(g.backend, n) != nullptr; }

// A column the write adds takes the kind the node's type records for the
// property, as the type's other columns of it do.
Result<void> write_cell(DirGraph& g, storage::NodeIndex n, InternedKey key, Value value) {
  return storage::backend_set_node_property(g.backend, n, key, std::move(value),
                                            recorded_node_property_word(g, n, key));
}

// The keys under which the node holds a value (inline map or column row).
std::vector<InternedKey> held_keys(const DirGraph& g, storage::NodeIndex n) {
  std::vector<InternedKey> out;
  const storage::NodeRecord* rec = storage::backend_node_record(g.backend, n);
  if (rec == nullptr) return out;
  if (const auto* inline_props = rec->inline_properties()) {
    for (const auto& [k, v] : *inline_props) out.push_back(k);
    return out;
  }
  if (auto view = storage::resolve_node_view(g.backend, n); view && view->store != nullptr) {
    std::vector<storage::KeyValue> row;
    storage::column_store_row_values(*view->store, view->row, row);
    for (const auto& [k, v] : collect_non_null_values(row)) out.push_back(k);
  }
  return out;
}

}  // namespace

std::vector<storage::KeyValue> collect_non_null_values(const std::vector<storage::KeyValue>& entries) {
  std::vector<storage::KeyValue> out;
  for (const auto& entry : entries)
    if (!entry.second.is_null()) out.push_back(entry);
  return out;
}

Result<void> set_node_property(DirGraph& g, storage::NodeIndex node, InternedKey key, Value value) {
  if (!live(g, node)) return {};
  disk::mark_index_property_written(g, node, key);
  return write_cell(g, node, key, std::move(value));
}

Result<std::optional<Value>> remove_node_property(DirGraph& g, storage::NodeIndex node, InternedKey key) {
  if (!live(g, node)) return std::optional<Value>{};
  // Read before the write, which replaces the cell. When nothing is held the call ends early, so
  // no property is marked.
  std::optional<Value> previous = held(g, node, key);
  if (!previous) return std::optional<Value>{};
  disk::mark_index_property_written(g, node, key);
  TESSEL_TRY(write_cell(g, node, key, Value::null()));
  return previous;
}

Result<void> replace_node_properties(DirGraph& g, storage::NodeIndex node,
                                     std::vector<std::pair<InternedKey, Value>> entries) {
  if (!live(g, node)) return {};
  // The keys are a copied list, so the writes cannot disturb the walk. With a and b held and
  // entries for b and c, only a is set to Null here; b is left to the loop below and written once.
  // Empty entries clear every held key.
  for (InternedKey k : held_keys(g, node)) {
    bool kept = std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first == k; });
    if (kept) continue;
    disk::mark_index_property_written(g, node, k);
    TESSEL_TRY(write_cell(g, node, k, Value::null()));
  }
  // Entries are written in the given order, so a repeated key ends with its last value.
  for (auto& [k, v] : entries) {
    disk::mark_index_property_written(g, node, k);
    TESSEL_TRY(write_cell(g, node, k, std::move(v)));
  }
  return {};
}

Result<void> set_node_property_if_absent(DirGraph& g, storage::NodeIndex node, InternedKey key, Value value) {
  if (!live(g, node) || held(g, node, key)) return {};
  disk::mark_index_property_written(g, node, key);
  return write_cell(g, node, key, std::move(value));
}

}  // namespace tessel::mutation
