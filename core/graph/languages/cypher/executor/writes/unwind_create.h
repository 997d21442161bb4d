// UNWIND $rows AS r CREATE (:T {...}) as a whole statement: the list's
// elements go to the CREATE one after another, without a row per element
// in between, and the nodes are stored as one run of their type
// (NodeRunWriter). The rows the pair would produce are never read: a
// statement that ends in CREATE answers only its counters.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"
#include "graph/languages/cypher/parser/clause.h"
#include "graph/languages/cypher/planner/row_columns.h"

namespace tessel::cypher::exec {

// The elements a statement unwinds: the list itself, or its records held
// as columns.
struct UnwoundRows {
  const ValueList* list = nullptr;
  std::optional<RowColumns> columns;  // when list is null
  std::size_t size() const { return list != nullptr ? list->size() : columns->rows(); }
};

// The elements the statement unwinds when it is exactly UNWIND of a
// parameter that holds a list, then CREATE of one node pattern whose
// variable (if any) is not the unwound one; none for any other statement.
std::optional<UnwoundRows> unwind_create_list(const std::vector<Clause>& clauses, const WriteRunContext& wctx);

// The CREATE of such a statement for every element in order, as
// execute_create runs it for the row UNWIND makes of each: the deadline and
// cancel flag checked per element and again before each node is stored,
// the first failure ending the loop. REQUIRES: unwind_create_list gave
// `elements` for these clauses.
Result<void> create_unwound_nodes(DirGraph& g, const UnwindClause& unwind, const CreateNodePattern& node,
                                  const UnwoundRows& elements, const WriteRunContext& wctx, MutationStats& stats);

}  // namespace tessel::cypher::exec
