// The schema listings CALL reads: db.indexes, db.constraints, the
// property listings of node and relationship types (db.schema.* and their
// apoc.meta.* forms), db.schema and its drawing, the graph's counts and the
// value statistics of one property.
#include <fmt/format.h>

#include <absl/container/flat_hash_set.h>

#include <map>

#include "datatypes/prop_map.h"
#include "datatypes/value_text.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/storage/backend/graph_backend.h"

#include "graph/dir_graph/index_layers/index_listings.h"
#include "graph/dir_graph/schema_overview.h"
#include "graph/languages/cypher/executor/procedures/procedure_families.h"
#include "graph/mutation/base/constraint_registries.h"
#include "graph/schema/base/key_constraints.h"

namespace tessel::cypher::exec {
namespace {

using introspection::text_list;

// Turns an absent string into a default-constructed Value, so a column can tell "not there" apart
// from an empty string.
Value optional_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// The procedures' names of the recorded type words.
std::string procedure_type_name(std::string_view word) {
  // Several recorded words share one output name, so the mapping cannot be reversed: Int64,
  // UniqueId and int all come out as Long.
  if (word == "Int64" || word == "UniqueId" || word == "int") return "Long";
  if (word == "Float64" || word == "float") return "Double";
  if (word == "String" || word == "str") return "String";
  if (word == "Boolean" || word == "bool") return "Boolean";
  // The recorded word DateTime is reported as Date, while the output name DateTime comes from
  // Timestamp alone. Apply the mapping once only: a second pass would turn Timestamp into DateTime
  // and then into Date.
  if (word == "DateTime" || word == "Date") return "Date";
  if (word == "Timestamp") return "DateTime";
  // A word outside the table passes through unchanged instead of failing, so a new recorded type
  // shows up under its own name until it gets a line here.
  return std::string(word);
}

// The names db.labels or db.relationshipTypes lists.
Result<std::vector<std::string>> listed_names(const ReadCall& call, std::string_view procedure,
                                              std::string_view column) {
  // Reuses the listing procedure in-process: a second call object with the same context and graph,
  // but the other procedure's name and no parameters. Counts and drawings built from the result
  // therefore agree with what that listing itself returns.
  ReadCall names{call.ctx, call.g, procedure, {}};
  std::vector<std::string> out;
  // An error from the listing is passed on to the caller. A row that lacks the column, or holds a
  // non-string there, is skipped without an error.
  for (const BindingRow& row : TESSEL_TRY(schema_names_procedure(names)))
    if (const Value* v = row_value(row, column); v && v->as_string()) out.push_back(*v->as_string());
  return out;
}

// A missing key and a value of another type give the same error, which carries the name the
// procedure was called by.
Result<std::string> schema_string_param(const ReadCall& call, std::string_view key) {
  const Value* v = find_param(call.params, key);
  if (v == nullptr || v->as_string() == nullptr)
    return GraphError::execution(fmt::format("{}() requires a `{}` string param", call.name, key));
  return *v->as_string();
}

// Over one scan, values plus nulls equals the number of live nodes visited, and distinct never
// exceeds values. All three stay zero when the type is unknown.
struct PropertyCounts {
  std::int64_t values = 0;
  std::int64_t nulls = 0;
  std::int64_t distinct = 0;
};

// One pass over the type's live nodes: present values, nulls, and distinct
// values (type and payload both count).
Result<PropertyCounts> scan_property(const ReadCall& call) {
  // Both parameters are read before the type is looked up, so a missing one is an error even for a
  // type the graph does not have.
  const std::string type = TESSEL_TRY(schema_string_param(call, "node_type"));
  const std::string property = TESSEL_TRY(schema_string_param(call, "property"));
  PropertyCounts counts;
  auto nodes = call.g.type_index.nodes_of_type(type);
  // An unknown type is not an error here; the caller gets zero counts.
  if (!nodes) return counts;
  // Holds one text per distinct value, so memory grows with the number of distinct values and not
  // with the number of nodes.
  absl::flat_hash_set<std::string> seen;
  const InternedKey key = name_key(property);
  std::uint64_t visited = 0;
  for (storage::NodeIndex n : *nodes) {
    // The counter advances for every index entry, including those skipped just below, so a long
    // run of entries without a record still reaches the deadline check.
    TESSEL_TRY(check_deadline_sampled(call.ctx, visited++));
    // An index entry without a node record counts neither as a value nor as a null.
    if (storage::backend_node_record(call.g.backend, n) == nullptr) continue;
    std::optional<Value> v;
    // These two names are read through their own accessors, and the general property lookup is not
    // consulted for them.
    if (property == "id")
      v = storage::backend_node_id(call.g.backend, n);
    else if (property == "title")
      v = storage::backend_node_title(call.g.backend, n);
    else
      v = storage::node_property_by_index(call.g.backend, n, key);
    // A property the node lacks and a property stored as null are counted alike.
    if (!v || v->is_null()) {
      ++counts.nulls;
      continue;
    }
    ++counts.values;
    seen.insert(value_debug_string(*v));
  }
  counts.distinct = static_cast<std::int64_t>(seen.size());
  return counts;
}

}  // namespace

// Serves three procedures by call name. The first two return early, and the drawing is the
// fall-through with no name test, so a new name routed here needs its own branch above it.
Result<ProcedureRows> schema_overview_procedure(ReadCall& call) {
  PROCEDURE_TRY(check_procedure_params(fmt::format("CALL {}", call.name), call.params, {}));
  ProcedureRows rows;
  if (call.name == "db.schema") {
    for (const introspection::NodeTypeOverview& t : introspection::schema_overview(call.g).node_types) {
      std::vector<std::string> names;
      for (const auto& entry : t.properties) names.push_back(entry.first);
      // Sorting keeps the output independent of the iteration order of the overview's property
      // container.
      std::sort(names.begin(), names.end());
      BindingRow row;
      row_set_value(row, "nodeType", Value(t.name));
      row_set_value(row, "properties", text_list(names));
      rows.push_back(std::move(row));
    }
    return rows;
  }
  if (call.name == "db.graph_stats") {
    BindingRow row;
    row_set_value(row, "node_count", Value(static_cast<std::int64_t>(storage::backend_node_count(call.g.backend))));
    row_set_value(row, "edge_count", Value(static_cast<std::int64_t>(storage::backend_edge_count(call.g.backend))));
    row_set_value(row, "label_count",
                  Value(static_cast<std::int64_t>(TESSEL_TRY(listed_names(call, "db.labels", "label")).size())));
    row_set_value(row, "relationship_type_count",
                  Value(static_cast<std::int64_t>(
                      TESSEL_TRY(listed_names(call, "db.relationshipTypes", "relationshipType")).size())));
    rows.push_back(std::move(row));
    return rows;
  }
  // db.schema.visualization: one virtual node per label, one virtual
  // relationship per (source, type, target) between labels.
  const std::vector<std::string> labels = TESSEL_TRY(listed_names(call, "db.labels", "label"));
  // Ids follow listing order, while the map later iterates in name order. A repeated label is
  // ignored and uses up no id: B, A, B gives B=0 and A=1, and the nodes are then emitted as A, B.
  std::map<std::string, std::uint32_t> ids;
  for (const std::string& label : labels) ids.emplace(label, static_cast<std::uint32_t>(ids.size()));
  const auto indexes = introspection::index_overview_rows(call.g);
  const auto constraints = introspection::constraint_overview_rows(call.g);
  // Generic so that it serves both the index and the constraint listing. An entry that covers
  // several labels is named under each of them.
  auto names_on = [](const auto& listing, const std::string& label) {
    std::vector<std::string> out;
    for (const auto& r : listing)
      if (std::find(r.labels_or_types.begin(), r.labels_or_types.end(), label) != r.labels_or_types.end())
        out.push_back(r.name);
    return out;
  };
  ValueList nodes;
  for (const auto& [label, id] : ids) {
    PropEntries props;
    props.emplace_back("constraints", text_list(names_on(constraints, label)));
    props.emplace_back("indexes", text_list(names_on(indexes, label)));
    props.emplace_back("name", Value(label));
    nodes.emplace_back(NodeValue{id, {label}, prop_map_from_entries(std::move(props))});
  }
  ValueList relationships;
  // Advances only when a relationship is emitted, so skipped pairs leave no gaps in the ids. Two
  // source types and two target types, all listed as labels, give four relationships numbered in
  // sequence.
  std::uint32_t next = 0;
  for (const introspection::ConnectionTypeOverview& c : introspection::schema_overview(call.g).connection_types) {
    for (const std::string& source : c.source_types) {
      for (const std::string& target : c.target_types) {
        auto from = ids.find(source);
        auto to = ids.find(target);
        // An endpoint type that is not among the labels has no node in the drawing, so the pair is
        // dropped and no relationship points at a missing id.
        if (from == ids.end() || to == ids.end()) continue;
        relationships.emplace_back(
            RelValue{next++, from->second, to->second, c.name, prop_map_from_entries({}), std::nullopt});
      }
    }
  }
  BindingRow row;
  row_set_value(row, "nodes", Value(std::move(nodes)));
  row_set_value(row, "relationships", Value(std::move(relationships)));
  rows.push_back(std::move(row));
  return rows;
}

// Both result shapes come from the same scan; any name other than db.property_stats gets the
// uniqueness columns.
Result<ProcedureRows> property_statistics_procedure(ReadCall& call) {
  const PropertyCounts counts = TESSEL_TRY(scan_property(call));
  BindingRow row;
  if (call.name == "db.property_stats") {
    row_set_value(row, "value_count", Value(counts.values));
    row_set_value(row, "null_count", Value(counts.nulls));
  } else {
    // Nulls take no part in uniqueness, and a property without any value is reported as not unique
    // although it has zero violations.
    row_set_value(row, "is_unique", Value(counts.values > 0 && counts.values == counts.distinct));
    // Counts the surplus occurrences, not the values that repeat: 5, 5, 5, 7 has four values and
    // two distinct ones, hence two violations.
    row_set_value(row, "violation_count", Value(counts.values - counts.distinct));
  }
  row_set_value(row, "distinct_count", Value(counts.distinct));
  return ProcedureRows{std::move(row)};
}

Result<ProcedureRows> index_listing_procedure(ReadCall& call) {
  PROCEDURE_TRY(check_procedure_params(fmt::format("CALL {}", call.name), call.params, {}));
  ProcedureRows rows;
  for (const introspection::IndexOverviewRow& r : introspection::index_overview_rows(call.g)) {
    BindingRow row;
    row_set_value(row, "name", Value(r.name));
    row_set_value(row, "type", Value(std::string(introspection::index_type_text(r.kind))));
    row_set_value(row, "entityType", Value(r.entity_type));
    row_set_value(row, "labelsOrTypes", text_list(r.labels_or_types));
    row_set_value(row, "properties", text_list(r.properties));
    row_set_value(row, "state", Value(r.state));
    // These three columns are optional per index. An unset one stays a default Value, which keeps
    // it distinct from a real false or 0.
    row_set_value(row, "stale", r.stale ? Value(*r.stale) : Value());
    row_set_value(row, "delta", r.delta ? Value(static_cast<std::int64_t>(*r.delta)) : Value());
    row_set_value(row, "unembedded", r.unembedded ? Value(static_cast<std::int64_t>(*r.unembedded)) : Value());
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<ProcedureRows> constraint_listing_procedure(ReadCall& call) {
  PROCEDURE_TRY(check_procedure_params(fmt::format("CALL {}", call.name), call.params, {}));
  ProcedureRows rows;
  for (const introspection::ConstraintOverviewRow& r : introspection::constraint_overview_rows(call.g)) {
    BindingRow row;
    row_set_value(row, "name", Value(r.name));
    row_set_value(row, "type", Value(std::string(introspection::constraint_type_text(r))));
    row_set_value(row, "entityType", Value(std::string(introspection::constraint_entity_text(r))));
    row_set_value(row, "labelsOrTypes", text_list(r.labels_or_types));
    row_set_value(row, "properties", text_list(r.properties));
    // Filled only for constraints that carry a declared type; the others leave the column as a
    // default Value.
    row_set_value(row, "propertyType",
                  r.property_type ? Value(std::string(declared_type_word(*r.property_type))) : Value());
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<ProcedureRows> schema_property_procedure(ReadCall& call) {
  PROCEDURE_TRY(check_procedure_params(fmt::format("CALL {}", call.name), call.params, {}));
  // The suffix picks nodes or relationships, and any other ending means relationships. The prefix
  // is handed only to the row source; the columns built below are the same for both name families.
  const bool nodes = call.name.ends_with("nodeTypeProperties");
  const bool apoc = call.name.starts_with("apoc.meta.");
  ProcedureRows rows;
  for (const introspection::SchemaPropertyRow& r : introspection::schema_property_rows(call.g, nodes, apoc)) {
    BindingRow row;
    // Stays false for a row without a property name, since there is no field to test.
    bool mandatory = false;
    if (r.property_name) {
      if (nodes) {
        // For nodes, a field is mandatory when it is required or part of a key; for relationships,
        // when a not-null constraint is registered on the type and property.
        const std::vector<std::string> required = required_or_key_fields(call.g.schema, r.type_name);
        mandatory = std::find(required.begin(), required.end(), *r.property_name) != required.end();
      } else {
        mandatory = mutation::has_relationship_not_null(call.g.constraint_registries, r.type_name, *r.property_name);
      }
    }
    if (nodes) {
      row_set_value(row, "nodeType", Value(fmt::format(":`{}`", r.type_name)));
      // Relies on the row source setting the label on every node row, as it is dereferenced
      // without a check.
      row_set_value(row, "nodeLabels", text_list({*r.label}));
    } else {
      row_set_value(row, "relType", Value(fmt::format(":`{}`", r.type_name)));
      // An unknown endpoint type gives an empty list, whereas an unknown property type below gives
      // a default Value.
      row_set_value(row, "sourceNodeLabels", r.source_type ? text_list({*r.source_type}) : Value(ValueList{}));
      row_set_value(row, "targetNodeLabels", r.target_type ? text_list({*r.target_type}) : Value(ValueList{}));
    }
    row_set_value(row, "propertyName", optional_text(r.property_name));
    row_set_value(row, "propertyTypes", r.property_type ? text_list({procedure_type_name(*r.property_type)}) : Value());
    row_set_value(row, "mandatory", Value(mandatory));
    // A row without a property name reports 0 here but keeps its count in the total: with a count
    // of 7, the two columns read 0 and 7.
    row_set_value(row, "propertyObservations", Value(static_cast<std::int64_t>(r.property_name ? r.count : 0)));
    row_set_value(row, "totalObservations", Value(static_cast<std::int64_t>(r.count)));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tessel::cypher::exec
