/*
 * Creates one Task-to-Person relationship and puts the relationship type check through its
 * outcomes: no scope, a scope naming either end, scopes naming neither, and a type the graph has
 * never seen. Refusals are compared as whole messages.
 */
#include "graph/languages/cypher/executor/writes/write_scope.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"

namespace tessel::cypher::exec {
namespace {

// Statements on a whole relationship type (its indexes and constraints) pass
// when one of its recorded endpoint types is in the scope.
TEST(WriteScope, RelationshipTypes) {
  SharedDirGraph graph = make_cow<DirGraph>(DirGraph::create());
  ASSERT_TRUE(execute_mut(dir_graph_make_mut(graph), "CREATE (:Task)-[:FOR]->(:Person)", {}).ok());
  const DirGraph& g = *graph;
  EXPECT_TRUE(check_relationship_type_write_scope(g, std::nullopt, "FOR").ok());
  EXPECT_TRUE(check_relationship_type_write_scope(g, WriteScope{"Person"}, "FOR").ok());
  EXPECT_TRUE(check_relationship_type_write_scope(g, WriteScope{"Task"}, "FOR").ok());
  // Plan is given before Note but the message lists Note first, because the set sorts its names.
  // The empty scope leaves the parentheses empty.
  const std::pair<WriteScope, std::string> refused[] = {
      {WriteScope{"Plan", "Note"},
       "write scope violation: relationship type 'FOR' has no endpoint type in the allowed write set (Note, Plan)"},
      {WriteScope{}, "write scope violation: relationship type 'FOR' has no endpoint type in the allowed write set ()"},
  };
  for (const auto& [scope, message] : refused)
    EXPECT_EQ(failure_message(check_relationship_type_write_scope(g, scope, "FOR").error()), message);
  // Task is in the scope, yet NEVER has no recorded endpoint types that could match it.
  EXPECT_EQ(failure_message(check_relationship_type_write_scope(g, WriteScope{"Task"}, "NEVER").error()),
            "write scope violation: relationship type 'NEVER' has no endpoint type in the allowed write set (Task)");
}

}  // namespace
}  // namespace tessel::cypher::exec
