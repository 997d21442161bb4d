// The errors a write gate refuses with, and the message of a write whose
// names cannot be interned.
//
// A gate returns its refusal as the error itself: a constraint finding as
// the ConstraintViolation variant, an ontology finding as the
// OntologyViolation variant, each with its structured fields. Nothing is kept
// beside the graph.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "datatypes/graph_error.h"
#include "graph/ontology/base/ontology_finding.h"
#include "graph/schema/base/constraint_finding.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::mutation {

// The ConstraintViolation error of a refused write.
GraphError constraint_refusal(ConstraintFinding finding);
// The OntologyViolation error of a refused write.
GraphError ontology_refusal(const OntologyFinding& finding);

// Interns every name, all or none: a collision (with the table or between
// two of the names) interns nothing and gives
// "InternedKey hash collision at {key}: '{new}' conflicts with '{held}'".
std::optional<std::string> intern_or_collision_error(SharedInterner& interner, std::span<const std::string_view> names);

}  // namespace tessel::mutation
