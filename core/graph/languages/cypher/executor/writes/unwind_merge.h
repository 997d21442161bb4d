// UNWIND $ids AS x MERGE (v:T {id: x}) as a whole statement, alone or
// followed by RETURN count(v) (or count(*)): the list's ids are merged as
// one batch straight from the parameter, without a row per element, and
// the closing count is the number of elements, since every element's row
// binds a node. Any other shape, and a list the batch does not take, runs
// clause by clause.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher::exec {

// The fewest rows a MERGE merges as one batch rather than row by row.
inline constexpr std::size_t kMergeBatchRows = 16;

// The ids the statement unwinds when its clauses have that shape and its
// parameter holds a list; none otherwise.
const ValueList* unwind_merge_list(const std::vector<Clause>& clauses, const WriteRunContext& wctx);

// The MERGE of every element of `ids` (single-node, on its type's id) as one
// batch, as the clause merges the rows UNWIND makes of them. False, with
// nothing written, when the batch does not take these ids (one not an
// integer the id index answers, too few of them, a type the batch does not
// serve): the statement then runs clause by clause.
Result<bool> merge_unwound_ids(DirGraph& g, const CreateNodePattern& node, const ValueList& ids,
                               const WriteRunContext& wctx, MutationStats& stats);

// The closing RETURN's one column when the statement has one (its count
// of the merged variable or of rows); none when the MERGE ends it.
// REQUIRES: unwind_merge_list gave a list for these clauses.
std::optional<std::string> unwind_merge_count_column(const std::vector<Clause>& clauses);

}  // namespace tessel::cypher::exec
