/*
 * Merges, validates and compares declared schemas without touching a graph. The functions keep no
 * state: each reads its arguments and returns a new value. Results come out in a fixed order, from
 * the ordered maps or from a final sort, so equal schemas give equal results.
 */
#include "graph/schema/base/schema_definition.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "graph/schema/base/provenance.h"

namespace tessel {

// Starts from a copy of base and overwrites by name, so nothing is combined inside a type: if base
// requires a and b and incoming requires only b, the merged type requires only b.
SchemaDefinition merge_schema_definitions(const SchemaDefinition& base, const SchemaDefinition& incoming) {
  SchemaDefinition out = base;
  for (const auto& [name, decl] : incoming.node_schemas) out.node_schemas.insert_or_assign(name, decl);
  for (const auto& [name, decl] : incoming.connection_schemas) out.connection_schemas.insert_or_assign(name, decl);
  return out;
}

std::optional<std::string> validate_schema_definition(const SchemaDefinition& schema) {
  for (const auto& [name, decl] : schema.node_schemas) {
    if (auto r = find_provenance_constraint(decl, fmt::format("node type '{}'", name))) return r;
  }
  for (const auto& [name, decl] : schema.connection_schemas) {
    if (auto r = find_provenance_constraint_short(decl, fmt::format("connection type '{}'", name))) return r;
  }
  return std::nullopt;
}

std::vector<KeyConstraintId> schema_key_constraints(const std::optional<SchemaDefinition>& schema) {
  std::vector<KeyConstraintId> out;
  if (!schema) return out;
  for (const auto& [type, decl] : schema->node_schemas) {
    // Only a primary key of "id" is left out; a unique tuple naming id is still listed.
    if (decl.primary_key && *decl.primary_key != "id") out.push_back({type, {*decl.primary_key}});
    if (decl.unique) {
      for (const auto& tuple : *decl.unique) {
        if (!tuple.empty()) out.push_back({type, tuple});
      }
    }
  }
  // std::unique drops only adjacent equals, so the sort must come first. Primary key email plus
  // the unique tuple (email) leaves one entry, while (a, b) and (b, a) stay two.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> replaced_constraint_descriptors(const std::optional<SchemaDefinition>& current,
                                                         const SchemaDefinition& incoming) {
  std::vector<std::string> out;
  if (!current) return out;
  for (const auto& [type, decl] : current->node_schemas) {
    if (incoming.node_schemas.contains(type)) continue;
    // Unlike schema_key_constraints, this also lists a primary key of "id".
    if (decl.primary_key) out.push_back(fmt::format("{}.{} (PRIMARY KEY)", type, *decl.primary_key));
    if (decl.unique) {
      for (const auto& tuple : *decl.unique) {
        if (!tuple.empty()) out.push_back(fmt::format("{}.({}) (UNIQUE)", type, fmt::join(tuple, ", ")));
      }
    }
    for (const std::string& field : decl.required_fields) out.push_back(fmt::format("{}.{} (NOT NULL)", type, field));
  }
  // Types already arrive in order, but the kinds within a type do not: Person.id (PRIMARY KEY) is
  // pushed first and ends up after Person.email (NOT NULL).
  std::sort(out.begin(), out.end());
  return out;
}

// Formats whatever it is given; an empty vector yields a text that speaks of 0 constraints.
std::string replaced_constraints_warning(const std::vector<std::string>& descriptors) {
  return fmt::format(
      "define_schema(replace=True) stops enforcing {} constraint(s) on types this call did not "
      "declare: {}. Drop `replace=True` to merge instead, leaving undeclared types untouched.",
      descriptors.size(), fmt::join(descriptors, ", "));
}

}  // namespace tessel
