/*
 * Builds small queries by hand or by parsing, runs each through `optimize_query` against a
 * `StaticGraphView`, and inspects the same query object, since the optimizer rewrites in place and
 * reports nothing back. What a run did is read from three places: the statement `context`
 * (default, skip reason or refusal), the kind of property test left in the pattern, and
 * `optimizer_tags`. The graph view's `validity` and `time_default` steer the valid-time cases,
 * while parameters and the disabled set steer folding and nested planning.
 */
#include "graph/languages/cypher/planner/optimizer.h"

#include <gtest/gtest.h>

#include "graph/languages/cypher/parser/parser.h"
#include "graph/languages/cypher/planner/pass_table.h"
#include "graph/languages/cypher/planner/test_builders.h"

namespace tessel::cypher {
namespace {
using namespace testing;

// Starts from the unfolded form, `EqualsExpr`, so that finding `Equals` after a run proves folding
// took place. The map has to be assigned before the `emplace`, which reaches through the optional.
NodePattern node_with_expr(std::string key, Expression e) {
  NodePattern n = node("n");
  n.properties = PropertyMap{};
  n.properties->emplace(std::move(key), PropertyPredicate::EqualsExpr{Child<Expression>(std::move(e))});
  return n;
}

// Requires the first clause to be a MATCH whose first element is a node with properties; the casts
// are not checked here, and `at` throws when the key is gone. The result refers into `q`, so it
// lasts only as long as that query is left unchanged.
const PropertyPredicate& test_of(const CypherQuery& q, const std::string& key) {
  return q.clauses[0].as<Clause::Match>()->clause.patterns[0].elements[0].node()->properties->at(key);
}

// Compares by index, so a pass moved in one table but not in the other fails as surely as a
// renamed one.
TEST(Optimizer, PassTableMatchesThePassNames) {
  const auto& passes = optimizer_passes();
  for (std::size_t i = 0; i < passes.size(); ++i) EXPECT_EQ(passes[i].name, kOptimizerPassNames[i]);
}

TEST(Optimizer, ValidTimeDefault) {
  StaticGraphView plain;
  CypherQuery q = query({match({path({node("n")})}), ret({item(var("n"))})});
  optimize_query(q, plain, {}, {});
  EXPECT_FALSE(q.context);  // no validity declarations

  StaticGraphView declared;
  declared.validity = true;
  CypherQuery today = query({match({path({node("n")})}), ret({item(var("n"))})});
  optimize_query(today, declared, {}, {});
  ASSERT_TRUE(today.context);
  EXPECT_EQ(today.context->axis, "VALID_TIME");
  // The default is held as an unevaluated `date()` call without arguments, so the plan carries no
  // fixed day.
  const auto* call_ = today.context->instant->as<Expression::FunctionCall>();
  ASSERT_TRUE(call_);
  EXPECT_EQ(call_->name, "date");
  EXPECT_TRUE(call_->args.empty());
  EXPECT_FALSE(today.context->refusal);

  // A fixed default is stored as a day count and comes back as the argument of a `date` call, so
  // the leap day must survive both conversions. `declared` keeps this setting for the cases below
  // until it is set to `All`.
  declared.time_default = ValidTimeDefault{ValidTimeDefault::Kind::Fixed, *parse_iso_date("2020-02-29")};
  CypherQuery fixed = query({ret({item(lit(Value(1)))})});
  optimize_query(fixed, declared, {}, {});
  EXPECT_EQ(
      *fixed.context->instant->as<Expression::FunctionCall>()->args[0].as<Expression::Literal>()->value.as_string(),
      "2020-02-29");

  // A skipped statement still receives a context: its origin holds the reason and its instant
  // stays empty. Testing `context` alone therefore does not show that a default applies.
  CypherQuery write = query({Clause::Create{CreateClause{}}});
  optimize_query(write, declared, {}, {});
  ASSERT_TRUE(write.context);
  EXPECT_EQ(std::get<ContextOrigin::Skipped>(write.context->origin.data).reason, "write");
  EXPECT_FALSE(write.context->instant);

  CypherQuery proc = query({Clause::Call{CallClause{"db.cdc.query", {}, {}}}});
  optimize_query(proc, declared, {}, {});
  EXPECT_EQ(std::get<ContextOrigin::Skipped>(proc.context->origin.data).reason, "procedure");
  // Metadata procedures and the graph algorithms honour the default.
  for (const char* name : {"db.schema", "TESSEL.PageRank"}) {
    // The second name is in mixed case and must be accepted as well.
    CypherQuery aware = query({Clause::Call{CallClause{name, {}, {}}}});
    optimize_query(aware, declared, {}, {});
    EXPECT_TRUE(std::holds_alternative<ContextOrigin::Default>(aware.context->origin.data)) << name;
  }

  // Suppression leaves no context at all, unlike a skip, which records its reason.
  CypherQuery suppressed = query({ret({item(lit(Value(1)))})});
  suppressed.suppress_default = true;
  optimize_query(suppressed, declared, {}, {});
  EXPECT_FALSE(suppressed.context);

  // `All` differs from suppression: a context is present, but it names no instant.
  declared.time_default = ValidTimeDefault{ValidTimeDefault::Kind::All, {}};
  CypherQuery all = query({ret({item(lit(Value(1)))})});
  optimize_query(all, declared, {}, {});
  ASSERT_TRUE(all.context);
  EXPECT_FALSE(all.context->instant);

  // With every pass disabled the default is still given.
  CypherQuery disabled = query({ret({item(lit(Value(1)))})});
  auto every = build_disabled_passes(true, {});
  optimize_query(disabled, declared, {}, *every);
  EXPECT_TRUE(disabled.context);
}

TEST(Optimizer, ContextRefusals) {
  StaticGraphView none;
  CypherQuery q = query({ret({item(lit(Value(1)))})});
  // The query brings its own context, so the refusal concerns what the statement asked for, not a
  // default. It is stored in the context because `optimize_query` has no result through which to
  // fail.
  q.context = StatementContext{"VALID_TIME", lit(Value("2020-01-01")), {}, std::nullopt, nullptr, 0};
  optimize_query(q, none, {}, {});
  EXPECT_EQ(*q.context->refusal,
            "FOR VALID_TIME AS OF needs a validity declaration, and this graph has none; declare one with CALL "
            "db.temporal.declare(...)");

  StaticGraphView declared;
  declared.validity = true;
  CypherQuery axis = query({ret({item(lit(Value(1)))})});
  // Validity is declared here, which leaves the axis as the sole ground for refusal. The message
  // repeats the axis in the spelling the statement used.
  axis.context = StatementContext{"system_time", std::nullopt, {}, std::nullopt, nullptr, 0};
  optimize_query(axis, declared, {}, {});
  EXPECT_EQ(*axis.context->refusal,
            "axis system_time is not supported on this graph; the supported axis is VALID_TIME");

  CypherQuery write = query({Clause::Create{CreateClause{}}});
  // The lower-case axis passes the axis check, so the write is what gets refused. With an explicit
  // context a write is refused, whereas without one it merely misses the default.
  write.context = StatementContext{"valid_time", lit(Value("2020-01-01")), {}, std::nullopt, nullptr, 0};
  optimize_query(write, declared, {}, {});
  EXPECT_EQ(*write.context->refusal,
            "a statement under FOR VALID_TIME AS OF cannot write; run the write without the context");
}

TEST(Optimizer, InlineFoldingKeepsClockAndChanceCalls) {
  // The list mixes a literal with a parameter; with `p` bound to "x" it folds to one two-element
  // list value.
  CypherQuery q = query({match({path({node_with_expr("a", list({lit(Value(1)), param("p")}))})})});
  auto& props = *q.clauses[0].as<Clause::Match>()->clause.patterns[0].elements[0].node()->properties;
  props.emplace("b", PropertyPredicate::EqualsExpr{Child<Expression>(call("date", {}))});
  props.emplace("c", PropertyPredicate::EqualsExpr{Child<Expression>(call("rand", {}))});
  props.emplace("d", PropertyPredicate::EqualsExpr{Child<Expression>(call("randomuuid", {}))});
  // Same function as key `b`, opposite outcome: with a literal argument the call no longer reads
  // the clock, so it folds.
  props.emplace("e", PropertyPredicate::EqualsExpr{Child<Expression>(call("date", {lit(Value("2021-03-04"))}))});
  props.emplace("f", PropertyPredicate::EqualsExpr{Child<Expression>(prop("m", "x"))});
  props.emplace("g", PropertyPredicate::EqualsExpr{Child<Expression>(call("datetime.realtime", {}))});
  // Refers to no variable and so counts as constant, but the parameter map holds only `p`.
  // Evaluation fails and the expression is kept.
  props.emplace("h", PropertyPredicate::EqualsExpr{Child<Expression>(param("missing"))});
  StaticGraphView g;
  optimize_query(q, g, ParamMap{{"p", Value("x")}}, {});

  const auto* a = test_of(q, "a").as<PropertyPredicate::Equals>();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value.as_list()->size(), 2u);
  for (const char* kept : {"b", "c", "d", "f", "g", "h"})
    EXPECT_TRUE(test_of(q, kept).as<PropertyPredicate::EqualsExpr>()) << kept;
  const auto* e = test_of(q, "e").as<PropertyPredicate::Equals>();
  ASSERT_TRUE(e);
  EXPECT_EQ(format_iso_date(std::get<Date>(e->value.data())), "2021-03-04");
}

// The outer query offers nothing to rewrite; the foldable property sits in the UNION arm. Its
// folding shows up in the outer tags under the nested-query pass alone, not under the name of the
// pass that folded it.
TEST(Optimizer, ExplainTagsOnlyChangingPasses) {
  CypherQuery arm = query({match({path({node_with_expr("a", lit(Value(1)))})}), ret({item(var("n"))})});
  // Each call builds a new query around its own copy of `arm`; the last case relies on this, as it
  // expects the arm still unfolded.
  auto make = [&](bool explain) {
    CypherQuery q = query(
        {ret({item(lit(Value(1)))}), Clause::Union{UnionClause{false, Child<CypherQuery>(arm), UnionKind::Union}}});
    q.explain = explain;
    return q;
  };
  StaticGraphView g;
  CypherQuery explained = make(true);
  optimize_query(explained, g, {}, {});
  EXPECT_EQ(explained.optimizer_tags, std::vector<std::string>{"optimize_nested_queries"});
  const auto& nested = *explained.clauses[1].as<Clause::Union>()->clause.query;
  EXPECT_TRUE(test_of(nested, "a").as<PropertyPredicate::Equals>());

  CypherQuery plain = make(false);
  optimize_query(plain, g, {}, {});
  EXPECT_TRUE(plain.optimizer_tags.empty());

  CypherQuery skipped = make(true);
  // The arm is planned through this pass, so disabling it also keeps the folding pass from
  // reaching the arm, although folding itself stays enabled.
  optimize_query(skipped, g, {}, {"optimize_nested_queries"});
  EXPECT_TRUE(skipped.optimizer_tags.empty());
  EXPECT_TRUE(test_of(*skipped.clauses[1].as<Clause::Union>()->clause.query, "a").as<PropertyPredicate::EqualsExpr>());
}

// The clause kinds of a query, in order.
std::string body_clause_kinds(const CypherQuery& q) {
  // Kinds are joined by single spaces with none at the end, which lets callers drop the last kind
  // by cutting at the final space.
  std::string out;
  for (const Clause& c : q.clauses) out += (out.empty() ? "" : " ") + std::string(clause_kind_name(c.kind()));
  return out;
}

TEST(Optimizer, LegacyUnionBodyKeepsEachArmsWiths) {
  // A pass-through WITH inside each arm of a legacy body with a UNION stays,
  // the importing WITH at the head of each arm too; elsewhere it folds.
  auto planned = [](std::string_view text) {
    // A fatal assertion cannot be used in a lambda that returns a value, so a parse failure is
    // recorded and an empty query stands in for the result.
    auto q = parse_query(text);
    EXPECT_TRUE(q.ok()) << text;
    CypherQuery out = q.ok() ? std::move(q).value() : CypherQuery{};
    StaticGraphView g;
    optimize_query(out, g, {}, {});
    return out;
  };
  const CypherQuery legacy = planned(
      "MATCH (x:A) CALL { WITH x MATCH (x)-[:R]->(y) WITH x, y MATCH (y)-[:S]->(z) RETURN z "
      "UNION WITH x MATCH (x)-[:T]->(y) WITH x, y MATCH (y)-[:S]->(z) RETURN z } RETURN z");
  const auto* call = legacy.clauses[1].as<Clause::CallSubquery>();
  ASSERT_TRUE(call);
  const CypherQuery& body = *call->body;
  ASSERT_FALSE(body.clauses.empty());
  // The second arm hangs off a UNION clause at the end of the body, so the first arm is the body's
  // own clauses without that last one.
  const auto* arm = body.clauses.back().as<Clause::Union>();
  ASSERT_TRUE(arm);
  for (const CypherQuery* q : {&body, &*arm->clause.query}) {
    std::string shape = body_clause_kinds(*q);
    // "With Match With Match Return Union" becomes "With Match With Match Return", making both
    // arms comparable with one expected shape.
    if (q == &body) shape = shape.substr(0, shape.rfind(' '));  // the UNION
    EXPECT_EQ(shape, "With Match With Match Return");
  }

  const CypherQuery named = planned(
      "MATCH (x:A) CALL (x) { MATCH (x)-[:R]->(y) WITH x, y MATCH (y)-[:S]->(z) RETURN z "
      "UNION MATCH (x)-[:T]->(y) WITH x, y MATCH (y)-[:S]->(z) RETURN z } RETURN z");
  // `CALL (x)` does the importing, so the arm has no WITH at its head, and the pass-through `WITH
  // x, y` folds away: "Match With Match Return" becomes "Match Match Return".
  const CypherQuery& folded = *named.clauses[1].as<Clause::CallSubquery>()->body;
  EXPECT_EQ(body_clause_kinds(folded).substr(0, body_clause_kinds(folded).rfind(' ')), "Match Match Return");
}

TEST(Optimizer, IsoDates) {
  EXPECT_EQ(parse_iso_date("1970-01-01")->days, 0);
  // The count for this date is -719162, so parsing must work far before the epoch, where day
  // counts are negative.
  EXPECT_EQ(parse_iso_date("0001-01-01")->days + 719163, 1);
  // 2021 is not a leap year, so the day is checked against the actual month length; the next case
  // shows that a one-digit month is rejected too.
  EXPECT_FALSE(parse_iso_date("2021-02-29"));
  EXPECT_FALSE(parse_iso_date("2021-1-01"));
  EXPECT_EQ(format_iso_date(Date{-1}), "1969-12-31");
}

}  // namespace
}  // namespace tessel::cypher
