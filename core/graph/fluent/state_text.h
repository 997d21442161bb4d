// Plain-text summaries for people and agents reading a graph handle: the
// schema (node types and connection types with their property types) and
// the state of a selection (each level with the operations that made it and
// the nodes it holds). Both only read the graph.
#pragma once

#include <string>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/fluent/fluent_types.h"
#include "graph/fluent/selection.h"

namespace tessel::fluent {

// "Graph Schema:" then the node types and the connection types, each sorted
// by name, with their properties sorted by name.
std::string schema_text(const DirGraph& g);

// "Selection State:" then every level: its recorded operations and, per
// group, the parent and at most five child indices.
Result<std::string> selection_state_text(const DirGraph& g, const Selection& selection);

// The debug form of a condition: its kind with its operands, e.g.
// GreaterThan(Int64(30)), In([String("a")]), Not(IsNull).
std::string condition_debug_text(const FilterCondition& condition);

}  // namespace tessel::fluent
