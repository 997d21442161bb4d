/*
 * Tests the life of a refusal record, from being stored and replaced to being taken by its
 * message, and the refusal of names whose interned keys collide. The slot tests store through one
 * of the two storing functions and read back through take_last_violation, checking the slot itself
 * in between. The interner test forces a collision and then shows that the table still accepts
 * other names.
 */
#include "graph/mutation/violations.h"

#include <gtest/gtest.h>

namespace tessel::mutation {
namespace {

// A NOT NULL finding on a relationship type. Calls that differ only in the property render
// different messages, which the slot test relies on to tell its two records apart.
ConstraintFinding missing(std::string type, std::string property) {
  ConstraintFinding f;
  f.node_type = std::move(type);
  f.properties = {property};
  f.detail.v = FindingDetail::MissingOnWrite{property};
  f.on_relationship = true;
  f.kind = ConstraintKind::NotNull;
  return f;
}

TEST(LastViolationTest, SlotHoldsTheLatestRefusalAndHandsItOnlyToItsOwnMessage) {
  LastViolationSlot slot;
  std::string first = constraint_violation_error(slot, missing("KNOWS", "since"));
  std::string second = constraint_violation_error(slot, missing("KNOWS", "weight"));
  EXPECT_EQ(first, constraint_violation_message(missing("KNOWS", "since")));
  EXPECT_NE(first, second);
  // Reading with the first message finds the second record: nothing, and the slot is emptied.
  EXPECT_FALSE(take_last_violation(slot, first).has_value());
  EXPECT_FALSE(slot.has_value());

  // The failed take above emptied the slot, so the record is stored again. The same finding
  // renders the same text, so second still matches it.
  constraint_violation_error(slot, missing("KNOWS", "weight"));
  auto taken = take_last_violation(slot, second);
  ASSERT_TRUE(taken.has_value());
  const auto* f = std::get_if<ConstraintFinding>(&*taken);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->properties, std::vector<std::string>{"weight"});
  EXPECT_FALSE(slot.has_value());
}

TEST(LastViolationTest, OntologyRefusalIsStoredUnderTheFindingsOwnMessage) {
  LastViolationSlot slot;
  OntologyFinding finding;
  finding.entity_type = "Person";
  finding.message = "Person requires 'name'";
  // The finding is passed as a copy, so the original can be compared with the payload at the end.
  EXPECT_EQ(set_last_violation(slot, finding), "Person requires 'name'");
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->message, "Person requires 'name'");
  auto taken = take_last_violation(slot, "Person requires 'name'");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(std::get<OntologyFinding>(*taken), finding);
}

TEST(LastViolationTest, InternCollisionNamesKeyThenNewNameThenHeldNameAndInternsNothing) {
  SharedInterner interner = make_interner();
  InternedKey key = name_key("weight");
  // Puts a different string under the key of "weight", which gives a collision without having to
  // find two names that really hash alike.
  interner.make_mut().insert_unchecked(key, "impostor");
  // "fresh" stands before the colliding name, so interning the names one by one without a check
  // beforehand would leave it in the table.
  std::vector<std::string_view> names = {"fresh", "weight"};
  auto message = intern_or_collision_error(interner, names);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(*message,
            "InternedKey hash collision at " + std::to_string(key.value) + ": 'weight' conflicts with 'impostor'");
  EXPECT_FALSE(interner->contains(name_key("fresh"))) << "a refused list interns nothing";

  std::vector<std::string_view> good = {"fresh", "other"};
  EXPECT_FALSE(intern_or_collision_error(interner, good).has_value());
  EXPECT_TRUE(interner->contains(name_key("fresh")));
  EXPECT_TRUE(interner->contains(name_key("other")));
}

}  // namespace
}  // namespace tessel::mutation
