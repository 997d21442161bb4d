/*
 * Checks that each refusal carries the matching error variant with its fields filled in, and that
 * a name collision is reported in full without interning part of the list.
 */
#include "graph/mutation/base/violations.h"

#include <gtest/gtest.h>

namespace tessel::mutation {
namespace {

// The property is given twice, in the finding's list and in its detail; the test below reads the
// list back from the error.
ConstraintFinding missing(std::string type, std::string property) {
  ConstraintFinding f;
  f.node_type = std::move(type);
  f.properties = {property};
  f.detail.v = FindingDetail::MissingOnWrite{property};
  f.on_relationship = true;
  f.kind = ConstraintKind::NotNull;
  return f;
}

TEST(RefusalTest, GatesRefuseWithTheirErrorVariants) {
  GraphError constraint = constraint_refusal(missing("KNOWS", "since"));
  const auto* c = constraint.as<GraphError::ConstraintViolation>();
  ASSERT_NE(c, nullptr);
  // The expected text is computed from an equal finding, so this checks that the refusal passes
  // the message on unchanged and does not fix its wording.
  EXPECT_EQ(constraint.to_string(), constraint_violation_message(missing("KNOWS", "since")));
  EXPECT_EQ(c->properties, std::vector<std::string>{"since"});

  OntologyFinding finding;
  finding.entity_type = "Person";
  finding.message = "Person requires 'name'";
  finding.property = "name";
  GraphError ontology = ontology_refusal(finding);
  const auto* o = ontology.as<GraphError::OntologyViolation>();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(ontology.to_string(), "Person requires 'name'");
  EXPECT_EQ(o->entity_type, "Person");
  EXPECT_EQ(o->property, std::optional<std::string>("name"));
}

TEST(RefusalTest, InternCollisionNamesKeyThenNewNameThenHeldNameAndInternsNothing) {
  SharedInterner interner = make_interner();
  InternedKey key = name_key("weight");
  // Puts another text under the key of "weight", which forces a collision without needing two
  // names that really hash alike.
  interner.make_mut().insert_unchecked(key, "impostor");
  // "fresh" comes before the colliding name, so interning one name at a time would already have
  // stored it.
  std::vector<std::string_view> names = {"fresh", "weight"};
  auto message = intern_or_collision_error(interner, names);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(*message,
            "InternedKey hash collision at " + std::to_string(key.value) + ": 'weight' conflicts with 'impostor'");
  EXPECT_FALSE(interner->contains(name_key("fresh"))) << "a refused list interns nothing";

  // The same interner still accepts "fresh" after the refusal.
  std::vector<std::string_view> good = {"fresh", "other"};
  EXPECT_FALSE(intern_or_collision_error(interner, good).has_value());
  EXPECT_TRUE(interner->contains(name_key("fresh")));
  EXPECT_TRUE(interner->contains(name_key("other")));
}

}  // namespace
}  // namespace tessel::mutation
