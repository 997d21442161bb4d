/*
 * Tests the reading of deferred rows, the clearing of identity stamps and the quoting of CSV
 * fields. The LazyRows fixture builds a result by hand over a FakeGraph, and its tests pass the
 * graph's current stamp themselves, so a stale result needs no change to the graph. The remaining
 * tests call one function each on hand-made values.
 */
#include "graph/languages/cypher/executor/pipeline/result_rows.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/executor/testing.h"

namespace tessel::cypher::exec {
namespace {

class LazyRows : public ::testing::Test {
 protected:
  testing::FakeGraph graph;
  QueryResult result;

  void SetUp() override {
    graph.add_node(0, "Person", {{"name", Value("ann")}});
    graph.add_rel(4, 0, 0, "KNOWS", {{"since", Value(2001)}});
    result.columns = {"n.name"};
    result.pending_items = {
        ReturnItem{Expression(Expression::PropertyAccess{"n", "name"}), std::nullopt, std::nullopt}};
    result.lazy_rows.emplace();
    // Rows 0, 1, 2 and 4 bind n to the one node there is; row 3 binds it to a node the graph does
    // not hold.
    for (std::uint32_t i = 0; i < 5; ++i) {
      BindingRow row;
      row_set_node(row, "n", i == 3 ? 99 : 0);  // 99: a vacant slot
      result.lazy_rows->push_back(row);
    }
    // Graph id 7 and version 3: passing this pair is accepted, while a pair that differs in either
    // part is refused.
    result.graph_stamp = {7, 3};
  }
};

TEST_F(LazyRows, RowsAndRangesWithinBounds) {
  auto last = lazy_row_values(result, graph, {7, 3}, 4);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, std::vector<Value>{Value("ann")});
  // A row whose node is not there still reads as a row, with null for the property.
  auto vacant = lazy_row_values(result, graph, {7, 3}, 3);
  ASSERT_TRUE(vacant.ok());
  EXPECT_TRUE((*vacant)[0].is_null());
  // Equal bounds are a valid range with no rows, not an error.
  auto none = lazy_range_values(result, graph, {7, 3}, 2, 2);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto some = lazy_range_values(result, graph, {7, 3}, 1, 3);
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->size(), 2u);
}

TEST_F(LazyRows, RefusalsNameTheArgument) {
  struct Refusal {
    std::pair<std::uint64_t, std::uint64_t> stamp;
    std::uint64_t start, end;  // end == UINT64_MAX: a single row at `start`
    std::string text;
  };
  const Refusal cases[] = {
      {{7, 3}, 5, UINT64_MAX, "Invalid argument 'index': expected an index below 5, found 5"},
      {{7, 3}, 3, 2, "Invalid argument 'range': expected a range within 0..5, found 3..2"},
      {{7, 3}, 0, 6, "Invalid argument 'range': expected a range within 0..5, found 0..6"},
      {{7, 4}, 0, UINT64_MAX, "Invalid argument 'graph': expected snapshot version 3, found snapshot version 4"},
      // Staleness comes first, also for an index out of bounds.
      {{8, 3}, 9, UINT64_MAX, "Invalid argument 'graph': expected graph id 7, found graph id 8"},
  };
  for (const Refusal& c : cases) {
    // Every case must be a refusal, since error() is taken from the result without asking ok()
    // first.
    std::string got = c.end == UINT64_MAX
                          ? lazy_row_values(result, graph, c.stamp, c.start).error().to_string()
                          : lazy_range_values(result, graph, c.stamp, c.start, c.end).error().to_string();
    EXPECT_EQ(got, c.text);
  }
}

// The same stamped relationship is put straight into a list, into a path and into a map, so one
// call has to reach it by each of the three ways.
TEST(ResultRows, IdentityStampsAreClearedEverywhere) {
  RelValue rel;
  rel.rel_type = "KNOWS";
  rel.properties = std::make_shared<PropMap>();
  // A default-made incarnation is enough, as the checks ask only whether one is present.
  rel.incarnation = RelationshipIncarnation{};
  PathValue path;
  path.rels.push_back(rel);
  auto map = std::make_shared<PropMap>();
  map->entries.emplace_back("r", Value(rel));
  // The value shares its map with the local pointer, which lets the last check see whether the
  // original was touched.
  Value nested(ValueList{Value(rel), Value(path), Value(map)});
  clear_identity_stamps(nested);
  const ValueList& items = *nested.as_list();
  EXPECT_FALSE(items[0].as_rel()->incarnation);
  EXPECT_FALSE(items[1].as_path()->rels[0].incarnation);
  EXPECT_FALSE(items[2].as_map()->entries[0].second.as_rel()->incarnation);
  EXPECT_TRUE(map->entries[0].second.as_rel()->incarnation) << "a shared map is copied, not changed in place";
}

TEST(ResultRows, CsvFieldsQuoteOnlyWhenNeeded) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},   {"", ""}, {"a,b", "\"a,b\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""}, {"\n", "\"\n\""},
      {"x\ry", "\"x\ry\""},
  };
  for (const auto& [text, expected] : cases) {
    // Starting from a non-empty line shows that the field is appended and does not replace what is
    // there.
    std::string line = ">";
    write_csv_field(line, text);
    EXPECT_EQ(line, ">" + expected);
  }
}

}  // namespace
}  // namespace tessel::cypher::exec
