// The LOAD CSV batch driver: a statement whose first clause is LOAD CSV reads
// its source in batches and runs the clauses after it once per batch. When
// those clauses can act on one row at a time a batch is 1000 rows and the file
// is never held whole; otherwise the whole file is one batch, and a file of
// more than 1,000,000 rows is refused with the reason.
//
// The read pipeline runs the batches through run_clause_pipeline; the write
// entry opens the source the same way and runs them through the write-clause
// runner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/languages/cypher/executor/pipeline/row_set.h"
#include "graph/languages/cypher/executor/writes/csv_reader.h"
#include "graph/languages/cypher/parser/query.h"

namespace tessel::cypher::exec {

inline constexpr std::uint64_t kCsvBatchRows = 1000;
inline constexpr std::uint64_t kCsvWholeFileRows = 1'000'000;

// Evaluates the FROM expression against `row`, checks it is a text, resolves
// it under the context's grant and opens the reader.
Result<CsvBatchReader> open_load_csv(const ExecutionContext& ctx, const LoadCsvClause& clause, const BindingRow& row);

// The refusal of a batch longer than kCsvWholeFileRows when `reason` keeps
// the clauses from streaming.
std::string load_csv_too_long(const std::string& reason, const std::string& path);

// Adds a batch's PROFILE rows into the merged ones, position by position;
// rows beyond the merged length are appended with their labels.
void merge_profile_rows(std::vector<ProfileRow>& merged, std::vector<ProfileRow> batch);

// The read pipeline's driver; REQUIRES: plan.clauses[0] is LOAD CSV.
Result<RowSet> run_load_csv_pipeline(const ExecutionContext& ctx, const CypherQuery& plan,
                                     std::vector<ProfileRow>* profile);

}  // namespace tessel::cypher::exec
