/*
 * Checks admission verdicts on small batches of OWNS relationships, run against an in-process
 * graph. A fixture supplies the nodes, an ontology store and empty constraint registries; each
 * test adds the rules and rows it needs, then calls admit(). The result holds either warning lines
 * or a refusal, so tests establish which alternative is present before reading it.
 */
#include "graph/mutation/connection_admission.h"

#include <gtest/gtest.h>

#include "graph/dir_graph/node_write.h"

namespace tessel::mutation {
namespace {

// The rules point at this object's own registries and store, so a copied or moved fixture would
// still refer to the members of the old one. Tests may change both after construction, because
// admission reads them through those pointers.
struct Fixture {
  DirGraph g = DirGraph::create();
  OntologyStore store;
  ConstraintRegistries registries;
  AdmissionRules rules;
  ConnectionBatchSpec spec;
  storage::NodeIndex person = 0, co1 = 0, co2 = 0, co3 = 0, b = 0, c = 0, d = 0;

  Fixture() {
    person = write_node_row(g, Value("p"), Value::null(), "Person", {}).value();
    co1 = write_node_row(g, Value("c1"), Value::null(), "Company", {}).value();
    co2 = write_node_row(g, Value("c2"), Value::null(), "Company", {}).value();
    co3 = write_node_row(g, Value("c3"), Value::null(), "Company", {}).value();
    b = write_node_row(g, Value("b"), Value::null(), "Thing", {}).value();
    c = write_node_row(g, Value("c"), Value::null(), "Thing", {}).value();
    d = write_node_row(g, Value("d"), Value::null(), "Thing", {}).value();
    // Indexing alone inserts a default class declaration, which is all these tests need.
    store.classes["Person"];
    store.classes["Company"];
    store.classes["Thing"];
    rules.registries = &registries;
    rules.ontology = &store;
    rules.edge_rules_active = true;
    spec.connection_type = "OWNS";
    spec.edge_write_mode = EdgeWriteMode::Merge;
  }
  std::variant<std::vector<std::string>, AdmissionRefusal> admit() { return admit_connection_batch(spec, g, rules); }
};

TEST(ConnectionAdmissionTest, NoRulesNoWork) {
  Fixture f;
  f.spec.index_rows = {{0, f.co1, f.b}};
  auto r = f.admit();
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(r));
  EXPECT_TRUE(std::get<0>(r).empty());
}

// All three rows start at a Company while the domain is Person, so only the enforcement level
// decides the outcome: Error refuses, Warn admits with a line, Advisory admits silently.
TEST(ConnectionAdmissionTest, DomainByLevel) {
  for (EnforcementLevel level : {EnforcementLevel::Warn, EnforcementLevel::Error, EnforcementLevel::Advisory}) {
    SCOPED_TRACE(static_cast<int>(level));
    Fixture f;
    f.store.relationships["OWNS"].domain = "Person";
    f.store.relationships["OWNS"].enforcement = level;
    f.spec.index_rows = {{0, f.co1, f.b}, {1, f.co2, f.b}, {2, f.co3, f.b}};
    auto r = f.admit();
    if (level == EnforcementLevel::Error) {
      ASSERT_TRUE(std::holds_alternative<AdmissionRefusal>(r));
      const GraphError& refusal = std::get<AdmissionRefusal>(r).error;
      EXPECT_EQ(refusal.to_string(),
                "ontology violation (domain): relationship 'OWNS' has a source of type 'Company', outside the "
                "declared domain 'Person' (enforcement: error)");
      ASSERT_TRUE(refusal.is<GraphError::OntologyViolation>());
      EXPECT_EQ(refusal.as<GraphError::OntologyViolation>()->rule, "domain");
    } else {
      ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(r));
      // Three offending rows share one warning, which must contain the digit 3.
      EXPECT_EQ(std::get<0>(r).size(), level == EnforcementLevel::Warn ? 1u : 0u);
      if (!std::get<0>(r).empty()) EXPECT_NE(std::get<0>(r)[0].find("3"), std::string::npos) << std::get<0>(r)[0];
    }
  }
}

// The person already owns b and c, the maximum is 2, and the batch brings c and d. Merge would
// leave b, c and d, which is 3 and refused; Replace leaves just c and d, which fits; Append
// exceeds 2 as well.
TEST(ConnectionAdmissionTest, CardinalityMaximumByWriteMode) {
  struct Case {
    EdgeWriteMode mode;
    bool refused;
  };
  for (const Case& tc :
       {Case{EdgeWriteMode::Merge, true}, Case{EdgeWriteMode::Replace, false}, Case{EdgeWriteMode::Append, true}}) {
    SCOPED_TRACE(static_cast<int>(tc.mode));
    Fixture f;
    auto& decl = f.store.relationships["OWNS"];
    decl.domain = "Person";
    decl.cardinality.emplace();
    decl.cardinality->max = 2;
    decl.enforcement = EnforcementLevel::Error;
    // Two expected rows give size class 0, so pushes only buffer; the relationships reach the
    // graph when the batch is finished, which must precede admit().
    ConnectionBatch batch = new_connection_batch(2);
    ASSERT_TRUE(push_connection_row(batch, f.g, "OWNS", f.person, f.b, {}).ok());
    ASSERT_TRUE(push_connection_row(batch, f.g, "OWNS", f.person, f.c, {}).ok());
    ASSERT_TRUE(finish_connection_batch(std::move(batch), f.g, "OWNS").ok());
    f.spec.edge_write_mode = tc.mode;
    f.spec.index_rows = {{0, f.person, f.c}, {1, f.person, f.d}};
    auto r = f.admit();
    EXPECT_EQ(std::holds_alternative<AdmissionRefusal>(r), tc.refused);
  }
}

TEST(ConnectionAdmissionTest, RegistryRefusalThroughThePropertyPass) {
  Fixture f;
  f.registries.rel_ddl_not_null_constraints = {{"OWNS", "since"}};
  f.spec.property_columns = {"since"};
  // Every cell reads as absent, so the not-null rule on "since" fails although the column is
  // listed.
  f.spec.row_source = [](std::size_t, std::size_t) { return std::optional<Value>(); };
  f.spec.index_rows = {{0, f.person, f.b}};
  auto r = f.admit();
  ASSERT_TRUE(std::holds_alternative<AdmissionRefusal>(r));
  const auto* refusal = std::get<AdmissionRefusal>(r).error.as<GraphError::ConstraintViolation>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->properties, std::vector<std::string>{"since"});
}

}  // namespace
}  // namespace tessel::mutation
