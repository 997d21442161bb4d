/*
 * Runs a read statement that opens with LOAD CSV by feeding records from its source to the
 * remaining clauses as their incoming rows. The driver opens the reader once, then loops: read a
 * batch, run the rest of the query over it, append the rows and add up the profile. The reader
 * carries the position in the file from one batch to the next, so batches must be read in order
 * from the same reader. An error at any step ends the statement and drops the rows gathered so
 * far.
 */
#include "graph/languages/cypher/executor/pipeline/load_csv_driver.h"

#include <fmt/format.h>

#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/pipeline/clause_pipeline.h"
#include "graph/languages/cypher/executor/pipeline/dispatcher.h"

namespace tessel::cypher::exec {

Result<CsvBatchReader> open_load_csv(const ExecutionContext& ctx, const LoadCsvClause& clause, const BindingRow& row) {
  Value source = TESSEL_TRY(evaluate_expression(ctx, clause.source, row));
  if (source.is_null())
    return GraphError::execution("LOAD CSV FROM evaluated to null — check the parameter you passed");
  const std::string* text = source.as_string();
  if (text == nullptr)
    return GraphError::execution(std::string("LOAD CSV FROM expects a string path or file:// URL, got ") +
                                 std::string(builtin_value_type_name(source)));
  std::string path = TESSEL_TRY(open_load_csv_source(*text, ctx.load_csv_access));
  return read_csv_with_headers(clause, path);
}

std::string load_csv_too_long(const std::string& reason, const std::string& path) {
  return fmt::format(
      "LOAD CSV cannot stream this query because {}, so every row must be held in memory at once — and {} has more "
      "than {} rows. Restructure the query so the clauses after LOAD CSV act on one row at a time (CREATE / MERGE / "
      "SET / DELETE ingest streams at any file size), or aggregate the file outside the query.",
      reason, path, kCsvWholeFileRows);
}

// Position identifies a clause here, so every batch must report its clauses in the same order.
// Merging rows_out of 1000 and then 400 at index 0 leaves 1400 there, under the label of the first
// batch.
void merge_profile_rows(std::vector<ProfileRow>& merged, std::vector<ProfileRow> batch) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i >= merged.size()) {
      merged.push_back(std::move(batch[i]));
      continue;
    }
    merged[i].rows_in += batch[i].rows_in;
    merged[i].rows_out += batch[i].rows_out;
    merged[i].elapsed_us += batch[i].elapsed_us;
  }
}

Result<RowSet> run_load_csv_pipeline(const ExecutionContext& ctx, const CypherQuery& plan,
                                     std::vector<ProfileRow>* profile) {
  const Clause& first = plan.clauses.front();
  const LoadCsvClause& clause = std::get<Clause::LoadCsv>(first.data).clause;
  CsvBatchReader reader = TESSEL_TRY(open_load_csv(ctx, clause, BindingRow{}));

  const std::vector<Clause> rest(plan.clauses.begin() + 1, plan.clauses.end());
  const std::optional<std::string> reason = load_csv_batch_blocker(rest);
  // Asking for one row over the cap tells a file that just fits from one that is too long:
  // 1,000,000 records come back as a short, final batch, while 1,000,001 fill it and are refused
  // below before any clause runs.
  const std::uint64_t batch_size = reason ? kCsvWholeFileRows + 1 : kCsvBatchRows;
  CypherQuery sub;
  sub.clauses = rest;
  sub.profile = plan.profile;
  sub.output_format = plan.output_format;
  sub.guard = plan.guard;
  sub.suppress_default = plan.suppress_default;

  std::optional<RowSet> out;
  std::vector<ProfileRow> merged;
  while (true) {
    std::vector<BindingRow> batch = TESSEL_TRY(read_csv_records(reader, batch_size));
    if (batch.empty()) break;
    // A short batch means the source is exhausted. With 2000 records in batches of 1000, both
    // reads are full, and the third, empty one ends the loop.
    const bool last = batch.size() < batch_size;
    if (reason && batch.size() > kCsvWholeFileRows)
      return GraphError::execution(load_csv_too_long(*reason, reader.path));
    std::vector<ProfileRow> batch_profile;
    RowSet result = TESSEL_TRY(
        run_clause_pipeline(ctx, sub, RowSet{std::move(batch), {}, std::nullopt}, profile ? &batch_profile : nullptr));
    if (profile) merge_profile_rows(merged, std::move(batch_profile));
    // Counts the rows already gathered plus this batch's, so many small results cannot add up past
    // the row budget unnoticed.
    TESSEL_TRY(
        check_row_budget(*ctx.budget, out ? out->rows.size() : 0, result.rows.size(), "LOAD CSV accumulated result"));
    if (!out) {
      out = std::move(result);
    } else {
      if (out->columns.empty()) out->columns = std::move(result.columns);
      for (BindingRow& row : result.rows) out->rows.push_back(std::move(row));
    }
    if (last) break;
  }
  if (profile) {
    // The sub-query has no LOAD CSV clause, so its profile row is built here, with the summed
    // input of the next clause as its output.
    profile->push_back(ProfileRow{clause_label(first), 0, merged.empty() ? 0 : merged.front().rows_in, 0});
    for (ProfileRow& row : merged) profile->push_back(std::move(row));
  }
  return out ? std::move(*out) : RowSet{};
}

}  // namespace tessel::cypher::exec
