// The ontology edge gate: judges written relationships against the declared
// domain and range (widened to descendants), the cardinality maximum, and the
// relationship's own required properties and property types with per-class
// exemptions. Presence rules (required, minimum, inverse, symmetric,
// transitive) are resolved here and judged when the transaction ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "graph/ontology/base/gate_graph.h"
#include "graph/ontology/base/ontology_finding.h"
#include "graph/ontology/base/ontology_store.h"

namespace tessel {

struct CardinalityMaxCheck {
  std::string domain;
  std::uint64_t maximum = 0;
  std::uint8_t level = kNotJudged;
};

struct EdgeTypeChecks {
  RelationshipDecl decl;
  std::vector<std::pair<std::string_view, std::uint8_t>> property_facets;  // (facet, level)
  std::optional<CardinalityMaxCheck> max_check;
  std::uint8_t domain_level = kNotJudged;
  std::uint8_t range_level = kNotJudged;
};

struct RelationshipPresenceRules {
  std::optional<std::string> domain;
  std::optional<std::string> inverse_name;  // present only while the inverse rule is judged
  std::uint8_t inverse_level = 0;
  std::uint64_t min_cardinality = 0;
  std::uint8_t min_cardinality_level = kNotJudged;
  std::uint8_t required_level = kNotJudged;
  std::uint8_t symmetric_level = kNotJudged;
  std::uint8_t transitive_level = kNotJudged;
};

std::optional<EdgeTypeChecks> resolve_edge_checks(const std::map<std::string, RelationshipDecl>& relationships,
                                                  std::string_view relationship_type);
OntologyFinding domain_range_violation(OntologyRule rule, std::string_view relationship_type,
                                       std::string_view node_type, std::string_view declared_class, std::uint8_t level);
// At most a domain finding, then a range finding, each with its level.
std::vector<std::pair<std::uint8_t, OntologyFinding>> check_domain_range(const EdgeTypeChecks& checks,
                                                                         const OntologyStore& store,
                                                                         std::string_view relationship_type,
                                                                         std::string_view source_type,
                                                                         std::string_view target_type);
void cardinality_max_violation(const EdgeTypeChecks& checks, const OntologyStore& store,
                               std::string_view relationship_type, std::string_view source_type, std::uint64_t count,
                               OntologyFindingSink& sink);
std::optional<RelationshipPresenceRules> relationship_facet_enforcement(const RelationshipDecl& decl);

// The relationship phase of the statement gate (the node phase runs first).
Result<void> run_relationship_phase(OntologyGateState& state, const OntologyGateGraph& graph,
                                    OntologyFindingSink& sink);

}  // namespace tessel
