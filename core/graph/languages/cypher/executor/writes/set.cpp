// SET: applies the items of a SET clause row by row, in written order, so a
// later item of a row sees what an earlier one wrote.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "datatypes/prop_map.h"
#include "graph/dir_graph/index_layers/index_upkeep.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/node_write.h"
#include "graph/features/temporal/write_checks.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/writes/schema_lock.h"
#include "graph/languages/cypher/executor/writes/set_path.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"
#include "graph/mutation/statement_gate.h"
#include "graph/schema/base/key_constraints.h"
#include "graph/schema/declared_type_check.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/backend/node_ref_titles.h"
#include "graph/storage/column_store/column_store.h"

namespace tessel::cypher::exec {
namespace {

// What one SET clause wrote on types whose schema asks for provenance
// stamps; they are stamped once, after the last row.
struct SetStamps {
  // Keyed by node, and filled with emplace, so a node that several items or rows write is stamped
  // once, under the type first noted for it.
  std::map<std::uint32_t, std::string> nodes;  // node -> its type
  // Only the edge is kept. stamp_provenance looks its record up again, and skips an edge whose
  // record it no longer finds.
  std::set<std::uint32_t> relationships;
};

// No schema, a type the schema does not declare and an unset auto_timestamp all answer false, so
// stamping happens only where a type turns it on.
bool node_type_stamps(const DirGraph& g, std::string_view type) {
  if (!g.schema.schema) return false;
  auto it = g.schema.schema->node_schemas.find(std::string(type));
  return it != g.schema.schema->node_schemas.end() && it->second.auto_timestamp.value_or(false);
}

// The reader and context are built anew for each expression over the live graph, which is how one
// item reads what the items before it stored.
Result<Value> evaluate(const DirGraph& g, const WriteRunContext& wctx, const Expression& expr, const BindingRow& row) {
  DirGraphReader reader(g);
  ExecutionContext ctx;
  fill_write_context(ctx, reader, wctx);
  // What is stored names no storage slot: a node reference becomes its title.
  Value value = TESSEL_TRY(evaluate_expression(ctx, expr, row));
  storage::resolve_stored_value(g.backend, value);
  return value;
}

// One property of one stored node, after the identity and scope checks. The
// type's title field (and "title") writes the node's title.
Result<void> write_node_property(DirGraph& g, std::uint32_t node, const std::string& written, Value value,
                                 MutationStats& stats, const WriteRunContext& wctx, SetStamps& stamps) {
  // The type is looked up first because the field aliases, the write scope, the schema checks and
  // the indexes all depend on it. A node that is gone returns success and is not counted in the
  // stats.
  auto type_key = storage::backend_node_type(g.backend, node);
  if (!type_key) return {};  // the node is gone: nothing to write
  const std::string* found = g.interner->find(*type_key);
  TESSEL_CHECK(found != nullptr, "a node's type is missing from the interner");
  // A copy: interning the property's name below may move the interner's
  // strings.
  const std::string type_name = *found;
  const std::string* type = &type_name;
  // A type may declare its own names for the id and the title. With "label" as the title field,
  // SET n.label = 'x' writes the title, while a write to the declared id field is refused.
  const std::optional<std::string> id_field = declared_type_field(*g.id_field_aliases, *type);
  const std::optional<std::string> title_field = declared_type_field(*g.title_field_aliases, *type);
  const bool names_title = title_field && *title_field == written;
  // The declared id field is refused first, even if it is also the title field. Plain "id" is
  // refused too, unless this type uses that very name for its title.
  if ((id_field && *id_field == written) || (!names_title && written == "id"))
    return GraphError::execution(fmt::format("{} ('{}' is the id field of node type '{}', so it names the identity)",
                                             kNodeIdImmutable, written, *type));
  TESSEL_TRY(check_node_write_scope(wctx.write_scope, *type));
  // From here `property` is the name the value is stored under and `written` the name the
  // statement used. The two differ only for a declared title field.
  const std::string property = names_title ? std::string("title") : written;
  if (g.schema_locked) TESSEL_TRY(check_locked_property(g, *type, property, value));
  if (auto failure = json_type_check(g.schema, *type, written, value))
    return GraphError::execution(std::move(*failure));
  // The check needs the value before it is moved into storage, and a refusal here leaves the node
  // untouched. The returned key change is handed to finish_node_write once the value is stored.
  mutation::KeyTupleChange keys = TESSEL_TRY(check_node_update(g, *type, node, written, &value, wctx));
  // Noted before the store, which is harmless: a failing write ends the clause with an error, and
  // the stamps are then never applied.
  if (node_type_stamps(g, *type)) stamps.nodes.emplace(node, *type);
  // Must run before the store, since it captures the values the indexes hold now.
  // finish_node_write uses them afterwards to bring the indexes in line with the new value.
  const IndexedValuesBefore indexed = capture_indexed_values(g, *type, node, property);
  // Only noted here, while `value` is still whole. The judgement waits for judge_bound_writes,
  // after the last item of the row.
  mutation::note_node_bound_write(g, *wctx.bound_writes, node, property, value);
  // The title has its own setter, so this branch interns no name, registers no property key and
  // records no type word.
  if (property == "title") {
    TESSEL_TRY(in_clause(storage::backend_set_node_title(g.backend, node, std::move(value))));
    TESSEL_TRY(finish_node_write(g, indexed, keys));
    stats.properties_set += 1;
    return {};
  }
  // The name is interned and its key registered for the type before any value is stored under it,
  // so a failure in either step leaves the node's value as it was.
  const tessel::InternedKey key = name_key(property);
  TESSEL_TRY(in_clause(intern(g.interner, key, property)));
  TESSEL_TRY(in_clause(register_property_keys(g, *type, std::span<const tessel::InternedKey>(&key, 1))));
  // A null write records no type word, so it leaves the type's property metadata as it stands.
  if (!value.is_null()) {
    PropertyTypeMap words;
    words.emplace(property, std::string(builtin_value_type_name(value)));
    update_node_type_metadata(g, *type, words);
  }
  const std::optional<std::string> recorded_word = recorded_node_property_word(g, node, key);
  TESSEL_TRY(in_clause(storage::backend_set_node_property(g.backend, node, key, std::move(value), recorded_word)));
  TESSEL_TRY(finish_node_write(g, indexed, keys));
  stats.properties_set += 1;
  return {};
}

// Everything that can refuse the write comes before the record is opened for change. After that
// the old properties are saved, the record is edited in place, and the calls that look at the edge
// follow.
Result<void> write_relationship_property(DirGraph& g, const RelationshipBinding& rel, const std::string& property,
                                         Value value, MutationStats& stats, const WriteRunContext& wctx,
                                         SetStamps& stamps) {
  TESSEL_TRY(check_edge_write_scope(g, wctx.write_scope, rel.edge, rel.endpoints.source, rel.endpoints.target));
  const std::uint32_t edge = rel.edge;
  // The constraint check reads the value before it is moved. An edge without a record skips it,
  // and returns further down without writing.
  if (const storage::EdgeRecord* held = storage::backend_edge_record(g.backend, edge))
    if (const std::string* type = g.interner->find(held->connection_type))
      if (auto refusal = mutation::check_relationship_property_write(g.constraint_registries, *type, property, &value))
        return std::move(*refusal);
  const tessel::InternedKey key = name_key(property);
  TESSEL_TRY(in_clause(intern(g.interner, key, property)));
  storage::EdgeRecord* record = storage::backend_edge_record_mut(g.backend, edge);
  if (record == nullptr) return {};
  // Copies the whole property list before the first change, one entry per write, so
  // restore_edge_properties can put the edge back step by step.
  wctx.edge_undo->push_back(EdgePropertyUndo{edge, record->properties});
  // Kept apart from the record because the type is needed again after the gate and bound calls,
  // which work on the edge through the graph.
  tessel::InternedKey connection_type = record->connection_type;
  if (const std::string* type = g.interner->find(connection_type); type && auto_timestamp_enabled(g.schema, *type))
    stamps.relationships.insert(edge);
  auto it = std::find_if(record->properties.begin(), record->properties.end(),
                         [&](const auto& kv) { return kv.first == key; });
  const bool stored = !value.is_null();
  // Taken now because the value is moved into the record below.
  std::string word(builtin_value_type_name(value));
  // A null erases the entry: {a: 1, b: 2} with r.a set to null leaves {b: 2}. If the key is
  // absent, a null leaves the list unchanged.
  if (!stored) {
    if (it != record->properties.end()) record->properties.erase(it);
  } else if (it != record->properties.end()) {
    it->second = std::move(value);
  } else {
    record->properties.emplace_back(key, std::move(value));
  }
  // A removal by null counts as a property set.
  stats.properties_set += 1;
  // Both calls get the edge rather than the value, so they have to follow the edit above to find
  // the new state.
  mutation::gate_written_relationship(g, edge);
  mutation::note_relationship_bound_write(g, *wctx.bound_writes, edge, key);
  if (stored)
    if (const std::string* type = g.interner->find(connection_type))
      record_connection_property_type(g, *type, property, word);
  return {};
}

// Chooses the route by what the row binds to the variable. A relationship goes to
// write_relationship_property; everything else must resolve to a node and ends in
// write_node_property. Map items arrive here as well, one call per entry.
Result<void> apply_property(DirGraph& g, BindingRow& row, const SetItem::Property& item, const WriteRunContext& wctx,
                            MutationStats& stats, SetStamps& stamps) {
  const RelationshipBinding* rel = row_edge(row, item.variable);
  if (!item.path.empty() && rel != nullptr)
    return GraphError::execution(
        fmt::format("Nested SET paths are supported on node properties only; '{}' is a relationship", item.variable));
  // A variable the row binds as both a node and a relationship takes the node route.
  if (rel != nullptr && !row_node(row, item.variable)) {
    Value value = TESSEL_TRY(evaluate(g, wctx, item.expression, row));
    return write_relationship_property(g, *rel, item.property, std::move(value), stats, wctx, stamps);
  }
  // Refused before the target is resolved, so the statement fails even where the variable yields
  // no node. Declared id field names depend on the type and are caught in write_node_property.
  if (item.property == "id") return GraphError::execution(std::string(kNodeIdImmutable));
  // Without a node the item is skipped before its expression is evaluated, so an error in that
  // expression does not surface for this row.
  std::optional<std::uint32_t> node = TESSEL_TRY(resolve_node_target(g, row, item.variable, "SET"));
  if (!node) return {};
  Value value = TESSEL_TRY(evaluate(g, wctx, item.expression, row));
  // Storage only takes whole properties, so the current value is read, rebuilt and written back in
  // full. With n.p = {a: 1}, SET n.p.b = 2 stores {a: 1, b: 2}. A missing property reads as null,
  // from which key steps build new maps.
  if (!item.path.empty()) {
    DirGraphReader reader(g);
    ExecutionContext ctx;
    fill_write_context(ctx, reader, wctx);
    std::vector<SetPathStep> steps = TESSEL_TRY(evaluate_set_path(ctx, row, item.path));
    Value current = storage::node_property_by_index(g.backend, *node, name_key(item.property)).value_or(Value::null());
    value = TESSEL_TRY(set_at_path(current, item.property, steps, std::move(value)));
  }
  return write_node_property(g, *node, item.property, std::move(value), stats, wctx, stamps);
}

// A label beside the node's type is a secondary label; its own type, a
// label it already carries and a deleted node change nothing.
Result<void> apply_label(DirGraph& g, const BindingRow& row, const SetItem::Label& item, MutationStats& stats,
                         const WriteRunContext& wctx, SetStamps& stamps) {
  std::optional<std::uint32_t> node = TESSEL_TRY(resolve_node_target(g, row, item.variable, "SET"));
  if (!node) return {};
  auto type_key = storage::backend_node_type(g.backend, *node);
  if (!type_key) return {};
  // The scope is checked against the node's type, not the label, and before it is known whether
  // the label would change anything.
  TESSEL_TRY(check_node_write_scope(wctx.write_scope, stored_node_type_name(g, *node)));
  const InternedKey label = name_key(item.label);
  TESSEL_TRY(in_clause(intern(g.interner, label, item.label)));
  // A node that gains a declared label is judged under it first.
  TESSEL_TRY(interval_refusal(temporal::validate_label_addition(g, *node, item.label, *wctx.intervals)));
  // The span covers just this one node. An added count of 0 means it gained nothing, and the
  // return below then leaves both the stats and the stamps alone.
  const tessel::LabelCounts counts = set_node_labels(g, std::span<const std::uint32_t>(&*node, 1), label);
  if (counts.added == 0) return {};
  // A gained label is counted together with the properties set.
  stats.properties_set += 1;
  if (const std::string* type = g.interner->find(*type_key); type && node_type_stamps(g, *type))
    stamps.nodes.emplace(*node, *type);
  return {};
}

// The names of the properties a node stores (its title aside), sorted.
std::vector<std::string> stored_node_keys(const DirGraph& g, std::uint32_t node) {
  std::vector<std::string> names;
  std::optional<storage::NodeView> view = storage::resolve_node_view(g.backend, node);
  if (!view) return names;
  std::vector<tessel::InternedKey> keys;
  // A node keeps its properties either in a column store row or inline in its record, and the keys
  // are gathered from whichever one it uses.
  if (view->store != nullptr) {
    keys = storage::column_store_row_keys(*view->store, view->row);
  } else if (const auto* props = view->record->inline_properties()) {
    for (const auto& [k, v] : *props) keys.push_back(k);
  }
  // Keys whose value reads as null are dropped, so a caller sees only properties that hold
  // something. Sorting then gives the removals a fixed order whatever the storage layout.
  for (tessel::InternedKey k : keys) {
    if (!storage::node_property_by_index(g.backend, node, k).value_or(Value::null()).is_null())
      if (const std::string* name = g.interner->find(k)) names.push_back(*name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// SET v = map: every stored property the map does not hold is removed first
// (and a node's title, unless the map holds "title" or "name").
Result<void> clear_for_replacement(DirGraph& g, const BindingRow& row, const std::string& variable,
                                   std::optional<std::uint32_t> node, const PropMap& map, const WriteRunContext& wctx,
                                   MutationStats& stats) {
  auto holds = [&](std::string_view key) { return prop_map_get(map, key) != nullptr; };
  // No node means a relationship here: apply_map has by then resolved a node or made sure the row
  // binds an edge, which is why `rel` is used without a null check.
  if (!node) {
    const RelationshipBinding* rel = row_edge(row, variable);
    const storage::EdgeRecord* record = storage::backend_edge_record(g.backend, rel->edge);
    if (record == nullptr) return {};
    // The names are collected before anything is removed, because each removal changes the
    // property list being walked.
    std::vector<std::string> keys;
    for (const auto& [k, v] : record->properties)
      if (const std::string* name = g.interner->find(k); name != nullptr && !holds(*name)) keys.push_back(*name);
    for (const std::string& key : keys) TESSEL_TRY(remove_property_of(g, row, variable, key, stats, wctx));
    return {};
  }
  if (!storage::backend_node_type(g.backend, *node)) return {};
  TESSEL_TRY(check_node_write_scope(wctx.write_scope, stored_node_type_name(g, *node)));
  // Each old key goes through the REMOVE route, so its constraints are
  // checked and its indexes follow. "title" and "name" count as one key.
  const bool keeps_title = holds("title") || holds("name");
  // A title is not among the stored keys, so "name" is added to have it cleared. For a node titled
  // 'Ann' with {age: 3}, SET n = {age: 4} gives the keys age and name: age is held and stays, and
  // removing name clears the title.
  std::vector<std::string> keys = stored_node_keys(g, *node);
  const bool titled = !storage::backend_node_title(g.backend, *node).value_or(Value::null()).is_null();
  if (titled && std::find(keys.begin(), keys.end(), "name") == keys.end() &&
      std::find(keys.begin(), keys.end(), "title") == keys.end())
    keys.emplace_back("name");
  const tessel::InternedKey name = name_key("name");
  for (const std::string& key : keys) {
    if (holds(key) || (keeps_title && (key == "title" || key == "name"))) continue;
    TESSEL_TRY(remove_property_of(g, row, variable, key, stats, wctx));
    // REMOVE of "name" clears a title first; a stored "name" goes too.
    if (key == "name" && !storage::node_property_by_index(g.backend, *node, name).value_or(Value::null()).is_null())
      TESSEL_TRY(remove_property_of(g, row, variable, key, stats, wctx));
  }
  return {};
}

// Both forms write each map entry through apply_property, so the entries meet the same checks as
// single items and an "id" key is refused. The = form differs only in clearing first. An empty map
// writes nothing under += and only clears under =.
Result<void> apply_map(DirGraph& g, BindingRow& row, const SetItem::Map& item, const WriteRunContext& wctx,
                       MutationStats& stats, SetStamps& stamps) {
  const char* op = item.replace ? "=" : "+=";
  // Evaluated before anything is cleared, so SET n = {a: n.b} still reads the old b. `map` points
  // into this value, which therefore has to live until the loop ends.
  Value value = TESSEL_TRY(evaluate(g, wctx, item.expression, row));
  const PropMap* map = value.as_map();
  if (map == nullptr)
    return GraphError::execution(fmt::format("SET {} {} expects a map expression", item.variable, op));
  std::optional<std::uint32_t> node = row_node(row, item.variable);
  const bool is_rel = !node && row_edge(row, item.variable) != nullptr;
  // Neither a bound node nor a bound relationship: a null or unbound variable is skipped quietly
  // unless it names a path, a value holding a node is resolved to it, and the rest is an error.
  if (!node && !is_rel) {
    const Value* v = row_value(row, item.variable);
    if (v == nullptr || v->is_null()) {
      if (row_path(row, item.variable) == nullptr) return {};
    } else if (v->as_node() != nullptr || std::holds_alternative<NodeRef>(v->data())) {
      node = TESSEL_TRY(resolve_node_target(g, row, item.variable, "SET"));
    }
    if (!node) return GraphError::execution(fmt::format("Variable '{}' is not bound in SET", item.variable));
  }
  if (item.replace) TESSEL_TRY(clear_for_replacement(g, row, item.variable, node, *map, wctx, stats));
  for (const auto& [key, entry] : map->entries) {
    SetItem::Property synthetic{item.variable, key, {}, Expression(Expression::Literal{entry})};
    TESSEL_TRY(apply_property(g, row, synthetic, wctx, stats, stamps));
  }
  return {};
}

// updated_at, and git_sha and modified_by when the statement gave them, on
// everything the clause wrote of a stamping type.
Result<void> stamp_provenance(DirGraph& g, const SetStamps& stamps, const WriteRunContext& wctx) {
  if (stamps.nodes.empty() && stamps.relationships.empty()) return {};
  // Computed once per clause, so every node and relationship stamped here carries the same values.
  const std::vector<std::pair<std::string, Value>> fields = provenance_fields(g);
  PropertyTypeMap words;
  for (const auto& [name, value] : fields) {
    TESSEL_TRY(in_clause(intern(g.interner, name_key(name), name)));
    words.emplace(name, std::string(builtin_value_type_name(value)));
  }
  // Stamps go straight to storage: they skip the scope, lock and key checks of write_node_property
  // and are not counted in the stats. The index capture and finish_node_write still surround each
  // store, so an index on a stamped field follows.
  for (const auto& [node, type] : stamps.nodes) {
    for (const auto& [name, value] : fields) {
      const tessel::InternedKey key = name_key(name);
      TESSEL_TRY(in_clause(register_property_keys(g, type, std::span<const tessel::InternedKey>(&key, 1))));
      const IndexedValuesBefore indexed = capture_indexed_values(g, type, node, name);
      TESSEL_TRY(in_clause(
          storage::backend_set_node_property(g.backend, node, key, value, recorded_node_property_word(g, node, key))));
      TESSEL_TRY(finish_node_write(g, indexed, {}));
    }
    update_node_type_metadata(g, type, words);
  }
  for (std::uint32_t edge : stamps.relationships) {
    storage::EdgeRecord* record = storage::backend_edge_record_mut(g.backend, edge);
    if (record == nullptr) continue;
    // Stamping changes the edge as well, so it saves its own undo entry on top of those from the
    // clause's writes.
    wctx.edge_undo->push_back(EdgePropertyUndo{edge, record->properties});
    for (const auto& [name, value] : fields) {
      const tessel::InternedKey key = name_key(name);
      auto it = std::find_if(record->properties.begin(), record->properties.end(),
                             [&](const auto& kv) { return kv.first == key; });
      if (it != record->properties.end())
        it->second = value;
      else
        record->properties.emplace_back(key, value);
    }
    if (const std::string* type = g.interner->find(record->connection_type))
      for (const auto& [name, word] : words) record_connection_property_type(g, *type, name, word);
  }
  return {};
}

}  // namespace

// Walks backwards because an edge written twice has two entries. If a property went 1, 2, 3, the
// entries hold 1 and 2; undoing 2 and then 1 ends at 1, while the forward order would end at 2.
// Clearing the list makes a second call do nothing.
void restore_edge_properties(DirGraph& g, std::vector<EdgePropertyUndo>& undo) {
  for (auto it = undo.rbegin(); it != undo.rend(); ++it)
    if (storage::EdgeRecord* record = storage::backend_edge_record_mut(g.backend.innermost(), it->edge))
      record->properties = std::move(it->properties);
  undo.clear();
}

// Writes one property outside a SET clause by the same route. With no further items to wait for,
// the bounds are judged at once and the stamps follow. The counts go to a local that is dropped.
Result<void> set_node_property_checked(DirGraph& g, std::uint32_t node, const std::string& property, Value value,
                                       const WriteRunContext& wctx) {
  MutationStats stats;
  SetStamps stamps;
  TESSEL_TRY(write_node_property(g, node, property, std::move(value), stats, wctx, stamps));
  TESSEL_TRY(judge_bound_writes(g, wctx));
  return stamp_provenance(g, stamps, wctx);
}

Result<void> execute_set(DirGraph& g, const SetClause& clause, RowSet& rows, MutationStats& stats,
                         const WriteRunContext& wctx) {
  // One name per item, repeats included; they tell the rebind before the loop and the refresh
  // after it which variables are written.
  std::vector<std::string> names;
  for (const SetItem& item : clause.items) std::visit([&](const auto& i) { names.push_back(i.variable); }, item.data);
  // Relationship values are written through the relationship they were
  // read from; the rows keep their values, read again once written.
  std::optional<RowSet> rebound = TESSEL_TRY(rebind_relationship_values(g, rows, names, wctx));
  RowSet& written = rebound ? *rebound : rows;
  SetStamps stamps;
  // The first failing item ends the clause, so later rows are not applied and no stamps are
  // written.
  for (BindingRow& row : written.rows) {
    for (const SetItem& item : clause.items) {
      if (const auto* p = std::get_if<SetItem::Property>(&item.data)) {
        TESSEL_TRY(apply_property(g, row, *p, wctx, stats, stamps));
      } else if (const auto* l = std::get_if<SetItem::Label>(&item.data)) {
        TESSEL_TRY(apply_label(g, row, *l, stats, wctx, stamps));
      } else if (const auto* m = std::get_if<SetItem::Map>(&item.data)) {
        TESSEL_TRY(apply_map(g, row, *m, wctx, stats, stamps));
      }
    }
    // The row's writes to a node are one update: a later item may write the
    // other bound, or the same one again (the last value counts).
    TESSEL_TRY(judge_bound_writes(g, wctx));
  }
  // Runs before the refresh, so the values read back into the rows include the stamps. The refresh
  // goes to `rows`, the caller's set, even when the writes went through the rebound copy.
  TESSEL_TRY(stamp_provenance(g, stamps, wctx));
  refresh_target_values(g, rows, names, *wctx.identity);
  return {};
}

}  // namespace tessel::cypher::exec
