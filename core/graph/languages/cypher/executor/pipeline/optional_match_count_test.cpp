// The per-row count of an OPTIONAL MATCH that a WITH folds into its groups:
// the matches that agree with the row, and the ceiling of one row's run.
#include <gtest/gtest.h>

#include "graph/languages/cypher/executor/match/match_testing.h"
#include "graph/languages/cypher/executor/pipeline/match_seam.h"

namespace tessel::cypher::exec {
namespace {

// Checks count_optional_matches against a three-person KNOWS graph that is rebuilt for each test.
// Each case parses a short query, pulls out its OPTIONAL MATCH clause and counts that clause's
// matches for one hand-built binding row. The leading MATCH is parsed but never run, so the row
// alone decides what p is. The tests cover agreement with bound variables, the clause's WHERE, and
// the ceiling with and without a work budget.
MatchClause optional_clause_of(const std::string& text) {
  for (const auto& c : testing::clauses_of(text))
    if (const auto* m = std::get_if<Clause::OptionalMatch>(&c.data)) return m->clause;
  // ADD_FAILURE records the failure without returning, which lets this non-void helper hand back
  // an empty clause; the ASSERT macros would not compile here.
  ADD_FAILURE() << "no OPTIONAL MATCH in " << text;
  return MatchClause{};
}

class OptionalMatchCount : public ::testing::Test {
 protected:
  testing::GraphFixture fixture;
  NodeIdx alice = 0, bob = 0, carol = 0;

  void SetUp() override {
    alice = fixture.node("Person", 1, "Alice");
    bob = fixture.node("Person", 2, "Bob");
    carol = fixture.node("Person", 3, "Carol");
    // Alice knows Bob and Carol, and Bob knows Carol. Carol has no outgoing edge, so
    // Alice-Bob-Carol is the only two-hop path; the expected counts below depend on this shape.
    fixture.edge(alice, bob, "KNOWS");
    fixture.edge(alice, carol, "KNOWS");
    fixture.edge(bob, carol, "KNOWS");
  }

  // The result has two layers: an error when the run fails, and an optional that may be empty even
  // on success, so callers check both before reading the number.
  Result<std::optional<std::uint64_t>> count(const std::string& optional, const BindingRow& row,
                                             std::uint64_t ceiling = kSafetyCeilingRows,
                                             std::optional<std::uint64_t> max_work_units = std::nullopt) {
    auto ctx = fixture.context();
    ctx->budget->max_work_units = max_work_units;
    return count_optional_matches(*ctx, optional_clause_of("MATCH (p) " + optional + " RETURN 1"), row, ceiling);
  }
};

TEST_F(OptionalMatchCount, CountsTheMatchesThatAgreeWithTheRow) {
  BindingRow from_alice;
  row_set_node(from_alice, "p", alice);
  // With f already bound to Carol, only one of Alice's two edges agrees with the row, so the count
  // drops from 2 to 1.
  BindingRow alice_to_carol = from_alice;
  row_set_node(alice_to_carol, "f", carol);
  // A null p matches nothing and counts 0: the null-padded row that OPTIONAL MATCH would yield is
  // not a match.
  BindingRow null_p;
  row_set_value(null_p, "p", Value::null());
  struct Case {
    const char* optional;
    const BindingRow* row;
    std::uint64_t matches;
  } cases[] = {
      {"OPTIONAL MATCH (p)-[:KNOWS]->(f)", &from_alice, 2},
      {"OPTIONAL MATCH (p)-[:KNOWS]->(f)-[:KNOWS]->(g)", &from_alice, 1},
      {"OPTIONAL MATCH (p)-[:KNOWS]->(f)", &alice_to_carol, 1},
      {"OPTIONAL MATCH (p)-[:KNOWS]->(f:Person {name: 'Bob'})", &from_alice, 1},
      {"OPTIONAL MATCH (p)<-[:KNOWS]-(f)", &from_alice, 0},
      {"OPTIONAL MATCH (p)-[:KNOWS]->(f)", &null_p, 0},
      {"OPTIONAL MATCH (p)-[r:KNOWS]->(f)-[r:KNOWS]->(g)", &from_alice, 0},
  };
  for (const Case& c : cases) {
    auto n = count(c.optional, *c.row);
    ASSERT_TRUE(n.ok()) << c.optional << ": " << n.error().to_string();
    ASSERT_TRUE(n->has_value()) << c.optional;
    EXPECT_EQ(**n, c.matches) << c.optional;
  }
}

// The clause's own WHERE decides each match on the row the match would
// make: the row's own variables and the match's both read.
TEST_F(OptionalMatchCount, TheClausesOwnWhereDecidesEachMatch) {
  BindingRow from_alice;
  row_set_node(from_alice, "p", alice);
  BindingRow from_bob;
  row_set_node(from_bob, "p", bob);
  // Both Bob and Carol sort after Alice, giving 2, but only Carol follows Bob, giving 1. Comparing
  // the absent f.missing yields null, which is not true, so that match is dropped.
  struct Case {
    const char* optional;
    const BindingRow* row;
    std::uint64_t matches;
  } cases[] = {
      {"OPTIONAL MATCH (p)-[:KNOWS]->(f) WHERE f.name = 'Bob'", &from_alice, 1},
      {"OPTIONAL MATCH (p)-[:KNOWS]->(f) WHERE f.name > p.name", &from_alice, 2},
      {"OPTIONAL MATCH (p)-[:KNOWS]->(f) WHERE f.name > p.name", &from_bob, 1},
      {"OPTIONAL MATCH (p)-[r:KNOWS]->(f) WHERE f.missing = 1", &from_alice, 0},
      {"OPTIONAL MATCH (p)-[:KNOWS]->(f)-[:KNOWS]->(g) WHERE g.name = 'Carol' AND f <> g", &from_alice, 1},
  };
  for (const Case& c : cases) {
    auto n = count(c.optional, *c.row);
    ASSERT_TRUE(n.ok()) << c.optional << ": " << n.error().to_string();
    ASSERT_TRUE(n->has_value()) << c.optional;
    EXPECT_EQ(**n, c.matches) << c.optional;
  }
}

// One row's run is held to the ceiling: named when the query sets no
// max_work_units, and the row's own when it does.
TEST_F(OptionalMatchCount, OneRowsRunIsHeldToTheCeiling) {
  BindingRow row;
  row_set_node(row, "p", alice);
  auto unbudgeted = count("OPTIONAL MATCH (p)-[:KNOWS]->(f)", row, 1);
  ASSERT_FALSE(unbudgeted.ok());
  EXPECT_EQ(
      failure_message(unbudgeted.error()),
      "Query materialized 2 rows while executing OPTIONAL MATCH count expansion, exceeding the safety ceiling "
      "of 1 rows that applies when no max_work_units is set. Add a LIMIT clause, or set an explicit "
      "max_work_units (per query: max_work_units=\u2026; per graph or session: set_default_max_work_units(\u2026)) "
      "to choose your own ceiling.");
  // The budget of 100 is well above the two matches, so it is still the ceiling of 1 that fails,
  // now with the other wording.
  auto budgeted = count("OPTIONAL MATCH (p)-[:KNOWS]->(f)", row, 1, 100);
  ASSERT_FALSE(budgeted.ok());
  EXPECT_EQ(failure_message(budgeted.error()),
            "Query materialized 2 matches of one pattern, exceeding the safety ceiling of 1 matches of a single "
            "pattern run. Anchor the pattern more narrowly or add a LIMIT clause.");
  // The ceiling is inclusive: exactly 2 matches pass under a ceiling of 2.
  auto within = count("OPTIONAL MATCH (p)-[:KNOWS]->(f)", row, 2);
  ASSERT_TRUE(within.ok());
  EXPECT_EQ(within->value_or(0), 2u);
}

}  // namespace
}  // namespace tessel::cypher::exec
