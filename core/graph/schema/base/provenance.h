// The provenance properties the engine stamps itself (updated_at, git_sha,
// modified_by) may carry no schema constraint.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "graph/schema/base/schema_definition.h"

namespace tessel {

bool is_provenance_key(std::string_view name);

// The refusal text for the first constrained provenance name, or nothing.
// The label is "node type '<T>'" or "connection type '<C>'".
std::optional<std::string> find_provenance_constraint(const NodeSchemaDefinition& schema, std::string_view label);
std::optional<std::string> find_provenance_constraint_short(const ConnectionSchemaDefinition& schema,
                                                            std::string_view label);

}  // namespace tessel
