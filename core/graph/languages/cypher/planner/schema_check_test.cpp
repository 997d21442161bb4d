/*
 * Tests for the query schema scan and the pattern check, run on a small in-memory graph. Most
 * tests build a query from clause helpers, scan it against that graph and compare the rendered
 * warnings by exact text, prefix or fragment. Others stop at the scan result and hand its findings
 * to the locked-schema refusals, which need the raw findings instead of rendered text. Expected
 * wording is part of the contract here, so changing a message means changing these strings too.
 */
#include "graph/languages/cypher/planner/schema_check.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/planner/test_builders.h"

namespace tessel::cypher {
namespace {
using namespace testing;

// GoogleTest builds a new fixture object for each test, so a test may add properties, constraints
// or a read check to the graph without affecting the others.
class SchemaCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    graph.node_types["Person"].properties = {"name", "age", "born"};
    // Gives born a declared type without a constraint; the date comparison in
    // DeclaredTypesAndLockedSchema relies on it.
    graph.node_types["Person"].schema_fields = {{"born", "date"}};
    graph.node_types["Company"].properties = {"name"};
    // Endpoints are ordered source then target, so WORKS_AT runs from Person to Company; the
    // direction warning depends on this order.
    graph.rel_types["WORKS_AT"].endpoints = {{"Person", "Company"}};
    graph.rel_types["KNOWS"].endpoints = {{"Person", "Person"}};
  }

  std::vector<std::string> warnings(std::vector<Clause> clauses, const ParamMap& params = {}) {
    CypherQuery q = query(std::move(clauses));
    return render_schema_findings(scan_query_schema(q, graph, params));
  }

  Clause match_person() { return match({path({node("n", "Person")})}); }

  StaticGraphView graph;
};

TEST_F(SchemaCheck, MissingPropertyWordingFollowsPosition) {
  auto w = warnings({match_person(), where(eq(prop("n", "nme"), lit(Value("x")))), ret({item(var("n"))})});
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0],
            "WHERE references property 'nme' which no Person node has — the comparison is null (always false), so "
            "this filters out every row. Did you mean 'name'?");

  // NOT over OR still rejects every row when one side is null. With age 5, null OR true is true
  // and NOT makes it false; with age 0, null OR false stays null and so does its negation. The
  // stronger "comparison is null" wording therefore still holds.
  auto age_gt = cmp(prop("n", "age"), ComparisonOp::GreaterThan, lit(Value(1)));
  auto negated = warnings({match_person(), where(not_(or_(eq(prop("n", "nme"), lit(Value("x"))), age_gt)))});
  ASSERT_EQ(negated.size(), 1u);
  EXPECT_NE(negated[0].find("the comparison is null"), std::string::npos);

  // Without the NOT, a row with age 5 passes through the other branch, so the warning may only say
  // that the value is null. Here rfind with position 0 is a prefix test.
  auto disjunct = warnings({match_person(), where(or_(eq(prop("n", "nme"), lit(Value("x"))), age_gt))});
  ASSERT_EQ(disjunct.size(), 1u);
  EXPECT_EQ(disjunct[0].rfind("WHERE references property 'nme' which no Person node has — its value is null on every "
                              "row.",
                              0),
            0u);

  // IS NULL is true for a property that no node has, so this position needs wording that does not
  // claim a failed comparison.
  auto null_test = warnings({match_person(), where(Predicate::IsNull{Child<Expression>(prop("n", "nme"))})});
  ASSERT_EQ(null_test.size(), 1u);
  EXPECT_EQ(null_test[0].rfind("WHERE tests property 'nme', which no Person node has, for null", 0), 0u);
  // IS NOT NULL can never hold for such a property, so it shares the wording of a comparison that
  // drops every row.
  auto not_null = warnings({match_person(), where(Predicate::IsNotNull{Child<Expression>(prop("n", "nme"))})});
  ASSERT_EQ(not_null.size(), 1u);
  EXPECT_NE(not_null[0].find("the comparison is null"), std::string::npos);

  // Reported once; reserved names and written properties never.
  auto once = warnings({match_person(), where(eq(prop("n", "nme"), lit(Value("x")))),
                        ret({item(prop("n", "nme")), item(prop("n", "title")), item(prop("n", "id"))})});
  EXPECT_EQ(once.size(), 1u);
  // The SET creates nme before RETURN reads it, so the later read must not be reported as missing.
  auto written =
      warnings({match_person(), Clause::Set{SetClause{{SetItem{SetItem::Property{"n", "nme", {}, lit(Value(1))}}}}},
                ret({item(prop("n", "nme"))})});
  EXPECT_TRUE(written.empty());
  auto projected = warnings({match_person(), ret({item(prop("n", "agee"))})});
  ASSERT_EQ(projected.size(), 1u);
  EXPECT_EQ(projected[0],
            "RETURN projects property 'agee' which no Person node has — every value will be null. Did you mean 'age'?");
}

TEST_F(SchemaCheck, UnionArmsBindTheirOwnVariables) {
  graph.node_types["Company"].properties = {"name", "founded"};
  CypherQuery arm = query({match({path({node("n", "Company")})}), ret({item(prop("n", "founded"))})});
  // Both arms name their variable n. If the Person label leaked into the second arm, founded would
  // be reported, since only Company has it.
  auto w = warnings({match_person(), ret({item(prop("n", "name"))}),
                     Clause::Union{UnionClause{false, Child<CypherQuery>(arm), UnionKind::Union}}});
  EXPECT_TRUE(w.empty()) << w[0];
  // The reverse case: age exists on Person but not on Company, so a warning naming Company proves
  // that the arm's variable is checked under its own label, not skipped.
  CypherQuery bad_arm = query({match({path({node("n", "Company")})}), ret({item(prop("n", "age"))})});
  auto w2 = warnings({match_person(), ret({item(prop("n", "name"))}),
                      Clause::Union{UnionClause{false, Child<CypherQuery>(bad_arm), UnionKind::Union}}});
  ASSERT_EQ(w2.size(), 1u);
  EXPECT_NE(w2[0].find("which no Company node has"), std::string::npos);
}

TEST_F(SchemaCheck, DeclaredTypesAndLockedSchema) {
  graph.type_constraints[{"Person", "age"}] = "INTEGER";
  CypherQuery q = query({match_person(), where(eq(prop("n", "age"), lit(Value("3"))))});
  auto result = scan_query_schema(q, graph, {});
  ASSERT_EQ(result.type_findings.size(), 1u);
  EXPECT_EQ(result.type_findings[0].text,
            "WHERE compares n.age (declared INTEGER) with '3' — cross-type values are never equal, so this filters out "
            "every row that has the property.");
  EXPECT_TRUE(result.type_findings[0].declared);
  // Only findings marked as declared contradict a constraint, so the check above must hold before
  // this optional is dereferenced.
  EXPECT_EQ(*locked_type_refusal(result.type_findings),
            result.type_findings[0].text +
                "\n  (the schema is locked — call unlock_schema() to make this a warning instead)");

  auto starts =
      warnings({match_person(),
                where(Predicate::StartsWith{Child<Expression>(prop("n", "age")), Child<Expression>(lit(Value("3")))})});
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0],
            "WHERE applies STARTS WITH to n.age (declared INTEGER) — string predicates only match STRING values, so "
            "this filters out every row.");
  // A parameter's value is checked too; strings against dates are fine.
  EXPECT_EQ(warnings({match_person(), where(cmp(prop("n", "age"), ComparisonOp::LessThan, param("p")))},
                     ParamMap{{"p", Value(true)}})
                .size(),
            1u);
  EXPECT_TRUE(warnings({match_person(), where(eq(prop("n", "born"), lit(Value("2020-01-01"))))}).empty());
  // One list element of the right type is enough to silence the check: a row with age 1 can still
  // match even though 'a' never will.
  EXPECT_TRUE(warnings({match_person(), where(in_list(prop("n", "age"), {lit(Value("a")), lit(Value(1))}))}).empty());
}

TEST_F(SchemaCheck, LockedPropertyRefusal) {
  CypherQuery q = query({match_person(), where(eq(prop("n", "nme"), lit(Value("x"))))});
  auto result = scan_query_schema(q, graph, {});
  // The valid properties are expected in alphabetical order, not in the order SetUp lists them.
  EXPECT_EQ(
      *check_locked_properties(result.property_findings, graph),
      "Unknown property 'nme' on Person, referenced in WHERE. Did you mean 'name'?\n  Valid properties: age, born, "
      "name\n  (the schema is locked — call unlock_schema() to make this a warning instead)");
}

TEST_F(SchemaCheck, LabelsTypesDirectionsAndHopCeiling) {
  EdgePattern works = edge(std::nullopt, "WORKS_AT", Direction::Outgoing);
  EdgePattern unknown = edge(std::nullopt, "KNOWZ");
  EdgePattern var_len = edge(std::nullopt, "KNOWS");
  // The scan reports this range of 1 to 10 hops as having no upper bound.
  var_len.var_length = std::pair<std::uint64_t, std::uint64_t>{1, 10};
  auto w = warnings({match({path({node("c", "Company"), works, node("p", "Person")}),
                            path({node("x", "Persn"), unknown, node("y"), var_len, node("z")})}),
                     ret({item(var("c"))})});
  // Warnings are grouped by kind, not by place in the query: the WORKS_AT path comes first in the
  // MATCH, yet its direction warning is third, after the unknown label and type.
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0],
            "MATCH references unknown node label 'Persn' — the graph has no such type, so this pattern returns no "
            "rows. Did you mean 'Person'?");
  EXPECT_EQ(w[1],
            "MATCH references unknown relationship type 'KNOWZ' — the graph has no such edge type, so this pattern "
            "returns no rows. Did you mean 'KNOWS'?");
  EXPECT_EQ(w[2],
            "MATCH traverses 'WORKS_AT' as Company → Person, but every 'WORKS_AT' relationship runs Person → Company — "
            "this pattern matches no edges. Reverse the arrow?");
  EXPECT_EQ(w[3].rfind("Variable-length pattern without an upper bound", 0), 0u);
}

TEST_F(SchemaCheck, PatternCheckRefusesThroughTheGraph) {
  graph.read_check = [](const Pattern& p) -> std::optional<std::string> {
    // Assumes that a pattern starts with a node, as every pattern in this test does.
    const NodePattern* n = p.elements[0].node();
    if (n->node_type == "Nope") return std::string("Unknown node type 'Nope'.");
    return std::nullopt;
  };
  Predicate::Exists ex;
  ex.patterns.push_back(path({node("m", "Nope")}));
  // The bad pattern sits in an EXISTS under a NOT, while the MATCH pattern passes, so a refusal
  // shows that the check descends into nested predicates.
  CypherQuery q = query({match_person(), where(not_(Predicate(ex)))});
  EXPECT_EQ(*semantic_check(q, graph), "Unknown node type 'Nope'.");
  // Uses the same read check as the populated graph, so the missing node types alone explain why
  // nothing is refused.
  StaticGraphView empty;
  empty.read_check = graph.read_check;
  EXPECT_FALSE(semantic_check(q, empty));  // no node types: skipped
}

TEST(SuggestSimilarName, DistanceScalesWithLength) {
  // The closest candidate wins over the first: name is one insertion away, age two substitutions.
  EXPECT_EQ(suggest_similar_name("nme", {"age", "name"}), " Did you mean 'name'?");
  EXPECT_EQ(suggest_similar_name("xyz", {"name"}), "");
  EXPECT_EQ(suggest_similar_name("compnay", {"company"}), " Did you mean 'company'?");
  EXPECT_EQ(suggest_similar_name("a", {}), "");
}

}  // namespace
}  // namespace tessel::cypher
