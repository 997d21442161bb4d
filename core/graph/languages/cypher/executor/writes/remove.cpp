// REMOVE: deletes node and relationship properties (and clears a node's
// title through "title" or "name") row by row, items in written order.
#include <fmt/format.h>

#include "graph/dir_graph/by_name.h"
#include "graph/dir_graph/labels.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"
#include "graph/mutation/base/constraint_registries.h"
#include "graph/mutation/statement_gate.h"
#include "graph/storage/backend/backend_write.h"

namespace tessel::cypher::exec {
namespace {

constexpr std::string_view kRemoveIdImmutable = "Cannot REMOVE node id — it is immutable";

// Write scope and constraints are judged before the property is looked up, so a forbidden removal
// is refused even on a relationship that does not carry the property.
Result<void> remove_relationship_property(DirGraph& g, const RelationshipBinding& rel, const std::string& property,
                                          MutationStats& stats, const WriteRunContext& wctx) {
  TESSEL_TRY(check_edge_write_scope(g, wctx.write_scope, rel.edge, rel.endpoints.source, rel.endpoints.target));
  const std::uint32_t edge = rel.edge;
  if (const storage::EdgeRecord* held = storage::backend_edge_record(g.backend, edge))
    if (const std::string* type = g.interner->find(held->connection_type))
      if (auto refusal = mutation::check_relationship_property_write(g.constraint_registries, *type, property, nullptr))
        return std::move(*refusal);
  const tessel::InternedKey key = name_key(property);
  auto matches = [&](const auto& kv) { return kv.first == key; };
  // A read-only look comes first: when the property is absent the function ends here, with no
  // mutable record requested, no undo entry pushed and nothing counted.
  const storage::EdgeRecord* held = storage::backend_edge_record(g.backend, edge);
  if (held == nullptr || std::none_of(held->properties.begin(), held->properties.end(), matches)) return {};
  storage::EdgeRecord* record = storage::backend_edge_record_mut(g.backend, edge);
  if (record == nullptr) return {};
  auto& props = record->properties;
  // Has to come before the erase, while the record still holds the property being removed.
  wctx.edge_undo->push_back(EdgePropertyUndo{edge, props});
  props.erase(std::remove_if(props.begin(), props.end(), matches), props.end());
  stats.properties_removed += 1;
  mutation::gate_written_relationship(g, edge);
  mutation::note_relationship_bound_write(g, *wctx.bound_writes, edge, key);
  return {};
}

// Removes by writing null, and counts one removal only if a value was there. The name is first
// settled (identity, title or plain property), since that decides which checks, indexes and store
// call apply.
Result<void> remove_node_property(DirGraph& g, const BindingRow& row, const RemoveItem::Property& item,
                                  MutationStats& stats, const WriteRunContext& wctx) {
  // The literal name `id` is refused before the node is resolved, so it is an error even on a row
  // that yields no node.
  if (item.property == "id") return GraphError::execution(std::string(kRemoveIdImmutable));
  std::optional<std::uint32_t> node = TESSEL_TRY(resolve_node_target(g, row, item.variable, "REMOVE"));
  if (!node) return {};
  const std::string type = stored_node_type_name(g, *node);
  TESSEL_TRY(check_node_write_scope(wctx.write_scope, type));
  if (!storage::backend_node_type(g.backend, *node)) return {};
  std::string key = item.property;
  // A type can declare its own names for the id and title fields. If `pid` is declared as the id
  // field, REMOVE n.pid is refused just like REMOVE n.id; if `label` is declared as the title
  // field, the key becomes "title" and takes the title branch below.
  if (auto id_field = declared_type_field(*g.id_field_aliases, type); id_field && *id_field == key)
    return GraphError::execution(fmt::format("{} ('{}' is the id field of node type '{}', so it names the identity)",
                                             kRemoveIdImmutable, key, type));
  if (auto title_field = declared_type_field(*g.title_field_aliases, type); title_field && *title_field == key)
    key = "title";

  if (key == "title" || key == "name") {
    // "name" spells the title: a title that holds a value is what both keys
    // clear, one removal; a stored "name" stays. Once the title is null,
    // "name" removes the stored property of that name.
    Value title = storage::backend_node_title(g.backend, *node).value_or(Value::null());
    if (!title.is_null()) {
      // Judged as written, and as the title it clears, whose key tuples are
      // the ones that move.
      mutation::KeyTupleChange keys = TESSEL_TRY(check_node_update(g, type, *node, item.property, nullptr, wctx));
      // A declared title field differs from "title" here just as "name" does, so it too is checked
      // under both names. Both checks must pass, but only the second one's key tuples go on to
      // finish_node_write.
      if (item.property != "title") keys = TESSEL_TRY(check_node_update(g, type, *node, "title", nullptr, wctx));
      const IndexedValuesBefore indexed = capture_indexed_values(g, type, *node, "title");
      TESSEL_TRY(in_clause(storage::backend_set_node_title(g.backend, *node, Value::null())));
      TESSEL_TRY(finish_node_write(g, indexed, keys));
      mutation::note_node_bound_write(g, *wctx.bound_writes, *node, "title", Value::null());
      stats.properties_removed += 1;
      return {};
    }
    key = "name";
  }
  // Judged before the old value is read, so a refusal takes precedence over finding nothing to
  // remove.
  mutation::KeyTupleChange keys = TESSEL_TRY(check_node_update(g, type, *node, item.property, nullptr, wctx));
  const tessel::InternedKey property_key = name_key(key);
  Value old = storage::node_property_by_index(g.backend, *node, property_key).value_or(Value::null());
  // An absent property and one that holds null are the same here: no write, no index upkeep and no
  // count.
  if (old.is_null()) return {};
  const IndexedValuesBefore indexed = capture_indexed_values(g, type, *node, key);
  // The emptied cell keeps the kind the type records, for the values written
  // into it later.
  TESSEL_TRY(in_clause(storage::backend_set_node_property(g.backend, *node, property_key, Value::null(),
                                                          recorded_node_property_word(g, *node, property_key))));
  TESSEL_TRY(finish_node_write(g, indexed, keys));
  mutation::note_node_bound_write(g, *wctx.bound_writes, *node, key, Value::null());
  stats.properties_removed += 1;
  return {};
}

Result<void> remove_label(DirGraph& g, const BindingRow& row, const RemoveItem::Label& item, MutationStats& stats,
                          const WriteRunContext& wctx) {
  std::optional<std::uint32_t> node = row_node(row, item.variable);
  if (!node) {
    // An unbound or null variable is passed over quietly, while a variable bound to some other
    // value, such as a number, is an error.
    const Value* v = row_value(row, item.variable);
    if (v == nullptr || v->is_null()) return {};
    return GraphError::execution(fmt::format("Variable '{}' not bound to a node in REMOVE", item.variable));
  }
  const std::string type = stored_node_type_name(g, *node);
  TESSEL_TRY(check_node_write_scope(wctx.write_scope, type));
  if (std::optional<std::string> refused = label_removal_refusal(g, item.label, type))
    return GraphError::execution(std::move(*refused));
  // A label the node does not carry changes nothing.
  if (remove_node_label(g, *node, name_key(item.label))) stats.properties_removed += 1;
  return {};
}

}  // namespace

// Takes the relationship path only when the variable is bound to a relationship and not to a node.
// Anything else, an unbound variable included, goes to the node path, where resolve_node_target
// decides between an error and a skip.
Result<void> remove_property_of(DirGraph& g, const BindingRow& row, const std::string& variable,
                                const std::string& property, MutationStats& stats, const WriteRunContext& wctx) {
  const RelationshipBinding* rel = row_edge(row, variable);
  if (rel != nullptr && !row_node(row, variable)) return remove_relationship_property(g, *rel, property, stats, wctx);
  return remove_node_property(g, row, RemoveItem::Property{variable, property}, stats, wctx);
}

// Applies the items to one row after another, so an item sees what earlier items and rows have
// already removed. The first error ends the clause.
Result<void> execute_remove(DirGraph& g, const RemoveClause& clause, RowSet& rows, MutationStats& stats,
                            const WriteRunContext& wctx) {
  std::vector<std::string> names;
  // Collects one name per item, repeats included: `REMOVE n.a, n.b` gives n twice. The same list
  // serves the rebinding before the loop and the refresh after it.
  for (const RemoveItem& item : clause.items)
    std::visit([&](const auto& i) { names.push_back(i.variable); }, item.data);
  // If a rebound set comes back, the loop reads that one, while the refresh at the end still works
  // on the caller's `rows`.
  std::optional<RowSet> rebound = TESSEL_TRY(rebind_relationship_values(g, rows, names, wctx));
  for (const BindingRow& row : (rebound ? *rebound : rows).rows) {
    {
      // The reader and the context exist for the deadline check alone and are gone before the
      // items change the graph. This check runs once per row, not once per item.
      DirGraphReader reader(g);
      ExecutionContext ctx;
      fill_write_context(ctx, reader, wctx);
      TESSEL_TRY(check_deadline(ctx));
    }
    for (const RemoveItem& item : clause.items) {
      if (const auto* p = std::get_if<RemoveItem::Property>(&item.data)) {
        TESSEL_TRY(remove_property_of(g, row, p->variable, p->property, stats, wctx));
      } else if (const auto* l = std::get_if<RemoveItem::Label>(&item.data)) {
        TESSEL_TRY(remove_label(g, row, *l, stats, wctx));
      }
    }
    // Called after all items of the row, so the writes they noted are judged together rather than
    // one at a time.
    TESSEL_TRY(judge_bound_writes(g, wctx));
  }
  refresh_target_values(g, rows, names, *wctx.identity);
  return {};
}

}  // namespace tessel::cypher::exec
