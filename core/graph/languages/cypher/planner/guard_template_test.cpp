// The valid-time guard of a query: which declarations a statement's scope
// reaches, its display form, the refusal of a relationship type with several
// declarations and no source type, and the guards the planner attaches to a
// query and its nested queries.
#include "graph/languages/cypher/planner/guard_template.h"

#include <gtest/gtest.h>

#include "graph/io/file/graph_file_io.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/mutable_entry.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"

namespace tessel::cypher {
namespace {

using temporal::Convention;
using temporal::TemporalConfig;

TemporalConfig config(std::string from, std::string to, Convention c = Convention::Closed,
                      std::optional<std::string> source = std::nullopt) {
  // The last member is left unset; an omitted source gives a declaration without a source type.
  return TemporalConfig{std::move(from), std::move(to), c, std::move(source), std::nullopt};
}

temporal::ValidityRegistry declarations() {
  // WORKS_AT holds one declaration keyed by Person and one without a source type. That pair is
  // accepted, since only several unkeyed declarations of one type are refused. Person is stored
  // before Company, yet the expected texts list Company first, so they also pin the listing order.
  temporal::ValidityRegistry r;
  r.node_configs["Person"] = config("start", "end");
  r.node_configs["Company"] = config("opened", "closed", Convention::HalfOpen);
  r.edge_configs["WORKS_AT"] = {config("since", "until", Convention::Closed, "Person"),
                                config("from", "to", Convention::HalfOpen)};
  return r;
}

std::string display(const MessageOr<GuardTemplate>& g) {
  // Folding success and refusal into one string lets a single comparison cover both, and the
  // prefix keeps a refusal from passing as a target list.
  return g.ok() ? describe_declared_targets(*g) : "refused: " + g.message();
}

// Runs build_guard_template over a table of scopes and compares the display text, then checks the
// interned keys, which that text doesn't show.
TEST(GuardTemplates, ScopeDecidesWhichDeclarationsEnter) {
  const auto r = declarations();
  // Employee has no declaration of its own, so widening can come only from the label in scope and
  // not from a declared label being carried.
  auto secondary = [](const std::string& label) { return label == "Employee"; };
  struct Case {
    std::vector<std::string> labels;
    bool all_labels;
    std::vector<std::string> types;
    bool all_types;
    bool secondary_labels;
    std::string expected;
  } cases[] = {
      {{},
       true,
       {},
       true,
       false,
       "(:Company [opened, closed] half_open), (:Person [start, end] closed), "
       "[:WORKS_AT from :Person [since, until] closed], [:WORKS_AT [from, to] half_open]"},
      {{"Company"}, false, {}, false, false, "(:Company [opened, closed] half_open)"},
      {{"Robot"}, false, {"KNOWS"}, false, false, "no declared targets"},
      // A label carried as a secondary label may sit on a node of any type.
      {{"Employee"}, false, {}, false, true, "(:Company [opened, closed] half_open), (:Person [start, end] closed)"},
      {{"Employee"}, false, {}, false, false, "no declared targets"},
      {{},
       false,
       {"WORKS_AT"},
       false,
       false,
       "[:WORKS_AT from :Person [since, until] closed], [:WORKS_AT [from, to] half_open]"},
  };
  for (const Case& c : cases) {
    GuardScope scope;
    for (const auto& l : c.labels) scope.add_label(l);
    for (const auto& t : c.types) scope.add_relationship_type(t);
    scope.all_labels = c.all_labels;
    scope.all_relationship_types = c.all_types;
    // The secondary test is passed in every case and only the flag varies. The two Employee rows
    // therefore differ in that flag alone: with it set both node declarations enter, without it
    // none do.
    EXPECT_EQ(display(build_guard_template(r, scope, c.secondary_labels, secondary, temporal::kAsOfContext)),
              c.expected);
  }
  GuardScope works;
  works.add_relationship_type("WORKS_AT");
  auto keyed = build_guard_template(r, works, false, nullptr, temporal::kAsOfContext);
  ASSERT_TRUE(keyed.ok());
  // Stops the test before the indexing below if an edge guard is missing.
  ASSERT_EQ(keyed->edges.size(), 2u);
  // The declaration with a source type is listed before the one without, so index 0 is the Person
  // one and index 1 the unkeyed one, bounded by from and to.
  EXPECT_EQ(keyed->edges[0].source_type_key, name_key("Person"));
  EXPECT_EQ(keyed->edges[0].rel_key, name_key("WORKS_AT"));
  EXPECT_EQ(keyed->edges[1].bounds.to_key, name_key("to"));
}

// A graph of an older layout: two declarations of one relationship type
// without a source type, which today's declare refuses as a conflict.
temporal::ValidityRegistry ambiguous() {
  temporal::ValidityRegistry r;
  r.node_configs["Person"] = config("start", "end");
  r.edge_configs["WORKS_AT"] = {config("since", "until"), config("from", "to", Convention::HalfOpen)};
  return r;
}

// Uses one registry with two scopes. With only Person in scope the loop skips WORKS_AT before its
// ambiguity check, so the node guard is returned; with everything in scope the same row ends the
// build.
TEST(GuardTemplates, SeveralUnkeyedDeclarationsRefuseOnlyWhenReached) {
  const auto r = ambiguous();
  GuardScope persons;
  persons.add_label("Person");
  EXPECT_EQ(display(build_guard_template(r, persons, false, nullptr, temporal::kAsOfContext)),
            "(:Person [start, end] closed)");
  GuardScope everything;
  everything.all_labels = everything.all_relationship_types = true;
  // The Person guard has been collected by the time WORKS_AT is reached, yet the result holds only
  // the message, not a partial template.
  EXPECT_EQ(display(build_guard_template(r, everything, false, nullptr, temporal::kAsOfContext)),
            "refused: relationship type 'WORKS_AT' holds several declarations with no source type, so which one "
            "applies depends on declaration order; remove them with CALL db.temporal.undeclare({relationship: "
            "'WORKS_AT'}) and declare one per source type with CALL db.temporal.declare({relationship: 'WORKS_AT', "
            "source_type: ..., ...}) before querying it under FOR VALID_TIME AS OF");
  EXPECT_FALSE(graph_guard_template(r).ok());
}

// Gives each test its own graph with one Person, one Company and one WORKS_AT edge between them.
// No validity is declared in the setup, so each test assigns a registry or runs the declare
// procedure before its queries. The helpers reduce a run to text that can be compared directly.
class GuardedStatements : public ::testing::Test {
 protected:
  DirGraph g = DirGraph::create();

  void SetUp() override {
    auto made = exec::execute_mut(
        g,
        "CREATE (p:Person {name: 'p', start: date('2010-01-01')})-[:WORKS_AT {since: date('2011-01-01')}]->"
        "(c:Company {name: 'c'})",
        {});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
  }

  Result<exec::QueryResult> read(const std::string& text) {
    // The view is built anew on each call, over g as it stands after the test's own changes to
    // validity.
    exec::DirGraphQuery views(g);
    return exec::execute_read(views.query(), text, {});
  }
  std::string failure(const std::string& text) {
    auto r = read(text);
    // Success yields "ran", so a statement that should be refused but runs fails the substring
    // search instead of passing unnoticed.
    return r.ok() ? "ran" : r.error().to_string();
  }
  std::vector<std::string> explain(const std::string& text) {
    auto r = read("EXPLAIN " + text);
    std::vector<std::string> out;
    // An error comes back as a one-element list, so a test that reads index 0 shows the error text
    // in its failed comparison.
    if (!r.ok()) return {r.error().to_string()};
    // The second column holds the text that is compared; rows where it isn't a string are skipped.
    for (const auto& row : r->rows)
      if (const auto* s = row[1].as_string()) out.emplace_back(*s);
    return out;
  }
};

TEST_F(GuardedStatements, AmbiguousRelationshipTypeIsRefusedUnderEveryCypherContext) {
  // Assigning the registry directly bypasses the declare procedure, which would refuse this pair.
  g.validity = ambiguous();
  // The shared part of the message ends just before the context name, so each check appends its
  // own context and proves which wording was used.
  const std::string tail =
      "relationship type 'WORKS_AT' holds several declarations with no source type, so which one applies depends "
      "on declaration order; remove them with CALL db.temporal.undeclare({relationship: 'WORKS_AT'}) and declare "
      "one per source type with CALL db.temporal.declare({relationship: 'WORKS_AT', source_type: ..., ...}) before "
      "querying it under ";
  EXPECT_NE(failure("FOR VALID_TIME AS OF date('2012-01-01') MATCH ()-[r:WORKS_AT]->() RETURN count(r)")
                .find(tail + "FOR VALID_TIME AS OF"),
            std::string::npos);
  // The graph's default context (today), and the same in a UNION arm.
  EXPECT_NE(failure("MATCH (n:Person) RETURN n.name AS x UNION MATCH (a)-[r]->(b) RETURN a.name AS x")
                .find(tail + "the default valid-time context (or prefix the statement with FOR VALID_TIME ALL)"),
            std::string::npos);
  // Out of scope, or read across all versions, it runs.
  EXPECT_EQ(failure("FOR VALID_TIME AS OF date('2012-01-01') MATCH (n:Person) RETURN n.name"), "ran");
  // Reads the same ambiguous type as the first statement, but across all versions no declaration
  // has to be chosen, so nothing is refused.
  EXPECT_EQ(failure("FOR VALID_TIME ALL MATCH ()-[r:WORKS_AT]->() RETURN count(r)"), "ran");
}

// The same older layout read back from a stored file: the file keeps both
// declarations, and every Cypher context refuses the type in its own words.
TEST_F(GuardedStatements, AStoredGraphWithSeveralUnkeyedDeclarationsIsRefusedWhenReached) {
  g.validity = ambiguous();
  // The fixture's graph is moved from here, so the rest of the test queries the loaded copy
  // through its own lambda instead of the read helper.
  SharedDirGraph stored = make_cow<DirGraph>(std::move(g));
  auto bytes = graph_file::graph_to_bytes(stored);
  ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
  auto loaded = graph_file::load_graph_bytes(*bytes);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  // A reference into loaded, which has to stay alive for as long as the queries run.
  const DirGraph& read_back = *loaded->graph;
  // Checks that both declarations survived the round trip; had the file kept only one, the
  // refusals below couldn't occur.
  ASSERT_EQ(read_back.validity.edge_configs.at("WORKS_AT").size(), 2u);
  auto outcome = [&](const std::string& text) {
    exec::DirGraphQuery views(read_back);
    auto r = exec::execute_read(views.query(), text, {});
    return r.ok() ? std::string("ran") : r.error().to_string();
  };
  // Compared as a whole, unlike the substring search in the previous test, so the error prefix is
  // pinned as well.
  const std::string refusal =
      "Cypher execution error: relationship type 'WORKS_AT' holds several declarations with no source type, so which "
      "one "
      "applies depends on declaration order; remove them with CALL db.temporal.undeclare({relationship: "
      "'WORKS_AT'}) and declare one per source type with CALL db.temporal.declare({relationship: 'WORKS_AT', "
      "source_type: ..., ...}) before querying it under ";
  // The second row reaches WORKS_AT only through an untyped relationship inside a CALL body, so it
  // shows that nested queries are checked and that the default context has its own wording. The
  // last two rows avoid the refusal by not reaching the type and by reading all versions.
  const struct {
    const char* statement;
    std::string expected;
  } cases[] = {
      {"FOR VALID_TIME AS OF date('2012-01-01') MATCH ()-[r:WORKS_AT]->() RETURN count(r) AS n",
       refusal + "FOR VALID_TIME AS OF"},
      {"MATCH (p:Person) CALL (p) { MATCH (p)-[r]->(c) RETURN c.name AS c } RETURN c",
       refusal + "the default valid-time context (or prefix the statement with FOR VALID_TIME ALL)"},
      {"MATCH (p:Person) RETURN p.name AS name", "ran"},
      {"FOR VALID_TIME ALL MATCH ()-[r:WORKS_AT]->() RETURN count(r) AS n", "ran"},
  };
  // Streaming the statement names the failing row of the table.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.statement), c.expected) << c.statement;
}

TEST_F(GuardedStatements, ExplainShowsTheGuardOfTheStatement) {
  // Declares through the procedures this time, with half_open for WORKS_AT, so the expected text
  // differs from the one built from declarations().
  for (const char* declare :
       {"CALL db.temporal.declare({node: 'Person', from: 'start', to: 'end', convention: 'closed'})",
        "CALL db.temporal.declare({relationship: 'WORKS_AT', source_type: 'Person', from: 'since', to: 'until', "
        "convention: 'half_open'})"}) {
    auto made = exec::execute_mut(g, declare, {});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
  }
  // Company appears in the pattern but has no declaration, so it adds no target; only Person and
  // WORKS_AT are listed.
  EXPECT_EQ(explain("FOR VALID_TIME AS OF date('2012-01-01') MATCH (p:Person)-[:WORKS_AT]->(c:Company) RETURN c")[0],
            "ValidTimeContext axis=VALID_TIME targets=(:Person [start, end] closed), [:WORKS_AT from :Person "
            "[since, until] half_open] instant: per execution");
  EXPECT_EQ(explain("FOR VALID_TIME AS OF date('2012-01-01') MATCH (c:Company) RETURN c")[0],
            "ValidTimeContext axis=VALID_TIME targets=no declared targets instant: per execution");
  // Without a written context the line carries the suffix for the default, which tells it apart
  // from the previous case with the same targets.
  EXPECT_EQ(explain("MATCH (c:Company) RETURN c")[0],
            "ValidTimeContext axis=VALID_TIME targets=no declared targets instant: per execution (default: today)");

  // The guard of the query and of its nested queries, merged.
  auto plan = prepare_query(exec::DirGraphPlannerView(g),
                            "FOR VALID_TIME AS OF date('2012-01-01') MATCH (c:Company) RETURN c.name AS n "
                            "UNION MATCH (p:Person) RETURN p.name AS n",
                            {}, false, false, {});
  ASSERT_TRUE(plan.ok()) << plan.error().to_string();
  // Refers into plan, which must outlive the checks below.
  const CypherQuery& q = *plan->plan;
  // The top-level query has no guard of its own, so the single merged name has to come from the
  // UNION arm that matches Person.
  EXPECT_EQ(q.guard, nullptr);
  // An assertion rather than an expectation, because the next line dereferences both pointers.
  ASSERT_TRUE(q.context && q.context->merged);
  EXPECT_EQ(q.context->merged->target_names, (std::vector<std::string>{"(:Person)"}));
}

}  // namespace
}  // namespace tessel::cypher
