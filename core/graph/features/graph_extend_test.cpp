// extend: what a refused merge leaves in the receiving graph.
#include "graph/features/graph_extend.h"

#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "datatypes/value_text.h"
#include "graph/features/temporal/declare_validity.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/ontology/base/ontology_store.h"

namespace tessel::mutation {
namespace {

std::string count_of(const DirGraph& g, const std::string& statement) {
  cypher::exec::DirGraphQuery views(g);
  auto r = cypher::exec::execute_read(views.query(), statement, {});
  if (!r.ok()) return "error: " + r.error().to_string();
  return r->rows.empty() ? "" : value_to_text(r->rows.front().front());
}

// The source holds a concrete type written before the abstract one: the
// refusal comes before either is written, whatever the order of the types.
TEST(GraphExtendTest, AnAbstractClassRefusesTheMergeBeforeAnyNodeIsWritten) {
  DirGraph source = DirGraph::create();
  ASSERT_TRUE(cypher::exec::execute_mut(source, "CREATE (:Cat {id: 1}), (:Zoo {id: 2}), (:Cat {id: 3})", {}).ok());
  DirGraph target = DirGraph::create();
  auto store = std::make_shared<OntologyStore>();
  store->classes["Zoo"].abstract = true;
  store->classes["Aquarium"].is_a = "Zoo";
  target.ontology.ontology = store;

  auto refused = extend_graph(target, source, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "Invalid argument: add_nodes: 'Zoo' is an abstract ontology class \u2014 create one of: Aquarium");
  EXPECT_EQ(count_of(target, "MATCH (n) RETURN count(n)"), "0");

  // Without the ontology both types are merged.
  target.ontology.ontology.reset();
  auto merged = extend_graph(target, source, std::nullopt);
  ASSERT_TRUE(merged.ok()) << merged.error().to_string();
  EXPECT_EQ(merged->nodes_created, 3u);
}

DirGraph graph_of(const std::string& statement) {
  DirGraph g = DirGraph::create();
  auto made = cypher::exec::execute_mut(g, statement, {});
  EXPECT_TRUE(made.ok()) << made.error().to_string();
  return g;
}

void run(DirGraph& g, const std::string& statement) {
  auto r = cypher::exec::execute_mut(g, statement, {});
  ASSERT_TRUE(r.ok()) << statement << ": " << r.error().to_string();
}

// A violation of a type or a relationship type written after others
// refuses the merge before the first node is written.
TEST(GraphExtendTest, ALaterBucketsViolationRefusesTheMergeWithNothingWritten) {
  const DirGraph source = graph_of("CREATE (:Cat {id: 1})-[:LIVES]->(:Zoo {id: 2})");
  struct Case {
    const char* constraint;
    const char* refusal;
  };
  for (const Case& c : {
           Case{"CREATE CONSTRAINT FOR (n:Zoo) REQUIRE n.name IS NOT NULL",
                "a node with label 'Zoo' must have the property 'name' \u2014 the NOT NULL constraint on Zoo.name "
                "rejects the write. Supply a non-null 'name', or drop the requirement from the node type's schema."},
           Case{"CREATE CONSTRAINT FOR ()-[r:LIVES]-() REQUIRE r.since IS NOT NULL",
                "a relationship of type 'LIVES' must have the property 'since' \u2014 the NOT NULL constraint on "
                "LIVES.since rejects the write. Supply a non-null 'since', or drop the constraint."},
       }) {
    DirGraph target = DirGraph::create();
    run(target, c.constraint);
    auto refused = extend_graph(target, source, std::nullopt);
    ASSERT_FALSE(refused.ok()) << c.constraint;
    EXPECT_EQ(refused.error().to_string(), c.refusal);
    EXPECT_EQ(count_of(target, "MATCH (n) RETURN count(n)"), "0") << c.constraint;
  }
}

// A declared label a node gains is judged, before anything is written, on
// the bounds the merge leaves the node with under the mode.
TEST(GraphExtendTest, DeclaredLabelsAreJudgedOnTheMergedBoundsBeforeAnyWrite) {
  const DirGraph source =
      graph_of("CREATE (:Cat {id: 1}), (:Dog:Member {id: 5, start: date('2021-01-01'), stop: date('2020-01-01')})");
  auto target_with_dog = [] {
    DirGraph g = graph_of("CREATE (:Dog {id: 5, start: date('2019-01-01'), stop: date('2020-01-01')})");
    temporal::insert_validity_declaration(g, temporal::DeclarationTarget{false, "Member", std::nullopt},
                                          temporal::TemporalConfig{"start", "stop"}, std::nullopt);
    return g;
  };
  // Skip keeps the stored bounds, which are sound.
  DirGraph kept = target_with_dog();
  auto skipped = extend_graph(kept, source, std::string("skip"));
  ASSERT_TRUE(skipped.ok()) << skipped.error().to_string();
  EXPECT_EQ(skipped->labels_unioned, 1u);
  // Update takes the incoming, inverted, bounds: nothing is written, not even
  // the type written before.
  for (const char* mode : {"update", "replace"}) {
    DirGraph target = target_with_dog();
    auto refused = extend_graph(target, source, std::string(mode));
    ASSERT_FALSE(refused.ok()) << mode;
    EXPECT_EQ(refused.error().to_string(),
              "Invalid argument: extend: node '5', the from bound 2021-01-01 ('start') is after the to bound "
              "2020-01-01 ('stop'), an inverted interval under convention 'closed'")
        << mode;
    EXPECT_EQ(count_of(target, "MATCH (n) RETURN count(n)"), "1") << mode;
  }
}

// Nodes left with an empty interval under a label they gain are written and
// counted in one warning that names the first.
TEST(GraphExtendTest, EmptyIntervalsOfGainedLabelsGiveOneWarning) {
  const DirGraph source = graph_of(
      "CREATE (:Cat:Member {id: 1, start: date('2020-01-01'), stop: date('2020-01-01')}), "
      "(:Cat:Member {id: 2, start: date('2020-01-01'), stop: date('2021-01-01')}), "
      "(:Cat:Member {id: 3, start: date('2020-05-01'), stop: date('2020-05-01')})");
  DirGraph target = DirGraph::create();
  temporal::insert_validity_declaration(target, temporal::DeclarationTarget{false, "Member", std::nullopt},
                                        temporal::TemporalConfig{"start", "stop", temporal::Convention::HalfOpen},
                                        std::nullopt);
  auto merged = extend_graph(target, source, std::nullopt);
  ASSERT_TRUE(merged.ok()) << merged.error().to_string();
  EXPECT_EQ(merged->nodes_created, 3u);
  const std::string expected =
      "2 of 3 rows written have an empty interval under convention 'half_open' (the from bound equals the to "
      "bound) and are valid at no instant; the first is node '1'. They are stored and counted in "
      "db.temporal.declarations() as empty_rows.";
  EXPECT_EQ(std::count(merged->warnings.begin(), merged->warnings.end(), expected), 1)
      << ::testing::PrintToString(merged->warnings);
}

// Whether a (connection type, source type) pair is a first load is settled
// before any write: a bucket of another target type is still appended after
// the first bucket recorded the pair.
TEST(GraphExtendTest, AFirstLoadPairStaysAFirstLoadForEveryBucket) {
  const DirGraph source =
      graph_of("CREATE (a:Cat {id: 1})-[:KNOWS]->(:Cat {id: 2}), (a)-[:KNOWS]->(d:Dog {id: 3}), (a)-[:KNOWS]->(d)");
  DirGraph target = DirGraph::create();
  auto merged = extend_graph(target, source, std::nullopt);
  ASSERT_TRUE(merged.ok()) << merged.error().to_string();
  EXPECT_EQ(merged->edges_created, 3u);
  EXPECT_EQ(merged->edges_updated, 0u);
  EXPECT_EQ(count_of(target, "MATCH (:Cat)-[r:KNOWS]->(:Dog) RETURN count(r)"), "2");
  // The merge counts no identical rows.
  for (const std::string& w : merged->warnings) EXPECT_EQ(w.find("identical"), std::string::npos) << w;
}

}  // namespace
}  // namespace tessel::mutation
