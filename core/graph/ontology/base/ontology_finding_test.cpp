/*
 * Checks how the sink treats each enforcement level and pins the exact message texts. The first
 * test feeds one sink advisory, warn and error findings in turn, so its later expectations depend
 * on the earlier calls.
 */
#include "graph/ontology/base/ontology_finding.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

// The rule and entity are fixed, so findings made here can differ only in type, property and
// message.
OntologyFinding node_finding(std::string type, std::optional<std::string> prop, std::string message) {
  return OntologyFinding{std::move(type), std::move(message), std::move(prop), OntologyEntity::Node,
                         OntologyRule::RequiredProperty};
}

TEST(OntologyFindingSink, LevelsDecideWhatIsKept) {
  OntologyFindingSink sink;
  record_finding(sink, 0, node_finding("P", "a", "m0"), 1);
  EXPECT_TRUE(sink.warnings.empty());
  EXPECT_FALSE(sink.has_error());

  // These two differ only in message and must merge into one entry with count 2; the third has no
  // property and makes a second entry with count 3.
  record_finding(sink, 1, node_finding("P", "a", "first text"), 1);
  record_finding(sink, 1, node_finding("P", "a", "other text"), 1);
  record_finding(sink, 1, node_finding("P", std::nullopt, "x"), 3);
  ASSERT_EQ(sink.warnings.size(), 2u);
  // An empty optional compares less than any value, which puts the entry without a property at the
  // front of the map.
  EXPECT_FALSE(std::get<3>(sink.warnings.begin()->first).has_value());  // no property orders first
  EXPECT_EQ(sink.warnings.begin()->second, 3u);
  EXPECT_EQ(std::next(sink.warnings.begin())->second, 2u);

  record_finding(sink, 2, node_finding("P", "a", "first error"), 1);
  record_finding(sink, 2, node_finding("P", "b", "second error"), 1);
  ASSERT_TRUE(sink.has_error());
  EXPECT_EQ(sink.error->message, "first error");
  // Errors must leave the two warning entries untouched.
  EXPECT_EQ(sink.warnings.size(), 2u);
  EXPECT_EQ(sink.take_error()->message, "first error");
  // Taking the error empties the slot, so the sink could hold a new one.
  EXPECT_FALSE(sink.has_error());

  OntologyFindingSink counting = OntologyFindingSink::counting();
  // The level word is part of the count key, so the same finding at two levels is counted apart, 4
  // and 1.
  record_finding(counting, 0, node_finding("P", "a", ""), 4);
  record_finding(counting, 2, node_finding("P", "a", ""), 1);
  EXPECT_EQ(counting.counts->at({"required_property", "P", "advisory"}), 4u);
  EXPECT_EQ(counting.counts->at({"required_property", "P", "error"}), 1u);
}

// Whole strings are compared, so any change of wording or punctuation in a layout fails here.
TEST(OntologyFinding, MessageLayouts) {
  EXPECT_EQ(node_property_message(OntologyRule::PropertyType, "Person",
                                  property_rule_detail(OntologyRule::PropertyType, "age", "int"), "Agent", 1),
            "ontology violation (property_type): node type 'Person' property 'age' must be of type 'int' (declared on "
            "class 'Agent', enforcement: warn)");
  EXPECT_EQ(closed_labels_message("Thing", 2),
            "ontology violation (closed_labels): node type 'Thing' is not a declared ontology class, and the ontology "
            "closes labels (enforcement: error)");
  EXPECT_EQ(domain_range_message(OntologyRule::Range, "LIVES_IN", "Person", "Place", 2),
            "ontology violation (range): relationship 'LIVES_IN' has a target of type 'Person', outside the declared "
            "range 'Place' (enforcement: error)");
  EXPECT_EQ(cardinality_message("Person", 2, "HAS", 1, 1),
            "ontology violation (cardinality): a 'Person' node would hold 2 'HAS' relationships, above the declared "
            "maximum of 1 (enforcement: warn)");
  // The declared type is empty because the required wording does not use it.
  EXPECT_EQ(relationship_property_message(OntologyRule::RequiredProperty, "R",
                                          property_rule_detail(OntologyRule::RequiredProperty, "w", ""), 2),
            "ontology violation (required_property): relationship 'R' requires property 'w' (enforcement: error)");
}

}  // namespace
}  // namespace tessel
