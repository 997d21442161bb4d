/*
 * Checks both routes into the pattern grammar: Cypher tokens rendered to pattern text and parsed
 * again, and pattern strings handed directly to parse_match_pattern. The rendering tests compare
 * the text itself, then follow names, floats and hoisted map values through parse_query into the
 * finished tests on each property. The string tests cover directions, hop ranges, labels, maps and
 * the exact wording of errors. Most cases sit in tables whose loops print the input on failure,
 * and the tests share no state.
 */
#include <gtest/gtest.h>

#include "graph/languages/cypher/parser/cypher_text.h"
#include "graph/languages/cypher/parser/match_pattern.h"
#include "graph/languages/cypher/parser/readers.h"

namespace tessel::cypher::pattern_parser_test {
namespace {

// The pattern string rendered from the Cypher tokens of `text`.
std::string rendered(std::string_view text) {
  // make_parser gives a variant that holds a Parser on success, so the alternative is tested
  // before std::get, which would throw otherwise.
  auto made = make_parser(text);
  EXPECT_TRUE(std::holds_alternative<Parser>(made)) << text;
  if (!std::holds_alternative<Parser>(made)) return "";
  Parser& p = std::get<Parser>(made);
  auto r = render_match_pattern(p);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.message());
  // On failure the message is returned in place of the text, so the comparison in the calling test
  // also shows what went wrong.
  return r.ok() ? r.value() : r.message();
}

// Returns the first clause of the query, which must be a MATCH or OPTIONAL MATCH: when it is not
// the former, the latter is dereferenced without a check.
MatchClause match_of(std::string_view query) {
  auto r = parse_query(query);
  EXPECT_TRUE(r.ok()) << query << "\n" << (r.ok() ? "" : r.error().to_string());
  if (!r.ok()) return {};
  if (auto* m = r->clauses[0].as<Clause::Match>()) return m->clause;
  return r->clauses[0].as<Clause::OptionalMatch>()->clause;
}

std::string error_message(std::string_view query) {
  auto r = parse_query(query);
  EXPECT_FALSE(r.ok()) << query;
  if (r.ok()) return "";
  // Expects a syntax error; std::get throws for another kind of error, which fails the test.
  auto& m = std::get<GraphError::CypherSyntax>(r.error().detail).message;
  // Keeps the first line alone, so the expected messages need not repeat what comes after it.
  // Without a newline, find returns npos and the whole message is kept.
  return m.substr(0, m.find('\n'));
}

TEST(CypherPatternRendering, RendersTokensBackAsPatternText) {
  struct Case {
    const char* tokens;
    const char* text;
  };
  // Whitespace between tokens is not carried over, and the first case also shows that RETURN ends
  // the pattern and stays out of the text. In the case with `flag` and `null`, the same group of
  // literal keywords is a value after the colon and a quoted name before it.
  const Case cases[] = {
      {"(a:Person {name: 'Ann'})-[:KNOWS]->(b) RETURN b", "(a:Person{name:'Ann'})-[:KNOWS]->(b)"},
      {"(n:Order)", "(n:`Order`)"},
      {"(n {order: 1})", "(n{`order`:1})"},
      {"(a)-[:CONTAINS]->(b)", "(a)-[:`CONTAINS`]->(b)"},
      {"(n {flag: TRUE, null: 1})", "(n{flag:true,`null`:1})"},
      {"(`my var`)", "(`my var`)"},
      // Every name that is not a plain word is written in backticks.
      {"(`a:b`:`x{y}` {`k,v`: 1})", "(`a:b`:`x{y}`{`k,v`:1})"},
      {"(`\u00e9t\u00e9`)-[:`R|S`]->(`1st`)", "(`\u00e9t\u00e9`)-[:`R|S`]->(`1st`)"},
      {"(`True`)", "(`True`)"},
      // Floats read back as floats.
      {"(n {x: 1.0, y: 2.5, z: 1e20})", "(n{x:1.0,y:2.5,z:100000000000000000000.0})"},
      // Tokens that would run together are kept apart.
      {"(n Person)", "(n Person)"},
      {"(n {s: 'it\\'s \\\\'})", "(n{s:'it\\'s \\\\'})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rendered(c.tokens), c.text) << c.tokens;
}

TEST(CypherPatternRendering, NamesAndValuesSurviveTheRoundTrip) {
  // The names contain ':', ',', '|' and a space, each of which would split the name or change the
  // pattern if its backticks were lost on the way through the text.
  auto m = match_of("MATCH (`a:b` {`k,v`: 1.0, `x y`: other.`p q`})-[:`R|S`]->(:`\u00e9`) RETURN 1");
  const NodePattern& a = *m.patterns[0].elements[0].node();
  EXPECT_EQ(*a.variable, "a:b");
  const auto& props = *a.properties;
  const Value& f = props.at("k,v").as<PropertyPredicate::Equals>()->value;
  // Had 1.0 been written as 1, the value would come back as an Int64, so the tag is checked before
  // the number.
  ASSERT_EQ(f.tag(), ValueTag::Float64);
  EXPECT_EQ(*f.as_float(), 1.0);
  // A property of another variable is simple enough to stay in the text, so it comes back as
  // EqualsNodeProp and not as an expression.
  auto* np = props.at("x y").as<PropertyPredicate::EqualsNodeProp>();
  ASSERT_NE(np, nullptr);
  EXPECT_EQ(np->prop, "p q");
  EXPECT_EQ(*m.patterns[0].elements[1].edge()->connection_type, "R|S");
  // Unquoted, R|S would be two alternative types and fill connection_types.
  EXPECT_FALSE(m.patterns[0].elements[1].edge()->connection_types.has_value());
  EXPECT_EQ(*m.patterns[0].elements[2].node()->node_type, "\u00e9");
  // The parse has to fail: if the two words were joined, (nPerson) would pass as a node with one
  // variable.
  EXPECT_EQ(error_message("MATCH (n Person) RETURN n"),
            "Pattern parse error: Syntax error: expected ')', but found 'identifier'. Check your pattern syntax.");
}

TEST(CypherPatternRendering, InlineValuesAreHoisted) {
  // `age`, `t` and `x` need hoisting, while `name`, `id` and `v` are a parameter, a property
  // access and a variable, which the pattern grammar reads itself. The second MATCH checks that
  // values still find their expressions in a later clause.
  auto r = parse_query("MATCH (n {age: 20 + 1, name: $p, id: other.id, v: w, t: -1}) MATCH (m {x: [1, 2]}) RETURN n");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto& props = *r->clauses[0].as<Clause::Match>()->clause.patterns[0].elements[0].node()->properties;
  auto* age = props.at("age").as<PropertyPredicate::EqualsExpr>();
  ASSERT_NE(age, nullptr);
  EXPECT_EQ(cypher_text(*age->expr), "20 + 1");
  EXPECT_EQ(props.at("name").as<PropertyPredicate::EqualsParam>()->name, "p");
  EXPECT_EQ(props.at("id").as<PropertyPredicate::EqualsNodeProp>()->var, "other");
  EXPECT_EQ(props.at("v").as<PropertyPredicate::EqualsVar>()->name, "w");
  // In Cypher -1 is a negation applied to 1, not a literal, so it is hoisted. The same text given
  // straight to parse_match_pattern yields a plain Equals with -1.
  EXPECT_EQ(props.at("t").as<PropertyPredicate::EqualsExpr>()->expr->kind(), ExprKind::Negate);
  const auto& second = *r->clauses[1].as<Clause::Match>()->clause.patterns[0].elements[0].node()->properties;
  EXPECT_EQ(cypher_text(*second.at("x").as<PropertyPredicate::EqualsExpr>()->expr), "[1, 2]");
  // A hidden parameter written by hand is no hoisted value.
  auto reserved = parse_query("MATCH (n {a: 1 + 1, b: $__tessel_inline_expr_0}) RETURN n");
  ASSERT_FALSE(reserved.ok());
  EXPECT_NE(reserved.error().to_string().find("Parameter names beginning with __tessel_inline_expr_ are reserved"),
            std::string::npos);
  std::vector<Expression> none;
  // Calling parse_rendered_pattern directly goes around the prefix check in render_pattern and
  // reaches the index check, with an empty list in which even index 0 is out of range.
  auto forged = parse_rendered_pattern(none, "(n {x: $__tessel_inline_expr_0})");
  EXPECT_EQ(forged.message(), "internal error: inline map expression 0 was not recorded");
}

TEST(CypherPatternRendering, MatchClauseRules) {
  // [*] has a minimum of 1 hop, which the shortest-path functions accept, and the path name is
  // what makes the call recognised at all.
  auto m = match_of("MATCH p = allShortestPaths((a)-[*]-(b)) RETURN p");
  ASSERT_EQ(m.path_assignments.size(), 1u);
  EXPECT_TRUE(m.path_assignments[0].is_shortest_path);
  EXPECT_TRUE(m.path_assignments[0].all_shortest);
  EXPECT_TRUE(match_of("OPTIONAL MATCH (a)-->(b) WHERE b.x = 1 RETURN a").where_clause.has_value());

  struct Case {
    const char* query;
    const char* message;
  };
  // For *2.. the message must not show the default maximum of 10. The keyword cases stand inside
  // parentheses or brackets, where MATCH, WITH and WHERE do not end the pattern but are refused as
  // names. The empty EXISTS shows that a first pattern is required.
  const Case cases[] = {
      {"MATCH (a), p = shortestPath((a)-[*]-(b)) RETURN p",
       "shortestPath() is only supported on the first pattern of a MATCH clause"},
      {"MATCH p = shortestPath((a)-[*2..5]-(b)) RETURN p",
       "shortestPath() does not support a minimum length other than 0 or 1, but the pattern writes `*2..5` (minimum "
       "2)."},
      {"MATCH p = shortestPath((a)-[*2..]-(b)) RETURN p",
       "shortestPath() does not support a minimum length other than 0 or 1, but the pattern writes `*2..` (minimum "
       "2)."},
      {"MATCH p = shortestPath((a)-->(b)-->(c)) RETURN p",
       "shortestPath() requires a pattern of two nodes joined by exactly one relationship, like (a)-[:R*..5]-(b); "
       "this pattern has 2 relationships across 3 nodes."},
      {"MATCH RETURN 1", "Expected a pattern in MATCH clause"},
      {"MATCH (n:Match) RETURN n",
       "Unexpected token in MATCH pattern: MATCH \u2014 a reserved keyword; backtick it (`match`) to use it as a name"},
      {"MATCH (a)-[:WITH]->(b) RETURN a",
       "Unexpected token in MATCH pattern: WITH \u2014 a reserved keyword; backtick it (`with`) to use it as a name"},
      {"MATCH (n WHERE n.x = 1) RETURN n",
       "Unexpected token in MATCH pattern: WHERE \u2014 a reserved keyword; backtick it (`where`) to use it as a name"},
      {"MATCH (a) WHERE EXISTS { } RETURN a", "Expected a pattern inside EXISTS { }"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_message(c.query), c.message) << c.query;
  // Without a path name the function call is treated as pattern text, so the error comes from the
  // pattern parser; its prefix is enough to tell.
  EXPECT_EQ(error_message("MATCH shortestPath((a)-[*]-(b)) RETURN 1").rfind("Pattern parse error: ", 0), 0u);
  // The expectation inside match_of does the checking: the type refused in the table above is
  // accepted once it is in backticks.
  match_of("MATCH (a)-[:`WITH`]->(b) RETURN a");
  auto r = parse_query("MATCH (a) WHERE EXISTS { (a)-->(b), } RETURN a");
  EXPECT_TRUE(r.ok());
}

TEST(CypherPatternStrings, NodesRelationshipsAndMaps) {
  auto els = parse_match_pattern("(a)-->(b)<--(c)--(d)");
  ASSERT_TRUE(els.ok());
  // Four nodes and three relationships alternate, so the relationships are at the odd positions 1,
  // 3 and 5.
  ASSERT_EQ(els.value().size(), 7u);
  EXPECT_EQ(els.value()[1].edge()->direction, Direction::Outgoing);
  EXPECT_EQ(els.value()[3].edge()->direction, Direction::Incoming);
  EXPECT_EQ(els.value()[5].edge()->direction, Direction::Both);
  EXPECT_TRUE(els.value()[1].edge()->needs_path_info);

  struct Hops {
    const char* text;
    std::uint64_t min, max;
    bool written;
  };
  // `written` tells whether the maximum came from the text. A missing one becomes
  // DEFAULT_MAX_HOPS, but not less than the minimum, so *2.. gives (2, 10) and *12.. gives (12,
  // 12). A missing minimum is 1, and an explicit 0 is kept.
  const Hops hops[] = {{"()-[*]->()", 1, 10, false},    {"()-[*3]->()", 3, 3, true},
                       {"()-[*2..]->()", 2, 10, false}, {"()-[*12..]->()", 12, 12, false},
                       {"()-[*..4]->()", 1, 4, true},   {"()-[*0..2]->()", 0, 2, true}};
  for (const auto& h : hops) {
    auto r = parse_match_pattern(h.text);
    ASSERT_TRUE(r.ok()) << h.text << r.message();
    const EdgePattern& e = *r.value()[1].edge();
    EXPECT_EQ(*e.var_length, std::make_pair(h.min, h.max)) << h.text;
    EXPECT_EQ(e.var_length_max_written, h.written) << h.text;
  }

  auto alt = parse_match_pattern("(n:A|B|A)-[:A|B|A]->(m:$lab:Extra)");
  ASSERT_TRUE(alt.ok());
  // Repeated labels are dropped, whereas repeated relationship types are kept as written.
  EXPECT_EQ(*alt.value()[0].node()->alt_labels, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(*alt.value()[1].edge()->connection_types, (std::vector<std::string>{"A", "B", "A"}));
  const NodePattern& m = *alt.value()[2].node();
  // A parameter label keeps its '$' in node_type and is also listed in label_params with its
  // position. In (m:$lab:Extra) that is slot 0; in (n:Base:$lab) the fixed label takes slot 0 and
  // the parameter slot 1.
  EXPECT_EQ(*m.node_type, "$lab");
  EXPECT_EQ(m.extra_labels, std::vector<std::string>{"Extra"});
  ASSERT_EQ(m.label_params.size(), 1u);
  EXPECT_EQ(m.label_params[0].slot, 0u);
  EXPECT_EQ(parse_match_pattern("(n:Base:$lab)").value()[0].node()->label_params[0].slot, 1u);

  auto map = parse_match_pattern("(n {age: 1, age: 2, t: - 1, u: -1.5, b: true, c: other})");
  ASSERT_TRUE(map.ok());
  const auto& props = *map.value()[0].node()->properties;
  // Six entries leave five keys, because `age` is given twice and the later value 2 wins.
  EXPECT_EQ(props.size(), 5u);
  EXPECT_EQ(*props.at("age").as<PropertyPredicate::Equals>()->value.as_int(), 2);
  EXPECT_EQ(*props.at("t").as<PropertyPredicate::Equals>()->value.as_int(), -1);
  EXPECT_EQ(*props.at("u").as<PropertyPredicate::Equals>()->value.as_float(), -1.5);
  EXPECT_EQ(props.at("c").as<PropertyPredicate::EqualsVar>()->name, "other");
  // The comma between entries may be left out, and one after the last entry is allowed.
  EXPECT_TRUE(parse_match_pattern("(n {a: 1 b: 2,})").ok());
}

TEST(CypherPatternStrings, Errors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The messages are compared in full, so a change of wording in the pattern parser has to be made
  // here too. The `- -1` case reports IntLit(-1), which shows that a minus directly before digits
  // is read as part of the number, while one followed by a space is a token of its own.
  const Case cases[] = {
      {"(n|A)", "Label alternation needs a first label: (n:A|B)"},
      {"(n:A|B:C)",
       "Cannot mix label alternation '|' with a ':' label chain in one node pattern \u2014 write (n:A|B) or (n:A:B), "
       "or split the predicate into WHERE"},
      {"(n:A:B|C)", "Syntax error: expected ')', but found '|'. Check your pattern syntax."},
      {"(n:)", "Expected node type name after ':'. Example: (:Person), (n:Person) or (n:$label)"},
      {"(n:A|)", "Expected node label name after '|'. Example: (n:Law|Regulation)"},
      {"(n {temp: -x})",
       "Expected a numeric literal after '-' in an inline map value (e.g. {temp: -1}), got Identifier(\"x\")"},
      {"(n {temp: - -1})",
       "Expected a numeric literal after '-' in an inline map value (e.g. {temp: -1}), got IntLit(-1)"},
      {"(n {id: other.})", "Expected a property name after '.' in inline map value (e.g. {id: other.id})"},
      {"(n {a: (1)})", "Expected value, got LParen"},
      {"(n {a:})", "Expected value, got RBrace"},
      {"(n {a 1})", "Syntax error: expected ':', but found 'number'. Check your pattern syntax."},
      {"(n {a: 1)", "Expected property key or '}' to close properties block. Example: {name: 'Alice'}"},
      {"(n {'a': 1})", "Expected property key or '}' to close properties block. Example: {name: 'Alice'}"},
      {"(n", "Syntax error: expected ')', but reached end of pattern. Pattern may be incomplete."},
      {"(a)<-->(b)",
       "Invalid edge pattern: cannot have both '<' and '>' arrows. Use --> for outgoing, <-- for incoming, or -- for "
       "both directions."},
      {"(a)<-[]->(b)",
       "Invalid edge pattern: cannot have both '<' and '>' arrows. Use -[]-> for outgoing, <-[]- for incoming, or "
       "-[]- for both directions."},
      {"(a)-[*-1]->(b)",
       "Invalid hop count -1 in variable-length path: hop counts must not be negative. Examples: *2, *1..3, *..5, "
       "*1.."},
      {"(a)-[*..]->(b)", "Expected max hop count after '*..'. Example: *..3 means up to 3 hops"},
      {"(a)-[*5..2]->(b)",
       "Invalid variable-length range *5..2: minimum hop count (5) exceeds maximum (2). Use *2..5 instead."},
      {"(a)-[:]->(b)", "Expected connection/edge type after ':'. Example: -[:KNOWS]->, -[e:WORKS_AT]-> or -[:$type]->"},
      {"(a) (b)", "unexpected trailing input after pattern: LParen (in (a) (b))"},
      {"(a ^)",
       "Unexpected character '^' in pattern. Valid pattern syntax: (node)-[:EDGE]->(node). Use () for nodes, [] for "
       "edges, : for types, {} for properties."},
      {"(``)", "Empty backtick identifier"},
      {"($)", "Expected parameter name after '$'"},
  };
  for (const auto& c : cases) {
    auto r = parse_match_pattern(c.text);
    // ASSERT ends the whole test at the first input that is wrongly accepted, since there would be
    // no error message to compare.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace tessel::cypher::pattern_parser_test
