// The ontology judgement at the end of one write statement: every node and
// relationship the statement created or changed (queued by the writers while
// the ontology's gates are active) is judged against the closed-labels rule,
// the class property facets, and the relationship domain, range, property
// facets and cardinality maximum.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::mutation {

// Queues a written node / relationship for the statement's judgement; no-ops
// while no gate is active.
void gate_written_node(DirGraph& g, std::uint32_t node);
void gate_written_relationship(DirGraph& g, std::uint32_t edge);

// Judges and empties the queues: the warn-level findings as "ontology
// warning (…)" lines, or the OntologyViolation error of the first
// error-level finding (the caller then takes the statement back).
Result<std::vector<std::string>> judge_statement_writes(DirGraph& g);

// Empties the queues without judging (a statement that failed).
void drop_statement_gate_queues(DirGraph& g);

}  // namespace tessel::mutation
