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
  return {kind, name_key(name)};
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
  if (const Value* v = found.get(); v != nullptr && !v->is_null()) {
    if (found.kind == storage::StoreValue::Kind::Owned) return std::move(found.owned);
    return *v;
  }
  switch (slot.kind) {
    case NodeFieldKind::PropertyOrTitle: return storage::node_record_title_in_store(store, record);
    case NodeFieldKind::PropertyOrType: {
      const std::optional<std::string_view> type = interned_name(graph, record.node_type.value);
      return type ? Value(std::string(*type)) : Value();
    }
    default: return Value();
  }
}

}  // namespace tessel::cypher::exec
