// From parsed pattern records to the matcher's elements, and the whole road
// of match_pattern(): parse the text, build the elements, run the matcher
// with full node bindings.
//
// Node and edge property maps become tests that read the property by name
// (with the type's id and title aliases) and evaluate each predicate with
// condition_matches_value; a missing property reads as Null.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/parser/pattern.h"
#include "graph/languages/cypher/planner/params.h"
#include "graph/matching/pattern_matching/matcher.h"

namespace tessel::matching {

// REQUIRES: params (when given) outlives the returned tests. Fails for an
// edge that carries a planner-made edge filter, which only the Cypher
// executor can evaluate.
Result<std::vector<PatternElement>> matcher_elements(const std::vector<cypher::PatternElement>& elements,
                                                     const cypher::ParamMap* params);

// A node's property by name: "id" and "title" (and the type's aliases of
// them) read the node's id and title; without a stored value "name" reads
// the title and "label", "type" and "node_type" the type's name; Null when
// absent.
Value node_property_by_name(const DirGraph& g, NodeIndex n, std::string_view name);

}  // namespace tessel::matching
