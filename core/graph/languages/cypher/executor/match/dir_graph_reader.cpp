/*
 * Answers the executor's reads of nodes and relationships from a DirGraph, addressed by node index
 * or relationship slot. Single-property reads try the stored value first and fall back on
 * gathering the whole node and applying the alias rules when that gives no value, so the fallback
 * has the last word on absent and Null. Types and property keys are stored as interned integers
 * and turned back into names here. Functions returning an optional use nullopt for a node,
 * relationship or name that was not found, while those returning a plain Value give Null for a
 * missing node.
 */
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"

#include <absl/strings/string_view.h>

#include <typeinfo>
#include <utility>
#include <vector>

#include "datatypes/prop_map.h"
#include "graph/dir_graph/labels.h"
#include "graph/languages/cypher/executor/match/relationship_columns.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/backend/node_record_reads.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/node_view/node_access.h"
#include "graph/storage/node_view/node_view_property.h"

namespace tessel::cypher::exec {
namespace {

// The value a store read found: a cell built for the read moves out, a
// borrowed one is copied. REQUIRES: v.present().
Value take_store_value(storage::StoreValue&& v) {
  if (v.kind == storage::StoreValue::Kind::Owned) return std::move(v.owned);
  return *v.borrowed;
}

}  // namespace

// The view points into the interner's own string, so callers that keep the name copy it. A key the
// interner does not know gives nullopt.
std::optional<std::string_view> interned_name(const DirGraph& g, std::uint64_t key) {
  const std::string* name = g.interner->find(::tessel::InternedKey{key});
  if (name == nullptr) return std::nullopt;
  return std::string_view(*name);
}

// Gives null for a context without a graph or with another reader class. The null test must come
// first, because typeid on a dereferenced null pointer throws.
const DirGraph* dir_graph_of(const ExecutionContext& ctx) {
  // The reader class is final: its exact type says what a cast would find,
  // without the cast's walk of the class hierarchy.
  if (ctx.graph == nullptr || typeid(*ctx.graph) != typeid(DirGraphReader)) return nullptr;
  return &static_cast<const DirGraphReader*>(ctx.graph)->dir_graph();
}

bool reads_relationship_columns(const ExecutionContext& ctx) {
  if (ctx.graph == nullptr || typeid(*ctx.graph) != typeid(DirGraphReader)) return false;
  return static_cast<const DirGraphReader*>(ctx.graph)->relationship_columns();
}

// Collects in one pass what the alias rules and build_node_value work from: id, title, named
// properties, labels, aliases and spatial settings. It reads every property of the node, which is
// why the single-key readers try a narrower read first.
std::optional<NodeView> DirGraphReader::gather_node_view(std::uint32_t node) const {
  storage::NodeRecord scratch;
  auto stored = storage::resolve_node_view_into(graph_.backend, node, scratch);
  if (!stored) return std::nullopt;
  const storage::NodeRecord& rec = *stored->record;
  NodeView view;
  view.index = node;
  if (auto name = interned_name(graph_, rec.node_type.value)) view.type_name = std::string(*name);
  view.id = storage::backend_node_id(graph_.backend, node).value_or(Value());
  view.title = storage::backend_node_title(graph_.backend, node).value_or(Value());
  std::vector<storage::KeyValue> entries;
  // A columnar node has its properties in a row of the column store, others carry them in the
  // record. A node with neither leaves the entries empty.
  if (stored->is_columnar()) {
    storage::column_store_row_values(*stored->store, stored->row, entries);
  } else if (const auto* inline_props = rec.inline_properties()) {
    // Copied, because the loop below moves the values out and the stored record must keep its own.
    entries = *inline_props;
  }
  view.stored.reserve(entries.size());
  for (auto& [key, value] : entries) {
    auto name = interned_name(graph_, key.value);
    if (!name) {
      // The value cannot be listed without a name, but the flag records that something was left
      // out.
      view.has_unnamed_key = true;
      continue;
    }
    view.stored.emplace_back(std::string(*name), std::move(value));
  }
  auto alias = [&](const FieldAliases& table) -> std::optional<std::string> {
    auto it = table.find(view.type_name);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
  // If the labels cannot be read, the view is still returned, without secondary labels.
  if (graph_.has_secondary_labels)
    if (auto labels = label_names_of(graph_, node); labels.ok()) view.secondary_labels = std::move(labels).value();
  view.id_alias = alias(*graph_.id_field_aliases);
  view.title_alias = alias(*graph_.title_field_aliases);
  // The view borrows the settings from the graph's map, so it must not outlive that entry.
  if (auto spatial = graph_.spatial_configs.find(view.type_name); spatial != graph_.spatial_configs.end())
    view.spatial = &spatial->second;
  return view;
}

std::optional<NodeValue> DirGraphReader::node_value(std::uint32_t node) const {
  auto view = gather_node_view(node);
  if (!view) return std::nullopt;
  return build_node_value(*view);
}

bool DirGraphReader::type_has_aliases(std::uint64_t type_key) const {
  if (graph_.id_field_aliases->empty() && graph_.title_field_aliases->empty()) return false;
  auto name = interned_name(graph_, type_key);
  // Without a name the type cannot be looked up, so the cautious answer is that it may have
  // aliases.
  if (!name) return true;
  const std::string type(*name);
  return graph_.id_field_aliases->contains(type) || graph_.title_field_aliases->contains(type);
}

// Fills only the alias part of the cache. All four fields are reset first, because the same cache
// is reused when the node type changes and must not keep the previous type's aliases.
void DirGraphReader::note_type_aliases(std::uint64_t type_key, PropertyReadCache& cache) const {
  cache.aliased = false;
  cache.type_named = false;
  cache.id_alias = nullptr;
  cache.title_alias = nullptr;
  if (graph_.id_field_aliases->empty() && graph_.title_field_aliases->empty()) return;
  auto name = interned_name(graph_, type_key);
  // Set before the name test so that a type without a name stays marked as aliased, with
  // type_named false to tell the two cases apart. For a named type the last line corrects it: a
  // type with only a title alias stays true, one in neither table goes back to false.
  cache.aliased = true;
  if (!name) return;
  cache.type_named = true;
  const absl::string_view type(name->data(), name->size());
  // The cache keeps pointers into the alias tables, so it holds only while those entries stay in
  // place.
  if (auto it = graph_.id_field_aliases->find(type); it != graph_.id_field_aliases->end()) cache.id_alias = &it->second;
  if (auto it = graph_.title_field_aliases->find(type); it != graph_.title_field_aliases->end())
    cache.title_alias = &it->second;
  cache.aliased = cache.id_alias != nullptr || cache.title_alias != nullptr;
}

// Goes through a throwaway cache so that the cached and uncached readers decide by the same rule.
bool DirGraphReader::key_takes_alias_rules(std::uint64_t type_key, std::string_view key) const {
  PropertyReadCache aliases;
  note_type_aliases(type_key, aliases);
  return aliases.takes_alias_rules(key);
}

// The cache remembers the last node type seen, so a run of nodes of one type looks up its store
// and aliases once. Nodes of types A, A, B, A cost three lookups, since going back to A replaces
// B's entry.
Value DirGraphReader::node_property_cached(std::uint32_t node, std::string_view key, PropertyReadCache& cache) const {
  storage::NodeRecord scratch;
  const storage::NodeRecord* rec = storage::backend_node_record_into(graph_.backend, node, scratch);
  if (rec == nullptr) return Value();
  if (!cache.valid || cache.type != rec->node_type.value) {
    const storage::SharedColumnStore* store = storage::column_store_for_type(graph_.backend, rec->node_type);
    cache.valid = true;
    cache.type = rec->node_type.value;
    // A plain pointer, which does not keep the store alive: the cache must not be used after the
    // store is replaced or freed.
    cache.store = store ? store->get() : nullptr;
    note_type_aliases(rec->node_type.value, cache);
  }
  if (!cache.takes_alias_rules(key)) {
    if (key == "id") return storage::node_record_id_in_store(cache.store, *rec);
    if (key == "title") return storage::backend_node_title(graph_.backend, node).value_or(Value());
    storage::NodeView view{rec, nullptr, 0};
    // Both a row and a store are needed to read columns. Otherwise the view keeps a null store and
    // stands on the record alone.
    if (auto row = rec->row(); row && cache.store) {
      view.store = cache.store;
      view.row = *row;
    }
    storage::StoreValue v = storage::node_view_property(view, key);
    if (const Value* p = v.get(); p != nullptr && !p->is_null()) return take_store_value(std::move(v));
  }
  return node_property(node, key);
}

// For callers that already hold the interned key. Both arguments must name the same property,
// since the first read uses the interned key and the fallback uses the text. No alias check comes
// before the first read, so a stored value that is not Null wins.
Value DirGraphReader::plain_node_property(std::uint32_t node, std::string_view key, InternedKey interned) const {
  storage::NodeRecord scratch;
  auto stored = storage::resolve_node_view_into(graph_.backend, node, scratch);
  if (!stored) return Value();
  storage::StoreValue v = storage::node_view_property(*stored, interned);
  if (const Value* p = v.get(); p != nullptr && !p->is_null()) return take_store_value(std::move(v));
  // Absent or Null: the full rules decide.
  return node_property(node, key);
}

Value DirGraphReader::node_property(std::uint32_t node, std::string_view key) const {
  storage::NodeRecord scratch;
  auto stored = storage::resolve_node_view_into(graph_.backend, node, scratch);
  if (!stored) return Value();
  // One key of a node whose type has no field aliases: read that key alone
  // instead of gathering every property. Whatever this read does not answer
  // with a value (absent, Null, the reserved and aliased keys) takes the full
  // rules below.
  if (!key_takes_alias_rules(stored->record->node_type.value, key)) {
    if (key == "id") return storage::backend_node_id(graph_.backend, node).value_or(Value());
    if (key == "title") return storage::backend_node_title(graph_.backend, node).value_or(Value());
    storage::StoreValue v = storage::node_view_property(*stored, key);
    if (const Value* p = v.get(); p != nullptr && !p->is_null()) return take_store_value(std::move(v));
  }
  auto view = gather_node_view(node);
  if (!view) return Value();
  return node_property_with_aliases(*view, key);
}

Value DirGraphReader::node_id(std::uint32_t node) const {
  return storage::backend_node_id(graph_.backend, node).value_or(Value());
}

std::optional<RelValue> DirGraphReader::relationship_value(std::uint32_t slot) const {
  const storage::EdgeRecord* rec = storage::backend_edge_record(graph_.backend, slot);
  if (rec == nullptr) return std::nullopt;
  auto ends = storage::edge_endpoints_by_index(graph_.backend, slot);
  RelValue r;
  r.id = slot;
  r.start_id = ends->first;
  r.end_id = ends->second;
  if (auto name = interned_name(graph_, rec->connection_type.value)) r.rel_type = std::string(*name);
  PropEntries props;
  for (const auto& [key, value] : rec->properties) {
    // A Null property is left out, so it looks the same as one that was never set.
    if (value.is_null()) continue;
    if (auto name = interned_name(graph_, key.value)) props.emplace_back(std::string(*name), value);
  }
  r.properties = prop_map_from_entries(std::move(props));
  return r;
}

// Tells three outcomes apart: nullopt when the relationship does not exist, Null when it exists
// without the property, and otherwise the stored value. The type argument may be null, and it is
// left untouched if the type has no interned name.
std::optional<Value> DirGraphReader::relationship_property(std::uint32_t slot, std::string_view key,
                                                           std::string* type) const {
  const storage::EdgeRecord* rec = storage::backend_edge_record(graph_.backend, slot);
  if (rec == nullptr) return std::nullopt;
  if (type != nullptr)
    if (auto name = interned_name(graph_, rec->connection_type.value)) *type = std::string(*name);
  // An empty answer from the column falls through to the record below, while a cell that holds
  // Null is returned as it is.
  if (relationship_columns_)
    if (const RelationshipColumn* column = relationship_column(graph_, rec->connection_type.value, key))
      if (std::optional<Value> cell = column->value(slot)) return cell;
  // Comparing integer keys is cheap, so the name is looked up only for an entry whose key matches.
  const std::uint64_t wanted = name_key(key).value;
  for (const auto& [k, value] : rec->properties) {
    if (k.value != wanted) continue;
    // The entry counts only under the name the graph interned for its key.
    auto name = interned_name(graph_, k.value);
    if (name && *name == key) return value;
  }
  return Value();
}

std::optional<std::string> DirGraphReader::relationship_type_name(std::uint32_t slot) const {
  const storage::EdgeRecord* rec = storage::backend_edge_record(graph_.backend, slot);
  if (rec == nullptr) return std::nullopt;
  return std::string(interned_name(graph_, rec->connection_type.value).value_or(std::string_view()));
}

// The primary type comes first, as an empty string if it has no name, so an existing node gives at
// least one entry. Secondary labels follow when they can be read.
std::optional<std::vector<std::string>> DirGraphReader::node_labels(std::uint32_t node) const {
  storage::NodeRecord scratch;
  auto stored = storage::resolve_node_view_into(graph_.backend, node, scratch);
  if (!stored) return std::nullopt;
  std::vector<std::string> labels;
  labels.emplace_back(interned_name(graph_, stored->record->node_type.value).value_or(std::string_view()));
  if (graph_.has_secondary_labels)
    if (auto secondary = label_names_of(graph_, node); secondary.ok())
      for (auto& label : secondary.value()) labels.push_back(std::move(label));
  return labels;
}

std::optional<std::string> DirGraphReader::connection_type_name(std::uint64_t key) const {
  auto name = interned_name(graph_, key);
  if (!name) return std::nullopt;
  return std::string(*name);
}

std::string DirGraphReader::resolve_field_alias(std::string_view type_name, std::string_view key) const {
  // The qualifier is needed: inside the class the bare name would find this method and not the
  // free function.
  return std::string(tessel::resolve_field_alias(graph_, type_name, key));
}

}  // namespace tessel::cypher::exec
