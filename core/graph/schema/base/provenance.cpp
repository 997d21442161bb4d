/*
 * Refuses schema declarations that constrain a property name the engine stamps itself. Both
 * finders test the constrained names with is_provenance_key and return the text from refusal at
 * the first hit, so one call reports one name even when several are wrong.
 */
#include "graph/schema/base/provenance.h"

#include <fmt/format.h>

namespace tessel {
namespace {

std::string refusal(std::string_view name, std::string_view label) {
  return fmt::format(
      "cannot constrain '{}' on {}: updated_at, git_sha and modified_by are provenance keys the engine "
      "owns and stamps on writes to auto_timestamp types, so they cannot carry a constraint. Constrain "
      "a property of your own instead.",
      name, label);
}

}  // namespace

// The length selects the one possible candidate, so at most one string is compared. The match is
// case-sensitive: "Git_sha" also has seven characters but is not a key.
bool is_provenance_key(std::string_view name) {
  switch (name.size()) {
    case 7: return name == "git_sha";
    case 10: return name == "updated_at";
    case 11: return name == "modified_by";
    default: return false;
  }
}

// The order of the scans decides which name is reported: required fields, declared types, primary
// key, then unique tuples. A name listed only in optional_fields passes.
std::optional<std::string> find_provenance_constraint(const NodeSchemaDefinition& schema, std::string_view label) {
  for (const std::string& name : schema.required_fields) {
    if (is_provenance_key(name)) return refusal(name, label);
  }
  for (const auto& [name, _] : schema.field_types) {
    if (is_provenance_key(name)) return refusal(name, label);
  }
  if (schema.primary_key && is_provenance_key(*schema.primary_key)) return refusal(*schema.primary_key, label);
  if (schema.unique) {
    for (const auto& tuple : *schema.unique) {
      for (const std::string& name : tuple) {
        if (is_provenance_key(name)) return refusal(name, label);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> find_provenance_constraint_short(const ConnectionSchemaDefinition& schema,
                                                            std::string_view label) {
  for (const std::string& name : schema.required_properties) {
    if (is_provenance_key(name)) return refusal(name, label);
  }
  for (const auto& [name, _] : schema.property_types) {
    if (is_provenance_key(name)) return refusal(name, label);
  }
  return std::nullopt;
}

}  // namespace tessel
