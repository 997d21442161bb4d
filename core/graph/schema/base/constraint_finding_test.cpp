/*
 * Pins the exact text of constraint messages, the choice between the two GraphError variants, the
 * kind words and the type check. Findings are mostly built by hand through one helper and compared
 * with full sentences, so a rewording in constraint_violation_message shows up here. No graph is
 * needed: the functions under test work from their arguments alone.
 */
#include "graph/schema/base/constraint_finding.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

// Aggregate initialisation goes by position, so the arguments follow the order of
// ConstraintFinding's fields; reordering that struct means changing this helper.
ConstraintFinding finding(std::string type, std::vector<std::string> props, FindingDetail detail, bool on_rel,
                          ConstraintKind kind) {
  return ConstraintFinding{std::move(type), std::move(props), std::move(detail), on_rel, kind};
}

// Runs all six details through the renderer, varying node and relationship, one property and
// several, and singular and plural counts.
TEST(ConstraintFinding, MessagesByDetail) {
  struct Case {
    ConstraintFinding f;
    std::string message;
  };
  // Some rows hold edge cases. R.(a, b) has two properties but one value, so only 'a' = 1.5 is
  // shown. T has no properties and no example, which gives "T.()", a plural "0 duplicate values"
  // and an empty example; it has the same content as the finding add_key_constraint returns for an
  // empty property list. With a MissingInData count of 1 the noun is "node" at first and "nodes"
  // at the end.
  const std::vector<Case> cases = {
      {finding("Person", {"email"}, {FindingDetail::DuplicateOnWrite{{Value("x")}}}, false, ConstraintKind::Unique),
       "a node with label 'Person' and property 'email' = 'x' already exists — the UNIQUE constraint on Person.email "
       "rejects the duplicate. Use MERGE to upsert an existing node instead of CREATE."},
      {finding("Person", {"first", "last"}, {FindingDetail::DuplicateOnWrite{{Value("Ada"), Value(7)}}}, false,
               ConstraintKind::NodeKey),
       "a node with label 'Person' and properties 'first' = 'Ada', 'last' = 7 already exists — the NODE KEY "
       "constraint on Person.(first, last) rejects the duplicate. Use MERGE to upsert an existing node instead of "
       "CREATE."},
      {finding("KNOWS", {"since"}, {FindingDetail::DuplicateOnWrite{{Value(2020)}}}, true, ConstraintKind::NodeKey),
       "a relationship of type 'KNOWS' and property 'since' = 2020 already exists — the RELATIONSHIP KEY constraint "
       "on KNOWS.since rejects the duplicate. MATCH the existing relationship and SET its properties instead of "
       "creating a second one."},
      {finding("Person", {"name"}, {FindingDetail::MissingOnWrite{"name"}}, false, ConstraintKind::NotNull),
       "a node with label 'Person' must have the property 'name' — the NOT NULL constraint on Person.name rejects the "
       "write. Supply a non-null 'name', or drop the requirement from the node type's schema."},
      {finding("KNOWS", {"w"}, {FindingDetail::MissingOnWrite{"w"}}, true, ConstraintKind::NotNull),
       "a relationship of type 'KNOWS' must have the property 'w' — the NOT NULL constraint on KNOWS.w rejects the "
       "write. Supply a non-null 'w', or drop the constraint."},
      {finding("Person", {"email"}, {FindingDetail::DuplicatesInData{{Value("x")}, 1}}, false, ConstraintKind::Unique),
       "cannot declare a UNIQUE constraint on Person.email: the existing data already has 1 duplicate value (for "
       "example 'email' = 'x'). Deduplicate the node type before declaring the constraint."},
      {finding("R", {"a", "b"}, {FindingDetail::DuplicatesInData{{Value(1.5)}, 3}}, true, ConstraintKind::Unique),
       "cannot declare a UNIQUE constraint on R.(a, b): the existing data already has 3 duplicate values (for "
       "example 'a' = 1.5). Deduplicate the relationship type before declaring the constraint."},
      {finding("Person", {"name"}, {FindingDetail::MissingInData{1}}, false, ConstraintKind::NotNull),
       "cannot declare a NOT NULL constraint on Person.name: 1 existing node of type 'Person' have no value for it. "
       "Populate or delete those nodes before declaring the constraint."},
      {finding("Person", {"name"}, {FindingDetail::MissingInData{3}}, false, ConstraintKind::NotNull),
       "cannot declare a NOT NULL constraint on Person.name: 3 existing nodes of type 'Person' have no value for it. "
       "Populate or delete those nodes before declaring the constraint."},
      {finding("Person", {"age"}, {FindingDetail::TypeOnWrite{"age", "INTEGER", "FLOAT"}}, false,
               ConstraintKind::PropertyType),
       "a node with label 'Person' must have a value of type INTEGER for the property 'age', but the write supplies "
       "FLOAT — the PROPERTY TYPE constraint on Person.age rejects it. Supply a value of type INTEGER, or drop the "
       "constraint."},
      {finding("KNOWS", {"since"}, {FindingDetail::TypeInData{"since", "DATE", "yesterday", 1}}, true,
               ConstraintKind::PropertyType),
       "cannot declare a PROPERTY TYPE constraint on KNOWS.since: 1 existing relationship of type 'KNOWS' hold a "
       "value for 'since' that is not DATE (for example yesterday). Convert or delete those relationships before "
       "declaring the constraint."},
      {finding("T", {}, {FindingDetail::DuplicatesInData{{}, 0}}, false, ConstraintKind::Unique),
       "cannot declare a UNIQUE constraint on T.(): the existing data already has 0 duplicate values (for example ). "
       "Deduplicate the node type before declaring the constraint."},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(constraint_violation_message(c.f), c.message);
}

TEST(ConstraintFinding, ConversionPicksTheVariantByWhenItHappened) {
  GraphError write = finding_to_graph_error(finding(
      "KNOWS", {"a", "b"}, {FindingDetail::DuplicateOnWrite{{Value(1), Value(2)}}}, true, ConstraintKind::NodeKey));
  // ASSERT ends the test here if the variant is wrong, before the pointer from as is dereferenced.
  ASSERT_TRUE(write.is<GraphError::ConstraintViolation>());
  const auto* v = write.as<GraphError::ConstraintViolation>();
  EXPECT_EQ(v->kind, "RELATIONSHIP KEY");
  // These two fields are moved out of the finding, while the descriptor is made from them; both
  // being right shows that the conversion formats before it moves.
  EXPECT_EQ(v->node_type, "KNOWS");
  EXPECT_EQ(v->properties, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(v->descriptor, "KNOWS.(a, b)");
  EXPECT_EQ(write.to_string(), v->message);

  // MissingInData sits at index 3 of the variant, outside the 0, 1 and 4 that count as writes.
  GraphError declare =
      finding_to_graph_error(finding("P", {"x"}, {FindingDetail::MissingInData{2}}, false, ConstraintKind::NotNull));
  ASSERT_TRUE(declare.is<GraphError::ConstraintCreationFailed>());
  EXPECT_EQ(declare.as<GraphError::ConstraintCreationFailed>()->kind, "NOT NULL");
}

// NodeKey is the only kind whose message word depends on the flag, so both values are tried; the
// listing words are sampled.
TEST(ConstraintFinding, KindWords) {
  EXPECT_EQ(constraint_message_word(ConstraintKind::NodeKey, false), "NODE KEY");
  EXPECT_EQ(constraint_message_word(ConstraintKind::NodeKey, true), "RELATIONSHIP KEY");
  EXPECT_EQ(constraint_listing_word(ConstraintKind::NodeKey, true), "RELATIONSHIP_KEY");
  EXPECT_EQ(constraint_listing_word(ConstraintKind::Unique, false), "UNIQUENESS");
  EXPECT_EQ(constraint_listing_word(ConstraintKind::NotNull, true), "RELATIONSHIP_PROPERTY_EXISTENCE");
  EXPECT_EQ(constraint_listing_word(ConstraintKind::PropertyType, false), "NODE_PROPERTY_TYPE");
}

TEST(ConstraintFinding, PropertyTypeMismatch) {
  // UniqueId counts as an integer, Null passes whatever type is declared, and Timestamp is the tag
  // behind LocalDateTime.
  EXPECT_FALSE(property_type_mismatch(DeclaredPropertyType::Integer, "P", "n", ValueTag::UniqueId));
  EXPECT_FALSE(property_type_mismatch(DeclaredPropertyType::Float, "P", "n", ValueTag::Null));
  EXPECT_FALSE(property_type_mismatch(DeclaredPropertyType::LocalDateTime, "P", "n", ValueTag::Timestamp));
  // No narrowing: a Float64 is refused for Integer even if the number might be whole, since only
  // the tag is passed.
  auto f = property_type_mismatch(DeclaredPropertyType::Integer, "P", "n", ValueTag::Float64);
  ASSERT_TRUE(f);
  EXPECT_EQ(
      constraint_violation_message(*f),
      "a node with label 'P' must have a value of type INTEGER for the property 'n', but the write supplies FLOAT "
      "— the PROPERTY TYPE constraint on P.n rejects it. Supply a value of type INTEGER, or drop the "
      "constraint.");
  // No widening either, and the Int64 tag is reported by its message word "INTEGER".
  auto g = property_type_mismatch(DeclaredPropertyType::Float, "P", "n", ValueTag::Int64);
  ASSERT_TRUE(g);
  EXPECT_EQ(std::get<FindingDetail::TypeOnWrite>(g->detail.v).supplied, "INTEGER");
}

TEST(ConstraintFinding, KeyValuesQuoteOnlyStrings) {
  // Date counts days from 1970-01-01: 50 years of 365 days make 18250, and 12 leap days bring it
  // to 18262, which is 2020-01-01.
  EXPECT_EQ(format_key_values({"a", "b", "c"}, {Value("t"), Value(7), Value(Date{18262})}),
            "'a' = 't', 'b' = 7, 'c' = 2020-01-01");
  // 3723 seconds are 1 hour, 2 minutes and 3 seconds. The second value has no property to go with
  // and is left out.
  EXPECT_EQ(format_key_values({"a"}, {Value(Timestamp{Date{0}, 3723, 0}), Value(1)}), "'a' = 1970-01-01T01:02:03");
}

}  // namespace
}  // namespace tessel
