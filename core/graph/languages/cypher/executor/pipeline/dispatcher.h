// execute_clause: the read engine's one entry for running a clause of a plan
// over a whole RowSet. Exactly one branch runs, chosen by the clause's kind;
// the dispatcher adds no deadline check, PROFILE row or row count of its own
// (the pipeline does that around every clause). Writing clauses are refused,
// so a read-only plan can never change the graph.
#pragma once

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher::exec {

inline constexpr std::string_view kReadOnlyMutation = "Mutation clauses cannot be executed in read-only mode";
inline constexpr std::string_view kLoadCsvInDispatcher =
    "internal error: LOAD CSV reached the clause dispatcher instead of its batch driver. Please report this query.";

Result<RowSet> execute_clause(const ExecutionContext& ctx, const Clause& clause, RowSet input);

// A fused node-scan aggregate that closes its statement: its groups as the
// statement's value rows when nothing reads them by name (true, `values`
// filled), else its rows as execute_clause gives them in `rows`.
Result<bool> execute_closing_scan_aggregate(const ExecutionContext& ctx, const Clause& clause,
                                            std::vector<std::string>& columns, std::vector<std::vector<Value>>& values,
                                            RowSet& rows);

// The one-line text of a clause as EXPLAIN and PROFILE show it: the kind's
// name, with the labels of a MATCH and the parameters of a fused operator
// ("Match :Person, :City", "FusedChainPathCount (k=2)").
std::string clause_label(const Clause& clause);

// One entry per node element that carries a label: the label, or its
// alternatives joined by "|"; elements without a label add nothing.
std::vector<std::string> pattern_label_list(const std::vector<Pattern>& patterns);

}  // namespace tessel::cypher::exec
