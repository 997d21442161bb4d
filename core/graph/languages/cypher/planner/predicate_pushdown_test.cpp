/*
 * WHERE conditions should move to where they can narrow a match early: property tests on nodes,
 * filters on relationships, and ids that fix a node to one slot. `planned` runs just the passes a
 * test names, and `shape_of` reduces the plan to its node tests and what is left of the WHERE,
 * which the tables compare as text. Other tests build a clause by hand and call the pass directly,
 * or call the helper functions for filters, ids and coverage. Much of the checking is about
 * conditions that must not move.
 */
#include <gtest/gtest.h>

#include "datatypes/value_text.h"

#include "graph/languages/cypher/parser/cypher_text.h"
#include "graph/languages/cypher/parser/parser.h"
#include "graph/languages/cypher/planner/element_id_anchors.h"
#include "graph/languages/cypher/planner/index_selection.h"
#include "graph/languages/cypher/planner/pass_table.h"
#include "graph/languages/cypher/planner/rel_predicate_pushdown.h"
#include "graph/languages/cypher/planner/test_builders.h"

namespace tessel::cypher {
namespace {

// The query after the passes named in `enabled` (all others disabled).
CypherQuery planned(std::string_view text, const std::set<std::string>& enabled, const ParamMap& params = {}) {
  auto q = parse_query(text);
  EXPECT_TRUE(q.ok()) << text;
  CypherQuery out = q.ok() ? std::move(q).value() : CypherQuery{};
  std::set<std::string> disabled;
  // The optimizer takes the passes to switch off, so the wanted set is inverted against the full
  // list of names. A name in `enabled` that matches no pass has no effect, and the pass that was
  // meant stays off.
  for (const std::string& name : optimizer_pass_names())
    if (!enabled.contains(name)) disabled.insert(name);
  StaticGraphView graph;
  optimize_query(out, graph, params, disabled);
  return out;
}

// The set only selects passes; the order in which they run is the optimizer's own.
const std::set<std::string> kPushdown = {"push_where_into_match.1", "fold_or_to_in", "push_where_into_match.2"};

// The property tests of every named node, "v.p: test" sorted, and the WHERE
// after the first clause as Cypher text ("-" when there is none).
struct Shape {
  std::string tests;
  std::string where;
};

// Tests are collected from all MATCH and OPTIONAL MATCH clauses together. Nodes without a variable
// are left out, as there is no name to print them under.
Shape shape_of(const CypherQuery& q) {
  std::vector<std::string> tests;
  for (const Clause& c : q.clauses) {
    const MatchClause* m = nullptr;
    if (const auto* x = c.as<Clause::Match>()) m = &x->clause;
    if (const auto* x = c.as<Clause::OptionalMatch>()) m = &x->clause;
    if (m == nullptr) continue;
    for (const Pattern& p : m->patterns)
      for (const PatternElement& el : p.elements)
        if (const NodePattern* n = el.node(); n && n->variable && n->properties)
          for (const auto& [name, test] : *n->properties)
            tests.push_back(*n->variable + "." + name + ": " + debug_string(test));
  }
  // Sorting makes the text independent of the order in which clauses, patterns and property maps
  // are walked.
  std::sort(tests.begin(), tests.end());
  Shape out;
  for (const std::string& t : tests) out.tests += (out.tests.empty() ? "" : "; ") + t;
  out.where = "-";
  // The loop does not stop at the first hit, so with several WHERE clauses the last one is shown.
  // A condition attached to a match is not seen here.
  for (const Clause& c : q.clauses)
    if (const auto* w = c.as<Clause::Where>()) out.where = cypher_text(w->clause.predicate);
  return out;
}

// Each property of a node holds one test. Given `{a: 1}`, the condition `n.a = 2` finds the place
// taken and stays in the WHERE, whereas the bounds 30 and 60 on n.age merge into a single Range.
// Some pushed tests also stay in the WHERE, as CONTAINS does, while the equality `n.a = 1` beside
// it is removed.
TEST(PredicatePushdown, WhereConjunctsBecomePatternTests) {
  struct Row {
    const char* text;
    ParamMap params;
    const char* tests;
    // Empty when the row makes no claim about the WHERE; "-" would claim that none is left.
    const char* where;
  };
  const ParamMap list{{"list", Value(ValueList{Value(1), Value(2)})}};
  // The two coalesce rows show how a missing value is handled. With default 0 a missing score
  // gives 0 > 5, which is false, so a plain GreaterThan is enough. With default 10 it gives 10 >
  // 5, which is true, so the test must accept null too and becomes NullOr. A reversed comparison
  // is turned round: `3 >= n.y` becomes LessOrEqual(3) on n.y. An equality with a null parameter
  // is not pushed.
  const Row rows[] = {
      {"MATCH (n:P) WHERE n.age > 30 AND n.age <= 60 RETURN n",
       {},
       "n.age: Range { lower: Int64(30), upper: Int64(60), lower_inclusive: false, upper_inclusive: true }",
       "n.age > 30 AND n.age <= 60"},
      {"MATCH (n) WHERE n.a = 1 AND n.b CONTAINS 'x' AND n.c <> 2 RETURN n",
       {},
       "n.a: Equals(Int64(1)); n.b: Contains(\"x\")",
       "n.b CONTAINS 'x' AND n.c <> 2"},
      {"MATCH (n) WHERE n.t IN $list RETURN n", list,
       "n.t: In(MembershipSet { values: [Int64(1), Int64(2)], has_null: false, index: None })", ""},
      {"MATCH (n) WHERE n.name STARTS WITH '' RETURN n", {}, "", "n.name STARTS WITH ''"},
      {"MATCH (n {a: 1}) WHERE n.a = 2 RETURN n", {}, "n.a: Equals(Int64(1))", "n.a = 2"},
      {"MATCH (n) WHERE n.a > 1 AND n.a > 2 RETURN n", {}, "n.a: GreaterThan(Int64(1))", "n.a > 2"},
      {"MATCH (n) WHERE n.x = $p RETURN n", {{"p", Value()}}, "", "n.x = $p"},
      {"MATCH (n) WHERE coalesce(n.score, 0) > 5 RETURN n", {}, "n.score: GreaterThan(Int64(5))", ""},
      {"MATCH (n) WHERE coalesce(n.score, 10) > 5 RETURN n", {}, "n.score: NullOr(GreaterThan(Int64(5)))", ""},
      {"MATCH (n) WHERE n.x IS NULL OR n.x < 3 RETURN n", {}, "n.x: NullOr(LessThan(Int64(3)))", ""},
      {"MATCH (n) WHERE id(n) = 7 AND 3 >= n.y RETURN n", {}, "n.id: Equals(Int64(7)); n.y: LessOrEqual(Int64(3))", ""},
      // OR chains fold into IN between the two runs and are pushed by the second.
      {"MATCH (n) WHERE n.x = 1 OR n.x = 2 RETURN n",
       {},
       "n.x: In(MembershipSet { values: [Int64(1), Int64(2)], has_null: false, index: None })",
       ""},
      // Nothing moves out of a WHERE that may fail, nor keys a node answers
      // without a stored value.
      {"MATCH (n) WHERE n.a = 1 AND n.b + 1 > 2 RETURN n", {}, "", "n.a = 1 AND n.b + 1 > 2"},
      {"MATCH (n) WHERE n.a = 1 AND n.flag RETURN n", {}, "", ""},
      {"MATCH (n) WHERE n.name = 'x' AND n.type = 'P' RETURN n", {}, "n.name: Equals(String(\"x\"))", "n.type = 'P'"},
      {"MATCH (n) WHERE n.name STARTS WITH 'x' RETURN n", {}, "n.name: StartsWith(\"x\")", "n.name STARTS WITH 'x'"},
      // Values of earlier clauses.
      {"MATCH (a) WITH a.x AS x, a MATCH (n) WHERE n.p = x AND n.q = a.q RETURN n", {}, "n.p: EqualsVar(\"x\")", ""},
      {"MATCH (a) MATCH (n) WHERE n.q = a.q RETURN n", {}, "n.q: EqualsNodeProp { var: \"a\", prop: \"q\" }", ""},
  };
  for (const Row& r : rows) {
    Shape s = shape_of(planned(r.text, kPushdown, r.params));
    EXPECT_EQ(s.tests, r.tests) << r.text;
    if (*r.where != '\0') {
      EXPECT_EQ(s.where, r.where) << r.text;
    }
  }
}

// The list is found in two places after planning: as an In test on the node and as an InLiteralSet
// in the WHERE that remains. Both must hold its two values.
TEST(PredicatePushdown, InOverAListValueStaysAsAPreparedSet) {
  const ParamMap params{{"list", Value(ValueList{Value(1), Value(2)})}};
  CypherQuery q = planned("MATCH (n) WHERE n.t IN $list RETURN n", kPushdown, params);
  const auto* in = q.clauses[0]
                       .as<Clause::Match>()
                       ->clause.patterns[0]
                       .elements[0]
                       .node()
                       ->properties->at("t")
                       .as<PropertyPredicate::In>();
  // The pointer is used on the next line, so a null must end the test here.
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->set.values.size(), 2u);
  const auto* set = q.clauses[1].as<Clause::Where>()->clause.predicate.as<Predicate::InLiteralSet>();
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->values.values.size(), 2u);
}

// The push pass runs twice under two names, with the fold in between, and each name switches off
// only its own run.
TEST(PredicatePushdown, EachRunIsDisabledByItsOwnName) {
  const char* text = "MATCH (n) WHERE n.x = 1 OR n.x = 2 RETURN n";
  // Without the second run the folded IN stays in the WHERE.
  EXPECT_EQ(shape_of(planned(text, {"push_where_into_match.1", "fold_or_to_in"})).tests, "");
  // The fold came after the only push that ran, so its IN had no later run to move it into the
  // pattern.
  EXPECT_EQ(shape_of(planned(text, {"push_where_into_match.1", "fold_or_to_in"})).where, "n.x IN [1, 2]");
  // The first run is not needed for this text, because the second one comes after the fold.
  EXPECT_NE(shape_of(planned(text, {"fold_or_to_in", "push_where_into_match.2"})).tests, "");
  // Without the fold, neither run pushes the OR of two equalities.
  EXPECT_EQ(shape_of(planned(text, {"push_where_into_match.1", "push_where_into_match.2"})).tests, "");
}

TEST(PredicatePushdown, OptionalMatchWheres) {
  // Its own WHERE filters the match: what is left stays there.
  CypherQuery own = planned("MATCH (a) OPTIONAL MATCH (a)-->(b) WHERE b.x = 1 AND b.y <> 2 RETURN b", kPushdown);
  // The test on b.x moved into the pattern of the OPTIONAL MATCH that owns the WHERE, and `<>` was
  // left behind in it.
  EXPECT_EQ(shape_of(own).tests, "b.x: Equals(Int64(1))");
  EXPECT_EQ(cypher_text(own.clauses[1].as<Clause::OptionalMatch>()->clause.where_clause->predicate), "b.y <> 2");

  // A WHERE after it also filters the row of nulls: it stays whole, and a
  // test that a null row passes is not moved at all.
  using namespace testing;
  // The clauses are built by hand and the pass is called directly, so the WHERE is certain to be a
  // separate clause after the OPTIONAL MATCH. The first round uses a test that a null b fails, the
  // second one that a null b passes.
  for (bool null_or : {false, true}) {
    CypherQuery q;
    q.clauses.push_back(match({path({node("a")})}));
    MatchClause m;
    m.patterns = {path({node("a"), edge(std::nullopt), node("b")})};
    q.clauses.push_back(Clause(Clause::OptionalMatch{std::move(m)}));
    Predicate test = and_(eq(prop("b", "x"), lit(Value(1))), eq(prop("c", "y"), lit(Value(2))));
    // Suppose the only b has x = 5. The WHERE rejects that row and nothing is returned for a. If
    // the test were moved into the pattern, the match would find nothing, b would become null, and
    // the WHERE would then accept the row of nulls: an extra result. `b.x = 1` has no such
    // problem, since null fails it.
    if (null_or)
      test = or_(Predicate(Predicate::IsNull{Child<Expression>(prop("b", "x"))}),
                 cmp(prop("b", "x"), ComparisonOp::LessThan, lit(Value(3))));
    // The text is taken now because the condition is moved into the clause below.
    const std::string before = cypher_text(test);
    q.clauses.push_back(Clause(Clause::Where{WhereClause{std::move(test)}}));
    StaticGraphView graph;
    ParamMap params;
    std::set<std::string> none;
    // The context only points at the graph, the parameters and the disabled set, so these locals
    // must outlive the call. The empty set means that no pass is disabled.
    PassContext ctx;
    ctx.graph = &graph;
    ctx.params = &params;
    ctx.disabled = &none;
    push_where_into_match(q, ctx);
    EXPECT_EQ(cypher_text(q.clauses[2].as<Clause::Where>()->clause.predicate), before);
    // In the first round b.x is tested in the pattern and again in the WHERE, while c.y stays out
    // because no pattern names c.
    EXPECT_EQ(shape_of(q).tests, null_or ? "" : "b.x: Equals(Int64(1))");
  }
}

TEST(PredicatePushdown, OrFoldsOnlyWhereNoDisjunctCanFail) {
  struct Row {
    const char* where;
    const char* folded;
  };
  // Equalities on the same property are gathered into one IN at the place of the first, so `n.x =
  // 1 OR n.y > 3 OR n.x = 5` becomes `n.x IN [1, 5] OR n.y > 3`. This moves the last disjunct
  // ahead of the middle one, which is why a middle that may fail, such as `n.y + 1 = 2`, prevents
  // the fold. Equalities on different variables are not joined, and XOR is not folded.
  const Row rows[] = {
      {"n.x = 1 OR n.x = 2", "n.x IN [1, 2]"},
      {"1 = n.x OR n.x = $p", "n.x IN [1, $p]"},
      {"n.x = 1 OR m.x = 2", "n.x = 1 OR m.x = 2"},
      {"n.x = 1 OR n.y > 3 OR n.x = 5", "n.x IN [1, 5] OR n.y > 3"},
      {"(n.x = 1 OR n.x = 2) AND m.y = 3", "n.x IN [1, 2] AND m.y = 3"},
      {"NOT (n.x = 1 OR n.x = 2)", "NOT n.x IN [1, 2]"},
      {"n.x = 1 XOR n.x = 2", "n.x = 1 XOR n.x = 2"},
      // A disjunct that may fail keeps the written order.
      {"n.x = 1 OR n.y + 1 = 2 OR n.x = 3", "n.x = 1 OR n.y + 1 = 2 OR n.x = 3"},
  };
  for (const Row& r : rows) {
    std::string text = std::string("MATCH (n), (m) WHERE ") + r.where + " RETURN n";
    // Although $p has the value 3 here, the folded list is expected to hold the parameter itself.
    CypherQuery q = planned(text, {"fold_or_to_in"}, {{"p", Value(3)}});
    // The expected condition is parsed and printed as well, so the spacing and parentheses used in
    // the table cannot cause a mismatch.
    auto want = parse_query(std::string("MATCH (n), (m) WHERE ") + r.folded + " RETURN n");
    ASSERT_TRUE(want.ok()) << r.folded;
    EXPECT_EQ(cypher_text(q.clauses[1].as<Clause::Where>()->clause.predicate),
              cypher_text(want->clauses[1].as<Clause::Where>()->clause.predicate))
        << r.where;
  }
}

TEST(RelPredicatePushdown, ConditionsMoveIntoTheEdgeFilter) {
  struct Row {
    const char* where;
    const char* filter;       // "-" when none
    const char* where_after;  // "-" when the WHERE is gone
  };
  // A reversed comparison is turned round, so `2020 < r.since` gives the same filter as `r.since >
  // 2020`. In an AND the part about the relationship moves and the part about b stays; an OR that
  // involves b cannot be split and stays whole. The last row shows that a conjunct which may fail,
  // `r.w + 1 > 0`, holds back its neighbour `r.w = 1` too.
  const Row rows[] = {
      {"r.since > 2020", "Property { prop: \"since\", op: Gt, value: Int64(2020) }", "-"},
      {"2020 < r.since", "Property { prop: \"since\", op: Gt, value: Int64(2020) }", "-"},
      {"r.since > 2020 AND b.name = 'x'", "Property { prop: \"since\", op: Gt, value: Int64(2020) }", "b.name = 'x'"},
      {"r.a = 1 OR b.b = 2", "-", "r.a = 1 OR b.b = 2"},
      {"r.note STARTS WITH ''", "-", "r.note STARTS WITH ''"},
      {"r.x IS NOT NULL", "Not(PropertyIsNull(\"x\"))", "-"},
      {"type(r) IN ['K', 1]", "-", "type(r) IN ['K', 1]"},
      {"r.type = 'K'", "-", "r.type = 'K'"},
      {"r.w = 1 AND r.w + 1 > 0", "-", "r.w = 1 AND r.w + 1 > 0"},
  };
  for (const Row& r : rows) {
    std::string text = std::string("MATCH (a)-[r]->(b) WHERE ") + r.where + " RETURN a";
    CypherQuery q = planned(text, {"extract_pushable_rel_predicates"});
    const EdgePattern* e = q.clauses[0].as<Clause::Match>()->clause.patterns[0].elements[1].edge();
    EXPECT_EQ(e->edge_filter ? debug_string(e->edge_filter->predicate) : "-", r.filter) << r.where;
    std::string after = "-";
    // With the WHERE gone just MATCH and RETURN remain, two clauses; a third means the WHERE is
    // still there, at index 1.
    if (q.clauses.size() > 2)
      if (const auto* w = q.clauses[1].as<Clause::Where>()) after = cypher_text(w->clause.predicate);
    EXPECT_EQ(after, r.where_after) << r.where;
  }
}

TEST(RelPredicatePushdown, FiltersCombineAndSimplify) {
  using RF = EdgePredicate;
  RF a = RF::PropertyIsNull{"a"}, b = RF::PropertyIsNull{"b"}, c = RF::PropertyIsNull{"c"};
  // True adds nothing to an AND and disappears, while False decides it alone. For OR it is True
  // that decides.
  EXPECT_EQ(debug_string(filter_and(RF::True{}, a)), debug_string(a));
  EXPECT_EQ(debug_string(filter_and(RF::False{}, a)), debug_string(RF(RF::False{})));
  EXPECT_EQ(debug_string(filter_or(RF::True{}, a)), debug_string(RF(RF::True{})));
  // Nested filters of the same kind become one flat list in their original order, whether the
  // nesting is on the left, as here, or on the right, as in the OR below.
  EXPECT_EQ(debug_string(filter_and(filter_and(a, b), c)), debug_string(RF(RF::And{{a, b, c}})));
  EXPECT_EQ(debug_string(filter_or(a, filter_or(b, c))), debug_string(RF(RF::Or{{a, b, c}})));
}

TEST(RelPredicatePushdown, AWrittenTrueWhereDisappears) {
  // Once the condition is known to be true the whole clause is removed, leaving MATCH and RETURN.
  CypherQuery q = planned("MATCH (a) WHERE true = true RETURN a", {"extract_pushable_rel_predicates"});
  ASSERT_EQ(q.clauses.size(), 2u);
  EXPECT_NE(q.clauses[1].as<Clause::Return>(), nullptr);
}

TEST(ElementIdAnchors, ConstantsThatNameASlot) {
  struct Row {
    Value value;
    // Empty when the value names no slot.
    std::optional<std::uint64_t> slot;
  };
  // Strings may carry a leading plus but need at least one digit and nothing else.
  // 18446744073709551616 is 2^64, one more than the largest 64-bit unsigned number, so it is
  // refused. Among numbers only non-negative integers count: 4.0 is refused although it is whole.
  const Row rows[] = {
      {Value("42"), 42},
      {Value("+42"), 42},
      {Value("-42"), std::nullopt},
      {Value("4x"), std::nullopt},
      {Value(""), std::nullopt},
      {Value("+"), std::nullopt},
      {Value(-1), std::nullopt},
      {Value(4.0), std::nullopt},
      {Value(7), 7},
      {Value("18446744073709551616"), std::nullopt},
  };
  for (const Row& r : rows)
    EXPECT_EQ(element_id_value(testing::lit(r.value), {}), r.slot) << value_display_string(r.value);
  // The parameter map is empty, so the parameter has no value to read.
  EXPECT_EQ(element_id_value(testing::param("id"), {}), std::nullopt);
}

TEST(ElementIdAnchors, TheAndChainAnchorsEachVariableOnce) {
  struct Row {
    const char* where;
    std::vector<NodeAnchor> anchors;
  };
  const ParamMap params{{"id", Value("42")}};
  // The first id in an AND chain wins, so '42' followed by '43' still anchors n at 42. An OR gives
  // no anchor, because a row may pass by its other side. A variable that is not in the pattern and
  // a parameter without a value give none either. 4294967297 is 2^32 + 1: it fits in 64 bits but
  // is still not used as an anchor.
  const Row rows[] = {
      {"elementId(n) = '42'", {{"n", 42}}},
      {"'42' = elementId(n)", {{"n", 42}}},
      {"ELEMENTID(n) = 42", {{"n", 42}}},
      {"elementId(n) = $id AND n.x = 1", {{"n", 42}}},
      {"elementId(n) = '42' AND elementId(n) = '43'", {{"n", 42}}},
      {"elementId(n) = '42' OR n.x = 1", {}},
      {"elementId(m) = '42'", {}},
      {"elementId(n) = '4294967297'", {}},
      {"elementId(n) = $missing", {}},
  };
  for (const Row& r : rows) {
    std::string text = std::string("MATCH (n) WHERE ") + r.where + " RETURN n";
    CypherQuery q = planned(text, {"anchor_element_id"}, params);
    EXPECT_EQ(q.clauses[0].as<Clause::Match>()->clause.node_anchors, r.anchors) << r.where;
  }
  // A variable bound before keeps the node its row gives.
  CypherQuery bound =
      planned("MATCH (n) WITH n MATCH (n)-->(m) WHERE elementId(n) = '1' RETURN m", {"anchor_element_id"});
  // Index 2 is the second MATCH, after the first MATCH and the WITH that passes n on.
  EXPECT_TRUE(bound.clauses[2].as<Clause::Match>()->clause.node_anchors.empty());
}

// A WHERE that only repeats the node patterns' own tests is covered; any
// test it adds, any residue, a different IN order or a relationship test is not.
TEST(PredicatePushdown, WhereCoveredByPatterns) {
  struct Case {
    const char* text;
    bool covered;
  };
  // The constants must agree in type as well as in value: 30.0 equals 30 in a comparison, but does
  // not count as the same test. A condition is covered only if all its conjuncts are, so one
  // uncovered part, such as `n.name = 'a'` or a length test, makes the answer false.
  const Case cases[] = {
      {"MATCH (n:P {age: 30}) WHERE n.age = 30 RETURN n", true},
      {"MATCH (n:P {age: 30}) WHERE n.age = 31 RETURN n", false},
      {"MATCH (n:P {age: 30}) WHERE n.age = 30.0 RETURN n", false},
      {"MATCH (n:P) WHERE n.age > 30 RETURN n", false},
      {"MATCH (n:P {age: 30, name: 'a'}) WHERE n.age = 30 AND n.name = 'a' RETURN n", true},
      {"MATCH (n:P {age: 30}) WHERE n.age = 30 AND n.name = 'a' RETURN n", false},
      {"MATCH (n {city: 'a'}) WHERE n.city = 'a' OR n.city = 'b' RETURN n", false},
      {"MATCH (n:P {age: 30})-[r]->(m) WHERE n.age = 30 AND r.w = 1 RETURN n", false},
      {"MATCH (n:P {age: 30}), (m:P) WHERE n.age = 30 AND m.age = 1 RETURN n", false},
      {"MATCH (n:P {age: 30}) WHERE n.age = 30 AND length(n.name) > 2 RETURN n", false},
  };
  for (const Case& c : cases) {
    // The query is parsed and not optimized, so the pattern holds only the tests written in braces
    // and the WHERE is still complete.
    auto q = parse_query(c.text);
    ASSERT_TRUE(q.ok()) << c.text;
    const MatchClause& m = q->clauses[0].as<Clause::Match>()->clause;
    const Predicate& where = q->clauses[1].as<Clause::Where>()->clause.predicate;
    EXPECT_EQ(where_covered_by_patterns(where, m.patterns, 1, ParamMap{}, nullptr), c.covered) << c.text;
  }
  // IN lists: the same values in the same order.
  CypherQuery pushed = planned("MATCH (n:P) WHERE n.city IN ['b', 'a'] RETURN n", kPushdown);
  const auto& patterns = pushed.clauses[0].as<Clause::Match>()->clause.patterns;
  for (const char* text :
       {"MATCH (n:P) WHERE n.city IN ['b', 'a'] RETURN n", "MATCH (n:P) WHERE n.city IN ['a', 'b'] RETURN n"}) {
    auto q = parse_query(text);
    ASSERT_TRUE(q.ok());
    // The expected answer is read from the text itself: only the query that lists 'b' before 'a'
    // has the order that was pushed.
    const bool same_order = std::string_view(text).find("['b', 'a']") != std::string_view::npos;
    EXPECT_EQ(where_covered_by_patterns(q->clauses[1].as<Clause::Where>()->clause.predicate, patterns, 1, ParamMap{},
                                        nullptr),
              same_order)
        << text;
  }
}

}  // namespace
}  // namespace tessel::cypher
