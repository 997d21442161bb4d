/*
 * Covers what follows from installing an ontology on a graph: the derived ancestor table and
 * switches, the ancestor labels given to new nodes, and the record handed to the write-ahead log.
 * Most tests install a three-class chain and call derive_ontology_checks, since installing alone
 * derives nothing. The label tests reuse a freed node slot on purpose, to show that labels follow
 * the indexes written and not the end of the type's list.
 */
#include "graph/ontology/installed_ontology.h"

#include <gtest/gtest.h>

#include "graph/dir_graph/graph_ontology.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/node_write.h"
#include "graph/mutation/mutation_batch.h"
#include "graph/ontology/ontology_json.h"
#include "graph/ontology/ontology_parse.h"

namespace tessel {
namespace {

// Gives B the ancestor A, and C the ancestors B and A; the root A has none.
constexpr std::string_view kChain = R"({"classes": {"A": {}, "B": {"is_a": "A"}, "C": {"is_a": "B"}}})";

// Sets the store and nothing else; the caller derives the checks. A failed assertion leaves this
// helper, not the calling test.
void install(DirGraph& g, std::string_view json) {
  auto store = ontology_from_value(json);
  ASSERT_TRUE(store.ok()) << store.error();
  g.ontology.ontology = std::make_shared<const OntologyStore>(std::move(*store));
}

TEST(GraphOntologyTest, DerivesTheAncestorTableAndClearsIt) {
  DirGraph g = DirGraph::create();
  install(g, kChain);
  ASSERT_TRUE(derive_ontology_checks(g).ok());
  const auto& table = g.ontology.class_ancestor_keys;
  // Two rows for three classes, because A has no ancestors.
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at(name_key("B")), (std::vector<InternedKey>{name_key("A")}));
  EXPECT_EQ(table.at(name_key("C")), (std::vector<InternedKey>{name_key("B"), name_key("A")}));
  // The derivation must intern the names as well, so that a key from the table can be read back as
  // text.
  EXPECT_EQ(*g.interner->find(name_key("A")), "A");

  // Planted by hand: installing an empty ontology must drop checks that are still pending.
  g.relationship_checks.added_nodes = {1, 2};
  g.ontology.ontology = std::make_shared<const OntologyStore>();
  ASSERT_TRUE(derive_ontology_checks(g).ok());
  EXPECT_TRUE(g.ontology.class_ancestor_keys.empty());
  EXPECT_FALSE(g.ontology.node_predicates_active || g.ontology.edge_gate_active || g.ontology.presence_rules_active);
  EXPECT_TRUE(g.relationship_checks.added_nodes.empty()) << "presence rules ended: pending checks emptied";
}

TEST(GraphOntologyTest, AnInternerCollisionRefusesTheDerivationAndChangesNothing) {
  DirGraph g = DirGraph::create();
  install(g, kChain);
  ASSERT_TRUE(derive_ontology_checks(g).ok());
  auto before = g.ontology.class_ancestor_keys;
  // Another name already holds the key of "C".
  DirGraph h = DirGraph::create();
  // Plants a different name under the key of "C", so interning the real "C" must fail.
  h.interner.make_mut().insert_unchecked(name_key("C"), "not C");
  // The required property would switch the node predicates on, so finding them still off below
  // shows that the failure came before the first change.
  install(h, R"({"classes": {"A": {"required_properties": ["x"], "enforcement": "error"}, "C": {"is_a": "A"}}})");
  auto derived = derive_ontology_checks(h);
  ASSERT_FALSE(derived.ok());
  EXPECT_EQ(derived.error().kind(), GraphErrorKind::InternerCollision);
  EXPECT_TRUE(h.ontology.class_ancestor_keys.empty());
  EXPECT_FALSE(h.ontology.node_predicates_active);
  EXPECT_EQ(g.ontology.class_ancestor_keys, before);
}

TEST(GraphOntologyTest, AncestorLabelsGoToExactlyTheNodesJustWritten) {
  DirGraph g = DirGraph::create();
  install(g, kChain);
  ASSERT_TRUE(derive_ontology_checks(g).ok());
  std::vector<std::uint32_t> first;
  // The four nodes give the C list a last entry, first[3], that is not the node written later.
  for (int i = 0; i < 4; ++i) first.push_back(write_node_row(g, Value(i), Value::null(), "C", {}).value());

  // No managed labels: nothing is added.
  label_new_nodes_with_ancestors(g, "C", first);
  // The ancestors are known at this point, but without a managed label the call adds none.
  EXPECT_FALSE(g.has_secondary_labels);

  g.managed_labels.emplace("A", ManagedLabelMode::Closed);
  // A freed slot early in the type's list is reused by the next node: the
  // node just written is not the last of the list.
  ASSERT_TRUE(remove_graph_node(g, first[1]).ok());
  std::uint32_t fresh = write_node_row(g, Value(9), Value::null(), "C", {}).value();
  // The rest of the test depends on the slot being reused: fresh has the index of the removed
  // node, not one past first[3].
  ASSERT_EQ(fresh, first[1]);
  std::vector<std::uint32_t> created{fresh};
  label_new_nodes_with_ancestors(g, "C", created);
  // Only A is managed, yet the node receives its whole ancestor chain, B included.
  EXPECT_EQ(label_names_of(g, fresh).value(), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(label_names_of(g, first[3]).value().empty());

  // With this flag set, even a node named explicitly in the call stays unlabelled.
  g.ancestor_labels_silenced = true;
  std::vector<std::uint32_t> last{first[3]};
  label_new_nodes_with_ancestors(g, "C", last);
  EXPECT_TRUE(label_names_of(g, first[3]).value().empty());
}

TEST(GraphOntologyTest, TheBulkWriterLabelsTheNodesItWrote) {
  DirGraph g = DirGraph::create();
  install(g, kChain);
  ASSERT_TRUE(derive_ontology_checks(g).ok());
  g.managed_labels.emplace("A", ManagedLabelMode::Open);
  std::vector<std::uint32_t> old;
  for (int i = 0; i < 3; ++i) old.push_back(write_node_row(g, Value(i), Value::null(), "C", {}).value());
  // Frees a slot for the batch to reuse, so that the new node is not the last in the C list.
  ASSERT_TRUE(remove_graph_node(g, old[0]).ok());

  mutation::MutationBatch b = mutation::new_mutation_batch(2);
  ASSERT_TRUE(mutation::batch_push_row(b, mutation::NodeRow{"C", {}, Value(10), Value::null()}, g).ok());
  // Finishing the batch applies the labels; the test makes no labelling call of its own.
  ASSERT_TRUE(mutation::finish_mutation_batch(std::move(b), g).ok());
  EXPECT_EQ(label_names_of(g, old[0]).value(), (std::vector<std::string>{"A", "B"})) << "the reused slot";
  EXPECT_TRUE(label_names_of(g, old[2]).value().empty()) << "the list's last node was not written";
}

TEST(GraphOntologyTest, TheLogTakesTheDeclarationOnlyWhenWritesAreLogged) {
  DirGraph g = DirGraph::create();
  install(g, kChain);
  const OntologyStore& store = *g.ontology.ontology;
  ASSERT_TRUE(ontology_to_json(g.backend, store).ok());
  // An unlogged graph returns early, and the call must not start a recording as a side effect.
  EXPECT_EQ(g.backend.recording(), nullptr);

  storage::CaptureState& state = storage::wrap_for_capture(g.backend);
  ASSERT_TRUE(ontology_to_json(g.backend, store).ok());
  EXPECT_TRUE(state.changes.empty()) << "change capture alone does not log declarations";

  // Recording alone captured nothing; this flag makes the storage count as logging its writes, and
  // the same call now adds one record.
  state.durable_capture = true;
  ASSERT_TRUE(ontology_to_json(g.backend, store).ok());
  ASSERT_EQ(state.changes.size(), 1u);
  const auto* change = state.changes[0].as<storage::PreparedRecord>();
  ASSERT_NE(change, nullptr);
  const auto* declaration = std::get_if<wal::OntologyDeclaration>(&change->record.kind);
  ASSERT_NE(declaration, nullptr);
  // The record carries the same text that ontology_json_text gives for the store.
  EXPECT_EQ(declaration->json, ontology_json_text(store));
}

TEST(GraphOntologyTest, AnOntologyTheLogCannotReplayFailsTheDeclaration) {
  DirGraph g = DirGraph::create();
  // A level byte outside the three levels has no text: it would replay as
  // another declaration.
  OntologyStore bad;
  ClassDecl decl;
  decl.enforcement = static_cast<EnforcementLevel>(7);
  bad.classes.emplace("Bad", decl);
  // Succeeds because the check for logged writes comes before the text is written or read back.
  ASSERT_TRUE(ontology_to_json(g.backend, bad).ok()) << "unlogged graphs hand nothing over";
  storage::CaptureState& state = storage::wrap_for_capture(g.backend);
  state.durable_capture = true;
  auto handed = ontology_to_json(g.backend, bad);
  ASSERT_FALSE(handed.ok());
  EXPECT_EQ(handed.error().kind(), GraphErrorKind::DurabilityFailed);
  // The read-back fails before the capture step, so no partial record is left behind.
  EXPECT_TRUE(state.changes.empty());
}

}  // namespace
}  // namespace tessel
