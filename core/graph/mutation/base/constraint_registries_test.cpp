/*
 * Exercises the look-ups and removals on the constraint registries and the check made before a
 * relationship property is written. Each test builds its own registries from the same sample, so a
 * removal in one cannot change what another sees. The sample mixes a type with both kinds of
 * constraint, types with only one kind, and two type names that share a prefix.
 */
#include "graph/mutation/base/constraint_registries.h"

#include <gtest/gtest.h>

namespace tessel::mutation {
namespace {

// KNOWS and KNOWS_OF share a prefix, so a look-up that matched by prefix would mix their
// properties. RATED has a single typed property and no NOT NULL entry, so removing that property
// leaves it with no constraint.
ConstraintRegistries sample() {
  ConstraintRegistries r;
  r.rel_ddl_not_null_constraints = {{"KNOWS", "since"}, {"KNOWS", "a"}, {"KNOWS_OF", "b"}, {"LIKES", "c"}};
  r.rel_ddl_property_type_constraints["RATED"]["score"] = DeclaredPropertyType::Float;
  r.rel_ddl_property_type_constraints["KNOWS"]["since"] = DeclaredPropertyType::Integer;
  return r;
}

TEST(ConstraintRegistriesTest, NotNullWalkStopsAtTheNextType) {
  ConstraintRegistries r = sample();
  // The names come back sorted: the sample lists "since" before "a".
  EXPECT_EQ(relationship_not_null_properties(r, "KNOWS"), (std::vector<std::string>{"a", "since"}));
  EXPECT_EQ(relationship_not_null_properties(r, "KNOWS_OF"), std::vector<std::string>{"b"});
  // KNOWS_A has no entry of its own. A walk that starts at its place in the order meets KNOWS_OF
  // first and has to compare the type before taking "b".
  EXPECT_TRUE(relationship_not_null_properties(r, "KNOWS_A").empty()) << "sorts between KNOWS and KNOWS_OF";
  EXPECT_FALSE(relationship_type_has_constraints(r, "KNOWS_A"));
  EXPECT_TRUE(has_relationship_not_null(r, "KNOWS", "since"));
  // "b" is NOT NULL on KNOWS_OF only; type and property must match together.
  EXPECT_FALSE(has_relationship_not_null(r, "KNOWS", "b"));
}

TEST(ConstraintRegistriesTest, RemovingTheLastPropertyTypeRemovesTheType) {
  ConstraintRegistries r = sample();
  EXPECT_TRUE(relationship_type_has_constraints(r, "RATED"));
  EXPECT_EQ(remove_property_type(r.rel_ddl_property_type_constraints, "RATED", "score"), DeclaredPropertyType::Float);
  // The type's entry goes with its last property, so a bare look-up of the type is enough to tell
  // that nothing is declared.
  EXPECT_FALSE(r.rel_ddl_property_type_constraints.contains("RATED"));
  EXPECT_FALSE(relationship_type_has_constraints(r, "RATED"));
  // Removing what is already gone gives an empty result, not an error.
  EXPECT_FALSE(remove_property_type(r.rel_ddl_property_type_constraints, "RATED", "score").has_value());
  EXPECT_TRUE(remove_relationship_not_null(r, "LIKES", "c"));
  EXPECT_FALSE(remove_relationship_not_null(r, "LIKES", "c"));
  auto listed = property_type_constraints(r.rel_ddl_property_type_constraints);
  // Two typed properties less RATED.score leaves KNOWS.since.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(std::get<0>(listed[0]), "KNOWS");
}

TEST(ConstraintRegistriesTest, RelationshipPropertyWriteChecks) {
  ConstraintRegistries r = sample();
  // A Null value is passed by address; a null pointer, used further down, means the property is
  // removed.
  Value null_value;
  // A Null on a typed property that is not NOT NULL passes.
  EXPECT_FALSE(check_relationship_property_write(r, "RATED", "score", &null_value).has_value());
  // Int64 is not FLOAT.
  Value seven(7);
  auto refused = check_relationship_property_write(r, "RATED", "score", &seven);
  ASSERT_TRUE(refused.has_value());
  ASSERT_TRUE(refused->is<GraphError::ConstraintViolation>());
  EXPECT_EQ(refused->to_string(),
            "a relationship of type 'RATED' must have a value of type FLOAT for the property 'score', but the write "
            "supplies INTEGER — "
            "the PROPERTY TYPE constraint on RATED.score rejects it. Supply a value of type FLOAT, or drop the "
            "constraint.")
      << refused->to_string();
  // A UniqueId satisfies INTEGER.
  Value uid{UniqueId{5}};
  EXPECT_FALSE(check_relationship_property_write(r, "KNOWS", "since", &uid).has_value());
  // REMOVE of a NOT NULL property is refused.
  auto removed = check_relationship_property_write(r, "KNOWS", "since", nullptr);
  ASSERT_TRUE(removed.has_value());
  ASSERT_TRUE(removed->is<GraphError::ConstraintViolation>());
  EXPECT_EQ(removed->as<GraphError::ConstraintViolation>()->properties, std::vector<std::string>{"since"});
  // "other" has no constraint, so its removal passes: the refusal above hangs on the NOT NULL
  // entry, not on the type.
  EXPECT_FALSE(check_relationship_property_write(r, "KNOWS", "other", nullptr).has_value());
}

}  // namespace
}  // namespace tessel::mutation
