// The schema listings CALL reads: db.indexes, db.constraints and the
// property listings of node and relationship types (db.schema.* and their
// apoc.meta.* forms).
#include <fmt/format.h>

#include "graph/introspection/index_listings.h"
#include "graph/introspection/schema_overview.h"
#include "graph/languages/cypher/executor/procedures/procedure_families.h"
#include "graph/mutation/constraint_registries.h"
#include "graph/schema/key_constraints.h"

namespace tessel::cypher::exec {
namespace {

using introspection::text_list;

Value optional_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// The procedures' names of the recorded type words.
std::string procedure_type_name(std::string_view word) {
  if (word == "Int64" || word == "UniqueId" || word == "int") return "Long";
  if (word == "Float64" || word == "float") return "Double";
  if (word == "String" || word == "str") return "String";
  if (word == "Boolean" || word == "bool") return "Boolean";
  if (word == "DateTime" || word == "Date") return "Date";
  if (word == "Timestamp") return "DateTime";
  return std::string(word);
}

}  // namespace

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
    row_set_value(row, "propertyType",
                  r.property_type ? Value(std::string(declared_type_word(*r.property_type))) : Value());
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<ProcedureRows> schema_property_procedure(ReadCall& call) {
  PROCEDURE_TRY(check_procedure_params(fmt::format("CALL {}", call.name), call.params, {}));
  const bool nodes = call.name.ends_with("nodeTypeProperties");
  const bool apoc = call.name.starts_with("apoc.meta.");
  ProcedureRows rows;
  for (const introspection::SchemaPropertyRow& r : introspection::schema_property_rows(call.g, nodes, apoc)) {
    BindingRow row;
    bool mandatory = false;
    if (r.property_name) {
      if (nodes) {
        const std::vector<std::string> required = required_or_key_fields(call.g.schema, r.type_name);
        mandatory = std::find(required.begin(), required.end(), *r.property_name) != required.end();
      } else {
        mandatory = mutation::has_relationship_not_null(call.g.constraint_registries, r.type_name, *r.property_name);
      }
    }
    if (nodes) {
      row_set_value(row, "nodeType", Value(fmt::format(":`{}`", r.type_name)));
      row_set_value(row, "nodeLabels", text_list({*r.label}));
    } else {
      row_set_value(row, "relType", Value(fmt::format(":`{}`", r.type_name)));
      row_set_value(row, "sourceNodeLabels", r.source_type ? text_list({*r.source_type}) : Value(ValueList{}));
      row_set_value(row, "targetNodeLabels", r.target_type ? text_list({*r.target_type}) : Value(ValueList{}));
    }
    row_set_value(row, "propertyName", optional_text(r.property_name));
    row_set_value(row, "propertyTypes", r.property_type ? text_list({procedure_type_name(*r.property_type)}) : Value());
    row_set_value(row, "mandatory", Value(mandatory));
    row_set_value(row, "propertyObservations", Value(static_cast<std::int64_t>(r.property_name ? r.count : 0)));
    row_set_value(row, "totalObservations", Value(static_cast<std::int64_t>(r.count)));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tessel::cypher::exec
