// QueryResult: what every front end receives from a Cypher statement.
//
// Rows are materialised value rows in column order, except for a deferred
// projection: then `lazy_rows` holds the unprojected rows, `pending_items`
// the RETURN items to apply when a row is read, and `graph_stamp` the graph's
// (identity, mutation version) when they were taken; reading refuses once the
// graph has moved on (result_rows.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/parser/query.h"

namespace tessel::cypher::exec {

// What a write statement changed.
struct MutationStats {
  std::uint64_t nodes_created = 0;
  std::uint64_t relationships_created = 0;
  std::uint64_t properties_set = 0;
  std::uint64_t nodes_deleted = 0;
  std::uint64_t relationships_deleted = 0;
  std::uint64_t properties_removed = 0;
  std::uint64_t indexes_added = 0;
  std::uint64_t indexes_removed = 0;
  std::uint64_t constraints_added = 0;
  std::uint64_t constraints_removed = 0;
  friend bool operator==(const MutationStats&, const MutationStats&) = default;
};

struct QueryResult {
  std::optional<MutationStats> stats;
  std::optional<QueryDiagnostics> diagnostics;
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  std::optional<std::vector<ProfileRow>> profile;
  std::optional<std::vector<BindingRow>> lazy_rows;
  std::vector<ReturnItem> pending_items;
  std::pair<std::uint64_t, std::uint64_t> graph_stamp{0, 0};  // (identity, mutation version)
  bool mutation = false;
  OutputFormat output_format = OutputFormat::Default;
  bool explain = false;
};

// The record, created with all fields empty when absent.
QueryDiagnostics& diagnostics_of(QueryResult& result);

// The final RowSet of a run as result columns and value rows. Without column
// names (a run that ended without RETURN) the columns are the names bound in
// the first row, in byte order.
Result<QueryResult> materialize_result(const ExecutionContext& ctx, RowSet rows);

// Runs a whole plan from no rows through the pipeline and finishes the
// result: the row limit, column display names, PROFILE rows, warnings and
// retrieval diagnostics.
Result<QueryResult> run_query_to_result(const ExecutionContext& ctx, const CypherQuery& plan,
                                        std::optional<std::uint64_t> row_limit);

// The finishing half of run_query_to_result, for rows a run already made.
Result<QueryResult> finish_rows_to_result(const ExecutionContext& ctx, const CypherQuery& plan, RowSet rows,
                                          std::optional<std::uint64_t> row_limit, std::vector<ProfileRow> profile);

}  // namespace tessel::cypher::exec
