// The switches the write paths read instead of the ontology store itself, so
// that a graph whose ontology enforces nothing pays nothing on writes; and
// the warning lines a write statement shows for warn-level findings.
#pragma once

#include <string>
#include <vector>

#include "graph/ontology/base/gate_graph.h"
#include "graph/ontology/base/ontology_finding.h"

namespace tessel {

// Recomputes node_predicates_active, edge_gate_active and
// presence_rules_active from the installed store. Returns whether presence
// rules are active; when they are not, the caller empties its pending
// end-of-transaction lists.
bool derive_gate_switches(OntologyGateState& state);

// One "ontology warning ({rule}): {detail} (enforcement: warn)" line per
// warnings entry, in the map's order.
std::vector<std::string> describe_required_relationship(
    const std::map<OntologyFindingSink::WarningKey, std::uint64_t>& warnings);

}  // namespace tessel
