/*
 * Declares ontologies over graphs that already hold data and checks what comes back: warning
 * lines, a refusal's text, or a record captured for the log. The fixture writes nodes and
 * connections first, then declare parses the JSON into a store and hands it to declare_ontology. A
 * fixture's graph keeps its ontology between calls, so a later declaration in the same test meets
 * what the earlier one left.
 */
#include "graph/mutation/ontology_declaration.h"

#include <gtest/gtest.h>

#include "graph/dir_graph/node_write.h"
#include "graph/mutation/connection_batch.h"
#include "graph/mutation/mutation_batch.h"
#include "graph/ontology/ontology_parse.h"
#include "graph/storage/recording/capture_state.h"

namespace tessel {
namespace {

struct DeclarationFixture {
  DirGraph g = DirGraph::create();
  int next_id = 0;

  std::uint32_t node(const std::string& type, NodeProperties props = {}) {
    return write_node_row(g, Value(++next_id), Value::null(), type, std::move(props)).value();
  }
  // The batch holds a single row. ASSERT_TRUE needs a void function, and its failure returns from
  // connect alone, not from the calling test.
  void connect(const std::string& type, std::uint32_t s, std::uint32_t t) {
    mutation::ConnectionBatch b = mutation::new_connection_batch(1);
    mutation::configure_connection_batch(b, mutation::ConflictHandling::Update, true);
    ASSERT_TRUE(mutation::push_connection_row(b, g, type, s, t, {}).ok());
    ASSERT_TRUE(mutation::finish_connection_batch(std::move(b), g, type).ok());
  }
  Result<OntologyDeclared> declare(std::string_view json) {
    auto store = ontology_from_value(json);
    EXPECT_TRUE(store.ok()) << store.error();
    return declare_ontology(g, std::move(*store));
  }
};

TEST(OntologyDeclarationTest, ARefusalWithoutFindingsNamesTheDeclaration) {
  // With no finding to quote, the rule falls back to "declaration" and the type to an empty name;
  // the report is still attached, only empty.
  GraphError error = ontology_refusal_error(DeclarationRefusal{{}, "refused"});
  const auto* v = error.as<GraphError::OntologyViolation>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::tie(v->rule, v->entity, v->entity_type), std::make_tuple("declaration", "node", ""));
  EXPECT_FALSE(v->property.has_value());
  ASSERT_NE(v->report, nullptr);
  EXPECT_TRUE(v->report->entries.empty());
}

// Relationship rules judged over pairs of stored relationships: each broken
// pair counts once, and a rule at warn comes back as an edge line.
TEST(OntologyDeclarationTest, InverseAndSymmetricRulesCountStoredPairs) {
  DeclarationFixture f;
  const std::uint32_t a = f.node("P"), b = f.node("P"), c = f.node("P");
  // KNOWS runs both ways between a and b, so only a to c lacks its reverse, and PARENT from a to b
  // has no CHILD back. Each rule therefore counts one.
  f.connect("KNOWS", a, b);
  f.connect("KNOWS", b, a);
  f.connect("KNOWS", a, c);
  f.connect("PARENT", a, b);

  auto warned = f.declare(R"({"classes": {"P": {}}, "relationships": {
      "KNOWS": {"symmetric": true, "enforcement": "warn"},
      "PARENT": {"inverse_name": "CHILD", "inverse_enforced": true, "enforcement": "warn"}}})");
  ASSERT_TRUE(warned.ok()) << warned.error().to_string();
  EXPECT_EQ(warned->warnings, (std::vector<std::string>{"ontology: edge PARENT.inverse: 1 violation(s)",
                                                        "ontology: edge KNOWS.symmetric: 1 violation(s)"}));

  auto refused = f.declare(R"({"classes": {"P": {}}, "relationships": {
      "KNOWS": {"symmetric": true, "enforcement": "error"}}})");
  ASSERT_FALSE(refused.ok());
  const auto* v = refused.error().as<GraphError::OntologyViolation>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->message,
            "ontology declaration refused \u2014 stored data already violates 1 error-level rule(s):\n  edge "
            "KNOWS.symmetric: 1 violation(s)\nFix the data, or declare the rule at 'warn' or 'advisory'; nothing was "
            "changed.");
  ASSERT_NE(f.g.ontology.ontology, nullptr);
  // Only the first declaration names PARENT, so finding it shows that the refused one did not
  // replace the stored ontology.
  EXPECT_TRUE(f.g.ontology.ontology->relationships.contains("PARENT")) << "the warned declaration stays";
}

TEST(OntologyDeclarationTest, AnAcceptedDeclarationIsCapturedForTheLog) {
  DeclarationFixture f;
  f.node("P");
  // Capture has to be in place before declare runs, since the test looks for the declaration among
  // the captured changes.
  storage::wrap_for_capture(f.g.backend).durable_capture = true;
  auto declared = f.declare(R"({"classes": {"P": {"required_properties": ["x"]}}})");
  ASSERT_TRUE(declared.ok());
  const storage::CaptureState* capture = f.g.backend.recording();
  ASSERT_NE(capture, nullptr);
  bool logged = false;
  // One prepared record with tag 9 is enough; other changes are passed over.
  for (const storage::CapturedChange& change : capture->changes) {
    if (const auto* prepared = std::get_if<storage::PreparedRecord>(&change.change))
      logged = logged || prepared->record.tag() == 9;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace tessel
