// run_clause_pipeline: runs the clause list of a plan over a RowSet, clause
// by clause. Between the steps it checks the deadline and the cancel flag,
// records PROFILE rows and holds every step's output to the row budget; it
// fuses a WHERE into the MATCH before it, skips MATCH steps that start from
// no rows, and expands RETURN * from the static scope when no row is left.
//
// A query that begins with RETURN, WITH, UNWIND, CALL or a filter starts from
// one empty row; one that begins with MATCH starts from none.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/parser/query.h"

namespace tessel::cypher::exec {

struct SetOperationRows;

// The imports of a CALL (x) or CALL (*) body: the row of imported bindings
// the body starts from, and the imported names. Each step's rows get them
// back (reattach_imports), so that they stay visible through every WITH of
// the body, to its own WHERE too.
struct SubqueryImports {
  const BindingRow* row = nullptr;
  std::vector<std::string> names;
};

// For every row and every imported name that the imports' row binds (as a
// node, relationship, path or value), the same binding in the row, in place
// of a binding of that name in the same list.
void reattach_imports(std::vector<BindingRow>& rows, const SubqueryImports& imports);

// `profile`: when given, one row per executed clause is appended.
// `set_rows`: when given and the plan ends with a set operation whose rows
// are result rows as they stand (SetOperationRows::column_rows), its rows go
// there and the RowSet returned is empty.
// `ceiling`: the rows a step may hand on when no max_work_units is set, as
// checked after each step; only tests lower it.
// `imports`: given while a CALL (x) or CALL (*) body runs.
Result<RowSet> run_clause_pipeline(const ExecutionContext& ctx, const CypherQuery& plan, RowSet input,
                                   std::vector<ProfileRow>* profile, SetOperationRows* set_rows = nullptr,
                                   std::uint64_t ceiling = kSafetyCeilingRows,
                                   const SubqueryImports* imports = nullptr);

}  // namespace tessel::cypher::exec
