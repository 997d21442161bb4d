// Services a running query calls on its ExecutionContext: warnings and
// retrieval diagnostics (each list de-duplicated, in first-recorded order),
// merging a finished child context into its parent, handing what was
// collected to the query result, the deadline and cancel tests, and the work
// budgets with their failure texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/message_or.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/executor/execution_context.h"

namespace tessel::cypher::exec {

// Records a warning once; a newly recorded one is written to standard error
// as "warning: {text}\n" when the query warning policy (query_warnings.h)
// says so. The quiet form only records.
void push_query_warning(const ExecutionContext& ctx, std::string text);
void push_query_warning_quiet(const ExecutionContext& ctx, std::string text);
void push_query_diagnostic(const ExecutionContext& ctx, RetrievalDiagnostic diagnostic);
std::vector<RetrievalDiagnostic> take_query_diagnostics(const ExecutionContext& ctx);
std::vector<std::string> take_query_warnings(const ExecutionContext& ctx);

// Fills the slice slot when it is empty; a context that holds a slice keeps it.
void set_valid_slice_once(const ExecutionContext& ctx, std::shared_ptr<const ValidSlice> slice);
std::shared_ptr<const ValidSlice> valid_slice_of(const ExecutionContext& ctx);

// Moves a finished CALL subquery's slice (when the parent has none),
// diagnostics and warnings (not announced again) into the parent.
void merge_child_context(const ExecutionContext& parent, const ExecutionContext& child);

// The diagnostics record of a query result; the field names are the keys
// front ends show. Absent until something is recorded into it.
struct ValidTimeEcho {
  bool slice_materialised = false;
};
struct QueryDiagnostics {
  std::optional<std::uint64_t> timeout_ms;  // the deadline measured from the call's start
  std::optional<std::uint64_t> row_limit;   // the row limit that applied
  std::optional<std::uint64_t> total_rows;  // the row count before the limit cut rows
  std::vector<RetrievalDiagnostic> retrieval;
  std::vector<std::string> warnings;
  std::uint64_t elapsed_ms = 0;
  std::optional<ValidTimeEcho> temporal;
};

// Moves the context's diagnostics and warnings into the result's record,
// creating the record only when there is something to report.
void attach_query_diagnostics(const ExecutionContext& ctx, std::optional<QueryDiagnostics>& result);

// The hint a query that ran past its deadline fails with.
extern const std::string_view kQueryTimedOutHint;
inline constexpr std::string_view kQueryCancelled = "Query cancelled";

// Tests the deadline, then the cancel flag, at once.
MessageOr<void> check_deadline(const ExecutionContext& ctx);
// Tests only on steps that are multiples of 4096 (step 0 included).
MessageOr<void> check_deadline_sampled(const ExecutionContext& ctx, std::uint64_t step);

inline constexpr std::uint64_t kSafetyCeilingRows = 10'000'000;

MessageOr<void> check_row_budget(const WorkBudget& budget, std::uint64_t current, std::uint64_t added,
                                 std::string_view label);
MessageOr<void> check_count_subquery_rows(const WorkBudget& budget, std::uint64_t rows);
MessageOr<void> check_work_units(const WorkBudget& budget, std::uint64_t units, std::string_view label);
// Adds to the shared counter, then checks it; a failing call leaves the
// counter raised (an overflowing addition leaves it unchanged).
MessageOr<void> charge_collection_items(const WorkBudget& budget, std::atomic<std::uint64_t>& counter,
                                        std::uint64_t items, std::string_view label);

// The empty column-wise result that procedures fill.
struct ColumnarResult {
  std::vector<std::string> columns;
  std::vector<std::uint8_t> column_flags;  // one per column, 0 at creation
  std::vector<ValueList> values;           // one list per column
};
ColumnarResult new_columnar_result(std::vector<std::string> columns);

}  // namespace tessel::cypher::exec
