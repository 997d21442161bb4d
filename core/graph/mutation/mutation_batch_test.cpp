/*
 * Runs batches through push and finish on fresh graphs, then compares the report with what the
 * graph holds. The cases cover when flushes happen, what each conflict mode does to a stored node,
 * rows whose node is gone, and a name collision that must leave the graph as it was. The advisory
 * test needs no graph and works on hand-made counts.
 */
#include "graph/mutation/mutation_batch.h"

#include <gtest/gtest.h>

#include "graph/dir_graph/node_write.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/test_values.h"

namespace tessel::mutation {
namespace {

using storage::NodeIndex;
using storage::testing::same;
using Props = std::vector<std::pair<std::string, Value>>;

// A stored Null and a missing property both read as none, so checks made through this helper do
// not tell them apart.
std::optional<Value> prop(const DirGraph& g, NodeIndex n, std::string_view name) {
  auto v = storage::node_property_by_index(g.backend, n, name_key(name));
  if (v && v->tag() == ValueTag::Null) return std::nullopt;
  return v;
}

NodeRow node(int i, std::string type = "P") {
  return NodeRow{std::move(type), {{"i", Value(i)}}, Value(i), Value("t")};
}

TEST(MutationBatchTest, FlushesEveryThousandNodeRowsOnlyInTheLargeClass) {
  struct Case {
    std::uint64_t expected;
    int rows;
    std::uint64_t flushes_during_push, flushes;
  };
  // Expecting 1500 rows selects class 2: pushes flush at rows 1000 and 2000, and finishing writes
  // the last 500. Expecting 999 selects class 1, so all 1200 rows wait for the finish although
  // they exceed the estimate. The empty batch still reports one flush, because finishing always
  // flushes outside class 2.
  for (const Case& tc : {Case{1500, 2500, 2, 3}, Case{999, 1200, 0, 1}, Case{0, 0, 0, 1}}) {
    SCOPED_TRACE(tc.expected);
    DirGraph g = DirGraph::create();
    MutationBatch b = new_mutation_batch(tc.expected);
    for (int i = 0; i < tc.rows; ++i) ASSERT_TRUE(batch_push_row(b, node(i), g).ok());
    EXPECT_EQ(b.flushes, tc.flushes_during_push);
    if (tc.expected >= 1000) EXPECT_LE(b.node_rows.size(), 1000u) << "large batches buffer at most 1000 rows";
    auto report = finish_mutation_batch(std::move(b), g);
    ASSERT_TRUE(report.ok()) << report.error().to_string();
    EXPECT_EQ(report->nodes_created, static_cast<std::uint64_t>(tc.rows));
    EXPECT_EQ(report->flushes, tc.flushes);
    EXPECT_EQ(storage::backend_node_count(g.backend), static_cast<std::uint64_t>(tc.rows));
    auto listed = g.type_index.nodes_of_type("P");
    EXPECT_EQ(listed ? listed->size() : 0u, static_cast<std::size_t>(tc.rows));
  }
}

TEST(MutationBatchTest, UpdateModesAndTheProvisionalMarker) {
  struct Case {
    ConflictHandling mode;
    bool counted;
    std::optional<Value> a, b, provisional;
    Value title;
  };
  // Stored: a=1, b="keep", _provisional=true, title "old". Row: a=2, title "new".
  std::vector<Case> cases = {
      {ConflictHandling::Update, true, Value(2), Value("keep"), std::nullopt, Value("new")},
      {ConflictHandling::Sum, true, Value(2), Value("keep"), std::nullopt, Value("new")},
      {ConflictHandling::Preserve, true, Value(1), Value("keep"), Value(true), Value("old")},
      {ConflictHandling::Replace, true, Value(2), std::nullopt, std::nullopt, Value("new")},
      {ConflictHandling::Skip, false, Value(1), Value("keep"), Value(true), Value("old")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(conflict_handling_name(tc.mode)));
    DirGraph g = DirGraph::create();
    NodeIndex n = write_node_row(g, Value("x"), Value("old"), "P",
                                 NodeProperties{{"a", Value(1)}, {"b", Value("keep")}, {"_provisional", Value(true)}})
                      .value();
    // One expected row selects class 0, so the update stays in the buffer until the batch is
    // finished.
    MutationBatch batch = new_mutation_batch(1);
    ASSERT_TRUE(batch_push_row(batch, UpdateRow{{{"a", Value(2)}}, Value("new"), n, tc.mode}, g).ok());
    auto report = finish_mutation_batch(std::move(batch), g);
    ASSERT_TRUE(report.ok()) << report.error().to_string();
    // Preserve counts as an update although it changes nothing here, since the count follows rows
    // applied, not values altered. Only Skip leaves it at 0.
    EXPECT_EQ(report->nodes_updated, tc.counted ? 1u : 0u);
    auto check = [&](std::string_view name, const std::optional<Value>& want) {
      auto got = prop(g, n, name);
      ASSERT_EQ(got.has_value(), want.has_value()) << name;
      if (want) EXPECT_TRUE(same(*got, *want)) << name;
    };
    check("a", tc.a);
    check("b", tc.b);
    check("_provisional", tc.provisional);
    EXPECT_TRUE(same(*storage::backend_node_title(g.backend, n), tc.title));
  }
}

TEST(MutationBatchTest, RowForAVacantNodeIsDroppedUncounted) {
  DirGraph g = DirGraph::create();
  NodeIndex n = write_node_row(g, Value("x"), Value("t"), "P", {}).value();
  // The slot is emptied after its index was taken, so the first row names a node that existed
  // once, while 4242 was never created. Neither row causes an error.
  ASSERT_TRUE(storage::backend_remove_node(g.backend, n).ok());
  MutationBatch batch = new_mutation_batch(2);
  ASSERT_TRUE(batch_push_row(batch, UpdateRow{{{"a", Value(2)}}, std::nullopt, n, ConflictHandling::Update}, g).ok());
  ASSERT_TRUE(batch_push_row(batch, UpdateRow{{}, std::nullopt, 4242, ConflictHandling::Update}, g).ok());
  auto report = finish_mutation_batch(std::move(batch), g);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->nodes_updated, 0u);
}

TEST(MutationBatchTest, InternerCollisionRefusesTheFlushWithNothingWritten) {
  DirGraph g = DirGraph::create();
  NodeIndex n = write_node_row(g, Value("x"), Value("t"), "P", NodeProperties{{"a", Value(1)}}).value();
  // Stores another name under the key that clash maps to, so interning clash later has to fail.
  g.interner.make_mut().insert_unchecked(name_key("clash"), "impostor");
  const std::uint64_t nodes = storage::backend_node_count(g.backend);
  // The clash sits in the second node row. Were names checked only as each row is written, the
  // Fresh node would already exist by the time it surfaced.
  MutationBatch batch = new_mutation_batch(3);
  ASSERT_TRUE(batch_push_row(batch, node(1, "Fresh"), g).ok());
  ASSERT_TRUE(batch_push_row(batch, UpdateRow{{{"a", Value(9)}}, std::nullopt, n, ConflictHandling::Update}, g).ok());
  ASSERT_TRUE(batch_push_row(batch, NodeRow{"P", {{"clash", Value(1)}}, Value(2), Value::null()}, g).ok());
  auto report = finish_mutation_batch(std::move(batch), g);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind(), GraphErrorKind::InternerCollision);
  EXPECT_EQ(report.error().to_string(), interner_collision(name_key("clash"), "impostor", "clash").to_string());
  EXPECT_EQ(storage::backend_node_count(g.backend), nodes);
  EXPECT_TRUE(same(*prop(g, n, "a"), Value(1)));
  // Names that do not clash stay out of the interner as well when the flush is refused.
  EXPECT_FALSE(g.interner->contains(name_key("Fresh")));
}

TEST(MutationBatchTest, DuplicateEdgesAdvisory) {
  // In field order: 4 distinct keys, 10 rows seen, at most 3 copies, mode 0 (copies kept), not
  // keyed by properties, not capped.
  DuplicateEdgeStats s{4, 10, 3, 0, false, false};
  auto a = duplicate_edges_advisory(s, "KNOWS");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->code, "identical_rows");
  EXPECT_EQ(a->kind, 3);
  EXPECT_EQ(a->message.substr(0, 107),
            "relationship type 'KNOWS': 10 relationships were created on 4 distinct (source, target) pairs, with up "
            "to 3");
  // Each flag changes its own part of the sentence: capped adds the row limit, and
  // keyed_by_properties switches pairs to combinations.
  s.capped = true;
  s.keyed_by_properties = true;
  EXPECT_NE(duplicate_edges_advisory(s, "KNOWS")
                ->message.find("distinct (source, target, properties) combinations among the first 10 rows, with"),
            std::string::npos);
  // At most one copy means nothing was repeated, so no notice is due. Mode 1 then suppresses it
  // even with 5 copies, since the extra ones were not kept.
  s.max_copies = 1;
  EXPECT_FALSE(duplicate_edges_advisory(s, "KNOWS").has_value());
  s.max_copies = 5;
  s.distinct_mode = 1;
  EXPECT_FALSE(duplicate_edges_advisory(s, "KNOWS").has_value());
}

}  // namespace
}  // namespace tessel::mutation
