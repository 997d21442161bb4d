// Connection admission: judges a batch of connections of one relationship
// type, before anything is written, against the relationship constraint
// registries and the type's ontology declaration (domain, range, property
// facets, cardinality maximum). Gives the warning lines, or the refusal as
// its ConstraintViolation or OntologyViolation error; never writes nodes or
// relationships.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "graph/dir_graph/dir_graph.h"
#include "graph/mutation/connection_property_pass.h"
#include "graph/ontology/edge_gate.h"

namespace tessel::mutation {

// What admission reads beside the graph.
struct AdmissionRules {
  const ConstraintRegistries* registries = nullptr;
  const OntologyStore* ontology = nullptr;  // consulted only while edge rules are active
  bool edge_rules_active = false;
};

struct AdmissionRefusal {
  GraphError error;
};

std::variant<std::vector<std::string>, AdmissionRefusal> admit_connection_batch(const ConnectionBatchSpec& spec,
                                                                                const DirGraph& g,
                                                                                const AdmissionRules& rules);

}  // namespace tessel::mutation
