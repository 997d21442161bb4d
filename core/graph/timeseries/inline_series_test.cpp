/*
 * Checks the bulk storing of series against a small graph: how id texts find their nodes, how rows
 * are put in date order, how the batch merges into an existing configuration, and that a statement
 * rollback restores both series and configuration. A second case covers a batch without rows.
 */
#include "graph/timeseries/inline_series.h"

#include <gtest/gtest.h>

#include "datatypes/date.h"
#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/statement_snapshot.h"

namespace tessel::timeseries {
namespace {

Date day(int y, unsigned m, unsigned d) { return *make_date(y, m, d); }

// Rows: node 7 twice (out of date order), node "a" once, and a group no node holds.
InlineSeriesBatch batch_of_three() {
  InlineSeriesBatch b;
  b.channels = {"v"};
  b.units = {{"v", "kg"}};
  b.keys = {day(2020, 3, 1), day(2020, 1, 1), day(2021, 1, 1), day(2022, 1, 1)};
  b.values = {{3.0, 1.0, 5.0, 9.0}};
  b.resolution = "month";
  // "007" matches no text id and falls back to the integer 7, while "+" has no digits and so is no
  // integer either. That leaves two matches out of three groups.
  b.groups = {{"007", {0, 1}}, {"a", {2}}, {"+", {3}}};
  b.rows = 4;
  return b;
}

TEST(InlineSeries, MatchesTextThenIntegerIdsAndRollsBackWithTheStatement) {
  DirGraph g = DirGraph::create();
  const std::uint32_t seven = write_node_row(g, Value(std::int64_t{7}), Value(), "P", {}).value();
  const std::uint32_t a = write_node_row(g, Value("a"), Value(), "P", {}).value();
  // Differs from the batch in resolution, channel and unit, so each merge rule shows: the
  // resolution and the unit of "v" are overwritten, "v" is appended after "old", and the bin type
  // stays.
  g.timeseries_configs["P"] = TimeseriesConfig{"day", {"old"}, std::map<std::string, std::string>{{"v", "g"}}, "mean"};
  // Must be a copy, since the store changes the entry in place.
  const TimeseriesConfig before = g.timeseries_configs["P"];

  StatementSnapshot snapshot = begin_statement_snapshot(g);
  EXPECT_EQ(store_inline_series(g, "P", batch_of_three()), 2u);
  EXPECT_EQ(g.node_timeseries->at(seven).keys, (std::vector<Date>{day(2020, 1, 1), day(2020, 3, 1)}));
  EXPECT_EQ(g.node_timeseries->at(seven).channels.at("v"), (std::vector<double>{1.0, 3.0}));
  EXPECT_EQ(g.node_timeseries->at(a).channels.at("v"), (std::vector<double>{5.0}));
  const TimeseriesConfig& merged = g.timeseries_configs.at("P");
  EXPECT_EQ(merged.resolution, "month");
  EXPECT_EQ(merged.channels, (std::vector<std::string>{"old", "v"}));
  EXPECT_EQ(merged.units->at("v"), "kg");
  EXPECT_EQ(merged.bin_type, "mean");

  ASSERT_TRUE(rollback_statement_snapshot(std::move(snapshot), g).ok());
  EXPECT_TRUE(g.node_timeseries->empty());
  EXPECT_EQ(g.timeseries_configs.at("P"), before);
}

TEST(InlineSeries, AnEmptyBatchLeavesTheConfigurationAlone) {
  DirGraph g = DirGraph::create();
  InlineSeriesBatch empty;
  // Channels and a resolution are set but rows stays 0, so the row count alone decides that
  // nothing is merged.
  empty.channels = {"v"};
  empty.resolution = "year";
  EXPECT_EQ(store_inline_series(g, "P", empty), 0u);
  EXPECT_FALSE(g.timeseries_configs.contains("P"));
}

}  // namespace
}  // namespace tessel::timeseries
