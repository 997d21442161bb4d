/*
 * Parses small JSON stores and compares the three derived switches with expected values, then
 * compares the rendered warning lines with exact text. Together the cases pin down which mix of
 * level, content and domain arms a gate.
 */
#include "graph/ontology/derived_checks.h"

#include <gtest/gtest.h>

#include "graph/ontology/ontology_parse.h"

namespace tessel {
namespace {

OntologyGateState derived(std::string_view json) {
  OntologyGateState state;
  auto store = ontology_from_value(json);
  EXPECT_TRUE(store.ok()) << store.error();
  state.ontology = std::make_shared<const OntologyStore>(std::move(*store));
  derive_gate_switches(state);
  return state;
}

TEST(DerivedChecks, Switches) {
  struct Case {
    const char* json;
    bool node, edge, presence;
  };
  // Declarations without a level stay advisory, so the first case arms nothing although it has
  // rules for both gates. A single override is enough in the second. Closed labels need a document
  // level above advisory, as the third and fourth show. In the fifth, a maximum of 2 at error
  // level still arms nothing, because no domain says which sources it limits.
  const Case cases[] = {
      {R"({"classes": {"A": {"required_properties": ["x"]}},
           "relationships": {"R": {"domain": "A", "required": true}}})",
       false, false, false},
      {R"({"classes": {"A": {}}, "relationships": {"R": {"domain": "A", "enforcement_overrides": {"domain": "warn"}}}})",
       false, true, false},
      {R"({"closed_labels": true, "classes": {"A": {}}})", false, false, false},
      {R"({"closed_labels": true, "enforcement": "warn", "classes": {"A": {}}})", true, false, false},
      {R"({"relationships": {"R": {"cardinality": {"max": 2}, "enforcement": "error"}}})", false, false, false},
      {R"({"classes": {"A": {"property_types": {"n": "int"}, "enforcement": "error"}}})", true, false, false},
      {R"({"relationships": {"R": {"symmetric": true, "enforcement": "warn"}}})", false, false, true},
  };
  for (const Case& c : cases) {
    OntologyGateState s = derived(c.json);
    EXPECT_EQ(s.node_predicates_active, c.node) << c.json;
    EXPECT_EQ(s.edge_gate_active, c.edge) << c.json;
    EXPECT_EQ(s.presence_rules_active, c.presence) << c.json;
  }
  // Starts with the presence switch on and swaps in an empty store, which shows that a second
  // derivation turns a switch off as well as on.
  OntologyGateState cleared = derived(R"({"relationships": {"R": {"symmetric": true, "enforcement": "warn"}}})");
  cleared.ontology = std::make_shared<const OntologyStore>();
  EXPECT_FALSE(derive_gate_switches(cleared));
  EXPECT_FALSE(cleared.presence_rules_active);
}

TEST(DerivedChecks, WarningLines) {
  // Listed out of order on purpose of the comparison below: the map sorts by kind, rule, type and
  // property, so closed_labels comes before required_property and both precede the entries of kind
  // 1.
  std::map<OntologyFindingSink::WarningKey, std::uint64_t> warnings = {
      {{0, "required_property", "Person", std::string("name")}, 1},
      {{0, "closed_labels", "Robot", std::nullopt}, 2},
      {{1, "min_cardinality", "WORKS_AT", std::nullopt}, 3},
      {{1, "min_cardinality", "WORKS_ON", std::nullopt}, 1},
      {{1, "inverse", "PARENT", std::nullopt}, 1},
      {{1, "transitive", "PART_OF", std::nullopt}, 2},
      {{1, "cardinality", "OWNS", std::nullopt}, 1},
  };
  // Comparing whole vectors checks order as well as wording. Counts of 1 and above 1 cover
  // singular and plural, and the 'Robot' entry covers a finding with no property.
  EXPECT_EQ(describe_required_relationship(warnings),
            (std::vector<std::string>{
                "ontology warning (closed_labels): 2 nodes on 'Robot' break(s) the declaration (enforcement: warn)",
                "ontology warning (required_property): 1 node on 'Person' property 'name' break(s) the declaration "
                "(enforcement: warn)",
                "ontology warning (cardinality): 1 source node above the declared maximum of 'OWNS' relationships "
                "(enforcement: warn)",
                "ontology warning (inverse): 1 'PARENT' relationship without their declared inverse (enforcement: "
                "warn)",
                "ontology warning (min_cardinality): 3 nodes below the declared minimum of 'WORKS_AT' relationships "
                "(enforcement: warn)",
                "ontology warning (min_cardinality): 1 node below the declared minimum of 'WORKS_ON' relationships "
                "(enforcement: warn)",
                "ontology warning (transitive): 2 'PART_OF' chains without the direct relationship the stored closure "
                "requires (enforcement: warn)",
            }));
}

}  // namespace
}  // namespace tessel
