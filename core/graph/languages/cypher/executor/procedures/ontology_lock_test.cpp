// The operator's ontology lock: while it is set, every road that declares
// or clears the ontology refuses, and db.ontology.show reports it.
#include <gtest/gtest.h>

#include "graph/features/ontology_labels.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/mutation/ontology_declaration.h"
#include "graph/ontology/ontology_parse.h"

namespace tessel::cypher::exec {
namespace {

// Checks that ontology_locked stops declaring and clearing alike through the C++ functions and
// through Cypher CALL statements. The test stores one class, sets the flag, tries to replace and
// clear the declaration, then copies the graph and unlocks the original. Whole messages are
// compared, and the Cypher route puts its own prefix before the same text, so any change of
// wording has to be repeated in these constants.
constexpr const char* kDeclareRefusal =
    "cannot declare the ontology: it was supplied by the operator (--ontology) and is locked. Change it by "
    "restarting the server with a different --ontology file (add --ontology-replace to replace the stored "
    "declaration)";
constexpr const char* kClearRefusal =
    "cannot clear the ontology: it was supplied by the operator (--ontology) and is locked. Change it by "
    "restarting the server with a different --ontology file (add --ontology-replace to replace the stored "
    "declaration)";

// Reads the flag through the query layer instead of the field; taking the first cell relies on
// db.ontology.show answering with a row even when nothing is declared.
Value shown_lock(DirGraph& g) {
  QueryOptions options;
  options.streaming = false;
  auto shown = execute_mut(g, "CALL db.ontology.show() YIELD locked RETURN locked", options);
  EXPECT_TRUE(shown.ok()) << shown.error().to_string();
  return shown->rows.at(0).at(0);
}

TEST(OntologyLock, RefusesDeclaringAndClearingAndShowsTheFlag) {
  DirGraph g = DirGraph::create();
  ASSERT_TRUE(execute_mut(g, "CREATE (:Animal {id: 1})", {}).ok());
  EXPECT_EQ(shown_lock(g), Value(false));
  auto store = ontology_from_value(R"({"classes": {"Animal": {}}})");
  ASSERT_TRUE(store.ok());
  // Declared before the lock is set, so the refused calls have a stored declaration that they
  // could damage.
  ASSERT_FALSE(declare_ontology(g, *store)->refusal.has_value());

  g.ontology_locked = true;
  EXPECT_EQ(shown_lock(g), Value(true));
  const auto before = g.ontology.ontology;
  auto other = ontology_from_value(R"({"classes": {"Plant": {"abstract": true}}})");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(declare_ontology(g, *other)->refusal, std::optional<std::string>(kDeclareRefusal));
  EXPECT_EQ(*clear_ontology_declaration(g), std::optional<std::string>(kClearRefusal));

  const std::pair<const char*, std::string> procedures[] = {
      {"CALL db.ontology.declare({classes: {Plant: {abstract: true}}})",
       std::string("Cypher execution error: CALL db.ontology.declare: ") + kDeclareRefusal},
      {"CALL db.ontology.clear()", std::string("Cypher execution error: CALL db.ontology.clear: ") + kClearRefusal},
  };
  // The prefix names the procedure, while the rest must equal what the C++ functions returned
  // above.
  for (const auto& [statement, message] : procedures) {
    auto refused = execute_mut(g, statement, {});
    ASSERT_FALSE(refused.ok()) << statement;
    EXPECT_EQ(refused.error().to_string(), message);
  }
  EXPECT_EQ(g.ontology.ontology, before);  // nothing changed

  // The lock travels with copies of the graph.
  DirGraph copy(g);
  EXPECT_TRUE(copy.ontology_locked);
  g.ontology_locked = false;
  // A permitted clear is a successful result holding no refusal text, and it leaves an empty store
  // behind.
  EXPECT_EQ(*clear_ontology_declaration(g), std::nullopt);
  EXPECT_TRUE(g.ontology.ontology->empty());
}

}  // namespace
}  // namespace tessel::cypher::exec
