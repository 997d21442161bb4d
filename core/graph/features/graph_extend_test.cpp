// extend: what a refused merge leaves in the receiving graph.
#include "graph/features/graph_extend.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "datatypes/value_text.h"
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

}  // namespace
}  // namespace tessel::mutation
