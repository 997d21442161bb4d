// table.upsert and table.delete: one keyed edit of a list-of-maps node
// property, read and written back in one step of the writing statement.
#include <fmt/format.h>

#include "datatypes/prop_map.h"
#include "datatypes/value_text.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/languages/cypher/executor/procedures/procedure_families.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/backend/node_ref_titles.h"

namespace tessel::cypher::exec {
namespace {

// The map's cell under `key`, if the element is a map holding one.
const Value* key_cell(const Value& element, const std::string& key) {
  const PropMap* map = element.as_map();
  if (map == nullptr) return nullptr;
  for (const auto& [k, value] : map->entries)
    if (k == key) return &value;
  return nullptr;
}

// The tags must agree as well as the values, so cells of different value kinds never match,
// whatever value_equals alone would say.
bool same_cell(const Value& a, const Value& b) { return a.tag() == b.tag() && value_equals(a, b); }

}  // namespace

// Edits a copy of the list and stores it once at the end, so each error return before that leaves
// the property as it was. Any name other than table.upsert takes the delete path.
Result<ProcedureRows> table_row_procedure(WriteCall& call) {
  const bool upsert = call.name == "table.upsert";
  const std::string type = PROCEDURE_TRY(require_string_param(call.params, "type", call.name));
  const std::string property = PROCEDURE_TRY(require_string_param(call.params, "property", call.name));
  const std::string key = PROCEDURE_TRY(require_string_param(call.params, "key", call.name));
  const Value* id = find_param(call.params, "id");
  if (id == nullptr) return GraphError::execution(fmt::format("CALL {}: missing parameter 'id'", call.name));
  indexes::ensure_id_index(call.g, type);
  std::optional<storage::NodeIndex> node = indexes::lookup_node_by_id(call.g, type, *id);
  if (!node)
    return GraphError::execution(fmt::format("CALL {}: no {} node with id {}", call.name, type, value_to_text(*id)));
  // An absent or null property counts as an empty table: an upsert then inserts the first row, and
  // a delete stores an empty list.
  ValueList table;
  if (std::optional<Value> current = storage::node_property_by_index(call.g.backend, *node, name_key(property));
      current && !current->is_null()) {
    const ValueList* list = current->as_list();
    if (list == nullptr)
      return GraphError::execution(fmt::format("table procedure target '{}' holds {} \u2014 expected a list of maps",
                                               property, builtin_value_type_name(*current)));
    table = *list;
  }

  std::string action;
  std::int64_t removed = 0;
  if (upsert) {
    const Value* given = find_param(call.params, "row");
    if (given == nullptr) return GraphError::execution("CALL table.upsert: missing parameter 'row'");
    // Stored as the write clauses store it: a node inside becomes its title.
    Value row = *given;
    // Must come before the map check: a node given as the row has become its title by then and is
    // refused as not a map.
    storage::resolve_stored_value(call.g.backend, row);
    if (row.as_map() == nullptr)
      return GraphError::execution(
          fmt::format("CALL table.upsert: 'row' must be a map, got {}", builtin_value_type_name(row)));
    const Value* cell = key_cell(row, key);
    if (cell == nullptr)
      return GraphError::execution(fmt::format("CALL table.upsert: the row carries no '{}' cell to key on", key));
    // Finds the first match only; elements that are not maps or lack the key are passed over.
    // `cell` points into `row`, so the search has to finish before `row` is moved. The new row
    // replaces the old one whole: {k: 1, a: 2} upserted with {k: 1, b: 3} becomes {k: 1, b: 3},
    // without a.
    auto match = std::find_if(table.begin(), table.end(), [&](const Value& element) {
      const Value* other = key_cell(element, key);
      return other != nullptr && same_cell(*other, *cell);
    });
    if (match != table.end()) {
      *match = std::move(row);
      action = "updated";
    } else {
      table.push_back(std::move(row));
      action = "inserted";
    }
  } else {
    const Value* given = find_param(call.params, "value");
    if (given == nullptr) return GraphError::execution("CALL table.delete: missing parameter 'value'");
    Value value = *given;
    storage::resolve_stored_value(call.g.backend, value);
    const std::size_t before = table.size();
    // Unlike upsert, this acts on every match: three rows with two matching give removed 2 and
    // rows 1. No match is not an error; it reports removed 0 with the action still "deleted".
    std::erase_if(table, [&](const Value& element) {
      const Value* cell = key_cell(element, key);
      return cell != nullptr && same_cell(*cell, value);
    });
    removed = static_cast<std::int64_t>(before - table.size());
    action = "deleted";
  }
  // Counted here because the table is moved away by the write below.
  const auto rows = static_cast<std::int64_t>(table.size());
  // The write below dereferences call.run, so it must be set by now.
  TESSEL_CHECK(call.run != nullptr, "a table procedure runs inside a writing statement");
  TESSEL_TRY(set_node_property_checked(call.g, *node, property, Value(std::move(table)), *call.run));
  BindingRow row;
  row_set_value(row, "action", Value(action));
  row_set_value(row, "removed", Value(removed));
  row_set_value(row, "rows", Value(rows));
  return ProcedureRows{std::move(row)};
}

}  // namespace tessel::cypher::exec
