/*
 * Checks the questions asked about a query before it runs, and several planner steps that work on
 * its clause tree. The first tests mostly build their trees by hand, so that single clauses can be
 * judged without the parser. The later ones parse real texts through a helper and then look at
 * join-order keys, the reordering of MATCH clauses and the parameters a query needs. Many are
 * tables of texts with the expected answer, where a failure prints the text or name concerned.
 */
#include "graph/languages/cypher/planner/query_inspection.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "graph/languages/cypher/parser/parser.h"
#include "graph/languages/cypher/planner/join_order.h"
#include "graph/languages/cypher/planner/optimizer.h"
#include "graph/languages/cypher/planner/query_parameters.h"
#include "graph/languages/cypher/planner/test_builders.h"

namespace tessel::cypher {
namespace {
using namespace testing;

// The outer limit comes before the one in the UNION arm, giving {5, 7}.
TEST(QueryInspection, ShapeWalksUnionArmsAndSubqueries) {
  CypherQuery arm = query({match({path({node("m")})}), ret({item(var("m"))}), limit(7)});
  CypherQuery q = query({match({path({node("n")})}), ret({item(var("n"))}), limit(5),
                         Clause::Union{UnionClause{false, Child<CypherQuery>(arm), UnionKind::Union}}});
  QueryShape s = query_shape(q);
  EXPECT_EQ(s.literal_limits, (std::vector<std::int64_t>{5, 7}));
  EXPECT_FALSE(s.mutates);

  // Neither limit is an integer literal: one is a parameter, the other the float 5.0. The list has
  // to stay empty instead of taking 5.
  CypherQuery non_literal =
      query({Clause::Limit{LimitClause{param("n")}}, Clause::Limit{LimitClause{lit(Value(5.0))}}});
  non_literal.output_format = OutputFormat::Csv;
  QueryShape s2 = query_shape(non_literal);
  EXPECT_TRUE(s2.literal_limits.empty());
  EXPECT_TRUE(s2.csv_output);

  EXPECT_TRUE(query_shape(query({Clause::Create{CreateClause{}}})).mutates);
}

TEST(QueryInspection, WhichClausesWrite) {
  EXPECT_TRUE(clause_writes(Clause::Call{CallClause{"DB.CDC.Enable", {}, {}}}));
  // Shares its prefix with the writing procedure above, so the full name has to decide.
  EXPECT_FALSE(clause_writes(Clause::Call{CallClause{"db.cdc.query", {}, {}}}));
  EXPECT_TRUE(clause_writes(Clause::Schema{SchemaCommand{SchemaCommand::DropIndex{}}}));
  EXPECT_FALSE(clause_writes(Clause::Schema{SchemaCommand{SchemaCommand::ShowIndexes{}}}));
  EXPECT_FALSE(clause_writes(
      Clause::Schema{SchemaCommand{SchemaCommand::Constraint{ConstraintCommand{ConstraintCommand::Show{}}}}}));
  EXPECT_TRUE(clause_writes(Clause::Schema{
      SchemaCommand{SchemaCommand::Constraint{ConstraintCommand{ConstraintCommand::Drop{"c", false}}}}}));
  // The SET is empty and sits inside a subquery body: the kind of clause is enough, at any depth.
  CypherQuery body = query({Clause::Set{SetClause{}}});
  EXPECT_TRUE(clause_writes(Clause::CallSubquery{ImportScope{ImportScope::All{}}, Child<CypherQuery>(body)}));
  EXPECT_FALSE(clause_writes(match({})));
}

TEST(QueryInspection, ParameterNamesAndForContext) {
  // $id appears twice but is listed once, and '$z' is part of a string, so it is no parameter.
  auto names = query_parameter_names("MATCH (n {id: $id}) WHERE n.x = $x OR n.y = $id AND n.s = '$z' RETURN n");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"id", "x"}));
  // The string is never closed, so the tokenizer fails and the error carries no line.
  auto bad = query_parameter_names("RETURN 'open");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is<GraphError::CypherSyntax>());
  EXPECT_FALSE(bad.error().as<GraphError::CypherSyntax>()->line.has_value());

  EXPECT_TRUE(query_has_for_context("EXPLAIN for VALID_TIME ALL MATCH (n) RETURN n"));
  EXPECT_TRUE(query_has_for_context("EXPLAIN PROFILE FOR x"));
  EXPECT_FALSE(query_has_for_context("MATCH (n) RETURN n"));
  // Starts with FOR, but the open string makes tokenizing fail, which gives false.
  EXPECT_FALSE(query_has_for_context("FOR 'unterminated"));
  EXPECT_FALSE(query_has_for_context(""));
}

}  // namespace
}  // namespace tessel::cypher

namespace tessel::cypher {
namespace {

// A text that does not parse marks the test as failed but does not stop it; the caller goes on
// with an empty query.
CypherQuery parsed(std::string_view text) {
  auto q = parse_query(text);
  EXPECT_TRUE(q.ok()) << text;
  return q.ok() ? std::move(q).value() : CypherQuery{};
}

TEST(QueryTreeOps, ValidTimeCallNamesFoldAsciiCapitalsOnly) {
  for (const char* name : {"valid_at", "VALID_AT", "Valid_During", "valid_during"}) {
    bool flag = false;
    mark_valid_time_call(flag, name);
    EXPECT_TRUE(flag) << name;
  }
  // Near misses: some differ in length, while valid-at has the right length and differs in one
  // byte. The last holds an accented capital written as two bytes, which is not folded.
  for (const char* name : {"valid_at_utc", "validat", "valid-at", "valid_during ", "", "v\xC3\x80lid_at"}) {
    bool flag = false;
    mark_valid_time_call(flag, name);
    EXPECT_FALSE(flag) << name;
    // Starts from a set flag, to show that a name that does not match leaves it alone.
    flag = true;
    mark_valid_time_call(flag, name);
    EXPECT_TRUE(flag) << "a set flag stays set";
  }
}

// A clause is anchored when each of its paths has a node whose id equals a literal or a parameter.
// The key must be spelt id exactly; an id on a relationship, or one read from another variable,
// does not count.
TEST(QueryTreeOps, JoinOrderKeyPinsClausesByIdEquality) {
  const struct {
    const char* text;
    bool unanchored;
  } cases[] = {
      {"MATCH (a {id: 1}), (b)-[:R]->(c {id: $x}) RETURN a", false},
      {"MATCH (a {id: $p})-[:R]->(b) RETURN a", false},
      {"MATCH (a {ID: 1}) RETURN a", true},
      {"MATCH (a {Id: 1}) RETURN a", true},
      {"MATCH (b) MATCH (a {id: b.id}) RETURN a", true},
      {"MATCH (a)-[:R {id: 1}]->(b) RETURN a", true},
      {"MATCH (a {id: 1}), (b) RETURN a", true},
  };
  for (const auto& c : cases) {
    const CypherQuery q = parsed(c.text);
    // Only the text with two MATCH clauses has more than two clauses, and there the second MATCH
    // is the one of interest.
    const std::size_t at = q.clauses.size() > 2 ? 1 : 0;
    auto key = join_order_key(q.clauses, at);
    ASSERT_TRUE(key.ok()) << c.text;
    EXPECT_EQ(key->unanchored, c.unanchored) << c.text;
    EXPECT_EQ(key->position, at);
  }
  // A run at 3, 4, 5 with only 4 anchored sorts as 4, 3, 5.
  const CypherQuery run =
      parsed("MATCH (x) WITH x MATCH (y) WITH x, y MATCH (a) MATCH (b {id: 2}) MATCH (c) RETURN a, b, c");
  std::vector<JoinOrderKey> keys;
  // The bound on the position leaves out the MATCH clauses of x and y, so only those of a, b and c
  // give keys.
  for (std::size_t at = 0; at < run.clauses.size(); ++at)
    if (run.clauses[at].as<Clause::Match>() && at >= 3) keys.push_back(join_order_key(run.clauses, at).value());
  ASSERT_EQ(keys.size(), 3u);
  // Anchored keys sort first and the rest keep their written order by position, so b comes before
  // a, and a before c.
  std::sort(keys.begin(), keys.end());
  EXPECT_FALSE(keys[0].unanchored) << "the anchored clause first";
  EXPECT_TRUE(keys[1].unanchored && keys[2].unanchored);
  EXPECT_LT(keys[1].position, keys[2].position);
  // Positions that hold no MATCH clause are a planner defect.
  EXPECT_FALSE(join_order_key(run.clauses, run.clauses.size()).ok());
  // Position 1 holds a WITH.
  EXPECT_FALSE(join_order_key(run.clauses, 1).ok());
}

// Each clause as its first node variable ("?" before an OPTIONAL MATCH's),
// "-" for any other clause.
std::string clause_order(const CypherQuery& q) {
  // For example, MATCH (a) OPTIONAL MATCH (b) RETURN a gives "a?b-". A MATCH whose first node has
  // no name also shows as "-".
  std::string out;
  for (const Clause& c : q.clauses) {
    const MatchClause* m = nullptr;
    if (const auto* match = c.as<Clause::Match>()) m = &match->clause;
    if (const auto* optional = c.as<Clause::OptionalMatch>()) {
      m = &optional->clause;
      out += "?";
    }
    const NodePattern* first = m && !m->patterns.empty() && !m->patterns.front().elements.empty()
                                   ? m->patterns.front().elements.front().node()
                                   : nullptr;
    out += first && first->variable ? *first->variable : "-";
  }
  return out;
}

// Anchored clauses move to the front of their run and otherwise keep their order, so a, b, c with
// b and c anchored becomes b, c, a. A WITH ends a run, an OPTIONAL MATCH is not moved, and a named
// path leaves the run as written.
TEST(QueryTreeOps, MatchRunsPutIdAnchoredClausesFirst) {
  const struct {
    std::string_view text;
    std::string_view order;
  } cases[] = {
      {"MATCH (a) MATCH (b {id: 2}) MATCH (c) RETURN a, b, c", "bac-"},
      {"MATCH (a) MATCH (b {id: $p})-[:R]->(d) MATCH (c {id: 3}) RETURN a", "bca-"},
      {"MATCH (a {id: 1}) MATCH (b) RETURN a, b", "ab-"},  // already in order
      {"MATCH (a) OPTIONAL MATCH (b {id: 2}) RETURN a, b", "a?b-"},
      {"MATCH (a) WITH a MATCH (b) MATCH (c {id: 1}) RETURN a", "a-cb-"},
      // A clause whose inline value reads another variable keeps the run as written.
      {"MATCH (a) MATCH (b {id: 2, k: a.k}) RETURN a, b", "ab-"},
      {"MATCH (a) MATCH (b {id: 2}) WHERE b.k = a.k RETURN a, b", "ba--"},
      {"MATCH (a) MATCH p = (b {id: 2})-->() RETURN a, p", "ab-"},
      {"MATCH (a) RETURN a", "a-"},
  };
  for (const auto& c : cases) {
    CypherQuery q = parsed(c.text);
    reorder_match_clauses(q, PassContext{});
    EXPECT_EQ(clause_order(q), c.order) << c.text;
  }
}

// The text names q, p, q and B, and the result is B, p, q: capitals come before small letters in
// byte order, and the repeated q is kept once.
TEST(QueryTreeOps, ParameterNamesAreCollectedOnceInByteOrder) {
  const CypherQuery q = parsed("MATCH (a {id: $q})-[:R]->(b {n: $p}) WHERE a.x = $q AND b.y > $B RETURN a");
  ParameterNames names;
  collect_match_parameters(q.clauses[0].as<Clause::Match>()->clause, names);
  // The WHERE is a clause of its own after the MATCH, and $B appears only there, so both have to
  // be collected to get all three names.
  if (q.clauses[1].as<Clause::Where>()) collect_clause_parameters(q.clauses[1], names);
  EXPECT_EQ(names, (ParameterNames{"B", "p", "q"}));
  EXPECT_EQ(referenced_query_parameters(q), names);
  ParamMap supplied;
  // The first missing name in byte order is reported, so supplying B moves the error on to p.
  EXPECT_EQ(check_query_parameters(q, supplied).error().to_string(), "Cypher execution error: Missing parameter: $B");
  supplied["B"] = Value(std::int64_t{1});
  EXPECT_EQ(check_query_parameters(q, supplied).error().to_string(), "Cypher execution error: Missing parameter: $p");
  supplied["p"] = Value(std::int64_t{1});
  supplied["q"] = Value(std::int64_t{1});
  EXPECT_TRUE(check_query_parameters(q, supplied).ok());
  // A query without parameters passes with nothing supplied.
  EXPECT_TRUE(check_query_parameters(parsed("RETURN 1"), {}).ok());
}

}  // namespace
}  // namespace tessel::cypher
