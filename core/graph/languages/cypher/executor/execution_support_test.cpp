/*
 * Checks the support code that query execution leans on: warnings and diagnostics gathered on a
 * context, work budgets, deadlines, metered evaluation and the empty columnar result. The tests
 * push or charge up to a limit, then one step past it, and many compare the whole message, so
 * rewording a message fails here. The warning policy belongs to the process and the clock count to
 * the thread, so a test that depends on either first puts it into a known state.
 */
#include "graph/languages/cypher/executor/execution_support.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "graph/languages/cypher/planner/query_warnings.h"

namespace tessel::cypher::exec {
namespace {

// Lends a slice pointer an address and a shared lifetime. It has no members, so nothing may be
// read through a pointer cast from it.
struct ValidSliceHolder {};

// Holds the process policy for one test, "stderr" again afterwards.
class WarningPolicyScope {
 public:
  // The non-fatal macro is needed because gtest's ASSERT forms cannot be used in a constructor or
  // destructor. A refused policy marks the test failed, but its body still runs.
  explicit WarningPolicyScope(const char* policy) { EXPECT_TRUE(set_query_warning_policy(policy).ok()); }
  ~WarningPolicyScope() { EXPECT_TRUE(set_query_warning_policy("stderr").ok()); }
};

// Three pushes of two distinct texts give two printed lines and two stored entries, in the order
// of first arrival. A repeat must be dropped before both the printing and the storing.
TEST(QueryWarnings, KeptOnceAnnouncedOnce) {
  WarningPolicyScope scope("stderr");
  ExecutionContext ctx;
  ::testing::internal::CaptureStderr();
  push_query_warning(ctx, "w1");
  push_query_warning(ctx, "w1");
  push_query_warning(ctx, "w2");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "warning: w1\nwarning: w2\n");
  EXPECT_EQ(take_query_warnings(ctx), (std::vector<std::string>{"w1", "w2"}));
  // Taking moves the list out of the context, so a second take finds nothing.
  EXPECT_TRUE(take_query_warnings(ctx).empty());
}

// The child's warning is pushed under "silent" and merged under "stderr". The merge must carry it
// over without printing it, or a warning raised in a child would be announced again by its parent.
TEST(QueryWarnings, SilentPolicyAndChildMergeAnnounceNothing) {
  ExecutionContext parent, child;
  {
    WarningPolicyScope scope("silent");
    push_query_warning(child, "from child");
  }
  // Printing is allowed again from here, so the empty capture below is owed to the merge and not
  // to the policy.
  WarningPolicyScope scope("stderr");
  // Parent and child hold equal entries, so the merge has to compare them: plain appending would
  // leave two where one is expected.
  push_query_diagnostic(child, {"auto", "exact", "no_index", "s"});
  push_query_diagnostic(parent, {"auto", "exact", "no_index", "s"});
  ::testing::internal::CaptureStderr();
  merge_child_context(parent, child);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(take_query_warnings(parent), std::vector<std::string>{"from child"});
  EXPECT_EQ(take_query_diagnostics(parent).size(), 1u);
}

// Four pushes leave three entries. The second "a" collapses into the first although "b" came
// between them, so the comparison reaches past the latest entry; an absent store differs from
// every named one.
TEST(QueryDiagnostics, EqualEntriesCollapse) {
  ExecutionContext ctx;
  push_query_diagnostic(ctx, {"auto", "exact", "no_index", "a"});
  push_query_diagnostic(ctx, {"auto", "exact", "no_index", "b"});
  push_query_diagnostic(ctx, {"auto", "exact", "no_index", "a"});
  push_query_diagnostic(ctx, {"auto", "exact", "no_index", std::nullopt});
  auto list = take_query_diagnostics(ctx);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].store, "b");
}

// A context with nothing to report leaves the optional empty, so a caller can tell "no
// diagnostics" from an empty record. One warning creates the record, still without its temporal
// part.
TEST(QueryDiagnostics, AttachCreatesTheRecordOnlyWhenNeeded) {
  ExecutionContext ctx;
  std::optional<QueryDiagnostics> result;
  attach_query_diagnostics(ctx, result);
  EXPECT_FALSE(result);

  push_query_warning_quiet(ctx, "w");
  attach_query_diagnostics(ctx, result);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->warnings, std::vector<std::string>{"w"});
  EXPECT_FALSE(result->temporal);
  attach_query_diagnostics(ctx, result);  // nothing is added twice
  EXPECT_EQ(result->warnings.size(), 1u);

  ExecutionContext child, sliced;
  // The slice is only held and compared here, never read.
  auto holder = std::make_shared<ValidSliceHolder>();
  // The aliasing constructor shares the holder's reference count while storing a pointer of
  // another type, so the slice pointer is non-null and owned without a ValidSlice being built.
  auto slice = std::shared_ptr<const ValidSlice>(holder, reinterpret_cast<const ValidSlice*>(holder.get()));
  set_valid_slice_once(child, slice);
  // The receiving context has no slice of its own, so it takes over the child's. That alone is
  // enough for a diagnostics record with a temporal part.
  merge_child_context(sliced, child);
  EXPECT_EQ(valid_slice_of(sliced), slice);
  std::optional<QueryDiagnostics> with_slice;
  attach_query_diagnostics(sliced, with_slice);
  ASSERT_TRUE(with_slice && with_slice->temporal);
  EXPECT_TRUE(with_slice->temporal->slice_materialised);
}

// One budget has a limit of 5, the other none. Together they show which checks fall back on a
// built-in ceiling and which let everything through without a limit.
TEST(WorkBudgets, LimitsCeilingsAndMessages) {
  WorkBudget limited;
  limited.max_work_units = 5;
  WorkBudget open;

  // The limit is inclusive: 3 rows held plus 2 new ones make 5 and pass, while 3 plus 3 make 6 and
  // fail.
  EXPECT_TRUE(check_row_budget(limited, 3, 2, "MATCH").ok());
  auto r = check_row_budget(limited, 3, 3, "MATCH");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(failure_message(r.error()),
            "Query produced 6 rows while executing MATCH, exceeding the max_work_units budget of 5. Add a LIMIT clause "
            "or raise max_work_units.");

  // Without a limit the ceiling of 10,000,000 rows applies, also inclusive. It is tested on the
  // sum, so 10,000,000 held plus 1 new row fails.
  EXPECT_TRUE(check_row_budget(open, 0, 10'000'000, "UNWIND").ok());
  r = check_row_budget(open, 10'000'000, 1, "UNWIND");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(failure_message(r.error()),
            "Query materialized 10000001 rows while executing UNWIND, exceeding the safety ceiling of 10000000 rows "
            "that applies when no max_work_units is set. Add a LIMIT clause, or set an explicit max_work_units (per "
            "query: max_work_units=…; per graph or session: set_default_max_work_units(…)) to choose your own "
            "ceiling.");

  // The sum would wrap round to 0 and look well within the budget, so the overflow has to be
  // noticed before the comparison and gets a message of its own.
  r = check_row_budget(limited, std::numeric_limits<std::uint64_t>::max(), 1, "MATCH join");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(failure_message(r.error()), "Query row count overflow while executing MATCH join");

  // Work units have no ceiling when no limit is set, unlike rows: a million million of them pass.
  EXPECT_TRUE(check_work_units(open, 1'000'000'000'000, "MATCH").ok());
  r = check_work_units(limited, 6, "range()");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(failure_message(r.error()),
            "Query produced 6 work units while executing range(), exceeding the max_work_units budget of 5. Add a "
            "LIMIT clause or raise max_work_units.");

  r = check_count_subquery_rows(limited, 6);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(failure_message(r.error()).find("6 rows while executing COUNT subquery"), std::string::npos);

  // A procedure's rows: work units against a budget, rows against the ceiling.
  EXPECT_TRUE(check_procedure_output(limited, 5, "CALL cluster").ok());
  // The same count is worded as work units under a limit and as materialized rows under the
  // ceiling, so both messages are checked.
  r = check_procedure_output(limited, 6, "CALL cluster");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(failure_message(r.error()),
            "Query produced 6 work units while executing CALL cluster, exceeding the max_work_units budget of 5. Add "
            "a LIMIT clause or raise max_work_units.");
  EXPECT_TRUE(check_procedure_output(open, 10'000'000, "CALL cluster").ok());
  r = check_procedure_output(open, 10'000'001, "CALL cluster");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(failure_message(r.error()).find("Query materialized 10000001 rows while executing CALL cluster"),
            std::string::npos);
}

// The caller passes the counter in, so several charges, from several threads too, add up against
// one limit: 10 items fill the budget and the next one reports 11.
TEST(WorkBudgets, CollectionItemsChargeASharedCounter) {
  WorkBudget budget;
  budget.max_work_units = 10;
  EXPECT_TRUE(charge_collection_items(budget, budget.collected_items, 10, "collect()").ok());
  auto r = charge_collection_items(budget, budget.collected_items, 1, "collect()");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(failure_message(r.error()),
            "Query consumed 11 collection items while executing collect(), exceeding the max_work_units budget of 10. "
            "Add a LIMIT clause or raise max_work_units.");
  EXPECT_EQ(budget.collected_items.load(), 11u);  // a failing charge leaves the counter raised

  // One more item would wrap the counter to 0 and reopen the budget. The charge must fail and
  // leave the counter at its maximum.
  budget.collected_items = std::numeric_limits<std::uint64_t>::max();
  r = charge_collection_items(budget, budget.collected_items, 1, "range()");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(failure_message(r.error()), "Query collection items overflow while executing range()");
  EXPECT_EQ(budget.collected_items.load(), std::numeric_limits<std::uint64_t>::max());

  // Four threads charge 1000 single items each. Exactly 4000 shows that each charge is one atomic
  // addition, since a separate read and write could lose some. This budget has no limit, so the
  // results are dropped.
  WorkBudget shared;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) (void)charge_collection_items(shared, shared.collected_items, 1, "collect()");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.collected_items.load(), 4000u);
}

TEST(Deadlines, CancelThenTimeOutEachWithItsVariant) {
  ExecutionContext ctx;
  EXPECT_TRUE(check_deadline(ctx).ok());
  // A context with neither flag nor deadline passed above. The flag is shared and atomic, so
  // whoever holds it can cancel a query running on another thread.
  ctx.cancel_flag = std::make_shared<std::atomic<bool>>(true);
  auto r = check_deadline(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<GraphError::Cancelled>());
  EXPECT_EQ(r.error().to_string(), "Query cancelled");
  // The flag is raised in both calls, yet count 4095 skips the look and 4096 makes it. Count 0,
  // used further down, makes it too, so a loop is checked at its very first step.
  EXPECT_TRUE(check_deadline_sampled(ctx, 4095).ok());
  EXPECT_FALSE(check_deadline_sampled(ctx, 4096).ok());
  // Late and cancelled: the cancellation is what the caller asked for.
  ctx.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_TRUE(check_deadline(ctx).error().is<GraphError::Cancelled>());
  ctx.cancel_flag->store(false);
  r = check_deadline_sampled(ctx, 0);
  ASSERT_FALSE(r.ok());
  // The typed access gives null for any other variant, so the pointer is asserted before it is
  // read.
  const auto* timeout = r.error().as<GraphError::CypherTimeout>();
  ASSERT_NE(timeout, nullptr);
  EXPECT_EQ(timeout->message, kQueryTimedOutHint);
  EXPECT_EQ(timeout->limit_ms, 0u) << "the entry measures elapsed and limit";
}

// The meter adds up its charges: 4 and 6 reach the limit of 10 exactly, and 3 more make 13, the
// figure in the message.
TEST(EvaluationWork, OneLoopsCountIsBoundedByTheBudget) {
  ExecutionContext ctx;
  ctx.budget->max_work_units = 10;
  EvaluationMeter meter(ctx, "reduce()");
  EXPECT_TRUE(meter.charge(4).ok());
  EXPECT_TRUE(meter.charge(6).ok());
  auto over = meter.charge(3);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().to_string(),
            "Cypher execution error: Query produced 13 work units while executing reduce(), exceeding the "
            "max_work_units budget of 10. Add a LIMIT clause or raise max_work_units.");
  // Each loop counts its own work; without a budget nothing is counted against one.
  EXPECT_TRUE(EvaluationMeter(ctx, "any()").charge(10).ok());
  ctx.budget->max_work_units.reset();
  // The largest 64-bit count passes once the limit is gone, so an unlimited meter must not fail on
  // size.
  EXPECT_TRUE(EvaluationMeter(ctx, "reduce()").charge(~std::uint64_t{0}).ok());
  // A text counts its characters, a list its items, and a plain number counts as one unit.
  EXPECT_EQ(built_units(Value(std::string(300, 'x'))), 300u);
  EXPECT_EQ(built_units(Value(ValueList(7, Value(1)))), 7u);
  EXPECT_EQ(built_units(Value(3)), 1u);
}

TEST(EvaluationWork, TheClockIsReadOncePerClockUnits) {
  ExecutionContext ctx;
  // A deadline already one second past makes every clock read fail, so a failure shows exactly
  // when the clock was read.
  ctx.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // Start a fresh count on this thread: a charge of a whole period reads the clock.
  auto first = advance_clock(ctx, kEvaluationClockUnits);
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().is<GraphError::CypherTimeout>());
  // One unit short of a full period passes although the deadline is over. The next unit completes
  // the period and fails. This needs the whole-period charge above, since earlier tests on this
  // thread may have left a partial count.
  for (std::uint64_t i = 1; i < kEvaluationClockUnits; ++i) ASSERT_TRUE(advance_clock(ctx, 1).ok()) << i;
  EXPECT_FALSE(advance_clock(ctx, 1).ok());
  // A loop that builds a large value reaches the clock at once.
  EXPECT_FALSE(EvaluationMeter(ctx, "reduce()").charge(kEvaluationClockUnits).ok());
}

// Each name gets one zero flag and one empty value column, so the three vectors keep the same
// length.
TEST(ColumnarResult, StartsEmpty) {
  auto r = new_columnar_result({"a", "b"});
  EXPECT_EQ(r.columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.column_flags, (std::vector<std::uint8_t>{0, 0}));
  ASSERT_EQ(r.values.size(), 2u);
  EXPECT_TRUE(r.values[0].empty());
}

}  // namespace
}  // namespace tessel::cypher::exec
