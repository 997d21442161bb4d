#include "graph/languages/cypher/executor/match/scan_where_batches.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/executor/testing.h"

namespace tessel::cypher::exec {
namespace {

using testing::parse_pred;

// Twelve P nodes whose v column holds integers, a float, a text, a list, a
// null and a missing key.
class ScanWhereBatchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto result =
        execute_mut(graph_,
                    "UNWIND range(1, 12) AS i CREATE (:P {id: i, v: CASE i WHEN 3 THEN 2.5 WHEN 5 THEN 'five' "
                    "WHEN 7 THEN [7] WHEN 9 THEN null ELSE i END})",
                    {});
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    ASSERT_TRUE(execute_mut(graph_, "MATCH (p:P {id: 11}) REMOVE p.v", {}).ok());
    reader_ = std::make_unique<DirGraphReader>(graph_);
    ctx_.graph = reader_.get();
    const auto nodes = graph_.type_index.nodes_of_type("P");
    ASSERT_TRUE(nodes);
    nodes_.assign(nodes->begin(), nodes->end());
    ASSERT_EQ(nodes_.size(), 12u);
  }

  // The nodes the row evaluator keeps; false when some node's test fails.
  bool by_rows(const Predicate& where, std::vector<NodeIdx>& kept) {
    kept.clear();
    for (NodeIdx n : nodes_) {
      BindingRow row;
      row.nodes.emplace_back(var_, n);
      Result<Tri> t = evaluate_predicate(ctx_, where, row);
      if (!t.ok()) return false;
      if (*t == Tri::True) kept.push_back(n);
    }
    return true;
  }

  DirGraph graph_ = DirGraph::create();
  std::unique_ptr<DirGraphReader> reader_;
  ExecutionContext ctx_;
  std::string var_ = "p";
  std::vector<NodeIdx> nodes_;
};

// A batch keeps the nodes the rows keep, and is refused exactly when some
// node's test fails (the caller then raises that node's error by rows).
TEST_F(ScanWhereBatchesTest, KeepsWhatTheRowsKeepAndRefusesAFailingBatch) {
  const char* conditions[] = {"toInteger(p.v / 2) = 3",
                              "abs(p.v - 6) < 3 OR p.v IS NULL",
                              "p.v * 2 > 9",
                              "toString(p.v) STARTS WITH '1'",
                              "coalesce(p.v, 0) = 0",
                              "size(p.v) = 1",
                              "p.id < 5 AND size(p.v) = 4",
                              "p.id = 5 AND size(p.v) = 4",
                              "p.v <> p.v"};
  for (const char* text : conditions) {
    SCOPED_TRACE(text);
    const Predicate where = parse_pred(text);
    auto batches = ScanWhereBatches::make(ctx_, where, var_, nullptr, nodes_.size());
    ASSERT_NE(batches, nullptr);
    std::vector<NodeIdx> expected, kept;
    const bool rows_answer = by_rows(where, expected);
    EXPECT_EQ(batches->keep(nodes_, kept), rows_answer);
    if (rows_answer)
      EXPECT_EQ(kept, expected);
    else
      EXPECT_TRUE(kept.empty());
  }
}

// Conditions that read more than the scanned node's columns stay with the
// rows, and a short scan takes no batches.
TEST_F(ScanWhereBatchesTest, LeavesOtherVariablesAndShortScansToTheRows) {
  const Predicate other = parse_pred("q.v > 1");
  EXPECT_EQ(ScanWhereBatches::make(ctx_, other, var_, nullptr, nodes_.size()), nullptr);
  const Predicate both = parse_pred("p.v > q.v");
  EXPECT_EQ(ScanWhereBatches::make(ctx_, both, var_, nullptr, nodes_.size()), nullptr);
  if (!batch_checks_on()) {
    const Predicate mine = parse_pred("p.v > 1");
    EXPECT_EQ(ScanWhereBatches::make(ctx_, mine, var_, nullptr, 1), nullptr);
  }
}

}  // namespace
}  // namespace tessel::cypher::exec
