/*
 * Pins down the stored JSON form of the ontology from both sides. The writing tests compare exact
 * text and check that a store survives writing and reading. The reading tests cover the looser
 * shapes that are accepted and the exact wording and position of refusals. Stores are built by
 * hand or taken from the separate document parser.
 */
#include "graph/ontology/ontology_json.h"

#include <gtest/gtest.h>

#include "graph/ontology/ontology_parse.h"
#include "tests/small_stack.h"

namespace tessel {
namespace {

// Returns a marker when the text is read without error, so a case that should fail but does not
// shows up as a message mismatch.
std::string read_error(std::string_view text) {
  auto r = read_ontology_json(text);
  return r.ok() ? std::string("<read>") : r.error();
}

TEST(OntologyJson, WritesCompactlyWithOmissions) {
  // The version is the one member a default store still writes.
  EXPECT_EQ(ontology_json_text(OntologyStore{}), R"({"version":0})");

  OntologyStore s;
  s.version = 3;
  s.enforcement = EnforcementLevel::Warn;
  // Indexing alone creates an empty class. Zeta is added first, yet the expected text puts Alpha
  // before it, which checks the name order.
  s.classes["Zeta"];
  s.classes["Alpha"].enforcement = EnforcementLevel::Warn;
  // An override may be advisory and must still be written, although an advisory level elsewhere is
  // left out.
  s.classes["Alpha"].enforcement_overrides["property_types"] = EnforcementLevel::Advisory;
  s.classes["Alpha"].description = "a \"quoted\"\nline";
  RelationshipDecl& r = s.relationships["R"];
  // Present but without bounds, so the expected text holds an empty object and not a missing
  // member.
  r.cardinality = CardinalityDecl{};
  r.exempt["required_properties"] = {"Zeta"};
  s.relationships["S"].cardinality = CardinalityDecl{std::nullopt, 4};
  EXPECT_EQ(ontology_json_text(s),
            R"({"version":3,"enforcement":"warn","classes":{"Alpha":{"description":"a \"quoted\"\nline",)"
            R"("enforcement":"warn","enforcement_overrides":{"property_types":"advisory"}},"Zeta":{}},)"
            R"("relationships":{"R":{"cardinality":{},"exempt":{"required_properties":["Zeta"]}},)"
            R"("S":{"cardinality":{"max":4}}}})");
}

TEST(OntologyJson, RoundTripsEveryMember) {
  auto parsed = ontology_from_value(R"({"version": 7, "closed_labels": true, "enforcement": "error",
    "classes": {"A": {"abstract": true, "by": "kind", "required_properties": ["x", "x"],
                      "property_types": {"n": "Integer"}, "enforcement": "warn"},
                "B": {"is_a": "A", "enforcement_overrides": {"required_properties": "advisory"}}},
    "relationships": {"R": {"domain": "A", "range": "B", "required_properties": ["w"],
      "property_types": {"w": "float"}, "inverse_name": "S", "inverse_enforced": true,
      "cardinality": {"min": 0, "max": 5}, "required": true, "symmetric": true,
      "enforcement_overrides": {"domain": "advisory"}, "exempt": {"property_types": ["B"]},
      "description": "é"}}})");
  // Stops here on failure, because the lines below dereference the result.
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // the document reader takes Int64 only; give the bound its full width here
  parsed->relationships["R"].cardinality->max = std::numeric_limits<std::uint64_t>::max();
  // Goes through the compact writer and its reader, then compares whole stores, so a member
  // dropped on either side makes the comparison fail.
  auto back = read_ontology_json(ontology_json_text(*parsed));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, *parsed);
}

TEST(OntologyJson, ReaderAcceptsAlternativeShapes) {
  // The first entry for A has an undeclared key with nested content, which must be skipped whole.
  // The second gives A as an array, whose three items fill is_a, abstract and description in that
  // order. The level is written as an object instead of a word.
  auto r = read_ontology_json(R"( {"classes": {"A": {"x": {"deep": [1, {"y": null}]}, "is_a": null},
                                               "A": ["P", true, "d"]},
                                   "enforcement": {"warn": null}} )");
  ASSERT_TRUE(r.ok()) << r.error();
  // The text has no version, so the reader's own default of 1 applies; the next case shows that a
  // written 0 is kept.
  EXPECT_EQ(r->version, 1u);
  EXPECT_EQ(r->enforcement, EnforcementLevel::Warn);
  const ClassDecl& a = r->classes.at("A");  // the second entry for A wins
  EXPECT_EQ(a.is_a, "P");
  EXPECT_TRUE(a.abstract);
  EXPECT_EQ(a.description, "d");

  auto zero = read_ontology_json(R"({"version": 0})");
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->version, 0u);
  auto card =
      read_ontology_json(R"({"relationships": {"R": {"cardinality": null}, "S": {"cardinality": {"min": null}}}})");
  ASSERT_TRUE(card.ok()) << card.error();
  EXPECT_FALSE(card->relationships.at("R").cardinality);
  EXPECT_TRUE(card->relationships.at("S").cardinality);
}

TEST(OntologyJson, ReadRefusals) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count from 1 and often fall on the last character read. In the first case the second
  // "required" key spans columns 44 to 53, so the failure is at 53. The array case gives nine
  // items for a class with eight members, and the ninth is refused at column 69.
  const Case cases[] = {
      {R"({"relationships": {"R": {"required": true, "required": true}}})",
       "duplicate field `required` at line 1 column 53"},
      {R"({"enforcement": "Warn"})",
       "unknown variant `Warn`, expected one of `advisory`, `warn`, `error` at line 1 column 22"},
      {R"({"classes": {"A": {"enforcement": {"domain": "error"}}}})",
       "unknown variant `domain`, expected one of `advisory`, `warn`, `error` at line 1 column 43"},
      {R"({"version": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {R"({"version": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {R"({"version": 1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 15"},
      {R"({"relationships": {"R": {"cardinality": {"min": -2}}}})",
       "invalid value: integer `-2`, expected u64 at line 1 column 50"},
      {"5", "invalid type: integer `5`, expected struct OntologyStore at line 1 column 1"},
      {R"({"classes": {"A": "x"}})", "invalid type: string \"x\", expected struct ClassDecl at line 1 column 21"},
      {R"({"classes": {"A": {"abstract": null}}})", "invalid type: null, expected a boolean at line 1 column 35"},
      {R"({"classes": {"A": {"required_properties": null}}})",
       "invalid type: null, expected a sequence at line 1 column 46"},
      {R"({"classes": []})", "invalid type: sequence, expected a map at line 1 column 14"},
      {R"({"classes": 1})", "invalid type: integer `1`, expected a map at line 1 column 13"},
      {"{\n  \"closed_labels\": \"yes\"\n}", "invalid type: string \"yes\", expected a boolean at line 2 column 24"},
      {R"({"classes": {"A": [null, false, null, [], {}, "advisory", {}, null, 1]}})",
       "trailing characters at line 1 column 69"},
      {R"({"version": 1} x)", "trailing characters at line 1 column 16"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;

  // The brackets are never closed, so the depth limit must stop the reader long before it reaches
  // the end of the text.
  std::string deep = R"({"classes": {"A": {"x": )";
  for (int i = 0; i < 100'000; ++i) deep += "[";
  EXPECT_TRUE(read_error(deep).starts_with("recursion limit exceeded"));
  // The same input on a small stack shows that the limit takes effect before the recursion uses up
  // the stack.
  test_support::run_on_small_stack([&] { EXPECT_TRUE(read_error(deep).starts_with("recursion limit exceeded")); });
  // For cut-off text only the presence of a position is checked, not the wording.
  EXPECT_TRUE(read_error("{").find(" at line 1 column ") != std::string::npos);
}

TEST(OntologyJson, ManagedLabels) {
  // Covers both spellings of a mode, the plain word and the object with a null value.
  auto m = decode_managed_labels(R"({"Doc": "closed", "Tag": {"open": null}})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->at("Doc"), ManagedLabelMode::Closed);
  EXPECT_EQ(m->at("Tag"), ManagedLabelMode::Open);
  auto bad = decode_managed_labels(R"({"Doc": "shut"})");
  ASSERT_FALSE(bad.ok());
  // Column 14 is the closing quote of "shut", so the word is judged once it has been read in full.
  EXPECT_EQ(bad.error(), "unknown variant `shut`, expected `closed` or `open` at line 1 column 14");
}

}  // namespace
}  // namespace tessel
