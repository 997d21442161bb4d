/*
 * Pins the visible results of the blueprint build helpers: which advisories a summary keeps, where
 * the output is written, how csv inputs are registered, and the exact wording of entry and time
 * series errors. The cases call the functions directly with literal values and touch no files.
 * Since whole messages are compared, a change of wording in the library has to be made here too.
 */
#include "graph/io/blueprint/build_report.h"

#include <gtest/gtest.h>

#include "graph/io/blueprint/build_pipeline.h"
#include "graph/io/blueprint/records_build.h"
#include "graph/io/blueprint/timeseries_attach.h"

namespace tessel::blueprint {
namespace {

// An empty list must give an empty map of counts, not a map of zeros.
TEST(AdvisorySummary, KeepsTheFirstHundredByGroupAndCountsAll) {
  EXPECT_TRUE(summarise_advisories({}).kept.empty());
  EXPECT_TRUE(summarise_advisories({}).counts.empty());

  std::vector<Advisory> all;
  // Even numbers become data_shape and odd ones stubs, 75 of each. The message is the input index,
  // so the expectations below can name the exact advisory.
  for (int i = 0; i < 150; ++i)
    all.push_back({std::to_string(i), "c", i % 2 == 0 ? DiagnosticGroup::DataShape : DiagnosticGroup::Stubs});
  const AdvisorySummary s = summarise_advisories(all);
  ASSERT_EQ(s.kept.size(), 100u);
  // The 75 stubs first (odd inputs, in input order), then data_shape.
  EXPECT_EQ(s.kept[0].message, "1");
  // The 75th odd number is 2 * 74 + 1 = 149, the last stub; the next slot starts again at the
  // first even number.
  EXPECT_EQ(s.kept[74].message, "149");
  EXPECT_EQ(s.kept[75].message, "0");
  // After 75 stubs, 25 places remain for data_shape, and the 25th even number is 48.
  EXPECT_EQ(s.kept[99].message, "48");
  // The counts add up to 150 although 100 advisories were kept.
  EXPECT_EQ(s.counts,
            (std::map<DiagnosticGroup, std::uint64_t>{{DiagnosticGroup::Stubs, 75}, {DiagnosticGroup::DataShape, 75}}));
}

TEST(BlueprintEntry, OutputLocation) {
  // Sets just the two output fields and leaves the other settings at their defaults.
  const auto where = [](std::optional<std::string> path, std::optional<std::string> file, std::string base) {
    Settings s;
    s.output_path = std::move(path);
    s.output_file = std::move(file);
    return blueprint_output_path(s, base);
  };
  // A path without a file name gives no output at all.
  EXPECT_EQ(where("out", std::nullopt, "/srv/bp"), std::nullopt);
  EXPECT_EQ(where(std::nullopt, "g.tsl", "/srv/bp"), "/srv/bp/g.tsl");
  // A base that already ends in a slash must not produce a double slash.
  EXPECT_EQ(where(std::nullopt, "g.tsl", "/srv/bp/"), "/srv/bp/g.tsl");
  // An empty base adds no leading slash, which would turn the relative name into an absolute one.
  EXPECT_EQ(where(std::nullopt, "g.tsl", ""), "g.tsl");
  EXPECT_EQ(where("out", "/abs/g.tsl", "/srv/bp"), "/abs/g.tsl");
  EXPECT_EQ(where("out", "g.tsl", "/srv/bp"), "out/g.tsl") << "a relative output_path is used as written";
  // An empty output_path still counts as given: the result is the bare file name, not one joined
  // to the base.
  EXPECT_EQ(where("", "g.tsl", "/srv/bp"), "g.tsl");
}

TEST(BlueprintEntry, CsvInputsRegisterOnceInFirstOrder) {
  InputRegistry inputs;
  // Stands for an input declared beforehand whose name differs from its resolved path, so an
  // overwrite by the later call for "a.csv" would show.
  inputs.add("a.csv", TextInput{"/srv/bp/files/other.csv", "files/other.csv", std::nullopt});
  register_csv_input("/srv/bp", "/data/x.csv", inputs);
  register_csv_input("/srv/bp", "data/y.csv", inputs);
  // The "./" is kept both in the name and in the joined path; nothing is normalised.
  register_csv_input("/srv/bp", "./z.csv", inputs);
  // A repeated name must not add a second entry.
  register_csv_input("/srv/bp", "data/y.csv", inputs);
  // The name is already taken, so neither the new base directory nor the new path has any effect.
  register_csv_input("/elsewhere", "a.csv", inputs);
  register_csv_input("", "w.csv", inputs);
  std::vector<std::pair<std::string, std::string>> seen;
  // Reads the entries in stored order, so the comparison checks the order of registration as well
  // as the paths.
  for (const auto& [name, input] : inputs.entries) seen.emplace_back(name, std::get<TextInput>(input).resolved);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"a.csv", "/srv/bp/files/other.csv"},
                                                                    {"/data/x.csv", "/data/x.csv"},
                                                                    {"data/y.csv", "/srv/bp/data/y.csv"},
                                                                    {"./z.csv", "/srv/bp/./z.csv"},
                                                                    {"w.csv", "w.csv"}}));
  // The label keeps the text as the spec wrote it, while `resolved` holds the joined path.
  EXPECT_EQ(std::get<TextInput>(inputs.entries[2].second).label, "data/y.csv");
}

TEST(BlueprintEntry, EntryMessages) {
  // The index is printed as passed in, without adding one, and an empty message still leaves the
  // full prefix.
  EXPECT_EQ(records_connection_entry_error(2, "m"), "from_records: connections[2]: m");
  EXPECT_EQ(records_node_entry_error(0, ""), "from_records: nodes[0]: ");
  EXPECT_EQ(manifest_setting_error("m"), "settings.manifest: m");
}

TEST(BlueprintEntry, TimeseriesLoadPlanChecks) {
  using Map = std::map<std::string, std::string>;
  // The defaults form a valid plan apart from the time argument, so a failing case has just the
  // fault it is meant to show.
  const auto plan = [](std::optional<std::string> column, std::optional<Map> parts,
                       std::vector<std::string> channels = {"v"}, std::optional<std::string> resolution = {}) {
    return build_timeseries_load_plan(std::move(column), std::move(parts), std::move(channels), std::move(resolution),
                                      {{"v", "kg"}});
  };
  const auto message = [](const MessageOr<TimeseriesLoadPlan>& p) { return p.ok() ? "ok" : p.message(); };
  // "note" is no time component and is left out of the key without an error.
  auto one = plan(std::nullopt, Map{{"year", "y"}, {"note", "ignored"}});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(std::get<std::vector<std::string>>(one->time_key), (std::vector<std::string>{"y"}));
  EXPECT_EQ(one->resolution, std::nullopt) << "no default is chosen here";
  EXPECT_EQ(one->units, (Map{{"v", "kg"}}));
  // A std::map iterates these names alphabetically, day first, so the expected order y, m, d, h,
  // mi shows that the key is built from coarse to fine.
  auto all = plan(std::nullopt, Map{{"minute", "mi"}, {"hour", "h"}, {"day", "d"}, {"month", "m"}, {"year", "y"}});
  EXPECT_EQ(std::get<std::vector<std::string>>(all->time_key), (std::vector<std::string>{"y", "m", "d", "h", "mi"}));
  auto column = plan("t", std::nullopt, {"a", "b"}, "day");
  EXPECT_EQ(std::get<std::string>(column->time_key), "t");
  EXPECT_EQ(column->channels, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(column->resolution, "day");

  EXPECT_EQ(message(plan(std::nullopt, std::nullopt)),
            "timeseries dict requires a 'time' key (column name or dict of year/month/day/hour/minute)");
  EXPECT_EQ(message(plan("t", Map{{"year", "y"}})),
            "timeseries 'time' must be EITHER a column name OR a semantic dict, not both");
  // Year and day without month leave a gap. The message names the component that was found, not
  // the missing one.
  EXPECT_EQ(message(plan(std::nullopt, Map{{"year", "y"}, {"day", "d"}})),
            "timeseries time dict has 'day' but is missing a higher-level component");
  EXPECT_EQ(message(plan(std::nullopt, Map{{"month", "m"}})),
            "timeseries time dict has 'month' but is missing a higher-level component");
  // "second" is not a known component, so this dict counts as having no year.
  EXPECT_EQ(message(plan(std::nullopt, Map{{"second", "s"}})), "timeseries time dict must contain at least 'year'");
  // Resolution words are case-sensitive.
  EXPECT_EQ(message(plan("t", std::nullopt, {"v"}, "Month")),
            "Unknown timeseries resolution 'Month'. Expected: year, month, or day");
  // Both the channels and the resolution are wrong here, which fixes the order of the checks:
  // channels are reported first.
  EXPECT_EQ(message(plan("t", std::nullopt, {}, "Month")), "timeseries 'channels' must not be empty");
}

}  // namespace
}  // namespace tessel::blueprint
