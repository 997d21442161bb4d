/*
 * Turns a field name into a slot that says where a node keeps that field, then reads values
 * through the slot. A slot depends on the node's type, since a type can have its own aliases for
 * id and title. Loading a node's view therefore resolves the cache's names again when the type
 * differs from the last node's, so a run of nodes of one type resolves them once. Reading a slot
 * tries the stored property first for the property kinds, and the title or type name after it.
 */
#include "graph/languages/cypher/executor/match/node_field_slot.h"

#include <string>
#include <utility>

#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/backend/node_record_reads.h"
#include "graph/storage/node_view/node_view_property.h"

namespace tessel::cypher::exec {

NodeFieldSlot node_field_slot_for(std::string_view name) {
  if (name == "id") return {NodeFieldKind::Id, {}};
  if (name == "title") return {NodeFieldKind::Title, {}};
  NodeFieldKind kind = NodeFieldKind::Property;
  if (name == "name") kind = NodeFieldKind::PropertyOrTitle;
  if (name == "label" || name == "type" || name == "node_type") kind = NodeFieldKind::PropertyOrType;
  // Only the property kinds carry a key; `name` and `type` need it because a stored property of
  // that name wins over the fallback.
  return {kind, name_key(name)};
}

NodeFieldSlot node_field_slot_for(const DirGraph& graph, InternedKey node_type, std::string_view name) {
  if (graph.id_field_aliases->empty() && graph.title_field_aliases->empty()) return node_field_slot_for(name);
  // A type without a name in the interner looks its aliases up as "".
  const std::string type(interned_name(graph, node_type.value).value_or(std::string_view()));
  auto alias = [&type](const FieldAliases& table) -> const std::string* {
    const auto it = table.find(type);
    return it == table.end() ? nullptr : &it->second;
  };
  const std::string* id_alias = alias(*graph.id_field_aliases);
  const std::string* title_alias = alias(*graph.title_field_aliases);
  // Aliases go before the built-in names, and the id alias before the title alias. An id alias of
  // "title" is passed over, so `title` does not turn into the id.
  if (id_alias != nullptr && *id_alias != "title" && *id_alias == name) return {NodeFieldKind::Id, {}};
  if (title_alias != nullptr && *title_alias == name) return {NodeFieldKind::Title, {}};
  return node_field_slot_for(name);
}

std::optional<NodeSlotView> load_node_slot_view(NodeSlotCache& cache, const DirGraph& graph, NodeIndex node) {
  const storage::NodeRecord* record = storage::backend_node_record(graph.backend, node);
  if (record == nullptr) return std::nullopt;
  // The type alone decides a refill: names changed while the type stays the same would keep the
  // old slots.
  if (cache.type != record->node_type.value) {
    cache.fields.clear();
    for (const std::string& name : cache.names)
      cache.fields.push_back(node_field_slot_for(graph, record->node_type, name));
    cache.type = record->node_type.value;
  }
  NodeSlotView view{record, nullptr, std::nullopt, cache.fields};
  // Store and row are set together or not at all.
  if (const std::optional<std::uint32_t> row = record->row()) {
    const storage::SharedColumnStore* shared = storage::column_store_for_type(graph.backend, record->node_type);
    if (shared != nullptr && *shared) {
      view.store = shared->get();
      view.row = *row;
    }
  }
  return view;
}

Value read_node_slot(const NodeFieldSlot& slot, const storage::NodeRecord& record, const DirGraph& graph) {
  const storage::SharedColumnStore* shared = storage::column_store_for_type(graph.backend, record.node_type);
  const storage::ColumnStore* store = shared != nullptr ? shared->get() : nullptr;
  switch (slot.kind) {
    case NodeFieldKind::Id: return storage::node_record_id_in_store(store, record);
    case NodeFieldKind::Title: return storage::node_record_title_in_store(store, record);
    default: break;
  }
  storage::NodeView view{&record, nullptr, 0};
  if (const std::optional<std::uint32_t> row = record.row(); row && store != nullptr) {
    view.store = store;
    view.row = *row;
  }
  storage::StoreValue found = storage::node_view_property(view, slot.key);
  if (const Value* v = found.get(); v != nullptr) {
    // An owned value can be moved out; any other is copied, as `found` does not own it.
    if (found.kind == storage::StoreValue::Kind::Owned) return std::move(found.owned);
    return *v;
  }
  switch (slot.kind) {
    case NodeFieldKind::PropertyOrTitle: return storage::node_record_title_in_store(store, record);
    case NodeFieldKind::PropertyOrType: {
      const std::optional<std::string_view> type = interned_name(graph, record.node_type.value);
      // A type without a name reads as an empty string, not as null.
      return Value(std::string(type.value_or(std::string_view())));
    }
    default: return Value();
  }
}

}  // namespace tessel::cypher::exec
