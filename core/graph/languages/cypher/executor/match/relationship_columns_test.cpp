#include "graph/languages/cypher/executor/match/relationship_columns.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/property_tests.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::cypher::exec {
namespace {

class RelationshipColumnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_relationship_columns();
    write(
        "CREATE (a:N {id: 1}), (b:N {id: 2}), "
        "(a)-[:T {w: 3}]->(b), (a)-[:T {w: 2.5}]->(b), (a)-[:T {w: 'x'}]->(b), (a)-[:T {w: null}]->(b), "
        "(a)-[:T]->(b), (a)-[:T {w: [1, 2]}]->(b), (a)-[:T {w: 'x'}]->(b), (a)-[:U {w: 9}]->(b), "
        "(a)-[:T {w: -4}]->(b), (a)-[:T {w: 'gone'}]->(b)");
    write("MATCH ()-[r:T {w: 'gone'}]->() DELETE r");
  }
  void TearDown() override { forget_relationship_columns(); }

  void write(const std::string& statement) {
    auto result = execute_mut(graph, statement, {});
    ASSERT_TRUE(result.ok()) << result.error().to_string();
  }
  static std::uint64_t type(std::string_view name) { return name_key(name).value; }
  // The column once the reads have paid for it (each call counts one read).
  const RelationshipColumn* column(std::string_view rel_type, std::string_view key) {
    for (int i = 0; i < 1000; ++i)
      if (const RelationshipColumn* c = relationship_column(graph, type(rel_type), key)) return c;
    return nullptr;
  }

  DirGraph graph = DirGraph::create();
};

// Every relationship reads from the columns what the stored entries give,
// through r.key and through a relationship filter, for cells of each kind,
// another type's relationships and a deleted one.
TEST_F(RelationshipColumnsTest, ReadsAnswerAsTheStoredEntries) {
  const RelationshipColumn* t = column("T", "w");
  ASSERT_NE(t, nullptr);
  using Cell = RelationshipColumn::Cell;
  const Cell expected[] = {Cell::Int,   Cell::Float, Cell::Text,  Cell::Null, Cell::Null,
                           Cell::Other, Cell::Text,  Cell::Other, Cell::Int,  Cell::Other};
  for (std::uint32_t e = 0; e < 10; ++e) EXPECT_EQ(t->cell(e), expected[e]) << "slot " << e;
  EXPECT_EQ(t->texts.size(), 1u);  // one entry for both 'x'
  EXPECT_EQ(t->cell(1000), Cell::Other);

  const DirGraphReader plain(graph), columns(graph, true);
  EdgePredicate over;
  over.data = EdgePredicate::Property{"w", EdgeCompareOp::Gt, Value(std::int64_t{2})};
  EdgePredicate missing;
  missing.data = EdgePredicate::PropertyIsNull{"w"};
  EdgePredicate either;
  either.data = EdgePredicate::Or{{over, missing}};
  const RelEdgeFilter filter{either, FilterAnchor::Source};
  ColumnEdgeFilter column_filter(graph, filter);
  for (std::uint32_t e = 0; e < 10; ++e) {
    SCOPED_TRACE(e);
    EXPECT_EQ(columns.relationship_property(e, "w", nullptr), plain.relationship_property(e, "w", nullptr));
    EXPECT_EQ(column_filter(e, false), evaluate_relationship_filter(graph, either, e, true) == Tri::True);
  }
}

// A key stored twice, null first: r.key reads the null, a filter the value
// after it. The column holds neither, so each read keeps its own answer.
TEST_F(RelationshipColumnsTest, AKeyStoredTwiceTakesTheFullRules) {
  // Slot 4 stores no w: a null, then a value.
  graph.bump_version();
  storage::EdgeRecord* rec = storage::backend_edge_record_mut(graph.backend, 4);
  ASSERT_NE(rec, nullptr);
  rec->properties.push_back(storage::KeyValue{name_key("w"), Value()});
  rec->properties.push_back(storage::KeyValue{name_key("w"), Value(std::int64_t{7})});
  const RelationshipColumn* t = column("T", "w");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->cell(4), RelationshipColumn::Cell::Other);
  const DirGraphReader plain(graph), columns(graph, true);
  EXPECT_EQ(columns.relationship_property(4, "w", nullptr), plain.relationship_property(4, "w", nullptr));
  EdgePredicate over;
  over.data = EdgePredicate::Property{"w", EdgeCompareOp::Gt, Value(std::int64_t{5})};
  const RelEdgeFilter filter{over, FilterAnchor::Source};
  ColumnEdgeFilter column_filter(graph, filter);
  EXPECT_TRUE(column_filter(4, false));
}

// A write makes a new state: its reads never take the column of the state
// before, and the columns of that state go.
TEST_F(RelationshipColumnsTest, AWriteStartsAfresh) {
  const RelationshipColumn* before = column("T", "w");
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->int_at(0), 3);
  write("MATCH ()-[r:T {w: 3}]->() SET r.w = 30");
  const RelationshipColumn* after = column("T", "w");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->int_at(0), 30);
  // Another type's relationships have a column of their own.
  const RelationshipColumn* u = column("U", "w");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->cell(7), RelationshipColumn::Cell::Int);
  EXPECT_EQ(u->cell(0), RelationshipColumn::Cell::Other);
}

}  // namespace
}  // namespace tessel::cypher::exec
