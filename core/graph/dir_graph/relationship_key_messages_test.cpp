/*
 * Compares the whole ambiguity message with a literal, on a small graph created through Cypher, so
 * a change to its wording, the member count or the endpoint text shows up here.
 */
#include "graph/dir_graph/relationship_key_messages.h"

#include <gtest/gtest.h>

#include "graph/dir_graph/dir_graph.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::mutation {
namespace {

TEST(RelationshipKeyMessages, AmbiguityNamesTheRowTheGroupTheReasonAndTheType) {
  DirGraph g = DirGraph::create();
  // Makes two KNOWS from 1 to 2, plus a LIKES and a reversed KNOWS that would raise the count to 3
  // or 4 if type or direction were ignored.
  auto made = cypher::exec::execute_mut(g,
                                        "CREATE (a:Person {id: 1})-[:KNOWS]->(b:Person {id: 2}), (a)-[:KNOWS]->(b), "
                                        "(a)-[:LIKES]->(b), (b)-[:KNOWS]->(a)",
                                        {});
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  // The call below addresses nodes by slot, so this first confirms that the node with id 1 sits in
  // slot 0.
  ASSERT_EQ(storage::backend_node_id(g.backend, 0), Value(std::int64_t{1}));
  // Only KNOWS from 1 to 2 belongs to the group: not LIKES, not the reverse.
  EXPECT_EQ(relationship_key_ambiguity_message(g, "KNOWS", 0, 1, "row 3", kRowGivesNoKeyValue),
            "row 3 is ambiguous: 2 'KNOWS' relationships connect (Person id=1) to (Person id=2), and the row gives "
            "no key value. A parallel group is written only through a key property whose value is unique within the "
            "group: pass relationship_keys={'KNOWS': '<property>'} and give each row its key");
}

}  // namespace
}  // namespace tessel::mutation
