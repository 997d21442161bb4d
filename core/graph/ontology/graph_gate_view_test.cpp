/*
 * Runs the gate and the key constraint reader on a real in-memory DirGraph. The fixture writes
 * nodes and edges straight into the heap storage, so nothing is queued or judged until a test
 * queues an index and runs the gate. The tests then check that names, titles, properties and
 * endpoints come through the storage correctly, and that an unresolvable type name ends in an
 * error, not a violation.
 */
#include "graph/ontology/graph_gate_view.h"

#include <gtest/gtest.h>

#include "graph/ontology/derived_checks.h"
#include "graph/ontology/node_gate.h"
#include "graph/ontology/ontology_parse.h"
#include "graph/schema/base/graph_key_reader.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel {
namespace {

using storage::EdgeRecord;
using storage::KeyValue;
using storage::NodeRecord;

// A small memory graph: two Persons and a City, with LIVES_IN edges.
struct GraphFixture {
  DirGraph g = DirGraph::create();
  std::uint32_t ada = 0, bob = 0, paris = 0;

  GraphFixture() {
    // Storage records hold keys alone, so these names must be interned for the view to turn type
    // keys back into text.
    for (const char* n : {"Person", "City", "LIVES_IN", "email", "since"}) EXPECT_TRUE(intern_name(g.interner, n).ok());
    auto& heap = g.backend.heap_mut().graph;
    ada = heap.add_node(NodeRecord{Value(1), Value("Ada"), name_key("Person"),
                                   std::vector<KeyValue>{{name_key("email"), Value("a@x")}}})
              .value();
    // The title equals the text of id 2, which the gate takes as no title. The email repeats Ada's
    // so that a unique constraint on it must fail.
    bob = heap.add_node(NodeRecord{Value(2), Value("2"), name_key("Person"),
                                   std::vector<KeyValue>{{name_key("email"), Value("a@x")}}})
              .value();
    paris = heap.add_node(NodeRecord{Value(3), Value("Paris"), name_key("City"), std::vector<KeyValue>{}}).value();
  }
  // Writes the edge without queueing it; the caller passes the returned index to
  // queue_relationship_for_gate.
  std::uint32_t lives_in(std::uint32_t from, std::uint32_t to, std::vector<KeyValue> props = {}) {
    return g.backend.heap_mut().graph.add_edge(from, to, EdgeRecord{std::move(props), name_key("LIVES_IN")}).value();
  }
};

TEST(GraphGateView, GatesReadTheGraphStorage) {
  GraphFixture f;
  OntologyGateState state;
  auto store = ontology_from_value(R"({"enforcement": "error",
      "classes": {"Person": {"required_properties": ["title", "email"]}, "City": {}},
      "relationships": {"LIVES_IN": {"domain": "Person", "range": "City", "cardinality": {"max": 1},
                                     "property_types": {"since": "int"}}}})");
  ASSERT_TRUE(store.ok()) << store.error();
  state.ontology = std::make_shared<const OntologyStore>(std::move(*store));
  derive_gate_switches(state);
  // The switches are derived from the store here, so both must be on before a passing run means
  // anything.
  ASSERT_TRUE(state.node_predicates_active && state.edge_gate_active);

  // One view serves the runs below, although edges are added and removed in between, because it
  // reads storage on each call.
  OntologyGateGraph view = gate_view_of(f.g);
  OntologyFindingSink sink;
  queue_node_for_gate(state, f.ada);
  queue_node_for_gate(state, f.paris);
  EXPECT_TRUE(run_statement_ontology_gate(state, view, sink).ok());

  // Bob's title is his id's text: the title counts as missing.
  queue_node_for_gate(state, f.bob);
  EXPECT_EQ(run_statement_ontology_gate(state, view, sink).error().to_string(),
            "ontology violation (required_property): node type 'Person' requires property 'title' (declared on class "
            "'Person', enforcement: error)");

  // Ada's first LIVES_IN: an integer since and a count of 1, within the maximum of 1.
  std::uint32_t e1 = f.lives_in(f.ada, f.paris, {{name_key("since"), Value(2020)}});
  queue_relationship_for_gate(state, e1);
  OntologyFindingSink ok_sink;
  EXPECT_TRUE(run_statement_ontology_gate(state, view, ok_sink).ok());

  // Breaks two rules: since holds text, and this is Ada's second LIVES_IN against a maximum of 1.
  // The property type is the one reported.
  std::uint32_t e2 = f.lives_in(f.ada, f.paris, {{name_key("since"), Value("long ago")}});
  queue_relationship_for_gate(state, e2);
  OntologyFindingSink bad_sink;
  EXPECT_EQ(run_statement_ontology_gate(state, view, bad_sink).error().to_string(),
            "ontology violation (property_type): relationship 'LIVES_IN' property 'since' must be of type 'int' "
            "(enforcement: error)");

  f.g.backend.heap_mut().graph.remove_edge(e2);
  // Both ends are wrong, a City as source and a Person as target; the domain is reported before
  // the range.
  std::uint32_t e3 = f.lives_in(f.paris, f.ada);
  queue_relationship_for_gate(state, e3);
  OntologyFindingSink range_sink;
  EXPECT_EQ(run_statement_ontology_gate(state, view, range_sink).error().to_string(),
            "ontology violation (domain): relationship 'LIVES_IN' has a source of type 'City', outside the declared "
            "domain 'Person' (enforcement: error)");
}

TEST(GraphGateView, UnknownTypeNameIsAnInternalError) {
  GraphFixture f;
  // The name "Ghost" is never interned. The node can still be stored, since name_key needs no
  // interner, but the key cannot be resolved back to a name.
  std::uint32_t ghost =
      f.g.backend.heap_mut()
          .graph.add_node(NodeRecord{Value(9), Value("g"), name_key("Ghost"), std::vector<KeyValue>{}})
          .value();
  OntologyGateState state;
  // An empty store declares no rule to violate, so the failure has to come from reading the node's
  // type.
  state.ontology = std::make_shared<const OntologyStore>();
  state.node_predicates_active = true;
  queue_node_for_gate(state, ghost);
  OntologyFindingSink sink;
  auto r = run_statement_ontology_gate(state, gate_view_of(f.g), sink);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), GraphErrorKind::Internal);
}

TEST(GraphKeyReader, KeyConstraintsScanTheGraph) {
  GraphFixture f;
  SchemaState schema;
  NodeKeyReader reader = key_reader_of(f.g);
  // Returns the violation when the existing data breaks the constraint, and nothing when the
  // constraint is accepted.
  auto dup = add_key_constraint(schema, reader, "Person", {"email"});
  ASSERT_TRUE(dup);
  EXPECT_EQ(constraint_violation_message(*dup),
            "cannot declare a UNIQUE constraint on Person.email: the existing data already has 1 duplicate value (for "
            "example 'email' = 'a@x'). Deduplicate the node type before declaring the constraint.");
  // Titles "Ada" and "2" differ, as do ids 1 and 2, so both constraints are accepted.
  EXPECT_FALSE(add_key_constraint(schema, reader, "Person", {"title"}));
  EXPECT_FALSE(add_key_constraint(schema, reader, "Person", {"id"}));
  auto candidates = node_key_tuples(schema, reader, "Person", f.ada);
  // One tuple for title and one for id; the refused email constraint was not kept.
  ASSERT_EQ(candidates.size(), 2u);
  // Ada's own entries do not conflict with her when her index is given. The same tuples do
  // conflict for index 99, which is not hers.
  EXPECT_FALSE(find_key_conflict(schema, candidates, true, f.ada));
  EXPECT_TRUE(find_key_conflict(schema, candidates, false, 99));
}

}  // namespace
}  // namespace tessel
