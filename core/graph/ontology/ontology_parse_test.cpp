/*
 * Pins down the ontology parser and the store functions around it. The first tests feed JSON text
 * through ontology_from_value and compare exact refusal messages, defaults, level precedence and
 * the nesting limit. The later ones build an OntologyStore by hand, so they reach
 * validate_ontology and the rendering functions without the parser. Since messages are compared in
 * full, a change of wording or of key order in the parser's lists shows up here.
 */
#include "graph/ontology/ontology_parse.h"

#include <gtest/gtest.h>
#include "tests/small_stack.h"

namespace tessel {
namespace {

// Documents are written as JSON text and read through the value conversion,
// the path blueprints and manifests take.
std::string refusal(std::string_view json) {
  // The marker text makes a wrongly accepted document fail the comparison with a readable
  // difference, and spares the callers a separate test before reading the error.
  auto r = ontology_from_value(json);
  return r.ok() ? std::string("<accepted>") : r.error();
}

// Runs a table of documents, each with the message it must produce. The rows roughly follow the
// parser's own order, from the document's shape down to the checks on the finished store, and most
// hold a single fault so that the expected message does not depend on which fault is met first.
TEST(OntologyParse, Refusals) {
  struct Case {
    const char* json;
    std::string message;
  };
  // Must repeat the parser's class keys in their listed order, since an unknown key without a near
  // match prints the whole list.
  const std::string class_keys =
      "'is_a', 'abstract', 'description', 'by', 'required_properties', 'property_types', 'enforcement', "
      "'enforcement_overrides'";
  // The accepted checks of a relationship, written the way the parser brackets them: double
  // quotes, a comma and a space.
  const std::string checks =
      "[\"domain\", \"range\", \"required\", \"required_properties\", \"property_types\", \"cardinality\", "
      "\"inverse\", \"symmetric\", \"transitive\"]";
  const std::vector<Case> cases = {
      {"[]", "ontology document must be a map"},
      {R"({"clases": {}})", "ontology: unknown key 'clases'. Did you mean 'classes'?"},
      {R"({"zzz": 1})",
       "ontology: unknown key 'zzz'. Accepted keys: 'version', 'classes', 'relationships', 'closed_labels', "
       "'enforcement'."},
      {R"({"version": 0})", "ontology 'version' must be a positive integer"},
      {R"({"version": 1.0})", "ontology 'version' must be a positive integer"},
      {R"({"version": null})", "ontology 'version' must be a positive integer"},
      {R"({"closed_labels": null})", "'ontology': 'closed_labels' must be a boolean"},
      {R"({"enforcement": 2})", "ontology: 'enforcement' must be a severity string"},
      {R"({"enforcement": "Warn"})", "ontology: enforcement 'Warn' is not one of 'advisory', 'warn', 'error'"},
      {R"({"classes": []})", "ontology 'classes' must be a map"},
      {R"({"relationships": 1})", "ontology 'relationships' must be a map"},
      {R"({"classes": {"A": 1}})", "class 'A' must be a map"},
      {R"({"classes": {"A": {"desc": "x"}}})", "class 'A': unknown key 'desc'. Accepted keys: " + class_keys + "."},
      {R"({"classes": {"A": {"is_a": 3}}})", "'A': 'is_a' must be a string"},
      {R"({"classes": {"A": {"abstract": "yes"}}})", "'A': 'abstract' must be a boolean"},
      {R"({"classes": {"A": {"enforcement": {"domain": "error"}}}})",
       "class 'A': enforcement key 'domain' is not a check — use one of [\"required_properties\", "
       "\"property_types\"]"},
      {R"({"classes": {"A": {"enforcement": {"property_types": 1}}}})",
       "class 'A': enforcement['property_types'] must be a severity string"},
      {R"({"classes": {"A": {"enforcement": 1}}})",
       "class 'A': 'enforcement' must be a severity string or a {check: severity} map"},
      {R"({"classes": {"A": {"enforcement_overrides": []}}})",
       "class 'A': 'enforcement_overrides' must be a {check: severity} map"},
      {R"({"classes": {"A": {"enforcement_overrides": {"x": "warn"}}}})",
       "class 'A': enforcement_overrides key 'x' is not a check — use one of [\"required_properties\", "
       "\"property_types\"]"},
      {R"({"classes": {"A": {"enforcement_overrides": {"property_types": true}}}})",
       "class 'A': enforcement_overrides['property_types'] must be a severity string"},
      {R"({"classes": {"A": {"required_properties": "x"}}})", "class 'A': 'required_properties' must be a list"},
      {R"({"classes": {"A": {"required_properties": [1]}}})",
       "class 'A': 'required_properties' entries must be strings"},
      {R"({"classes": {"A": {"property_types": []}}})", "class 'A': 'property_types' must be a map"},
      {R"({"classes": {"A": {"property_types": {"age": 1}}}})", "class 'A': 'property_types' values must be strings"},
      {R"({"classes": {"A": {"property_types": {"age": "int32"}}}})",
       "class 'A': 'property_types' entry 'age: int32' names an unknown type — use one of string, integer, float, "
       "boolean, date, datetime, timestamp, point, list (array), any"},
      {R"({"relationships": {"R": 1}})", "relationship 'R' must be a map"},
      {R"({"relationships": {"R": {"domian": "A"}}})",
       "relationship 'R': unknown key 'domian'. Did you mean 'domain'?"},
      {R"({"relationships": {"R": {"enforcement": {"cardnality": "warn"}}}})",
       "relationship 'R': enforcement key 'cardnality' is not a check — use one of " + checks},
      {R"({"relationships": {"R": {"cardinality": 1}}})", "relationship 'R': 'cardinality' must be a map"},
      {R"({"relationships": {"R": {"cardinality": {"minimum": 1}}}})",
       "relationship 'R' cardinality: unknown key 'minimum'. Accepted keys: 'min', 'max'."},
      {R"({"relationships": {"R": {"cardinality": {"min": -1}}}})",
       "relationship 'R': cardinality 'min' must be a non-negative integer"},
      {R"({"relationships": {"R": {"cardinality": {"max": null}}}})",
       "relationship 'R': cardinality 'max' must be a non-negative integer"},
      {R"({"relationships": {"R": {"inverse_enforced": true}}})",
       "relationship 'R': 'inverse_enforced' requires 'inverse_name'"},
      {R"({"relationships": {"R": {"inverse_enforced": true, "inverse_name": null}}})",
       "relationship 'R': 'inverse_enforced' requires 'inverse_name'"},
      {R"({"relationships": {"R": {"exempt": ["A"]}}})",
       "relationship 'R': 'exempt' must be a {check: [class, ...]} map, not a list — name the check each exemption "
       "applies to, e.g. exempt: {required_properties: ['RegisterContract']}"},
      {R"({"relationships": {"R": {"exempt": null}}})",
       "relationship 'R': 'exempt' must be a {check: [class, ...]} map"},
      {R"({"relationships": {"R": {"exempt": {"domain": ["A"]}}}})",
       "relationship 'R': 'exempt' does not accept check 'domain' — that check already tests the domain-side class, "
       "so exempting a class would disable it for that class outright. Exemption is accepted for "
       "[\"required_properties\", \"property_types\"] only, where the exempted class is the edge's source type."},
      {R"({"relationships": {"R": {"exempt": {"symmetric": ["A"]}}}})",
       "relationship 'R': 'exempt' does not accept check 'symmetric' — it flags a tuple of nodes rather than one edge, "
       "so there is no single domain-side class to exempt. Exemption is accepted for [\"required_properties\", "
       "\"property_types\"] only, where the exempted class is the edge's source type."},
      {R"({"relationships": {"R": {"exempt": {"property_type": ["A"]}}}})",
       "relationship 'R': 'exempt' key 'property_type' is not a check name. Did you mean 'property_types'? Exemption "
       "is accepted for [\"required_properties\", \"property_types\"] only."},
      {R"({"relationships": {"R": {"exempt": {"property_types": "A"}}}})",
       "relationship 'R': exempt['property_types'] must be a list of class names"},
      {R"({"relationships": {"R": {"exempt": {"property_types": [1]}}}})",
       "relationship 'R': exempt['property_types'] entries must be strings"},
      {R"({"relationships": {"R": {"exempt": {"property_types": [""]}}}})",
       "relationship 'R': exempt['property_types'] has an empty class name"},
      {R"({"relationships": {"R": {"symmetric": 1}}})", "'R': 'symmetric' must be a boolean"},
      // the store validation runs last
      {R"({"closed_labels": true, "relationships": {"R": {}}})",
       "ontology 'closed_labels' needs at least one declared class: with none, every node label would be refused"},
      {R"({"relationships": {"R": {"exempt": {"property_types": ["A"]}}}})",
       "relationship 'R': exempt['property_types'] names 'A', which is not a declared class. An exemption widens over "
       "the declared is_a forest, so a name outside it would silently exempt nothing — declare the class (abstract or "
       "concrete) first."},
      {"{", "ontology JSON parse: "},
  };
  // The row that carries just the prefix is compared by its start, because the rest of that
  // message is the JSON library's wording. The other rows must match to the last character, and
  // the document is printed on a mismatch.
  for (const Case& c : cases) {
    std::string got = refusal(c.json);
    if (c.message == "ontology JSON parse: ") {
      EXPECT_TRUE(got.starts_with(c.message)) << got;
    } else {
      EXPECT_EQ(got, c.message) << c.json;
    }
  }
}

// Covers what an accepted document turns into: first the values used when nothing is declared,
// then how a document level, a declaration's level and its overrides combine.
TEST(OntologyParse, DefaultsAndLevels) {
  auto empty = ontology_from_value("{}");
  // Stops the test on failure, since the lines below read through the result and would have no
  // store to look at.
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->version, 1u);
  EXPECT_EQ(empty->enforcement, EnforcementLevel::Advisory);
  EXPECT_FALSE(empty->closed_labels);
  EXPECT_TRUE(empty->empty());

  auto r = ontology_from_value(R"({
    "enforcement": "warn",
    "classes": {
      "A": {"enforcement": {"property_types": "error"},
            "enforcement_overrides": {"property_types": "advisory"},
            "property_types": {"age": "Integer"}, "is_a": null},
      "B": {"is_a": "A", "enforcement": "error"}
    },
    "relationships": {"R": {"cardinality": {}, "domain": "A", "inverse_name": "S"}}
  })");
  ASSERT_TRUE(r.ok()) << r.error();
  const ClassDecl& a = r->classes.at("A");
  // The map form of 'enforcement' on A sets a single check and leaves the general level at the
  // document's warn.
  EXPECT_EQ(a.enforcement, EnforcementLevel::Warn);
  // A gives property_types error in 'enforcement' and advisory in 'enforcement_overrides'; the
  // second member wins.
  EXPECT_EQ(a.enforcement_overrides.at("property_types"), EnforcementLevel::Advisory);
  // The type word is recognised regardless of case but kept as written.
  EXPECT_EQ(a.property_types.at("age"), "Integer");
  // An is_a of null is the same as none, so A is a root and B can name it as parent.
  EXPECT_FALSE(a.is_a.has_value());
  // The string form replaces the inherited warn for B alone.
  EXPECT_EQ(r->classes.at("B").enforcement, EnforcementLevel::Error);
  const RelationshipDecl& rel = r->relationships.at("R");
  // The empty 'cardinality' map must leave a present value with both bounds open, not an absent
  // one.
  ASSERT_TRUE(rel.cardinality.has_value());
  EXPECT_FALSE(rel.cardinality->min || rel.cardinality->max);
  EXPECT_EQ(rel.enforcement, EnforcementLevel::Warn);
  // Naming an inverse does not turn its enforcement on; the flag stays false until it is set.
  EXPECT_FALSE(rel.inverse_enforced);
}

// Checks both sides of the depth limit. The 100000 open brackets are also incomplete JSON, but the
// pass stops at the 129th, long before it reaches the end of the text.
TEST(OntologyParse, HostileNestingIsRefused) {
  auto body = [] {
    std::string deep(100000, '[');
    EXPECT_TRUE(refusal(deep).starts_with("ontology JSON parse: "));
    // At the limit the document reads (and is then refused for its shape).
    std::string at_limit =
        R"({"classes": {"A": {"description": )" + std::string(125, '[') + std::string(125, ']') + "}}}";
    // Three objects and 125 arrays make exactly 128 levels, the deepest nesting accepted. The
    // document therefore gets past the reader and is refused because 'description' is not a
    // string, a message without the JSON prefix. One more pair of brackets would make 129 levels
    // and bring the prefix back.
    EXPECT_FALSE(refusal(at_limit).starts_with("ontology JSON parse: ")) << refusal(at_limit);
  };
  body();
  // The same body runs again through the small-stack helper, because the conversion to Value
  // recurses once per level and the depth limit is what keeps that bounded.
  test_support::run_on_small_stack(body);
}

// Works on stores built by hand. validate_ontology gives a problem text or nothing, so
// EXPECT_FALSE here means the store is valid.
TEST(OntologyStore, Validation) {
  auto with_classes = [](std::size_t n) {
    OntologyStore s;
    // Indexing the map with a new name is enough to declare a class with default members.
    for (std::size_t i = 0; i < n; ++i) s.classes[std::to_string(i)];
    return s;
  };
  // 512 classes are the most allowed, so the pair 512 and 513 fixes the limit from both sides.
  EXPECT_FALSE(validate_ontology(with_classes(512)));
  EXPECT_TRUE(validate_ontology(with_classes(513))
                  ->starts_with("ontology declares 513 classes; the layer is for "
                                "schema-level vocabularies (max 512)."));
  // From here on one store is carried through the steps, and each step changes what the one before
  // left behind. Moving or removing a step changes what the later ones test.
  OntologyStore s;
  s.classes["A"].is_a = "A";
  EXPECT_EQ(*validate_ontology(s), "class 'A': is_a itself");
  s.classes["A"].is_a = "B";
  EXPECT_EQ(*validate_ontology(s), "class 'A': is_a target 'B' is not a declared class");
  // This assignment also declares B, so the missing-target problem goes away and the loop from A
  // to B and back to A is what remains.
  s.classes["B"].is_a = "A";
  EXPECT_EQ(*validate_ontology(s), "class 'A': is_a chain contains a cycle");
  // Clearing B's parent breaks the loop and leaves a valid chain of A under B, the base for the
  // relationship steps.
  s.classes["B"].is_a.reset();
  EXPECT_FALSE(validate_ontology(s));

  // An empty range is a fault, while the domain, which is never set in this test, is accepted as
  // absent.
  s.relationships["R"].range = "";
  EXPECT_EQ(*validate_ontology(s), "relationship 'R': empty endpoint name");
  s.relationships["R"].range = "A";
  // Sets both flags in one statement; the next step clears ancestry alone, so transitive stays on
  // and must be valid by itself.
  s.relationships["R"].transitive = s.relationships["R"].ancestry = true;
  EXPECT_TRUE(
      validate_ontology(s)->starts_with("relationship 'R': 'transitive' and 'ancestry' are mutually exclusive."));
  s.relationships["R"].ancestry = false;
  // Equal bounds are valid and ask for exactly three. Raising min to 4 against a max of 3 is the
  // smallest step that makes the range impossible.
  s.relationships["R"].cardinality = CardinalityDecl{3, 3};
  EXPECT_FALSE(validate_ontology(s));
  s.relationships["R"].cardinality = CardinalityDecl{4, 3};
  EXPECT_EQ(*validate_ontology(s), "relationship 'R': cardinality min 4 > max 3");
}

// Covers the way back from a store to text and to a map value, and when a setting is left out
// because it is the default.
TEST(OntologyStore, Renderings) {
  EXPECT_EQ(format_ontology_entry(EnforcementLevel::Warn, {}), "warn");
  // The overrides are given with domain first and printed with cardinality first: the output
  // follows the names, not the order of the initialiser.
  EXPECT_EQ(format_ontology_entry(EnforcementLevel::Warn,
                                  {{"domain", EnforcementLevel::Advisory}, {"cardinality", EnforcementLevel::Error}}),
            "warn; cardinality=error, domain=advisory");
  // With advisory enforcement and open labels there is nothing to report, so no text comes back at
  // all. Otherwise closed_labels comes before enforcement, and a false closed_labels is left out.
  EXPECT_FALSE(ontology_settings_lines(EnforcementLevel::Advisory, false));
  EXPECT_EQ(*ontology_settings_lines(EnforcementLevel::Warn, false), "enforcement=warn");
  EXPECT_EQ(*ontology_settings_lines(EnforcementLevel::Error, true), "closed_labels=true; enforcement=error");

  OntologyStore s;
  s.version = 2;
  s.classes["A"];
  Value plain = ontology_to_dict(s);
  // Steps from the document map to its first entry, the classes, and from there to the map of
  // class A. The pointer leads into the value held by plain, so plain has to outlive it.
  const PropMap* a = plain.as_map()->entries[0].second.as_map()->entries[0].second.as_map();
  EXPECT_TRUE(a->entries.empty());  // advisory class shows no level
  // Only the document's level changes; class A keeps its own advisory. Against a document level of
  // error that must now be written out, or reading the map back would give A the level error.
  s.enforcement = EnforcementLevel::Error;
  Value strict = ontology_to_dict(s);
  const PropMap* classes = strict.as_map()->entries[0].second.as_map();
  ASSERT_EQ(strict.as_map()->entries[0].first, "classes");
  const PropMap* a2 = classes->entries[0].second.as_map();
  // Checked with ASSERT because the next lines index the first entry, which would be out of range
  // in an empty map.
  ASSERT_EQ(a2->entries.size(), 1u);
  EXPECT_EQ(a2->entries[0].first, "enforcement");
  EXPECT_EQ(*a2->entries[0].second.as_string(), "advisory");
}

}  // namespace
}  // namespace tessel
