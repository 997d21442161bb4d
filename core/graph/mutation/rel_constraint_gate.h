// The relationship constraint gate: judges one connection of a batch, given
// the values it will hold once written, against the type's declared NOT NULL
// and PROPERTY TYPE constraints and then its ontology property facets.
// A declared constraint refuses at once; an ontology facet records a finding
// at its level, and an error-level finding refuses. A refusal is returned as
// its ConstraintViolation or OntologyViolation error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/value.h"
#include "graph/mutation/base/constraint_registries.h"
#include "graph/mutation/base/violations.h"
#include "graph/ontology/base/ontology_finding.h"
#include "graph/ontology/edge_gate.h"

namespace tessel::mutation {

// What one admission run shares between the connections of a batch.
struct GateContext {
  std::string_view connection_type;
  bool has_registry_constraints = false;
  // Sorted distinct property names that some rule of the type reads.
  std::vector<std::string> constrained_names;
  const EdgeTypeChecks* gate_rules = nullptr;  // none: no ontology facets
  const OntologyStore* ontology = nullptr;
  OntologyFindingSink* report = nullptr;
};

// `values` holds one optional value per constrained name, same position.
// `source_type` is the source node's type name (empty when unknown: no
// exemption applies).
std::optional<GraphError> check_connection_row(const GateContext& ctx, const ConstraintRegistries& registries,
                                               const std::vector<std::optional<Value>>& values,
                                               std::string_view source_type);

}  // namespace tessel::mutation
