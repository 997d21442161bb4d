// The clause executors of the read pipeline that are not pattern matching:
// WHERE, RETURN and WITH projection, ORDER BY, SKIP, LIMIT and UNWIND. Each
// takes the incoming RowSet by value and returns the new one or a failure
// message; on failure the incoming rows are dropped.
#pragma once

#include <string>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/parser/clause.h"

namespace tessel::cypher::exec {

// Keeps, in order, the rows for which the condition is true (false and null
// drop a row). Checks the deadline once; the first evaluation error fails the
// whole call.
Result<RowSet> apply_where_to_rows(const ExecutionContext& ctx, const Predicate& pred, RowSet rows);

// `carried_names`: variables (read by a following ORDER BY) whose value
// bindings survive the projection although no item produces them.
Result<RowSet> project_return(const ExecutionContext& ctx, const ReturnClause& clause, RowSet rows,
                              const std::vector<std::string>& carried_names);
Result<RowSet> project_with(const ExecutionContext& ctx, const WithClause& clause, RowSet rows);
// What a WITH does after its items are projected or grouped (also by the
// streaming aggregation): only the bindings its items name stay, its WHERE
// filters, and aggregate results read back by their key are dropped.
Result<RowSet> finish_with_projection(const ExecutionContext& ctx, const WithClause& clause, RowSet projected);

// RETURN, ORDER BY and LIMIT k in one step: the rows the full projection,
// stable sort and cut would give, projecting only the k rows kept.
Result<RowSet> project_top_k(const ExecutionContext& ctx, const std::vector<ReturnItem>& items,
                             const std::vector<FusedSortKey>& sort_keys, std::uint64_t k, RowSet input);

// `keep`: only the first that many rows of the order are wanted (a LIMIT
// follows); when they are at most half the rows they are picked by a
// bounded heap rather than a full sort, and the rest are dropped.
Result<RowSet> execute_order_by(const ExecutionContext& ctx, const OrderByClause& clause, RowSet rows,
                                std::optional<std::uint64_t> keep = std::nullopt);
// The rows an ORDER BY at `at` must keep for the SKIP and LIMIT right after
// it: their sum, when both counts are literals or parameters that read as
// valid counts; none otherwise (a bad count is then the LIMIT's own error).
std::optional<std::uint64_t> ordered_rows_wanted(const ExecutionContext& ctx, const std::vector<Clause>& clauses,
                                                 std::size_t at);
Result<RowSet> execute_skip(const ExecutionContext& ctx, const SkipClause& clause, RowSet rows);
Result<RowSet> execute_limit(const ExecutionContext& ctx, const LimitClause& clause, RowSet rows);
Result<RowSet> execute_unwind(const ExecutionContext& ctx, const UnwindClause& clause, RowSet rows);

// UNION (distinct unless ALL), INTERSECT and EXCEPT (always distinct) of
// the rows so far with the rows of the clause's right arm.
Result<RowSet> run_set_operation(const ExecutionContext& ctx, const UnionClause& clause, RowSet left);
// The same with the right arm's result already run.
struct QueryResult;
Result<RowSet> combine_set_operation(const ExecutionContext& ctx, const UnionClause& clause, RowSet left,
                                     QueryResult right);
// The combined rows of a set operation as value rows in column order.
struct SetOperationRows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  // Every row holds one value per column, and no two columns share a name:
  // the rows are the statement's result rows as they stand.
  bool column_rows = false;
  // Instead of value rows: the kept rows of a UNION whose arms both left
  // their rows to be read under the same items, still bound as the arms
  // bound them, with those items (each row reads its values as its own arm
  // would).
  std::optional<RowSet> deferred;
};
// The closing set operation of a statement, whose rows may stay deferred.
Result<SetOperationRows> run_set_operation_rows(const ExecutionContext& ctx, const UnionClause& clause, RowSet left);
// `may_defer`: the combined rows may be left deferred (SetOperationRows::deferred).
Result<SetOperationRows> combine_set_rows(const ExecutionContext& ctx, const UnionClause& clause, RowSet left,
                                          QueryResult right, bool may_defer = false);
// The rows bound under their column names.
RowSet set_rows_to_row_set(SetOperationRows rows);

// CALL { }: the body once per row with the row's imports, its rows joined
// to the row.
Result<RowSet> run_call_subquery(const ExecutionContext& ctx, const Clause::CallSubquery& call, RowSet rows);

// A finished result's rows as values in column order (a deferred projection
// projected now; short rows padded with null).
Result<std::vector<std::vector<Value>>> result_row_values(const ExecutionContext& ctx, QueryResult result);

// The elements of a text that holds a list literal ("[1, 'a', [2]]"), each
// read as null, a boolean, an integer, a float or a text; nested brackets
// stay text. REQUIRES: the text starts with '[' and ends with ']'.
Result<ValueList> read_unwind_list_text(const ExecutionContext& ctx, std::string_view text);

// The guard run before visiting a whole collection or graph: with
// max_work_units set, a count above it fails.
Result<void> check_work_budget(const ExecutionContext& ctx, std::uint64_t count, std::string_view unit,
                               std::string_view operation);

}  // namespace tessel::cypher::exec
