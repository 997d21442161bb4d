/*
 * Pins down which known data problems are reported for a graph written by a given release. A
 * version text is parsed and mapped to one check, and that check looks at its own evidence:
 * connection type metadata, edge counts fetched on demand, or the edges of time-series types. It
 * gives either an advisory with the affected names and a message, or nothing. The last test runs
 * the chain on a whole graph through its shared handle. Messages are compared word for word, so
 * rewording one breaks these tests.
 */
#include "graph/io/file/data_advisories.h"

#include <gtest/gtest.h>

namespace tessel::graph_file {
namespace {

// The single property is one half of what the folded history check looks for; the other half is
// more than one source type.
ConnectionTypeMeta conn(std::vector<std::string> sources, std::vector<std::string> targets, bool with_property) {
  ConnectionTypeMeta m;
  m.source_types.insert(sources.begin(), sources.end());
  m.target_types.insert(targets.begin(), targets.end());
  if (with_property) m.property_types["since"] = "int64";
  return m;
}

TEST(DataAdvisories, ReleaseConditions) {
  // The boundaries matter most: 0.19.0 and 0.19.1 share a check, 0.19.2 has its own, and 0.19.3
  // ends the affected range. A "-dev" or "+build.5" suffix does not change the result, and text
  // that is not a full three-part version gives None.
  const std::vector<std::pair<std::string, AdvisoryCheck>> cases = {
      {"0.19.0", AdvisoryCheck::TimeseriesParentCopies},
      {"0.19.1", AdvisoryCheck::TimeseriesParentCopies},
      {"0.19.2", AdvisoryCheck::ImplicitParentEdgeDuplicates},
      {"0.19.2-dev", AdvisoryCheck::ImplicitParentEdgeDuplicates},
      {"0.19.2+build.5", AdvisoryCheck::ImplicitParentEdgeDuplicates},
      {"0.19.3", AdvisoryCheck::None},
      {"0.19.6", AdvisoryCheck::None},
      {"0.20.0", AdvisoryCheck::None},
      {"1.0.0", AdvisoryCheck::None},
      {"0.18.5", AdvisoryCheck::FoldedHistoryEdges},
      {"0.1.0", AdvisoryCheck::FoldedHistoryEdges},
      {"", AdvisoryCheck::None},
      {"0.19", AdvisoryCheck::None},
      {"0.19.x", AdvisoryCheck::None},
      {"0.19.1.4", AdvisoryCheck::None},
  };
  for (const auto& [text, check] : cases) EXPECT_EQ(advisory_check_for(text), check) << text;
}

TEST(DataAdvisories, ReleaseVersionText) {
  using V = std::optional<ReleaseVersion>;
  // Each part must fit 32 unsigned bits: 4294967295 is the largest accepted, and one more is
  // refused instead of wrapping to 0. Signs, blanks and empty parts are refused too.
  const std::vector<std::pair<std::string, V>> cases = {
      {"0.19.6", ReleaseVersion{0, 19, 6}},
      {"0.19.6-rc1", ReleaseVersion{0, 19, 6}},
      {"0.19.6+abc", ReleaseVersion{0, 19, 6}},
      {"4294967295.0.1", ReleaseVersion{4294967295u, 0, 1}},
      {"4294967296.0.1", std::nullopt},
      {"0.19", std::nullopt},
      {"0.19.6.1", std::nullopt},
      {"+0.19.6", std::nullopt},
      {"-0.19.6", std::nullopt},
      {"0.-19.6", std::nullopt},
      {"0..6", std::nullopt},
      {"0. 19.6", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_version(text), want) << text;
}

TEST(DataAdvisories, FoldedHistoryEdgesAndTheListingRule) {
  ConnectionTypeMetadata meta;
  // SINGLE has a property but one source type, NO_PROPS has two source types but no property;
  // neither alone is enough for an advisory.
  meta["SINGLE"] = conn({"A"}, {"B"}, true);
  meta["NO_PROPS"] = conn({"A", "B"}, {"C"}, false);
  EXPECT_FALSE(folded_history_edges_advisory("0.18.5", meta).has_value());
  // Seven matching types go in from RG down to RA, so the ascending order expected below cannot
  // come from the order of insertion.
  for (char c = 'G'; c >= 'A'; --c) meta[std::string("R") + c] = conn({"A", "B"}, {"C"}, true);
  auto a = folded_history_edges_advisory("0.18.5", meta);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->code, "folded_history_edges");
  EXPECT_EQ(a->writer, "0.18.5");
  EXPECT_EQ(a->affected, (std::vector<std::string>{"RA", "RB", "RC", "RD", "RE", "RF", "RG"}));
  // The message names five of the seven types and counts the other 2, while `affected` keeps them
  // all.
  EXPECT_EQ(a->message,
            "written by tessel 0.18.5: relationship types with several source types and properties (RA, RB, RC, RD, "
            "RE, and 2 more) may have folded history edges; rebuild the graph from its source with the current "
            "version to restore them");
  EXPECT_EQ(preview_name_list({"x"}), "x");
  // Five names still fit in full; the "more" tail starts with the sixth.
  EXPECT_EQ(preview_name_list({"a", "b", "c", "d", "e"}), "a, b, c, d, e");
}

TEST(DataAdvisories, ImplicitParentEdgeOfComparableCount) {
  // Sets an OF_ edge type and an explicit one between the same two node types, and also returns
  // whether the check asked for the counts.
  auto run = [](const std::string& parent, std::uint64_t implicit_count, std::uint64_t explicit_count) {
    ConnectionTypeMetadata meta;
    meta["OF_" + parent] = conn({"Task"}, {parent}, false);
    meta["IN_PHASE"] = conn({"Task"}, {parent}, false);
    bool asked = false;
    auto advisory = implicit_parent_edge_advisory("0.19.2-dev", meta, [&]() -> Result<std::vector<ConnectivityTriple>> {
      asked = true;
      return std::vector<ConnectivityTriple>{{"Task", "OF_" + parent, parent, implicit_count},
                                             {"Task", "IN_PHASE", parent, explicit_count}};
    });
    return std::make_pair(advisory, asked);
  };
  // "ProjectPhase" has a lower-case letter followed by an upper-case one (t, P), which makes it a
  // candidate; 150 explicit against 100 implicit edges is a ratio of 1.5.
  auto [hit, asked] = run("ProjectPhase", 100, 150);
  ASSERT_TRUE(hit.has_value());
  EXPECT_TRUE(asked);
  // The writer field keeps the text as given, whereas the message prints the parsed version
  // without "-dev".
  EXPECT_EQ(hit->writer, "0.19.2-dev");
  EXPECT_EQ(hit->affected, std::vector<std::string>{"Task -[OF_ProjectPhase]-> ProjectPhase"});
  EXPECT_EQ(hit->message,
            "written by tessel 0.19.2: its implicit parent edge duplicated an explicit one (Task -[OF_ProjectPhase]-> "
            "ProjectPhase) and may have created placeholder parent nodes; rebuild the graph from its source with the "
            "current version (purge_provisional() removes leftover placeholders)");
  // Both limits are inclusive: 200 is exactly twice the implicit count and 50 exactly half of it.
  EXPECT_TRUE(run("ProjectPhase", 100, 200).first.has_value());
  EXPECT_TRUE(run("ProjectPhase", 100, 50).first.has_value());
  EXPECT_FALSE(run("ProjectPhase", 100, 250).first.has_value());
  EXPECT_FALSE(run("ProjectPhase", 100, 49).first.has_value());
  EXPECT_FALSE(run("ProjectPhase", 100, 0).first.has_value());
  // No lower-then-upper pair: no candidate, and the counts are never read.
  auto [none, counted] = run("Phase", 100, 150);
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(counted);
}

TEST(DataAdvisories, TimeseriesParentCopies) {
  // The second group holds the pair (OF_Sensor, 3) twice, which is the repeat; the first leads to
  // two different parents.
  TimeseriesTypeEdges readings{"Reading", {{{"OF_Sensor", 1}, {"OF_Sensor", 2}}, {{"OF_Sensor", 3}, {"OF_Sensor", 3}}}};
  // Two connection types reaching the same target are not a repeat.
  TimeseriesTypeEdges clean{"Sample", {{{"OF_Sensor", 1}, {"NEXT", 1}}}};
  auto a = timeseries_parent_copies_advisory("0.19.1", {clean, readings});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->affected, std::vector<std::string>{"Reading"});
  EXPECT_EQ(a->message,
            "written by tessel 0.19.1: time-series types (Reading) carry repeated edges to their parent nodes, so "
            "counts across those edges are inflated; rebuild the graph from its source with the current version");
  EXPECT_FALSE(timeseries_parent_copies_advisory("0.19.1", {clean}).has_value());
}

TEST(DataAdvisories, GraphLevelRunOnlyOnAnUnsharedGraph) {
  DirGraph g = DirGraph::create();
  g.oldest_writer = "0.18.5";
  g.connection_type_metadata.make_mut()["KNOWS"] = conn({"A", "B"}, {"C"}, true);
  // Moving the graph in leaves this handle as its only holder, which the first call below depends
  // on.
  SharedDirGraph shared = make_cow<DirGraph>(std::move(g));
  auto found = compute_data_advisories(shared);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].affected, std::vector<std::string>{"KNOWS"});
  // This handle is never read: holding it is what makes the graph shared, and the same call then
  // returns nothing.
  SharedDirGraph second = shared;
  EXPECT_TRUE(compute_data_advisories(shared).empty());
}

}  // namespace
}  // namespace tessel::graph_file
