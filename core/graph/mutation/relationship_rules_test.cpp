/*
 * Exercises the end-of-unit judging on small graphs, mostly by filling the pending lists by hand
 * and calling enforce_relationship_requirements through run. The tests cover node requirements, a
 * removal that breaks a transitive closure, symmetry with rules switched on and off, and the
 * entries that real batches add to the lists. Each run empties the lists, so a test that judges
 * again must fill them again, while warnings gather in the fixture's report.
 */
#include "graph/mutation/relationship_rules.h"

#include <gtest/gtest.h>

#include "graph/dir_graph/node_write.h"
#include "graph/mutation/connection_batch.h"
#include "graph/mutation/mutation_batch.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"

namespace tessel::mutation::relationship_rules_test {
namespace {

using storage::NodeIndex;

struct Fixture {
  DirGraph g = DirGraph::create();
  OntologyStore store;
  PendingRelationshipChecks pending;
  OntologyFindingSink report;
  Fixture() {
    store.classes["Person"];
    store.classes["Employee"].is_a = "Person";
    store.classes["Rock"];
    // Without this flag the lists would be emptied and nothing judged.
    pending.relationship_rules_active = true;
  }
  NodeIndex node(std::string type, NodeProperties props = {}) {
    // The counter is shared by all fixtures, so ids do not repeat even when one test builds
    // several graphs.
    static int next = 0;
    return write_node_row(g, Value(++next), Value::null(), type, std::move(props)).value();
  }
  void connect(std::string type, NodeIndex s, NodeIndex t) {
    // No pending lists are attached to this batch, so what it writes is not recorded and each test
    // decides what counts as touched.
    ConnectionBatch b = new_connection_batch(1);
    configure_connection_batch(b, ConflictHandling::Update, true);
    ASSERT_TRUE(push_connection_row(b, g, type, s, t, {}).ok());
    ASSERT_TRUE(finish_connection_batch(std::move(b), g, type).ok());
  }
  // The refusal's message, or none.
  std::optional<std::string> run() {
    refusal = enforce_relationship_requirements(g, pending, store, report);
    if (!refusal) return std::nullopt;
    return refusal->to_string();
  }
  std::optional<GraphError> refusal;
};

TEST(RelationshipRulesTest, RequiredAndMinimumOnDomainNodesOnly) {
  Fixture f;
  auto& decl = f.store.relationships["WORKS_AT"];
  decl.domain = "Person";
  decl.required = true;
  decl.cardinality.emplace();
  decl.cardinality->min = 2;
  decl.enforcement = EnforcementLevel::Warn;
  NodeIndex e = f.node("Employee");
  NodeIndex rock = f.node("Rock");
  NodeIndex stub = f.node("Person", NodeProperties{{"_provisional", Value(true)}});
  // The employee is listed twice but judged once, the rock is outside the domain and the stub is
  // let off. What remains is one node with no relationship against a minimum of 2, which breaks
  // both rules.
  f.pending.added_nodes = {e, rock, stub, e};
  EXPECT_FALSE(f.run().has_value());
  EXPECT_EQ(f.report.warnings.size(), 2u) << "required_relationship and min_cardinality for the employee only";
  EXPECT_TRUE(f.pending.added_nodes.empty());

  decl.enforcement = EnforcementLevel::Error;
  Fixture g2;
  // The store is copied after the level was raised, because decl refers to the entry inside
  // f.store.
  g2.store = f.store;
  NodeIndex p = g2.node("Person");
  g2.pending.added_nodes = {p};
  // Both rules are broken again, now at error level; the refusal names the required relationship,
  // which is recorded first.
  auto msg = g2.run();
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(*msg,
            "ontology violation (required_relationship): a 'Person' node holds no outgoing 'WORKS_AT' "
            "relationship, which the declaration requires (enforcement: error)");
  ASSERT_TRUE(g2.refusal->is<GraphError::OntologyViolation>());
  EXPECT_EQ(g2.refusal->as<GraphError::OntologyViolation>()->rule, "required_relationship");

  // Connected within the same unit of work: no finding.
  Fixture g3;
  g3.store = f.store;
  // The minimum of 2 has to go, since the single relationship made below would still fall short of
  // it.
  g3.store.relationships["WORKS_AT"].cardinality.reset();
  NodeIndex q = g3.node("Person");
  NodeIndex co = g3.node("Rock");
  g3.connect("WORKS_AT", q, co);
  g3.pending.added_nodes = {q};
  EXPECT_FALSE(g3.run().has_value());
}

TEST(RelationshipRulesTest, RemovingTheDirectLinkOfATransitiveChain) {
  Fixture f;
  auto& decl = f.store.relationships["PART_OF"];
  decl.transitive = true;
  decl.enforcement = EnforcementLevel::Error;
  NodeIndex a = f.node("Rock"), b = f.node("Rock"), c = f.node("Rock");
  f.connect("PART_OF", a, b);
  f.connect("PART_OF", b, c);
  // With this link the closure over a, b and c is complete, so its removal is the only breach.
  f.connect("PART_OF", a, c);
  auto it = storage::backend_edges_connecting(f.g.backend, a, c);
  auto edge = it.next();
  ASSERT_TRUE(edge.has_value());
  ASSERT_TRUE(storage::backend_remove_edge(f.g.backend, edge->index).has_value());
  // The backend call above bypasses the batches, so the removal is entered by hand. Judging it
  // finds b among the remaining targets of a, sees b lead to c, and asks for the direct link
  // again.
  f.pending.removed_edges = {{name_key("PART_OF"), a, c}};
  auto msg = f.run();
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(*msg,
            "ontology violation (transitive): 'PART_OF' runs from a 'Rock' node through a 'Rock' node to a "
            "'Rock' node, but the stored closure holds no direct 'PART_OF' between the first and the last "
            "(enforcement: error)");
}

TEST(RelationshipRulesTest, SymmetricAndInactiveRules) {
  Fixture f;
  f.store.relationships["KNOWS"].symmetric = true;
  f.store.relationships["KNOWS"].enforcement = EnforcementLevel::Error;
  NodeIndex a = f.node("Person"), b = f.node("Person");
  f.connect("KNOWS", a, b);
  auto it = storage::backend_edges_connecting(f.g.backend, a, b);
  storage::EdgeIndex e = it.next()->index;
  f.pending.added_edges = {e};
  f.pending.relationship_rules_active = false;
  EXPECT_FALSE(f.run().has_value());
  EXPECT_TRUE(f.pending.added_edges.empty()) << "inactive rules empty the lists";

  f.pending.relationship_rules_active = true;
  // The inactive run above dropped the entry, so it has to be listed again.
  f.pending.added_edges = {e};
  auto msg = f.run();
  ASSERT_TRUE(msg.has_value());
  EXPECT_NE(msg->find("has no reverse 'KNOWS' back"), std::string::npos) << *msg;
  f.connect("KNOWS", b, a);
  // The same relationship is judged afresh because each run builds its own checker; this time the
  // reverse is stored.
  f.pending.added_edges = {e};
  EXPECT_FALSE(f.run().has_value());
}

TEST(RelationshipRulesTest, BatchesRecordWhatTheyTouched) {
  Fixture f;
  f.store.relationships["WORKS_AT"].domain = "Person";
  f.store.relationships["WORKS_AT"].required = true;
  f.store.relationships["WORKS_AT"].enforcement = EnforcementLevel::Error;
  MutationBatch nodes = new_mutation_batch(2);
  // Attaching the lists makes the batch record the nodes it creates.
  nodes.pending = &f.pending;
  ASSERT_TRUE(batch_push_row(nodes, NodeRow{"Person", {}, Value("p"), Value::null()}, f.g).ok());
  ASSERT_TRUE(batch_push_row(nodes, NodeRow{"Rock", {}, Value("r"), Value::null()}, f.g).ok());
  ASSERT_TRUE(finish_mutation_batch(std::move(nodes), f.g).ok());
  ASSERT_EQ(f.pending.added_nodes.size(), 2u);
  // This relies on the nodes being listed in the order of their rows, the Person first.
  const NodeIndex p = f.pending.added_nodes[0], r = f.pending.added_nodes[1];

  ConnectionBatch edges = new_connection_batch(1);
  edges.pending = &f.pending;
  ASSERT_TRUE(push_connection_row(edges, f.g, "WORKS_AT", p, r, {}).ok());
  ASSERT_TRUE(finish_connection_batch(std::move(edges), f.g, "WORKS_AT").ok());
  EXPECT_EQ(f.pending.added_edges.size(), 1u);
  // This run also empties the lists, so the counts after the replacement below start from zero.
  EXPECT_FALSE(f.run().has_value()) << "the node got its relationship within the unit of work";

  ConnectionBatch replace = new_connection_batch(1);
  replace.pending = &f.pending;
  configure_connection_batch(replace, ConflictHandling::Replace, false);
  ASSERT_TRUE(push_connection_row(replace, f.g, "WORKS_AT", p, r, {}).ok());
  ASSERT_TRUE(finish_connection_batch(std::move(replace), f.g, "WORKS_AT").ok());
  // Replacing a stored relationship is recorded as one removal and one addition.
  EXPECT_EQ(f.pending.removed_edges.size(), 1u);
  EXPECT_EQ(f.pending.added_edges.size(), 1u);
  // The removal entry has p judged again, but the replacement is already stored, so the count is 1
  // and the requirement holds.
  EXPECT_FALSE(f.run().has_value());
}

}  // namespace
}  // namespace tessel::mutation::relationship_rules_test
