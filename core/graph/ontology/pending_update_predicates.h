// Node predicates on pending property updates: a bulk property update is
// judged against the ontology's node rules on the state each node will have
// after the update (a pending value in place of the stored one, stored values
// everywhere else) before anything is written.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/ontology/base/gate_graph.h"

namespace tessel {

struct PendingNodeUpdate {
  std::uint32_t node = 0;
  std::vector<std::pair<std::string, Value>> properties;  // in the update's order
};

// The warning lines of warn-level findings, or the OntologyViolation error of
// the first error-level finding; nothing of a refused batch may be written.
Result<std::vector<std::string>> check_node_predicates(OntologyGateState& state, const OntologyGateGraph& graph,
                                                       const std::vector<PendingNodeUpdate>& batch);

}  // namespace tessel
