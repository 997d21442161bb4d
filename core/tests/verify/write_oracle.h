// Parameterised writes: `UNWIND $ids AS x MERGE (v:T {id: x})`, alone or
// counted, over a list drawn for each seed (repeated ids, ids the graph's
// nodes hold, nulls, floats, texts, ids past what the id index takes) onto
// one of the graph's types or a new one, at times after a constraint that
// refuses the nodes it would make. The statement as written (which the
// batched route may answer) and under PROFILE (which runs it clause by
// clause) each run on a fresh copy of the seed's graph; their
// answers must agree as routes of one statement, and so must the graphs
// they leave (a failed statement leaves the graph as it found it).
#pragma once

#include <optional>
#include <string>

#include "oracles.h"
#include "random_graph.h"

namespace tessel::verify {

// What differs (with the statement and its list), or none.
std::optional<std::string> compare_parameterised_writes(const GraphSpec& spec, Random& random, OracleStats& stats);

// Parameterised deletes: `MATCH (a:T) WHERE a.id IN $ids OPTIONAL MATCH
// (a)-[r]-() DETACH DELETE a RETURN type(r)`, whose rows read the types of
// relationships the statement retired, against the same match read without
// deleting; and the graph it leaves against the one the DETACH DELETE
// leaves without binding the relationships.
std::optional<std::string> compare_parameterised_deletes(const GraphSpec& spec, Random& random, OracleStats& stats);

}  // namespace tessel::verify
