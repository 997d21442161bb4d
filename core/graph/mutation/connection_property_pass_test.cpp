/*
 * Checks connection_property_pass and effective_connection_values against a graph that stores one
 * KNOWS relationship a->b with w = 1, under a constraint that w must not be null. The fixture
 * fills a batch's "w" column row by row, all rows on that same pair, so a row's outcome depends on
 * whether the stored value or an earlier row counts as its previous one. The tests vary write mode
 * and conflict handling, then row order, then the "sum" arithmetic and its overflow.
 */
#include "graph/mutation/connection_property_pass.h"

#include <gtest/gtest.h>

#include <limits>

#include "graph/dir_graph/node_write.h"
#include "graph/storage/test_values.h"

namespace tessel::mutation::connection_property_pass_test {
namespace {

using storage::testing::same;

struct Fixture {
  DirGraph g = DirGraph::create();
  storage::NodeIndex a = 0, b = 0;
  ConstraintRegistries registries;
  GateContext ctx;
  ConnectionBatchSpec spec;
  std::vector<std::optional<Value>> w_column;  // the batch's "w" column, one cell per row

  Fixture(EdgeWriteMode mode, ConflictHandling conflict) {
    a = write_node_row(g, Value("a"), Value::null(), "P", {}).value();
    b = write_node_row(g, Value("b"), Value::null(), "P", {}).value();
    // Stored KNOWS a->b with w = 1.
    ConnectionBatch batch = new_connection_batch(1);
    EXPECT_TRUE(push_connection_row(batch, g, "KNOWS", a, b, {{"w", Value(1)}}).ok());
    EXPECT_TRUE(finish_connection_batch(std::move(batch), g, "KNOWS").ok());
    registries.rel_ddl_not_null_constraints = {{"KNOWS", "w"}};
    ctx.connection_type = "KNOWS";
    ctx.has_registry_constraints = true;
    ctx.constrained_names = {"w"};
    spec.connection_type = "KNOWS";
    spec.property_columns = {"w"};
    spec.edge_write_mode = mode;
    spec.conflict_handling = conflict;
    // Reads w_column through `this` at call time, so tests may swap the cells after construction,
    // but a copied or moved fixture would still read the original's column.
    spec.row_source = [this](std::size_t row, std::size_t) { return w_column[row]; };
  }
  std::optional<GraphError> run(std::vector<std::optional<Value>> cells) {
    w_column = std::move(cells);
    // Cleared so that a second run on one fixture does not keep rows of a longer earlier batch,
    // whose numbers would index past w_column.
    spec.index_rows.clear();
    for (std::size_t i = 0; i < w_column.size(); ++i) spec.index_rows.emplace_back(i, a, b);
    return connection_property_pass(spec, g, ctx, registries);
  }
};

TEST(ConnectionPropertyPassTest, StoredValuesCountOnlyWhenMerging) {
  struct Case {
    EdgeWriteMode mode;
    ConflictHandling conflict;
    std::optional<Value> cell;
    bool refused;
  };
  // With w = 1 stored, a row without w passes only where the merge keeps that 1. Conflict mode
  // Replace drops it even when merging, and write modes Replace and Append do not count it at all.
  std::vector<Case> cases = {
      {EdgeWriteMode::Merge, ConflictHandling::Update, std::nullopt, false},
      {EdgeWriteMode::Merge, ConflictHandling::Skip, Value::null(), false},
      {EdgeWriteMode::Merge, ConflictHandling::Replace, std::nullopt, true},
      {EdgeWriteMode::Replace, ConflictHandling::Update, std::nullopt, true},
      {EdgeWriteMode::Append, ConflictHandling::Skip, std::nullopt, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.mode) * 10 + static_cast<int>(tc.conflict));
    Fixture f(tc.mode, tc.conflict);
    auto m = f.run({tc.cell});
    EXPECT_EQ(m.has_value(), tc.refused);
    if (m) EXPECT_TRUE(m->is<GraphError::ConstraintViolation>()) << m->to_string();
  }
}

// Order decides: {3, absent} passes because row 1 takes over 3, while {absent, 3} is refused at
// row 0, although the pair would end up with w = 3.
TEST(ConnectionPropertyPassTest, EarlierRowsOfTheBatchActAsPrevious) {
  Fixture f(EdgeWriteMode::Replace, ConflictHandling::Update);
  EXPECT_FALSE(f.run({Value(3), std::nullopt}).has_value()) << "the second row inherits the first row's w";
  EXPECT_TRUE(f.run({std::nullopt, Value(3)}).has_value()) << "the first row alone has no w";
}

TEST(ConnectionPropertyPassTest, SumMergesPerSlot) {
  Fixture f(EdgeWriteMode::Merge, ConflictHandling::Sum);
  // Slot 0, the constrained name "w", reads column 0 of the row.
  std::vector<std::optional<std::size_t>> index = {0};
  const std::vector<std::string> names = {"w"};
  struct Case {
    std::optional<Value> row;
    Value previous;
    std::optional<Value> expected;  // none: refused
  };
  // An Int64 and a double add up (0.5 + 5 = 5.5), a previous value that is no number gives way to
  // the row's, and an absent cell keeps the previous one. The last two cases step one past either
  // end of the Int64 range.
  const Case cases[] = {
      {Value(0.5), Value(5), Value(5.5)},
      {Value(7), Value("s"), Value(7)},
      {std::nullopt, Value(2), Value(2)},
      {Value(1), Value(std::numeric_limits<std::int64_t>::max()), std::nullopt},
      {Value(-1), Value(std::numeric_limits<std::int64_t>::min()), std::nullopt},
  };
  for (const Case& tc : cases) {
    f.w_column = {tc.row};
    auto v = effective_connection_values(f.spec, 0, index, {tc.previous}, true, names);
    ASSERT_EQ(v.ok(), tc.expected.has_value());
    if (v.ok()) {
      EXPECT_TRUE(same(*(*v)[0], *tc.expected));
    } else {
      EXPECT_NE(v.error().to_string().find("overflows a 64-bit integer"), std::string::npos);
    }
  }
}

TEST(ConnectionPropertyPassTest, SumOverflowRefusesTheBatchLikeTheWrite) {
  Fixture f(EdgeWriteMode::Replace, ConflictHandling::Sum);
  // Write mode Replace leaves the stored 1 out, so row 0 holds the maximum unchanged and the
  // overflow comes from row 1 adding 1 to it.
  auto m = f.run({Value(std::numeric_limits<std::int64_t>::max()), Value(1)});
  ASSERT_TRUE(m.has_value());
  EXPECT_NE(m->to_string().find("overflows a 64-bit integer"), std::string::npos) << m->to_string();
}

}  // namespace
}  // namespace tessel::mutation::connection_property_pass_test
