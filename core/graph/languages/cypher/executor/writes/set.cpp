// SET: applies the items of a SET clause row by row, in written order, so a
// later item of a row sees what an earlier one wrote.
#include <fmt/format.h>

#include "datatypes/prop_map.h"
#include "graph/dir_graph/node_write.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/graph_reader.h"
#include "graph/languages/cypher/executor/writes/set_path.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"
#include "graph/storage/backend/backend_write.h"

namespace tessel::cypher::exec {
namespace {

MessageOr<Value> evaluate(const DirGraph& g, const WriteRunContext& wctx, const Expression& expr,
                          const BindingRow& row) {
  DirGraphReader reader(g);
  ExecutionContext ctx;
  fill_write_context(ctx, reader, wctx);
  return evaluate_expression(ctx, expr, row);
}

MessageOr<void> write_node_property(DirGraph& g, std::uint32_t node, const std::string& property, Value value,
                                    MutationStats& stats) {
  auto type_key = storage::backend_node_type(g.backend, node);
  if (!type_key) return {};  // the node is gone: nothing to write
  const std::string* type = g.interner->find(*type_key);
  if (type == nullptr) return fail_text("internal: a node's type is missing from the interner");
  const tessel::InternedKey key = name_key(property);
  if (Result<void> r = intern(g.interner, key, property); !r.ok()) return fail_text(r.error().to_string());
  if (Result<void> r = register_property_keys(g, *type, std::span<const tessel::InternedKey>(&key, 1)); !r.ok())
    return fail_text(r.error().to_string());
  if (!value.is_null()) {
    PropertyTypeMap words;
    words.emplace(property, std::string(builtin_value_type_name(value)));
    update_node_type_metadata(g, *type, words);
  }
  if (Result<void> r = storage::backend_set_node_property(g.backend, node, key, std::move(value)); !r.ok())
    return fail_text(r.error().to_string());
  stats.properties_set += 1;
  return {};
}

MessageOr<void> write_relationship_property(DirGraph& g, std::uint32_t edge, const std::string& property,
                                            Value value, MutationStats& stats, const WriteRunContext& wctx) {
  if (g.backend.recording() != nullptr)
    return fail_text("SET on a relationship property is not supported on a graph whose writes are logged yet");
  const tessel::InternedKey key = name_key(property);
  if (Result<void> r = intern(g.interner, key, property); !r.ok()) return fail_text(r.error().to_string());
  storage::EdgeRecord* record = g.backend.heap_mut().graph.edge_mut(edge);
  if (record == nullptr) return {};
  wctx.edge_undo->push_back(EdgePropertyUndo{edge, record->properties});
  tessel::InternedKey connection_type = record->connection_type;
  auto it = std::find_if(record->properties.begin(), record->properties.end(),
                         [&](const auto& kv) { return kv.first == key; });
  const bool stored = !value.is_null();
  std::string word(builtin_value_type_name(value));
  if (!stored) {
    if (it != record->properties.end()) record->properties.erase(it);
  } else if (it != record->properties.end()) {
    it->second = std::move(value);
  } else {
    record->properties.emplace_back(key, std::move(value));
  }
  // A removal by null counts as a property set.
  stats.properties_set += 1;
  if (stored)
    if (const std::string* type = g.interner->find(connection_type))
      record_connection_property_type(g, *type, property, word);
  return {};
}

MessageOr<void> apply_property(DirGraph& g, BindingRow& row, const SetItem::Property& item,
                               const WriteRunContext& wctx, MutationStats& stats) {
  const RelationshipBinding* rel = relationship_binding_lookup(row, item.variable);
  if (!item.path.empty() && rel != nullptr)
    return fail_text(fmt::format(
        "Nested SET paths are supported on node properties only; '{}' is a relationship", item.variable));
  if (rel != nullptr && !node_binding_lookup(row, item.variable)) {
    Value value = TESSEL_TRY_MSG(evaluate(g, wctx, item.expression, row));
    return write_relationship_property(g, rel->slot, item.property, std::move(value), stats, wctx);
  }
  if (item.property == "id") return fail_text(std::string(kNodeIdImmutable));
  std::optional<std::uint32_t> node = TESSEL_TRY_MSG(resolve_node_target(row, item.variable, "SET"));
  if (!node) return {};
  Value value = TESSEL_TRY_MSG(evaluate(g, wctx, item.expression, row));
  if (!item.path.empty()) {
    DirGraphReader reader(g);
    ExecutionContext ctx;
    fill_write_context(ctx, reader, wctx);
    std::vector<SetPathStep> steps = TESSEL_TRY_MSG(evaluate_set_path(ctx, row, item.path));
    Value current =
        storage::node_property_by_index(g.backend, *node, name_key(item.property)).value_or(Value::null());
    value = TESSEL_TRY_MSG(set_at_path(current, item.property, steps, std::move(value)));
  }
  return write_node_property(g, *node, item.property, std::move(value), stats);
}

MessageOr<void> apply_label(DirGraph& g, const BindingRow& row, const SetItem::Label& item) {
  std::optional<std::uint32_t> node = TESSEL_TRY_MSG(resolve_node_target(row, item.variable, "SET"));
  if (!node) return {};
  auto type_key = storage::backend_node_type(g.backend, *node);
  // The node's own type is already its label: nothing changes.
  if (type_key && *type_key == name_key(item.label)) return {};
  return fail_text(
      fmt::format("SET cannot add the label '{}' to '{}': this graph keeps one label per node", item.label,
                  item.variable));
}

MessageOr<void> apply_map(DirGraph& g, BindingRow& row, const SetItem::Map& item, const WriteRunContext& wctx,
                          MutationStats& stats) {
  const char* op = item.replace ? "=" : "+=";
  Value value = TESSEL_TRY_MSG(evaluate(g, wctx, item.expression, row));
  const PropMap* map = value.as_map();
  if (map == nullptr) {
    if (value.is_null() && !item.replace) return {};
    return fail_text(fmt::format("SET {} {} expects a map expression", item.variable, op));
  }
  if (item.replace)
    return fail_text(fmt::format("SET {} = map is not supported yet; use SET {} += map", item.variable,
                                 item.variable));
  const bool is_rel = relationship_binding_lookup(row, item.variable) != nullptr;
  if (!is_rel) {
    const Value* v = value_binding_lookup(row, item.variable);
    if (!node_binding_lookup(row, item.variable) && (v == nullptr || v->is_null())) return {};
    if (!node_binding_lookup(row, item.variable) && v->as_node() == nullptr)
      return fail_text(fmt::format("Variable '{}' is not bound in SET", item.variable));
  }
  for (const auto& [key, entry] : map->entries) {
    SetItem::Property synthetic{item.variable, key, {}, Expression(Expression::Literal{entry})};
    TESSEL_TRY_MSG(apply_property(g, row, synthetic, wctx, stats));
  }
  return {};
}

}  // namespace

void restore_edge_properties(DirGraph& g, std::vector<EdgePropertyUndo>& undo) {
  for (auto it = undo.rbegin(); it != undo.rend(); ++it)
    if (storage::EdgeRecord* record = g.backend.heap_mut().graph.edge_mut(it->edge))
      record->properties = std::move(it->properties);
  undo.clear();
}

MessageOr<void> execute_set(DirGraph& g, const SetClause& clause, RowSet& rows, MutationStats& stats,
                            const WriteRunContext& wctx) {
  for (BindingRow& row : rows.rows) {
    for (const SetItem& item : clause.items) {
      if (const auto* p = std::get_if<SetItem::Property>(&item.data)) {
        TESSEL_TRY_MSG(apply_property(g, row, *p, wctx, stats));
      } else if (const auto* l = std::get_if<SetItem::Label>(&item.data)) {
        TESSEL_TRY_MSG(apply_label(g, row, *l));
      } else if (const auto* m = std::get_if<SetItem::Map>(&item.data)) {
        TESSEL_TRY_MSG(apply_map(g, row, *m, wctx, stats));
      }
    }
  }
  return {};
}

}  // namespace tessel::cypher::exec
