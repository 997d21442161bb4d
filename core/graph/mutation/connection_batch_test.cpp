/*
 * Pushes rows of relationships through a connection batch into small graphs and checks the edges,
 * counts and errors that result. A batch is sized for its row count, configured with a conflict
 * mode, filled row by row and then finished, which writes what is still buffered and gives the
 * report. The fixture wraps that sequence so that several batches can run against one graph, the
 * first often laying down the edge that the next must meet. Tests that look at a batch between
 * pushes build it by hand.
 */
#include "graph/mutation/connection_batch.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "graph/dir_graph/node_write.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/test_values.h"

namespace tessel::mutation::connection_batch_test {
namespace {

using storage::NodeIndex;
using storage::testing::same;
using Row = std::vector<std::pair<std::string, Value>>;

// Three nodes of one type with no KNOWS edge yet, so the edges found later come from the test's
// own runs.
struct Fixture {
  DirGraph g = DirGraph::create();
  NodeIndex a = 0, b = 0, c = 0;
  Fixture() {
    a = write_node_row(g, Value("a"), Value("A"), "P", {}).value();
    b = write_node_row(g, Value("b"), Value("B"), "P", {}).value();
    c = write_node_row(g, Value("c"), Value("C"), "P", {}).value();
  }
  // The properties of every KNOWS edge from s to t, newest first.
  std::vector<std::vector<std::pair<InternedKey, Value>>> edges(NodeIndex s, NodeIndex t) const {
    std::vector<std::vector<std::pair<InternedKey, Value>>> out;
    auto it = storage::backend_edges_connecting(g.backend, s, t);
    while (auto e = it.next())
      if (e->source == s && e->record->connection_type == name_key("KNOWS")) out.push_back(e->record->properties);
    return out;
  }
  // Empty when the pair has no edge, when it has more than one, and when its single edge lacks the
  // name. A value therefore also proves that no parallel KNOWS edge was made.
  std::optional<Value> prop(NodeIndex s, NodeIndex t, std::string_view name) const {
    auto all = edges(s, t);
    if (all.size() != 1) return std::nullopt;
    for (auto& [k, v] : all[0])
      if (k == name_key(name)) return v;
    return std::nullopt;
  }
  // Runs one whole batch. A refused push returns its error at once, before the finish, so a failed
  // result can come from either step.
  Result<ConnectionBatchReport> run(ConflictHandling mode, std::vector<std::tuple<NodeIndex, NodeIndex, Row>> rows,
                                    bool first_load = false) {
    ConnectionBatch batch = new_connection_batch(rows.size());
    configure_connection_batch(batch, mode, first_load);
    for (auto& [s, t, props] : rows) TESSEL_TRY(push_connection_row(batch, g, "KNOWS", s, t, std::move(props)));
    return finish_connection_batch(std::move(batch), g, "KNOWS");
  }
};

// Each mode gets its own graph, seeded with one edge, and then a row for the same pair, which must
// merge into that edge rather than add a second.
TEST(ConnectionBatchTest, ConflictModesMergeIntoTheExistingRelationship) {
  struct Case {
    ConflictHandling mode;
    std::uint64_t created, updated;
    Value w, n;      // resulting "w" and "n"
    bool has_extra;  // the new key "x" was added
  };
  // Existing: w=1, n="old". Row: w=2, n="new", x=true.
  std::vector<Case> cases = {
      {ConflictHandling::Update, 0, 1, Value(2), Value("new"), true},
      {ConflictHandling::Preserve, 0, 1, Value(1), Value("old"), true},
      {ConflictHandling::Sum, 0, 1, Value(3), Value("new"), true},
      {ConflictHandling::Replace, 0, 1, Value(2), Value("new"), true},
      {ConflictHandling::Skip, 0, 0, Value(1), Value("old"), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(conflict_handling_name(tc.mode)));
    Fixture f;
    ASSERT_TRUE(f.run(ConflictHandling::Update, {{f.a, f.b, Row{{"w", Value(1)}, {"n", Value("old")}}}}).ok());
    auto report = f.run(tc.mode, {{f.a, f.b, Row{{"w", Value(2)}, {"n", Value("new")}, {"x", Value(true)}}}});
    ASSERT_TRUE(report.ok()) << report.error().to_string();
    EXPECT_EQ(report->created, tc.created);
    EXPECT_EQ(report->updated, tc.updated);
    ASSERT_EQ(f.edges(f.a, f.b).size(), 1u);
    // Under Sum the stored 1 and the incoming 2 give 3, while the text "n" cannot be added and
    // takes the incoming value.
    EXPECT_TRUE(same(*f.prop(f.a, f.b, "w"), tc.w));
    EXPECT_TRUE(same(*f.prop(f.a, f.b, "n"), tc.n));
    EXPECT_EQ(f.prop(f.a, f.b, "x").has_value(), tc.has_extra);
  }
}

TEST(ConnectionBatchTest, RowsOfOneFlushMeetEachOtherUnlessFirstLoad) {
  Fixture f;
  auto r = f.run(ConflictHandling::Update,
                 {{f.a, f.b, Row{{"w", Value(1)}}}, {f.a, f.b, Row{{"w", Value(5)}}}, {f.a, f.c, Row{}}});
  ASSERT_TRUE(r.ok());
  // The first row creates a to b, the second finds that edge and updates it to w=5, and the third
  // creates a to c: two created, one updated.
  EXPECT_EQ(r->created, 2u);
  EXPECT_EQ(r->updated, 1u);
  EXPECT_TRUE(same(*f.prop(f.a, f.b, "w"), Value(5)));

  Fixture g;
  // The mode is Update here too, yet both rows create an edge, because first_load turns off the
  // matching that the mode would act on.
  r = g.run(ConflictHandling::Update, {{g.a, g.b, Row{}}, {g.a, g.b, Row{}}}, /*first_load=*/true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->created, 2u);
  EXPECT_EQ(g.edges(g.a, g.b).size(), 2u) << "first load never matches: parallel relationships";

  Fixture h;
  r = h.run(ConflictHandling::Skip, {{h.a, h.b, Row{{"w", Value(1)}}}, {h.a, h.b, Row{{"w", Value(2)}}}});
  ASSERT_TRUE(r.ok());
  // The second row meets the first one's edge and is dropped, so w stays 1 and no update is
  // counted.
  EXPECT_EQ(r->created, 1u);
  EXPECT_EQ(r->updated, 0u);
  EXPECT_TRUE(same(*h.prop(h.a, h.b, "w"), Value(1)));
}

// Calls the summing rule directly. An integer and a float add up to a float in either order, 3 +
// 0.5 and 1.5 + 2 both giving 3.5; when either side is text, the incoming value replaces the
// existing one.
TEST(ConnectionBatchTest, SumMixesNumbersAndReplacesOtherValues) {
  struct Case {
    Value existing, incoming, expected;
  };
  std::vector<Case> cases = {
      {Value(3), Value(0.5), Value(3.5)},       {Value(1.5), Value(2), Value(3.5)}, {Value("text"), Value(4), Value(4)},
      {Value(4), Value("text"), Value("text")}, {Value(-7), Value(7), Value(0)},
  };
  for (const auto& tc : cases) {
    auto v = sum_property_values(tc.existing, tc.incoming, "w");
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(same(*v, tc.expected)) << static_cast<int>(tc.expected.tag());
  }
}

// The overflow comes in the last of three rows, after one that would create an edge and one whose
// sum still fits, so an unchanged graph shows that the earlier rows were not written either.
TEST(ConnectionBatchTest, SumOverflowFailsTheWholeBatchAndLeavesTheGraphUnchanged) {
  Fixture f;
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  ASSERT_TRUE(f.run(ConflictHandling::Update, {{f.a, f.b, Row{{"w", Value(max - 1)}}}}).ok());
  const std::uint64_t version = f.g.version;
  const std::uint64_t edges = storage::backend_edge_count(f.g.backend);
  auto r = f.run(ConflictHandling::Sum, {{f.a, f.c, Row{{"fresh_key", Value(1)}}},  // would be created
                                         {f.a, f.b, Row{{"w", Value(1)}}},          // max: fine
                                         {f.a, f.b, Row{{"w", Value(1)}}}});        // overflows
  ASSERT_FALSE(r.ok());
  // The left operand in the message is max, not the stored max - 1: the third row adds to the
  // second row's result, (max - 1) + 1, and only then leaves the range.
  EXPECT_EQ(r.error().to_string(),
            GraphError::argument("sum of property 'w' overflows a 64-bit integer: " + std::to_string(max) + " + 1")
                .to_string());
  EXPECT_EQ(f.g.version, version);
  EXPECT_EQ(storage::backend_edge_count(f.g.backend), edges);
  EXPECT_TRUE(f.edges(f.a, f.c).empty());
  EXPECT_TRUE(same(*f.prop(f.a, f.b, "w"), Value(max - 1)));
  EXPECT_FALSE(f.g.interner->contains(name_key("fresh_key"))) << "a refused flush interns nothing";

  auto low = sum_property_values(Value(std::numeric_limits<std::int64_t>::min()), Value(-1), "w");
  EXPECT_FALSE(low.ok());
}

TEST(ConnectionBatchTest, InternerCollisionRefusesTheRowAndWritesNothing) {
  Fixture f;
  // Puts another string under the key that "weight" maps to, so a later use of that name finds its
  // key already taken.
  f.g.interner.make_mut().insert_unchecked(name_key("weight"), "impostor");
  const std::uint64_t edges = storage::backend_edge_count(f.g.backend);
  ConnectionBatch batch = new_connection_batch(2);
  ASSERT_TRUE(push_connection_row(batch, f.g, "KNOWS", f.a, f.c, Row{{"ok", Value(1)}}).ok());
  // "fine" comes first in the row and has no conflict of its own, so it would be left in
  // pending_names if names were staged one by one as they were checked.
  auto r = push_connection_row(batch, f.g, "KNOWS", f.a, f.b, Row{{"fine", Value(1)}, {"weight", Value(1)}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), GraphErrorKind::InternerCollision);
  EXPECT_EQ(batch.rows.size(), 1u);
  EXPECT_FALSE(batch.pending_names.contains(name_key("fine"))) << "the refused row stages no name";
  EXPECT_EQ(storage::backend_edge_count(f.g.backend), edges);
  // The rows pushed before still apply.
  auto report = finish_connection_batch(std::move(batch), f.g, "KNOWS");
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->created, 1u);
}

TEST(ConnectionBatchTest, SizeClassesAndFlushingEveryThousandRows) {
  EXPECT_EQ(new_connection_batch(99).size_class, 0);
  EXPECT_EQ(new_connection_batch(999).size_class, 1);
  EXPECT_EQ(new_connection_batch(1000).size_class, 2);
  EXPECT_EQ(new_connection_batch(5000).flush_threshold, 1000u);
  EXPECT_EQ(new_connection_batch(5000).rows.capacity(), 1000u);

  DirGraph g = DirGraph::create();
  std::vector<NodeIndex> nodes;
  for (int i = 0; i < 1500; ++i) nodes.push_back(write_node_row(g, Value(i), Value::null(), "P", {}).value());
  ConnectionBatch batch = new_connection_batch(1500);
  configure_connection_batch(batch, ConflictHandling::Update, true);
  // Each node points to the next and the last wraps round to the first, 1499 to 0, so the 1500
  // rows name 1500 different pairs.
  for (int i = 0; i < 1500; ++i)
    ASSERT_TRUE(push_connection_row(batch, g, "NEXT", nodes[i], nodes[(i + 1) % 1500], Row{{"i", Value(i)}}).ok());
  // The push that fills the buffer to 1000 rows flushes it, which leaves 1500 - 1000 = 500
  // waiting; the finish writes those as the second flush.
  EXPECT_EQ(batch.flushes, 1u);
  EXPECT_EQ(batch.rows.size(), 500u);
  auto report = finish_connection_batch(std::move(batch), g, "NEXT");
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->created, 1500u);
  EXPECT_EQ(report->flushes, 2u);
  EXPECT_EQ(report->distinct_keys, 1u);
  EXPECT_EQ(report->buffer_capacity, 1000u);
  EXPECT_EQ(storage::backend_edge_count(g.backend), 1500u);
}

TEST(ConnectionBatchTest, NewRelationshipsRecordTheTypesTheyJoin) {
  Fixture f;
  NodeIndex q = write_node_row(f.g, Value("q"), Value("Q"), "Q", {}).value();
  ASSERT_TRUE(f.run(ConflictHandling::Update, {{f.a, f.b, {}}, {f.a, q, {}}}).ok());
  auto it = f.g.connection_type_metadata->find("KNOWS");
  ASSERT_NE(it, f.g.connection_type_metadata->end());
  const auto& joined = it->second;
  EXPECT_EQ(std::set<std::string>(joined.source_types.begin(), joined.source_types.end()),
            (std::set<std::string>{"P"}));
  EXPECT_EQ(std::set<std::string>(joined.target_types.begin(), joined.target_types.end()),
            (std::set<std::string>{"P", "Q"}));
}

// The value a property holds after a node row is merged, mode by mode: a
// new node takes the row's value, an existing one as its mode says.
TEST(ConnectionBatchTest, EffectiveMergeValueOfEachMode) {
  DirGraph g = DirGraph::create();
  const NodeIndex n =
      write_node_row(g, Value("n"), Value("N"), "P", {{"kept", Value(std::int64_t{1})}, {"gone", Value()}}).value();
  const std::vector<std::pair<InternedKey, Value>> row = {{name_key("kept"), Value(std::int64_t{2})},
                                                          {name_key("gone"), Value(std::int64_t{3})},
                                                          {name_key("null"), Value()}};
  struct Case {
    ConflictHandling mode;
    const char* property;
    Value want;
  };
  // Sum on "kept" expects 2, not 1 + 2 = 3: for a node row this mode takes the incoming value, as
  // Update does. Preserve lets the incoming 3 into "gone", since a stored null does not count as a
  // value to keep.
  const Case cases[] = {
      {ConflictHandling::Skip, "kept", Value(std::int64_t{1})},
      {ConflictHandling::Skip, "gone", Value()},
      {ConflictHandling::Replace, "kept", Value(std::int64_t{2})},
      {ConflictHandling::Replace, "null", Value()},
      {ConflictHandling::Preserve, "kept", Value(std::int64_t{1})},
      {ConflictHandling::Preserve, "gone", Value(std::int64_t{3})},
      {ConflictHandling::Update, "kept", Value(std::int64_t{2})},
      {ConflictHandling::Update, "null", Value()},
      {ConflictHandling::Sum, "kept", Value(std::int64_t{2})},
      {ConflictHandling::Sum, "missing", Value()},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(same(effective_merge_value(g, row, c.property, n, c.mode), c.want))
        << conflict_handling_name(c.mode) << " " << c.property;
  // Null incoming under update keeps the node's own value.
  const std::vector<std::pair<InternedKey, Value>> nulls = {{name_key("kept"), Value()}};
  EXPECT_TRUE(same(effective_merge_value(g, nulls, "kept", n, ConflictHandling::Update), Value(std::int64_t{1})));
  // A node that does not exist yet takes the incoming value, whatever the mode.
  EXPECT_TRUE(
      same(effective_merge_value(g, row, "kept", std::nullopt, ConflictHandling::Skip), Value(std::int64_t{2})));
}

TEST(ConnectionBatchTest, RefusesMissingEndpointsAndParsesModeNames) {
  Fixture f;
  ConnectionBatch batch = new_connection_batch(1);
  // The fixture holds three nodes, so index 999 names none, and the row is refused when pushed
  // rather than at the finish.
  EXPECT_FALSE(push_connection_row(batch, f.g, "KNOWS", f.a, 999, Row{}).ok());
  EXPECT_EQ(parse_conflict_handling("sum"), ConflictHandling::Sum);
  EXPECT_EQ(parse_conflict_handling("preserve"), ConflictHandling::Preserve);
  EXPECT_FALSE(parse_conflict_handling("merge").has_value());
}

}  // namespace
}  // namespace tessel::mutation::connection_batch_test
