#include <gtest/gtest.h>

#include <atomic>

#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/schema/typed_constraints.h"

namespace tessel::cypher::exec {
namespace {

// Declaring a PROPERTY TYPE constraint on a relationship type scans every
// stored relationship of the type under the statement's deadline and cancel
// flag; a stop refuses the declaration and installs nothing.
TEST(RelationshipPropertyTypeDeclaration, StopsAtTheDeadlineAndInstallsNothing) {
  SharedDirGraph graph = make_cow<DirGraph>(DirGraph::create());
  ASSERT_TRUE(execute_mut(dir_graph_make_mut(graph), "CREATE (a:P)-[:R {w: 1}]->(b:P), (a)-[:R {w: 2}]->(b)", {}).ok());
  DirGraph& g = dir_graph_make_mut(graph);
  const auto& installed = g.constraint_registries.rel_ddl_property_type_constraints;

  const QueryDeadline passed{QueryDeadline::Clock::now() - std::chrono::seconds(1), nullptr};
  auto stopped = declare_relationship_property_type(g, "R", "w", DeclaredPropertyType::Integer, passed);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(failure_message(stopped.error()),
            "declaring a constraint on relationship type 'R' was interrupted after 0 relationships: the declaration "
            "is verified against the existing data, which is a scan of every relationship of the type. Nothing was "
            "installed. Raise the timeout, or declare the constraint before loading the data.");
  EXPECT_FALSE(installed.contains("R"));

  const std::atomic<bool> cancelled{true};
  EXPECT_FALSE(
      declare_relationship_property_type(g, "R", "w", DeclaredPropertyType::Integer, {std::nullopt, &cancelled}).ok());
  EXPECT_FALSE(installed.contains("R"));

  // A type without relationships reads nothing, so nothing stops it.
  auto empty = declare_relationship_property_type(g, "NONE", "w", DeclaredPropertyType::Integer, passed);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());

  auto whole = declare_relationship_property_type(g, "R", "w", DeclaredPropertyType::Integer);
  ASSERT_TRUE(whole.ok());
  EXPECT_FALSE(whole->has_value());
  EXPECT_TRUE(installed.contains("R"));
}

}  // namespace
}  // namespace tessel::cypher::exec
