/*
 * Pins the exact wording of the shared texts by comparing whole strings, so a changed separator,
 * order or line break fails here. The clock-free forms are used for ages and timestamps, which
 * keeps the results independent of when the tests run.
 */
#include "mcp-server/graph_tools/result_texts.h"

#include <gtest/gtest.h>

namespace tessel::mcp {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

TEST(ResultTexts, AgeForms) {
  const system_clock::time_point now = system_clock::now();
  // The pairs sit on both sides of each change of unit: 59 and 60 seconds, 3599 and 3600, 86399
  // and a time past one day.
  const std::pair<int, const char*> cases[] = {{0, "0s"},       {59, "59s"},        {60, "1m"},      {3599, "59m"},
                                               {3600, "1h 0m"}, {86399, "23h 59m"}, {90000, "1d 1h"}};
  for (const auto& c : cases) EXPECT_EQ(format_age_at(now - seconds(c.first), now), c.second) << c.first;
  EXPECT_EQ(format_age_at(now + seconds(5), now), "0s");
}

TEST(ResultTexts, UtcTimestamps) {
  EXPECT_EQ(format_utc_timestamp(system_clock::time_point(seconds(1738310709))), "2025-01-31T08:05:09Z");
  // Almost a full second of nanoseconds must not round up to :10.
  EXPECT_EQ(format_utc_timestamp_ns(1738310709999999999), "2025-01-31T08:05:09Z");
  EXPECT_EQ(format_utc_timestamp_ns(0), "1970-01-01T00:00:00Z");
  // Before the epoch: counted back, seconds truncated towards the past.
  EXPECT_EQ(format_utc_timestamp_ns(-1), "1969-12-31T23:59:59Z");
  // 1969 had 365 days, so going back that many reaches its first midnight.
  EXPECT_EQ(format_utc_timestamp(system_clock::time_point(seconds(-86400 * 365))), "1969-01-01T00:00:00Z");
}

TEST(ResultTexts, NotesInTheirOrder) {
  EXPECT_EQ(render_result_notes(std::nullopt), "");
  cypher::exec::QueryDiagnostics empty;
  EXPECT_EQ(render_result_notes(empty), "");

  cypher::exec::QueryDiagnostics d;
  d.warnings = {"first", "second"};
  d.retrieval.push_back({"auto", "exact", std::string("no index"), std::nullopt});
  // The hidden counts add up to 12. B and C tie and sort by name, D is the one behind "+1 more",
  // and E with 0 appears nowhere. The final 0 checks that a present endpoint_invalid is printed
  // even when zero.
  TemporalNote t{"explicit", "2020-06-30", "guarded", {{"A", 5}, {"B", 3}, {"C", 3}, {"D", 1}, {"E", 0}}, 0};
  EXPECT_EQ(render_result_notes(d, t),
            "\nwarnings:\n  - first\n  - second\n"
            "\nretrieval: [{\"actual_mode\":\"exact\",\"fallback_reason\":\"no index\",\"requested_policy\":\"auto\","
            "\"store\":null}]\n"
            "\ntemporal: explicit as of 2020-06-30, route guarded; hidden 12: A 5, B 3, C 3, +1 more; "
            "endpoint_invalid 0\n");
}

TEST(ResultTexts, TemporalHiddenCounts) {
  cypher::exec::QueryDiagnostics d;
  // An empty map says nothing about hidden entries, in contrast to the next case, where a single
  // zero gives "hidden 0".
  TemporalNote all{"all", "all", "plain", {}, std::nullopt};
  EXPECT_EQ(render_result_notes(d, all), "\ntemporal: all, every version, route plain\n");
  TemporalNote zeros{"default", "2024-01-01", "plain", {{"A", 0}}, std::nullopt};
  EXPECT_EQ(render_result_notes(d, zeros), "\ntemporal: default as of 2024-01-01, route plain; hidden 0\n");
  // Exactly three entries must not produce a "more" part.
  TemporalNote three{"explicit", "2024-01-01", "guarded", {{"B", 1}, {"A", 1}, {"C", 2}}, std::nullopt};
  EXPECT_EQ(render_result_notes(d, three),
            "\ntemporal: explicit as of 2024-01-01, route guarded; hidden 4: C 2, A 1, B 1\n");
}

TEST(ResultTexts, WriteSummary) {
  cypher::exec::QueryResult result;
  EXPECT_EQ(mutation_summary_line(result), "OK (write applied).");
  result.stats.emplace();
  const std::string engine = " [engine " + std::string(kLibraryVersion) + "]";
  // Counters that are present but zero read differently from absent ones.
  EXPECT_EQ(mutation_summary_line(result), "OK (no changes)." + engine);
  result.stats->nodes_created = 2;
  result.stats->properties_set = 4;
  result.stats->indexes_added = 1;  // not one of the counters shown
  EXPECT_EQ(mutation_summary_line(result), "OK: 2 node(s) created, 4 property(ies) set." + engine);
  // A fresh set of counters clears the earlier ones, so the skipped zeros are tested at the front
  // of the list.
  result.stats = cypher::exec::MutationStats{};
  result.stats->relationships_deleted = 1;
  result.stats->properties_removed = 3;
  EXPECT_EQ(mutation_summary_line(result), "OK: 1 relationship(s) deleted, 3 property(ies) removed." + engine);
}

}  // namespace
}  // namespace tessel::mcp
