/*
 * Tests the validity registry, its stored and logged forms, and the endpoint index built from a
 * declaration. The registry tests work on a bare ValidityRegistry, and the persistence tests pass
 * one through file metadata or JSON records. Most index tests build a small graph with
 * bounded_graph, whose nodes have the label L and keep their bounds in f and t; valid_count then
 * asks how many of them are valid at an instant. The byte-cap test changes an environment
 * variable, which is shared by the whole process, and unsets it at its end.
 */
#include "graph/dir_graph/validity_registry.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "datatypes/date.h"

#include "graph/dir_graph/node_write.h"
#include "graph/features/temporal/endpoint_index.h"
#include "graph/features/temporal/validity_persistence.h"
#include "graph/io/file/metadata/file_metadata.h"
#include "graph/io/file/validity_metadata.h"

namespace tessel::temporal {
namespace {

// Leaves source_type unset; insert_validity_declaration fills it in from the target.
TemporalConfig config(std::string from, std::string to, Convention c = Convention::Closed) {
  return TemporalConfig{std::move(from), std::move(to), c, std::nullopt, std::nullopt};
}

DeclarationTarget rel(std::string type, std::optional<std::string> source = std::nullopt) {
  return DeclarationTarget{true, std::move(type), std::move(source)};
}

TEST(ValidityRegistry, ListsNodesThenRelationshipsKeyedBeforeUnkeyed) {
  ValidityRegistry r;
  // The insertion order mixes kinds, names and keys, so a listing that merely followed
  // registration order would fail.
  insert_validity_declaration(r, rel("R"), config("a", "b"), std::nullopt);
  insert_validity_declaration(r, rel("R", "Team"), config("a", "b"), std::nullopt);
  insert_validity_declaration(r, rel("AB"), config("a", "b"), std::nullopt);
  insert_validity_declaration(r, DeclarationTarget{false, "B", std::nullopt}, config("a", "b"), 3);
  insert_validity_declaration(r, rel("R", "Person"), config("a", "b"), std::nullopt);
  insert_validity_declaration(r, DeclarationTarget{false, "A", std::nullopt}, config("a", "b"), std::nullopt);
  std::vector<std::string> order;
  for (const DeclarationRow& row : list_validity_declarations(r))
    order.push_back(row.target.name + ":" + row.target.source_type.value_or("-"));
  EXPECT_EQ(order, (std::vector<std::string>{"A:-", "B:-", "AB:-", "R:Person", "R:Team", "R:-"}));
  // Row 1 is label B, the one declaration inserted with a count.
  EXPECT_EQ(list_validity_declarations(r)[1].abutting_rows, std::optional<std::uint64_t>(3));
}

TEST(ValidityRegistry, ChecksEachTargetAndAnUnkeyedUndeclareRemovesEveryUnkeyedOne) {
  ValidityRegistry r;
  // An older graph may hold several unkeyed declarations of one type.
  r.edge_configs["R"] = {config("a", "b"), config("c", "d"), config("e", "f")};
  // Registered last but listed as rows[0], because keyed rows come before unkeyed ones; rows 1 to
  // 3 are the three unkeyed entries.
  insert_validity_declaration(r, rel("R", "P"), config("a", "b"), std::nullopt);
  const auto rows = list_validity_declarations(r);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_FALSE(rows[0].ambiguous);
  EXPECT_TRUE(rows[1].ambiguous);
  // The candidate has no source type of its own, so this also holds the rule that the target picks
  // the entry and the bounds alone are compared.
  EXPECT_EQ(check_existing_declaration(r, rel("R", "P"), config("a", "b")).kind, ExistingDeclaration::Kind::Identical);
  const auto conflict = check_existing_declaration(r, rel("R", "P"), config("a", "x", Convention::HalfOpen));
  EXPECT_EQ(conflict.message,
            "relationship type 'R' from source type 'P' is already declared with from 'a', to 'b', convention "
            "'closed'. Undeclare it first to change it.");
  // The three unkeyed entries do not stand in for Q here, although governing_edge_config would
  // fall back to one of them.
  EXPECT_EQ(check_existing_declaration(r, rel("R", "Q"), config("a", "b")).kind,
            ExistingDeclaration::Kind::NotDeclared);
  // A single call takes out all three unkeyed entries and leaves the keyed one, so the same call
  // further down finds nothing and returns false.
  EXPECT_TRUE(remove_validity_declaration(r, rel("R")));
  ASSERT_EQ(r.edge_configs["R"].size(), 1u);
  EXPECT_EQ(r.edge_configs["R"][0].source_type, std::optional<std::string>("P"));
  EXPECT_FALSE(remove_validity_declaration(r, rel("R")));
  EXPECT_TRUE(remove_validity_declaration(r, rel("R", "P")));
  // Holds only if removing the last entry also drops the type's key from the map.
  EXPECT_TRUE(r.empty());
}

TEST(ValidityPersistence, TheTwoStoredFormsReadAsTheyShould) {
  metadata::FileMetadata m;
  // Without the listed declarations the first of two same-bound entries wins.
  m.temporal_edge_configs["R"] = {
      metadata::TemporalConfig{"a", "b", metadata::ValidityConvention::Closed, std::nullopt, std::nullopt},
      metadata::TemporalConfig{"a", "b", metadata::ValidityConvention::HalfOpen, std::nullopt, std::nullopt}};
  ValidityRegistry r = read_validity_metadata(m);
  ASSERT_EQ(r.edge_configs["R"].size(), 1u);
  EXPECT_EQ(r.edge_configs["R"][0].convention, Convention::Closed);
  // The listed form keeps both (it skips only identical entries): ambiguous.
  for (auto c : {metadata::ValidityConvention::Closed, metadata::ValidityConvention::HalfOpen})
    m.temporal_declarations.push_back(metadata::PersistedDeclaration{metadata::DeclarationKind::Relationship, "R",
                                                                     std::nullopt, "a", "b", c, std::nullopt, 7});
  r = read_validity_metadata(m);
  EXPECT_EQ(r.edge_configs["R"].size(), 2u);
  // Both entries are unkeyed, so each of the two rows is ambiguous.
  EXPECT_TRUE(list_validity_declarations(r)[1].ambiguous);
  // Written back, the registry reads the same.
  metadata::FileMetadata out;
  write_validity_metadata(r, out);
  // The defaulted comparison covers the abutting counts too, so they must survive the round trip
  // along with the configs.
  EXPECT_EQ(read_validity_metadata(out), r);
}

TEST(ValidityPersistence, LogRecordsReplayByTarget) {
  ValidityRegistry r;
  // A record with a config declares its target, and one with a null config, as below, undeclares
  // it.
  ASSERT_TRUE(
      replay_validity_record(
          r, R"({"kind":"node","name":"L","config":{"from":"a","to":"b","convention":"half_open","abutting_rows":2}})")
          .ok());
  EXPECT_EQ(r.node_configs["L"].convention, Convention::HalfOpen);
  EXPECT_EQ(r.abutting_counts.size(), 1u);
  ASSERT_TRUE(replay_validity_record(r, R"({"kind":"node","name":"L","config":null})").ok());
  EXPECT_TRUE(r.empty());
  // A record without a name and a config is refused.
  EXPECT_FALSE(replay_validity_record(r, R"({"kind":"node"})").ok());
  // The key depends on the target and not on the config, so a declare and an undeclare of the same
  // label share one.
  EXPECT_EQ(validity_record_key(R"({"kind":"node","name":"L","config":null})"),
            validity_record_key(R"({"kind":"node","name":"L","config":{"from":"a","to":"b","convention":"closed"}})"));
}

Date day(int y, int m, int d) { return Date{static_cast<std::int32_t>(days_from_civil(y, m, d))}; }

// A graph of L nodes with these (from, to) bounds, declared with `c`.
DirGraph bounded_graph(const std::vector<std::pair<Value, Value>>& bounds, Convention c) {
  DirGraph g = DirGraph::create();
  std::int64_t id = 0;
  for (const auto& [from, to] : bounds) {
    NodeProperties props;
    // A null bound is left off the node altogether, so the index meets it as a missing property.
    if (!from.is_null()) props["f"] = from;
    if (!to.is_null()) props["t"] = to;
    EXPECT_TRUE(write_node_row(g, Value(id++), Value::null(), "L", std::move(props)).ok());
  }
  insert_validity_declaration(g.validity, DeclarationTarget{false, "L", std::nullopt}, config("f", "t", c),
                              std::nullopt);
  return g;
}

std::uint64_t valid_count(const DirGraph& g, const ValidInstant& at) {
  EndpointIndexResult r =
      build_endpoint_index(g, DeclarationTarget{false, "L", std::nullopt}, g.validity.node_configs.at("L"));
  EXPECT_TRUE(r.outcome.index != nullptr);
  // EXPECT_TRUE lets the function go on after a failure, and gtest's fatal ASSERT macros cannot be
  // used in a function that returns a value, so the null index needs its own exit.
  if (!r.outcome.index) return 0;
  auto positions = endpoint_positions(*r.outcome.index, at);
  EXPECT_TRUE(positions.has_value());
  // The number of valid elements is the difference of the two positions; no element is examined
  // singly.
  return positions ? positions->first - positions->second : 0;
}

TEST(EndpointIndex, CountsTheValidElementsUnderEitherConvention) {
  const Value d2020(day(2020, 1, 1)), d2021(day(2021, 1, 1));
  const std::vector<std::pair<Value, Value>> bounds = {
      {d2020, d2021},                                         // a year
      {d2021, d2021},                                         // one day (closed), empty (half_open)
      {Value(), d2020},                                       // open start
      {Value(), Value()},                                     // always
      {Value(Timestamp{day(2020, 6, 1), 3600, 0}), Value()},  // from 01:00 on 2020-06-01
  };
  const DirGraph closed = bounded_graph(bounds, Convention::Closed);
  const DirGraph half_open = bounded_graph(bounds, Convention::HalfOpen);
  const ValidInstant jan1_2020{day(2020, 1, 1), std::nullopt};
  const ValidInstant jan1_2021{day(2021, 1, 1), std::nullopt};
  // Time of day is in nanoseconds: this is 23:59:59.999999, the last whole microsecond of the day.
  const ValidInstant dec31_late{day(2020, 12, 31), 86'399'999'999'000ULL};
  const ValidInstant june1_early{day(2020, 6, 1), 0};
  const ValidInstant june1{day(2020, 6, 1), std::nullopt};
  EXPECT_EQ(valid_count(closed, jan1_2020), 3u);     // the year, the open start (to day), always
  EXPECT_EQ(valid_count(half_open, jan1_2020), 2u);  // the open start ends at its to day
  EXPECT_EQ(valid_count(closed, jan1_2021), 4u);     // the year's last day, the one day, always, from June
  // The year stops short of its to day and the one-day interval is empty, which leaves the
  // unbounded element and the one from June.
  EXPECT_EQ(valid_count(half_open, jan1_2021), 2u);
  // Valid are the year, the unbounded element and the one from June; the open start ended on
  // 2020-01-01.
  EXPECT_EQ(valid_count(half_open, dec31_late), 3u);
  EXPECT_EQ(valid_count(closed, june1_early), 2u);  // the 01:00 start has not begun
  EXPECT_EQ(valid_count(closed, june1), 3u);        // a date instant covers its whole day
  // The declarations listing's counts come from the same scan.
  const auto counted = count_declaration_rows(half_open);
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].stats.scanned_rows, 5u);
  // The empty row is the one whose from and to are both 2021-01-01; under the closed convention it
  // would be a one-day interval.
  EXPECT_EQ(counted[0].stats.empty_rows, 1u);
}

TEST(EndpointIndex, RefusesUnreadableAndSubMicrosecondBoundsButCountsEveryRow) {
  const DirGraph text = bounded_graph({{Value("soon"), Value()}, {Value(), Value(std::int64_t{3})}, {Value(), Value()}},
                                      Convention::Closed);
  EndpointIndexResult r = build_endpoint_index(text, DeclarationTarget{false, "L", std::nullopt}, config("f", "t"));
  EXPECT_EQ(r.outcome.index, nullptr);
  EXPECT_EQ(r.outcome.unavailable, IndexUnavailable::UnreadableBound);
  EXPECT_EQ(r.stats.scanned_rows, 3u);
  // The text and the integer cannot be read as dates, while the row with no bounds at all is
  // readable. The scan does not stop at the first bad row, hence three scanned.
  EXPECT_EQ(r.stats.unreadable_rows, 2u);
  const DirGraph nanos = bounded_graph({{Value(Timestamp{day(2020, 1, 1), 0, 500}), Value()}}, Convention::Closed);
  r = build_endpoint_index(nanos, DeclarationTarget{false, "L", std::nullopt}, config("f", "t"));
  // 500 nanoseconds is half a microsecond, which the index does not round.
  EXPECT_EQ(r.outcome.unavailable, IndexUnavailable::SubMicrosecondBound);
  // An instant that is not a whole microsecond has no range either.
  EXPECT_FALSE(instant_range(ValidInstant{day(2020, 1, 1), 1500}).has_value());
  // A date instant spans its whole day in microseconds. Day 0 runs from 0 to 24 * 3600 * 1,000,000
  // - 1 = 86,399,999,999, with both ends included.
  EXPECT_EQ(instant_range(ValidInstant{Date{0}, std::nullopt})->hi, 86'399'999'999LL);
}

TEST(EndpointIndex, ByteCapFromTheEnvironmentRefusesIndexesOverBudget) {
  ::setenv("TESSEL_TEMPORAL_INDEX_MAX_BYTES", "0", 1);
  // Zero is a real cap and not a request for the default, so even the one-node graph below is over
  // budget.
  EXPECT_EQ(temporal_index_max_bytes(), 0u);
  const DirGraph g = bounded_graph({{Value(day(2020, 1, 1)), Value()}}, Convention::Closed);
  EXPECT_EQ(build_endpoint_index(g, DeclarationTarget{false, "L", std::nullopt}, config("f", "t")).outcome.unavailable,
            IndexUnavailable::OverBudget);
  for (const char* bad : {"-5", "12k", "", "+"}) {
    ::setenv("TESSEL_TEMPORAL_INDEX_MAX_BYTES", bad, 1);
    // Malformed settings fall back to the default of 128 * 1024 * 1024 bytes; the streamed value
    // tells which input failed.
    EXPECT_EQ(temporal_index_max_bytes(), 134'217'728u) << bad;
  }
  ::setenv("TESSEL_TEMPORAL_INDEX_MAX_BYTES", "+4096", 1);
  EXPECT_EQ(temporal_index_max_bytes(), 4096u);
  // An explicit argument takes precedence over the environment, which still says 4096 here.
  EXPECT_EQ(temporal_index_max_bytes(7), 7u);
  ::unsetenv("TESSEL_TEMPORAL_INDEX_MAX_BYTES");
}

TEST(EndpointIndex, SortsEndpointsByValueThenElement) {
  // The pairs with value 5 arrive as elements 2, 1 and must leave as 1, 2. The two results are
  // parallel: ids[i] belongs to keys[i].
  auto [keys, ids] = split_sorted_endpoints({{5, 2}, {1, 9}, {5, 1}, {-3, 4}});
  EXPECT_EQ(keys, (std::vector<std::int64_t>{-3, 1, 5, 5}));
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{4, 9, 1, 2}));
}

}  // namespace
}  // namespace tessel::temporal
