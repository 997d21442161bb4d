/*
 * Checks the ts_ functions by way of the expression evaluator: each case is a query text that is
 * parsed, evaluated against one fixed row and compared with an expected result. The fixture fills
 * the graph and its time-series configuration first, then takes the context and binds the
 * variables the expressions use. One test compares values, the other whole error messages, both
 * from tables, so a new case is usually one more line.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "datatypes/date.h"
#include "datatypes/value_text.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/match_testing.h"
#include "graph/languages/cypher/executor/testing.h"

namespace tessel::cypher::exec {
namespace {

// A station with a monthly series over 2020 (value = month number, March
// missing) and a node without a series.
class TimeseriesFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    station = fixture.node("Station", 1, "s");
    bare = fixture.node("Station", 2, "b");
    NodeTimeseries series;
    // Each round adds one key and one entry to each channel, keeping the three lists the same
    // length, as lookup by key position needs.
    for (unsigned m = 1; m <= 12; ++m) {
      series.keys.push_back(*make_date(2020, m, 1));
      series.channels["v"].push_back(m == 3 ? NAN : static_cast<double>(m));
      // Channel w exists but never has an observation, which separates "no data" from "no such
      // channel": its sum is 0 and its average null.
      series.channels["w"].push_back(NAN);
    }
    fixture.graph().node_timeseries.make_mut()[station] = std::move(series);
    fixture.graph().timeseries_configs["Station"] = TimeseriesConfig{"month", {"v", "w"}, std::nullopt, std::nullopt};
    ctx = fixture.context();
    // b is a node without a series and m below is a plain value, so each reaches its own error in
    // the channel lookup.
    row.nodes = {{"n", station}, {"b", bare}};
    row.values = {{"m", Value(1)}};
  }

  Result<Value> run(const std::string& text) { return evaluate_expression(*ctx, testing::parse_expr(text), row); }
  std::string text(const std::string& expr) {
    // A failure is returned as text with the prefix "error: ", so an expression that unexpectedly
    // succeeds cannot pass for its expected message.
    auto r = run(expr);
    return r.ok() ? value_display_string(*r) : "error: " + failure_message(r.error());
  }

  testing::GraphFixture fixture;
  std::unique_ptr<ExecutionContext> ctx;
  BindingRow row;
  std::uint32_t station = 0, bare = 0;
};

TEST_F(TimeseriesFunctionsTest, RangesWidenEachBoundToItsPeriod) {
  struct Case {
    const char* expr;
    const char* expected;
  };
  const Case cases[] = {
      {"ts_sum(n.v, '2020')", "75"},             // 78 less March
      {"ts_sum(n.v, '2020-4')", "4"},            // April only
      {"ts_sum(n.v, '2020-03-15')", "0"},        // a day between keys
      {"ts_sum(n.v, '2020-2', '2020-4')", "6"},  // February to April, March missing
      {"ts_sum(n.v, null, '2020-6')", "18"},
      {"ts_sum(n.v, 2020)", "75"},
      {"ts_count(n.v)", "11"},
      {"ts_avg(n.v, '2020-1', '2020-2')", "1.5"},
      {"ts_min(n.v)", "1"},
      {"ts_max(n.v, '2020-1', '2020-3')", "2"},
      {"ts_first(n.v)", "1"},
      {"ts_last(n.v)", "12"},
      {"ts_avg(n.w)", "null"},
      {"ts_first(n.w)", "null"},
      {"ts_sum(n.w)", "0"},
      {"ts_count(n.w)", "0"},
      {"ts_at(n.v, '2020-3-15')", "null"},  // March is missing
      {"ts_at(n.v, '2020-4-15')", "4"},
      {"ts_at(n.v, null)", "null"},
      {"ts_delta(n.v, '2020-1', '2020-12')", "11"},
      {"ts_delta(n.v, '2020-3', '2020-12')", "null"},
      {"ts_delta(n.v, '2019-12', '2020-12')", "null"},
      {"size(ts_series(n.v, '2020-1', '2020-3'))", "3"},
      {"ts_series(n.v, '2020-3', '2020-3')[0].value", "null"},
      {"ts_series(n.v, '2020-1', '2020-2')[1].time", "2020-02-01"},
      {"ts_series(n.v, '2020-1', '2020-2')[1].value", "2"},
  };
  for (const auto& c : cases) {
    auto r = run(c.expr);
    // A failed evaluation ends the test here, since the value is dereferenced below; the
    // comparisons after it go on to the next case.
    ASSERT_TRUE(r.ok()) << c.expr << ": " << failure_message(r.error());
    // Numbers compare by value, the rest by display text.
    if (auto d = r->as_float()) {
      // Exact comparison is fine: the expected numbers are small integers and 1.5, which doubles
      // hold exactly.
      EXPECT_EQ(*d, std::stod(c.expected)) << c.expr;
    } else if (auto i = r->as_int()) {
      EXPECT_EQ(*i, std::stoll(c.expected)) << c.expr;
    } else if (r->is_null()) {
      EXPECT_STREQ(c.expected, "null") << c.expr;
    } else {
      EXPECT_EQ(value_display_string(*r), c.expected) << c.expr;
    }
  }
}

// Covers wrong argument counts, unresolved channels and bad dates. Messages are compared in full,
// so a change of wording in the functions has to be repeated here.
TEST_F(TimeseriesFunctionsTest, Failures) {
  struct Case {
    const char* expr;
    const char* message;
  };
  const Case cases[] = {
      {"ts_at(n.v, '2020')",
       "ts_at() key precision 'year' is coarser than the series resolution 'month'; give a month-level key such as "
       "'YYYY-M', or use ts_sum/ts_avg/ts_series for a range"},
      {"ts_sum(n.v, true)",
       "ts_*() date argument must be a string, integer, date, datetime, or null, got Boolean(true)"},
      {"ts_sum(n.nope)", "ts_*(): channel 'nope' not found on node 'n'. Available: [\"v\", \"w\"]"},
      {"ts_sum(m.v)", "ts_*(): variable 'm' is not bound to a node"},
      {"ts_sum(b.v)", "ts_*(): node 'b' has no timeseries data"},
      {"ts_sum(1)", "ts_*() first argument must be a property access (e.g. n.channel)"},
      {"ts_sum(n.v, 'bad')", "Invalid year 'bad' in date string 'bad'"},
      {"ts_sum()", "ts_sum() requires 1-3 arguments: (n.channel [, 'start'] [, 'end'])"},
      {"ts_at(n.v)", "ts_at() requires 2 arguments: (n.channel, '2020-2')"},
      {"ts_delta(n.v, '2020')", "ts_delta() requires 3 arguments: (n.channel, '2019-12', '2021-1')"},
      {"ts_first(n.v, 1)", "ts_first() requires 1 argument: (n.channel)"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.expr), std::string("error: ") + c.message) << c.expr;
}

}  // namespace
}  // namespace tessel::cypher::exec
