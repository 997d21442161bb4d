/*
 * Checks that configurations survive the trip through their logged JSON, that malformed texts are
 * refused, and that replay rejects a logged series that breaks the rules of a stored one.
 */
#include "graph/timeseries/series_log.h"

#include <gtest/gtest.h>

#include "datatypes/date.h"
#include "graph/mutation/wal_replay/node_series.h"

namespace tessel::timeseries {
namespace {

TEST(SeriesLogTest, ConfigurationsReadBackFromTheirLoggedText) {
  // One case leaves the optional fields unset and the other sets them. The channels "b", "a" are
  // out of alphabetical order to show that list order is kept, and the unit has a non-ASCII
  // character.
  const TimeseriesConfig cases[] = {
      {"day", {}, std::nullopt, std::nullopt},
      {"month",
       {"b", "a"},
       std::map<std::string, std::string>{{"a", "kg"},
                                          {"b",
                                           "\xC2\xB0"
                                           "C"}},
       "mean"},
  };
  for (const TimeseriesConfig& c : cases) EXPECT_EQ(timeseries_config_from_json(timeseries_config_json(c)).value(), c);
  // In turn: unparsable text, a non-object, three values of the wrong type, and an unknown key.
  for (const char* bad :
       {"", "[]", "{\"resolution\": 1}", "{\"channels\": [1]}", "{\"units\": {\"a\": 1}}", "{\"extra\": \"x\"}"})
    EXPECT_FALSE(timeseries_config_from_json(bad).ok()) << bad;
}

TEST(SeriesLogTest, ReplayRefusesALoggedSeriesWhoseChannelsDoNotFitItsDates) {
  DirGraph g = DirGraph::create();
  replay::ReplayPlan plan;
  wal::NodeTimeseries series{{*make_date(2020, 1, 1), *make_date(2021, 1, 1)}, {{"v", {1.0}}}};
  plan.node_timeseries.find_or_append(replay::node_key_of("T", Value("a"))) =
      replay::TimeseriesEntry{"T", Value("a"), series, 1};
  auto applied = replay::apply_logged_node_series(plan, g);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.message(),
            "WAL replay cannot apply the logged time series of the 'T' node a: channel 'v' holds 1 values for 2 "
            "dates");
  // Now the counts agree, two values for two dates, but the dates run backwards, so the refusal no
  // longer rests on the length.
  std::swap(series.keys[0], series.keys[1]);
  series.channels[0].second.push_back(2.0);
  plan.node_timeseries.find_or_append(replay::node_key_of("T", Value("a"))).series = series;
  EXPECT_FALSE(replay::apply_logged_node_series(plan, g).ok());
}

}  // namespace
}  // namespace tessel::timeseries
