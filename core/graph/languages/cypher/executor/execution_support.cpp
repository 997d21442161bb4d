/*
 * Gathers a query's warnings, diagnostics and valid-time slice under the context's mutexes, and
 * turns passed limits into errors. The count checks meet in one function, which compares with
 * max_work_units when it is set and otherwise with a ceiling where the caller asks for one.
 * Evaluation loops charge a meter that tests the budget at each charge but reads the clock only
 * after enough units have gathered on the thread. Collected lists are drained, not copied: from a
 * finished child into its parent, or from a context into the query result.
 */
#include "graph/languages/cypher/executor/execution_support.h"

#include "graph/languages/cypher/planner/query_warnings.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace tessel::cypher::exec {
namespace {

// True when the text was new.
bool record_warning_locked(const ExecutionContext& ctx, std::string& text)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(ctx.warnings_mutex) {
  auto& list = ctx.warnings;
  // A duplicate returns before the move, so the text is consumed only when it is new.
  if (std::find(list.begin(), list.end(), text) != list.end()) return false;
  list.push_back(std::move(text));
  return true;
}

std::string budget_message(std::string_view verb, std::uint64_t count, std::string_view unit, std::string_view label,
                           std::uint64_t limit) {
  return fmt::format(
      "Query {} {} {} while executing {}, exceeding the max_work_units budget of {}. Add a LIMIT clause or raise "
      "max_work_units.",
      verb, count, unit, label, limit);
}

std::string ceiling_message(std::uint64_t count, std::string_view unit, std::string_view label, std::uint64_t ceiling) {
  return fmt::format(
      "Query materialized {} {} while executing {}, exceeding the safety ceiling of {} {} that applies when no "
      "max_work_units is set. Add a LIMIT clause, or set an explicit max_work_units (per query: max_work_units=…; "
      "per graph or session: set_default_max_work_units(…)) to choose your own ceiling.",
      count, unit, label, ceiling, unit);
}

Result<void> check_count(const WorkBudget& budget, std::uint64_t count, std::string_view verb, std::string_view unit,
                         std::string_view label, bool ceiling_applies, std::uint64_t ceiling = kSafetyCeilingRows) {
  // An explicit budget replaces the ceiling even when it is larger: with max_work_units at
  // 20,000,000, a count of 15,000,000 passes although the default ceiling is 10,000,000. Both
  // limits are inclusive, so a count equal to the limit passes.
  if (budget.max_work_units) {
    if (count > *budget.max_work_units)
      return GraphError::execution(budget_message(verb, count, unit, label, *budget.max_work_units));
    return {};
  }
  if (ceiling_applies && count > ceiling) return GraphError::execution(ceiling_message(count, unit, label, ceiling));
  return {};
}

// Units charged on this thread since it last read the clock.
thread_local std::uint64_t t_units_since_clock = 0;

}  // namespace

void push_query_warning(const ExecutionContext& ctx, std::string text) {
  MutexLock lock(ctx.warnings_mutex);
  // Copied first because recording moves a new text into the list, and the text is still needed
  // for printing.
  std::string announced = text;
  if (record_warning_locked(ctx, text) && announce_query_warnings())
    std::fprintf(stderr, "warning: %s\n", announced.c_str());
}

void push_query_warning_quiet(const ExecutionContext& ctx, std::string text) {
  MutexLock lock(ctx.warnings_mutex);
  record_warning_locked(ctx, text);
}

void push_query_diagnostic(const ExecutionContext& ctx, RetrievalDiagnostic diagnostic) {
  MutexLock lock(ctx.diagnostics_mutex);
  auto& list = ctx.diagnostics;
  if (std::find(list.begin(), list.end(), diagnostic) == list.end()) list.push_back(std::move(diagnostic));
}

std::vector<RetrievalDiagnostic> take_query_diagnostics(const ExecutionContext& ctx) {
  MutexLock lock(ctx.diagnostics_mutex);
  // Swapping in an empty list under the lock hands each record out once; a second call returns
  // only what was recorded since.
  return std::exchange(ctx.diagnostics, {});
}

std::vector<std::string> take_query_warnings(const ExecutionContext& ctx) {
  MutexLock lock(ctx.warnings_mutex);
  return std::exchange(ctx.warnings, {});
}

void set_valid_slice_once(const ExecutionContext& ctx, std::shared_ptr<const ValidSlice> slice) {
  MutexLock lock(ctx.valid_slice_mutex);
  auto& slot = ctx.valid_slice;
  if (!slot) slot = std::move(slice);
}

std::shared_ptr<const ValidSlice> valid_slice_of(const ExecutionContext& ctx) {
  MutexLock lock(ctx.valid_slice_mutex);
  // The returned copy shares ownership, so the slice stays alive after the lock is released.
  return ctx.valid_slice;
}

void merge_child_context(const ExecutionContext& parent, const ExecutionContext& child) {
  // Each helper releases its lock before the next one runs, so the child's and the parent's
  // mutexes are never held together here. The slice is shared with the child, while the two lists
  // are emptied out of it.
  if (auto slice = valid_slice_of(child)) set_valid_slice_once(parent, std::move(slice));
  for (auto& d : take_query_diagnostics(child)) push_query_diagnostic(parent, std::move(d));
  for (auto& w : take_query_warnings(child)) push_query_warning_quiet(parent, std::move(w));
}

void attach_query_diagnostics(const ExecutionContext& ctx, std::optional<QueryDiagnostics>& result) {
  auto diagnostics = take_query_diagnostics(ctx);
  auto warnings = take_query_warnings(ctx);
  bool has_slice = valid_slice_of(ctx) != nullptr;
  if (diagnostics.empty() && warnings.empty() && !has_slice) return;
  // A record that already exists is kept and appended to, so fields set earlier survive.
  if (!result) result.emplace();
  for (auto& d : diagnostics) result->retrieval.push_back(std::move(d));
  for (auto& w : warnings) result->warnings.push_back(std::move(w));
  if (has_slice) {
    if (!result->temporal) result->temporal.emplace();
    result->temporal->slice_materialised = true;
  }
}

Result<void> check_deadline(const ExecutionContext& ctx) {
  // Relaxed order is enough because the flag only asks the run to stop; no other data is read on
  // the strength of it.
  if (ctx.cancel_flag && ctx.cancel_flag->load(std::memory_order_relaxed)) return GraphError::cancelled();
  // A deadline equal to the current instant has not passed yet.
  if (ctx.deadline && std::chrono::steady_clock::now() > *ctx.deadline)
    return GraphError::timed_out(std::string(kQueryTimedOutHint));
  return {};
}

Result<void> check_row_budget(const WorkBudget& budget, std::uint64_t current, std::uint64_t added,
                              std::string_view label, std::uint64_t ceiling) {
  std::uint64_t total = 0;
  // A wrapped total would look small and pass the check: 2^64 - 1 plus 2 would give 1.
  if (__builtin_add_overflow(current, added, &total))
    return GraphError::execution(fmt::format("Query row count overflow while executing {}", label));
  return check_count(budget, total, "produced", "rows", label, true, ceiling);
}

Result<void> check_count_subquery_rows(const WorkBudget& budget, std::uint64_t rows) {
  return check_count(budget, rows, "produced", "rows", "COUNT subquery", true);
}

Result<void> check_work_units(const WorkBudget& budget, std::uint64_t units, std::string_view label) {
  return check_count(budget, units, "produced", "work units", label, false);
}

Result<void> check_procedure_output(const WorkBudget& budget, std::uint64_t rows, std::string_view label) {
  // The branch picks the wording: a set budget is reported in work units, the ceiling in rows.
  if (budget.max_work_units) return check_count(budget, rows, "produced", "work units", label, false);
  return check_count(budget, rows, "produced", "rows", label, true);
}

Result<void> charge_collection_items(const WorkBudget& budget, std::atomic<std::uint64_t>& counter, std::uint64_t items,
                                     std::string_view label) {
  std::uint64_t seen = counter.load(std::memory_order_relaxed);
  std::uint64_t total = 0;
  // A plain atomic add would store a wrapped sum before it could be noticed. When another thread
  // gets in first, the failed exchange reloads `seen` and the sum is made again: two threads
  // adding 5 to 10 leave 20, and the later one checks 20.
  do {
    if (__builtin_add_overflow(seen, items, &total))
      return GraphError::execution(fmt::format("Query collection items overflow while executing {}", label));
  } while (!counter.compare_exchange_weak(seen, total, std::memory_order_relaxed));
  return check_count(budget, total, "consumed", "collection items", label, true);
}

Result<void> advance_clock(const ExecutionContext& ctx, std::uint64_t units) {
  // The count belongs to the thread, not to the context or a meter, so many small loops together
  // still reach a clock read. Units past the threshold are dropped: 65,530 followed by 10 gives
  // 65,540, which reads the clock and restarts at 0. An overflow also forces a read, since the
  // wrapped count could fall below the threshold.
  if (__builtin_add_overflow(t_units_since_clock, units, &t_units_since_clock) ||
      t_units_since_clock >= kEvaluationClockUnits) {
    t_units_since_clock = 0;
    return check_deadline(ctx);
  }
  return {};
}

Result<void> EvaluationMeter::charge(std::uint64_t units) {
  // Saturates: a count past 2^64 is past every budget anyway.
  if (__builtin_add_overflow(total_, units, &total_)) total_ = ~std::uint64_t{0};
  // The budget sees the meter's running total while the clock gets only the new units. Without
  // max_work_units no ceiling applies here, and only the deadline or a cancellation stops the
  // loop.
  if (ctx_.budget->max_work_units) TESSEL_TRY(check_work_units(*ctx_.budget, total_, label_));
  return advance_clock(ctx_, units);
}

GraphError clause_failure(GraphError error) {
  switch (error.kind()) {
    case GraphErrorKind::Internal:
    case GraphErrorKind::OutOfMemory:
    case GraphErrorKind::Cancelled:
    case GraphErrorKind::CypherTimeout:
    case GraphErrorKind::CypherExecution: return error;
    // Only the display text survives this conversion. An error kind that callers must still
    // recognise has to be listed above.
    default: return GraphError::execution(error.to_string());
  }
}

std::uint64_t built_units(const Value& value) {
  // An empty text or list still counts 1, so a loop that builds nothing but empty values keeps
  // moving toward its budget and its next clock read.
  if (const std::string* s = value.as_string()) return std::max<std::uint64_t>(s->size(), 1);
  if (const ValueList* l = value.as_list()) return std::max<std::uint64_t>(l->size(), 1);
  return 1;
}

ColumnarResult new_columnar_result(std::vector<std::string> columns) {
  ColumnarResult r;
  r.column_flags.assign(columns.size(), 0);
  r.values.resize(columns.size());
  // Moved last, because the two lines above still need the number of columns.
  r.columns = std::move(columns);
  return r;
}

}  // namespace tessel::cypher::exec
