/*
 * Drives check_connection_row with one fixed set of rules for the type CITES and varies the
 * values, the source type and the enforcement level. The registries demand year and a float
 * weight; the ontology demands page and a string note. The tests check that registry breaches win
 * over ontology ones, that an exemption lifts a single facet, and that warnings gather in the
 * report without refusing.
 */
#include "graph/mutation/rel_constraint_gate.h"

#include <gtest/gtest.h>

#include "graph/ontology/node_gate.h"

namespace tessel::mutation {
namespace {

struct GateFixture {
  ConstraintRegistries registries;
  EdgeTypeChecks checks;
  OntologyStore store;
  OntologyFindingSink report;
  std::optional<GraphError> refusal;  // the latest check's
  GateContext ctx;

  // Both facets get the same level; the tests pass 2 for error and 1 for warn.
  GateFixture(std::uint8_t level) {
    registries.rel_ddl_not_null_constraints = {{"CITES", "year"}};
    registries.rel_ddl_property_type_constraints["CITES"]["weight"] = DeclaredPropertyType::Float;
    checks.decl.required_properties = {"page", "page"};
    checks.decl.property_types = {{"note", "string"}};
    checks.property_facets = {{kFacetRequiredProperties, level}, {kFacetPropertyTypes, level}};
    store.classes["Doc"];
    store.classes["Paper"].is_a = "Doc";
    checks.decl.exempt["required_properties"] = {"Doc"};
    ctx.connection_type = "CITES";
    ctx.has_registry_constraints = true;
    // Values given to check follow this order: note, page, weight, year.
    ctx.constrained_names = {"note", "page", "weight", "year"};
    // The context points at the fixture's own members, so a copied or moved fixture would still
    // refer to the old one.
    ctx.gate_rules = &checks;
    ctx.ontology = &store;
    ctx.report = &report;
  }
  // The refusal's message, or none.
  std::optional<std::string> check(std::vector<std::optional<Value>> values, std::string_view source = "") {
    // Kept as a member so that a test can look at the error's kind and fields after reading its
    // message.
    refusal = check_connection_row(ctx, registries, values, source);
    if (!refusal) return std::nullopt;
    return refusal->to_string();
  }
};

TEST(RelConstraintGateTest, RegistryRefusalsComeFirstAndNullPassesPropertyType) {
  GateFixture f(2);
  // year Null: refused as NOT NULL even though the ontology facets would also fail.
  auto msg = f.check({Value(1), std::nullopt, Value::null(), Value::null()});
  ASSERT_TRUE(msg.has_value());
  ASSERT_TRUE(f.refusal->is<GraphError::ConstraintViolation>());
  EXPECT_EQ(f.refusal->as<GraphError::ConstraintViolation>()->properties, std::vector<std::string>{"year"});
  // weight Int64 against FLOAT.
  msg = f.check({Value("n"), Value(3), Value(2), Value(2020)});
  // Note, page and year are all acceptable here, which leaves the integer weight as the only
  // possible cause.
  ASSERT_TRUE(msg.has_value());
  EXPECT_NE(msg->find("supplies INTEGER"), std::string::npos) << *msg;
}

TEST(RelConstraintGateTest, OntologyFacetsByLevelWithExemption) {
  GateFixture f(2);
  // page missing (twice declared: one finding), error level refuses with the exact message.
  auto msg = f.check({Value("n"), std::nullopt, Value(1.5), Value(2020)});
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(*msg,
            "ontology violation (required_property): relationship 'CITES' requires property 'page' "
            "(enforcement: error)");
  ASSERT_TRUE(f.refusal->is<GraphError::OntologyViolation>());
  EXPECT_EQ(f.refusal->as<GraphError::OntologyViolation>()->property, std::optional<std::string>("page"));
  EXPECT_FALSE(f.report.error.has_value()) << "the error finding is taken out of the report";

  // A source whose type descends from the exempt class skips the required facet, not the type facet.
  msg = f.check({Value(5), std::nullopt, Value(1.5), Value(2020)}, "Paper");
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(*msg,
            "ontology violation (property_type): relationship 'CITES' property 'note' must be of type "
            "'string' (enforcement: error)");
  // The same missing page with a valid note passes, so the refusal above came from the note alone.
  EXPECT_FALSE(f.check({Value("ok"), std::nullopt, Value(1.5), Value(2020)}, "Paper").has_value());

  GateFixture w(1);
  // No source is given, so the exemption does not apply: the missing page and the integer note
  // each add one warning.
  EXPECT_FALSE(w.check({Value(5), std::nullopt, Value(1.5), Value(2020)}).has_value()) << "warn lets it pass";
  std::uint64_t total = 0;
  // Warnings are held as counts by key, so the counts are summed instead of taking the number of
  // keys.
  for (const auto& [key, count] : w.report.warnings) total += count;
  EXPECT_EQ(total, 2u) << "one finding per offending property";
}

}  // namespace
}  // namespace tessel::mutation
