// CALL of a catalogue procedure: the parameter map is evaluated against each
// input row, the procedure runs, and each of its rows extends the input row
// with the YIELD columns (all declared columns when the call names none).
//
// One route table keyed by catalogue row decides where a name goes: a read
// body, a write body (run only inside a writing statement), or the name of
// the engine the procedure waits on in this build.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher::exec {

// The read path (the clause dispatcher).
Result<RowSet> run_procedure_call(const ExecutionContext& ctx, const CallClause& call, RowSet input);
// The number of rows run_procedure_call would give, without building them
// where the procedure can count its rows itself; the same refusals.
Result<std::uint64_t> count_procedure_call_rows(const ExecutionContext& ctx, const CallClause& call,
                                                const RowSet& input);
// A writing procedure inside a writing statement, with the graph held for writing.
Result<RowSet> run_mutating_call(DirGraph& g, const CallClause& call, RowSet input, const WriteRunContext& wctx);

// How the route table answers a catalogue name: "read" or "write"; for
// tests and SHOW PROCEDURES.
struct ProcedureRouteInfo {
  std::string_view mode;
};
std::optional<ProcedureRouteInfo> procedure_route_info(std::string_view canonical_name);

// SHOW PROCEDURES and SHOW FUNCTIONS, and a procedure's listed mode: "READ",
// "WRITE" or "SCHEMA".
Result<RowSet> show_procedures(const std::vector<YieldItem>& yield_items);
Result<RowSet> show_functions(const std::vector<YieldItem>& yield_items);
std::string_view procedure_mode(std::string_view name);

}  // namespace tessel::cypher::exec
