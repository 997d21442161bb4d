// Services a running query calls on its ExecutionContext: warnings and
// retrieval diagnostics (each list de-duplicated, in first-recorded order),
// merging a finished child context into its parent, handing what was
// collected to the query result, the deadline and cancel tests, and the work
// budgets with their failure texts.
//
// Every check fails with the error the caller receives: a cancellation as
// `Cancelled`, a passed deadline as `CypherTimeout`, a budget as the Cypher
// execution error with its text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/message_or.h"
#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/languages/cypher/executor/execution_context.h"
#include "graph/parallel/parallel_failure.h"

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
// The echo of a statement's valid-time context: which instant it read as
// of, where that came from, and how many declared elements it hid.
struct ValidTimeEcho {
  bool slice_materialised = false;
  std::string axis;     // upper case; empty when no echo was built
  std::string source;   // "explicit", "all", "default" or "skipped:<reason>"
  std::string instant;  // "all", or the instant as "%Y-%m-%d" / "%Y-%m-%dT%H:%M:%S[.fff]"
  std::vector<std::string> targets;
  std::map<std::string, std::uint64_t> hidden;  // per declared label or type
  std::optional<std::uint64_t> endpoint_invalid;
  std::string route;  // "plain" when nothing was hidden, else "guarded"
  std::optional<std::string> retrieval;
  bool slice = false;
  std::uint64_t session_version = 0;
  bool built() const { return !axis.empty(); }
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
inline constexpr std::string_view kQueryTimedOutHint = kQueryTimedOutMessage;
inline constexpr std::string_view kQueryCancelled = kQueryCancelledMessage;

// Tests the cancel flag, then the deadline, at once. A run that is both
// cancelled and late reports the cancellation.
Result<void> check_deadline(const ExecutionContext& ctx);
// Tests only on steps that are multiples of 4096 (step 0 included); the
// other steps cost one test in the caller's loop.
inline Result<void> check_deadline_sampled(const ExecutionContext& ctx, std::uint64_t step) {
  if (step % 4096 != 0) return {};
  return check_deadline(ctx);
}

inline constexpr std::uint64_t kSafetyCeilingRows = 10'000'000;

// `ceiling`: the rows allowed when the budget sets no max_work_units; only
// tests lower it.
Result<void> check_row_budget(const WorkBudget& budget, std::uint64_t current, std::uint64_t added,
                              std::string_view label, std::uint64_t ceiling = kSafetyCeilingRows);
Result<void> check_count_subquery_rows(const WorkBudget& budget, std::uint64_t rows);
Result<void> check_work_units(const WorkBudget& budget, std::uint64_t units, std::string_view label);
// The rows a procedure is about to give: work units against the query's
// budget, rows against the safety ceiling when it has none.
Result<void> check_procedure_output(const WorkBudget& budget, std::uint64_t rows, std::string_view label);
// Adds to the shared counter, then checks it; a failing call leaves the
// counter raised (an overflowing addition leaves it unchanged).
Result<void> charge_collection_items(const WorkBudget& budget, std::atomic<std::uint64_t>& counter, std::uint64_t items,
                                     std::string_view label);

// Counts `units` of work toward the calling thread's next clock read, and
// reads it (cancel flag, then deadline) once another kEvaluationClockUnits
// units have been counted: loops that build large values read the clock
// more often than loops that visit small ones, and none reads it per item.
Result<void> advance_clock(const ExecutionContext& ctx, std::uint64_t units);
inline constexpr std::uint64_t kEvaluationClockUnits = 1 << 16;

// The work of one evaluation loop (reduce, comprehensions, quantifiers, the
// groups of an aggregate, sorting, UNWIND): `units` counts what was visited
// or built, one per element and one per character of a text. The count of
// one loop is bounded by max_work_units (when set), failing with "Query
// produced {n} work units while executing {label}, exceeding the
// max_work_units budget of {m}. ..."; every charge also advances the clock.
class EvaluationMeter {
 public:
  EvaluationMeter(const ExecutionContext& ctx, std::string_view label) : ctx_(ctx), label_(label) {}
  Result<void> charge(std::uint64_t units);

 private:
  const ExecutionContext& ctx_;
  std::string_view label_;
  std::uint64_t total_ = 0;
};
// The units a value stands for when a loop builds it: the characters of a
// text, the elements of a list (not counted recursively), 1 for anything else.
std::uint64_t built_units(const Value& value);

// A failure of the storage or schema layer inside a clause reads, as it
// always has, as the clause's Cypher execution error with the failure's
// display text. An internal fault, an allocation failure and the run's own
// stops (time-out, cancellation) and execution errors pass unchanged.
GraphError clause_failure(GraphError error);
template <class T>
Result<T> in_clause(Result<T> outcome) {
  if (outcome.ok()) return outcome;
  return clause_failure(std::move(outcome).error());
}

// A value-layer outcome as the query's result: its failure text becomes the
// Cypher execution error.
template <class T>
Result<T> value_result(MessageOr<T> outcome) {
  if (!outcome.ok()) return GraphError::execution(std::move(outcome).message());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(outcome).value();
  }
}

// The empty column-wise result that procedures fill.
struct ColumnarResult {
  std::vector<std::string> columns;
  std::vector<std::uint8_t> column_flags;  // one per column, 0 at creation
  std::vector<ValueList> values;           // one list per column
};
ColumnarResult new_columnar_result(std::vector<std::string> columns);

}  // namespace tessel::cypher::exec
