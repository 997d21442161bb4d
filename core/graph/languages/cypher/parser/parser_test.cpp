/*
 * Checks the query text reader from the outside: texts go through parse_query or
 * parse_predicate_text, and the tests look at the clauses that come back or at the error's
 * message, line and column. Small helpers unwrap a result, so most cases are one text and one
 * expected value. The first tests pin error wording, prefixes, clause shapes and column names,
 * then the rule that one text holds one statement. The last two work around the nesting limits,
 * with texts far over and just under them, and run the same body on the test's thread and again on
 * a small stack.
 */
#include "graph/languages/cypher/parser/parser.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "graph/languages/cypher/parser/cypher_text.h"
#include "graph/languages/cypher/planner/deep_visit.h"
#include "graph/languages/cypher/planner/tree_children.h"
#include "tests/small_stack.h"

namespace tessel::cypher {
namespace {

// Hands back an empty CypherQuery after a failed parse, because gtest's ASSERT macros cannot be
// used in a function that returns a value. The failure is still recorded, with the query and its
// error text.
CypherQuery parse_ok(std::string_view text) {
  auto r = parse_query(text);
  // error() is read only when the parse failed; a success streams an empty string instead.
  EXPECT_TRUE(r.ok()) << text << "\n" << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : CypherQuery{};
}

// Returns the whole rendered error, position and excerpt included. A text that parses unexpectedly
// fails the test and gives an empty string.
std::string parse_error(std::string_view text) {
  auto r = parse_query(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? "" : r.error().to_string();
}

TEST(CypherParseQuery, ErrorsCarryPositionAndCaret) {
  struct Case {
    const char* query;
    const char* error;
  };
  const Case cases[] = {
      {"MATCH (n) /* note */ RETURN n",
       "Cypher syntax error at line 1, col 11: Block comments (/* ... */) are not supported; use a // line comment "
       "instead\n   MATCH (n) /* note */ RETURN n\n             ^"},
      {"EXPLAIN PROFILE MATCH (n) RETURN n",
       "Cypher syntax error at line 1, col 9: A statement takes one EXPLAIN or PROFILE\n   EXPLAIN PROFILE MATCH (n) "
       "RETURN n\n           ^"},
      {"RETURN 'abc", "Cypher syntax error: Unterminated string literal: 'abc"},
      {"/* it's */", "Cypher syntax error: Unterminated string literal: 's */"},
      {"MATCH (n)\nRETURN n.where",
       "Cypher syntax error at line 2, col 15: Expected property name after '.', got WHERE \u2014 a reserved "
       "keyword; backtick it (`where`) to use it as a name\n   RETURN n.where\n                 ^"},
      {"MATCH (n) RETURN n.where\n",
       "Cypher syntax error at line 2, col 1: Expected property name after '.', got WHERE \u2014 a reserved keyword; "
       "backtick it (`where`) to use it as a name"},
      {"MATCH (n) RETURN n UNION EXPLAIN MATCH (m) RETURN m",
       "Cypher syntax error at line 1, col 26: EXPLAIN must lead the statement; a UNION arm or a CALL { } body "
       "cannot carry it\n   MATCH (n) RETURN n UNION EXPLAIN MATCH (m) RETURN m\n                            ^"},
  };
  // The full text is compared, so the indent of the excerpt and the spaces before the caret count
  // too. For column 9 the caret follows 3 + 8 spaces.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.query), c.error) << c.query;

  auto r = parse_query("EXPLAIN PROFILE MATCH (n) RETURN n");
  // Line and column are also kept as numbers in the error's detail, for callers that do not want
  // to read them out of the text.
  auto* syn = std::get_if<GraphError::CypherSyntax>(&r.error().detail);
  ASSERT_NE(syn, nullptr);
  EXPECT_EQ(syn->line, 1u);
  EXPECT_EQ(syn->col, 9u);
}

// The message part of the syntax error (without position and excerpt).
std::string message_of(std::string_view text) {
  // The syntax detail holds the message followed by a newline and the excerpt, so cutting at the
  // first newline leaves the bare message. An error of another kind is returned whole.
  auto r = parse_query(text);
  EXPECT_FALSE(r.ok()) << text;
  if (r.ok()) return "";
  auto* syn = std::get_if<GraphError::CypherSyntax>(&r.error().detail);
  if (!syn) return r.error().to_string();
  auto nl = syn->message.find('\n');
  return nl == std::string::npos ? syn->message : syn->message.substr(0, nl);
}

TEST(CypherParseQuery, StatementErrorMessages) {
  struct Case {
    const char* query;
    const char* message;
  };
  // A missing UNION arm is an empty query, the same as a lone semicolon. FORMAT CSV closes the
  // whole statement, also when it stands in the last UNION arm. Keywords are named in upper case
  // in these messages, while a plain identifier such as json is shown as typed.
  const Case cases[] = {
      {";", "Empty query"},
      {"RETURN 1 UNION", "Empty query"},
      {"RETURN 1 FINISH", "FINISH replaces RETURN and cannot follow a RETURN clause"},
      {"FINISH", "FINISH must conclude a preceding query clause"},
      {"MATCH (n) FINISH RETURN n", "FINISH must be the final clause of a query"},
      {"MATCH (n) SET n.x = 1 FINISH FORMAT CSV", "FORMAT cannot follow FINISH because FINISH returns no rows"},
      {"CALL db.labels() RETURN 1",
       "CALL requires a YIELD clause when combined with other clauses, e.g. CALL pagerank() YIELD node, score. A "
       "bare CALL is only valid as the entire statement."},
      {"MATCH (n) RETURN n FORMAT json", "Expected format name after FORMAT (supported: CSV), got json"},
      {"MATCH (n) RETURN n FORMAT CSV MATCH (m) RETURN m",
       "Unexpected token after FORMAT CSV: MATCH; FORMAT CSV must end the statement"},
      {"RETURN 1 AS x UNION RETURN 2 AS x FORMAT CSV RETURN 3",
       "Unexpected token after FORMAT CSV: RETURN; FORMAT CSV must end the statement"},
      {"DROP PROCEDURES", "Unexpected token at start of clause: DROP"},
      {"OPTIONAL RETURN 1", "Expected MATCH after OPTIONAL"},
      {"MATCH (n) RETURN n NODETACH n", "Unexpected token at start of clause: NODETACH"},
      {"FOR VALID_TIME AS OF '2024-01-01' FOR VALID_TIME ALL MATCH (n) RETURN n",
       "A statement takes one FOR <axis> AS OF context; this one has two"},
      {"FOR", "Expected a time axis after FOR (FOR VALID_TIME AS OF <instant>), got end of input"},
      {"FOR VALID_TIME MATCH (n) RETURN n", "Expected AS OF or ALL after FOR VALID_TIME, got MATCH"},
      {"FOR VALID_TIME AS MATCH (n) RETURN n", "Expected OF in FOR <axis> AS OF <instant>, got MATCH"},
      {"FOR VALID_TIME AS OF datetime() MATCH (n) RETURN n",
       "FOR VALID_TIME AS OF takes a constant instant: a quoted ISO date or datetime, $param, date('\u2026'), "
       "date($param), datetime('\u2026'), datetime($param), or date() for today (UTC)"},
      {"MATCH (n) RETURN n UNION FOR VALID_TIME ALL MATCH (m) RETURN m",
       "FOR <axis> AS OF is a statement prefix; a UNION arm or a CALL { } body cannot set its own context (one "
       "context per statement)"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.query), c.message) << c.query;

  // The constant-instant error stands at the first token of the instant.
  auto r = parse_query("FOR VALID_TIME AS OF $d + 1 MATCH (n) RETURN n");
  // The 21 characters of FOR VALID_TIME AS OF and its space put the dollar sign at column 22 and
  // the name d at 23. The error points there and not at the plus sign, where the instant stops
  // being constant.
  auto* syn = std::get_if<GraphError::CypherSyntax>(&r.error().detail);
  ASSERT_NE(syn, nullptr);
  EXPECT_EQ(syn->col, 23u);  // a parameter token stands at its name
}

TEST(CypherParseQuery, PrefixesAndContext) {
  auto a = parse_ok("EXPLAIN FOR VALID_TIME AS OF '2024-01-01' MATCH (n) RETURN n");
  auto b = parse_ok("FOR VALID_TIME AS OF '2024-01-01' EXPLAIN MATCH (n) RETURN n");
  // The two prefixes may come in either order and must give the same result.
  for (const auto* q : {&a, &b}) {
    EXPECT_TRUE(q->explain);
    ASSERT_TRUE(q->context.has_value());
    // body_start is a zero-based offset to the first clause, after both prefixes. EXPLAIN with its
    // space takes 8 characters and the FOR prefix with its space takes 34, so MATCH starts at 42
    // in either order.
    EXPECT_EQ(q->context->body_start, 42u);
    EXPECT_EQ(q->context->axis, "VALID_TIME");
    EXPECT_EQ(*q->context->instant->as<Expression::Literal>()->value.as_string(), "2024-01-01");
  }
  auto all = parse_ok("for valid_time all match (n) return n");
  // Keywords match in any case, but the axis keeps the spelling of the query.
  EXPECT_EQ(all.context->axis, "valid_time");
  // ALL sets a context without an instant, so a reader of the context has to test instant before
  // using it.
  EXPECT_FALSE(all.context->instant.has_value());
  for (const char* ok :
       {"FOR SYSTEM_TIME AS OF $t MATCH (n) RETURN n", "FOR VALID_TIME AS OF date() MATCH (n) RETURN n",
        "FOR VALID_TIME AS OF DATE($d) MATCH (n) RETURN n", "FOR VALID_TIME AS OF ('2024-01-01') MATCH (n) RETURN n",
        "FOR VALID_TIME AS OF datetime('2024-01-01T10:00') MATCH (n) RETURN n"})
    parse_ok(ok);
  // One date call with a second argument and one with arithmetic after it: both go beyond the
  // constant forms accepted above.
  for (const char* bad : {"FOR VALID_TIME AS OF date('2024-01-01', 'x') MATCH (n) RETURN n",
                          "FOR VALID_TIME AS OF date('2024-01-01') + duration('P1D') MATCH (n) RETURN n"})
    EXPECT_NE(message_of(bad).find("takes a constant instant"), std::string::npos) << bad;
}

TEST(CypherParseQuery, ClauseShapes) {
  auto q = parse_ok("MATCH (n) WHERE n.x = 1 RETURN n");
  ASSERT_EQ(q.clauses.size(), 3u);
  // After a plain MATCH the condition becomes a clause of its own, which is why three clauses come
  // back and the match holds none.
  EXPECT_FALSE(q.clauses[0].as<Clause::Match>()->clause.where_clause.has_value());
  EXPECT_NE(q.clauses[1].as<Clause::Where>(), nullptr);

  auto opt = parse_ok("OPTIONAL MATCH (n) WHERE n.x = 1 RETURN n");
  ASSERT_EQ(opt.clauses.size(), 2u);
  // OPTIONAL MATCH keeps its condition inside the clause. There it decides which rows match, while
  // a separate clause would drop the rows that found no match.
  EXPECT_TRUE(opt.clauses[0].as<Clause::OptionalMatch>()->clause.where_clause.has_value());

  // Leading, trailing and doubled semicolons add no clauses.
  EXPECT_EQ(parse_ok(";;MATCH (n) RETURN n;;").clauses.size(), 2u);
  // A semicolon may also stand before the closing brace of a CALL body; the two clauses are the
  // CALL and the outer RETURN.
  EXPECT_EQ(parse_ok("CALL { RETURN 1 AS x; } RETURN x").clauses.size(), 2u);
  EXPECT_NE(parse_ok("match (n) FiLtEr n.x = 1 return n").clauses[1].as<Clause::Filter>(), nullptr);
  EXPECT_EQ(parse_ok("MATCH (n) RETURN n FORMAT csv ;").output_format, OutputFormat::Csv);
  EXPECT_EQ(parse_ok("MATCH (n) FORMAT CSV").output_format, OutputFormat::Csv);
  EXPECT_EQ(parse_ok("CALL db.labels()").clauses.size(), 1u);
  parse_ok("CALL db.labels() YIELD label RETURN label");
  parse_ok("MATCH (n) SET n.x = 1 FINISH");

  auto u = parse_ok("RETURN 1 AS x UNION ALL RETURN 2 AS x");
  ASSERT_EQ(u.clauses.size(), 2u);
  // The right arm is not appended to the outer list. It is a query of its own, held by a Union
  // clause that comes last in the left arm's clauses.
  auto* un = u.clauses[1].as<Clause::Union>();
  ASSERT_NE(un, nullptr);
  EXPECT_TRUE(un->clause.all);
  EXPECT_EQ(un->clause.kind, UnionKind::Union);
  EXPECT_EQ(un->clause.query->clauses.size(), 1u);

  auto page = parse_ok("MATCH (n) RETURN n OFFSET 5 LIMIT 10");
  // OFFSET is read into the same Skip clause as SKIP, so later stages have one form to handle.
  EXPECT_EQ(*page.clauses[2].as<Clause::Skip>()->clause.count.as<Expression::Literal>()->value.as_int(), 5);
  EXPECT_EQ(*page.clauses[3].as<Clause::Limit>()->clause.count.as<Expression::Literal>()->value.as_int(), 10);

  // A keyword can serve as an alias without backticks, and it keeps its case: order stays lower
  // case here and ORDER stays upper case below.
  auto unwind = parse_ok("UNWIND [1,2] AS order RETURN `order`");
  EXPECT_EQ(unwind.clauses[0].as<Clause::Unwind>()->clause.alias, "order");
  EXPECT_EQ(*parse_ok("RETURN 1 AS ORDER").clauses[0].as<Clause::Return>()->clause.items[0].alias, "ORDER");
}

TEST(CypherParseQuery, ProjectionDisplayAndDuplicates) {
  // The double space, the padding inside toUpper and the trailing comment show what the display
  // text keeps: the source from an item's first token to its last, with inner spaces but without
  // the surroundings.
  auto q = parse_ok("MATCH (n) RETURN  n.name , toUpper( n.name ) // c\n LIMIT 1");
  auto& items = q.clauses[1].as<Clause::Return>()->clause.items;
  EXPECT_EQ(*items[0].display, "n.name");
  EXPECT_EQ(*items[1].display, "toUpper( n.name )");
  // The pairs go from the rendered column name to the text as written. The plain n.name is not
  // listed, since both forms are the same.
  EXPECT_EQ(q.column_display,
            (std::vector<std::pair<std::string, std::string>>{{"toupper(n.name)", "toUpper( n.name )"}}));

  // Parameters keep their dollar sign and quoted names their backticks. The slashes inside the
  // string belong to the value, while those after the last item start a comment.
  auto p = parse_ok("RETURN $limit, $(other), 'a // b', `x y` // tail");
  auto& pi = p.clauses[0].as<Clause::Return>()->clause.items;
  EXPECT_EQ(*pi[0].display, "$limit");
  EXPECT_EQ(*pi[1].display, "$(other)");
  EXPECT_EQ(*pi[2].display, "'a // b'");
  EXPECT_EQ(*pi[3].display, "`x y`");

  auto aliased = parse_ok("MATCH (n) RETURN n.name AS name");
  // An alias already names the column, so no display text is stored.
  EXPECT_FALSE(aliased.clauses[1].as<Clause::Return>()->clause.items[0].display.has_value());

  // Columns clash on their final name, whether it comes from the expression or from an alias.
  // Giving one of them another alias, as in the next query, is enough.
  for (const char* dup : {"MATCH (n) RETURN n.name, n.name", "RETURN 1 AS x, 2 AS x"})
    EXPECT_NE(message_of(dup).find("Multiple result columns with the same name are not supported"), std::string::npos);
  parse_ok("MATCH (n) RETURN n.name, n.name AS other");

  auto with = parse_ok("MATCH (n) WITH n HAVING n.x > 1 RETURN n");
  // HAVING after WITH is stored in the same field as its WHERE. After RETURN it has a field of its
  // own, and WHERE after RETURN becomes a separate clause.
  EXPECT_TRUE(with.clauses[1].as<Clause::With>()->clause.where_clause.has_value());
  auto having = parse_ok("MATCH (n) RETURN n HAVING count(*) > 1");
  EXPECT_TRUE(having.clauses[1].as<Clause::Return>()->clause.having.has_value());
  EXPECT_NE(parse_ok("MATCH (n) RETURN n WHERE n.x > 1").clauses[2].as<Clause::Where>(), nullptr);

  auto order = parse_ok("MATCH (n) RETURN n ORDER BY n.name DESC NULLS LAST, n.age");
  auto& keys = order.clauses[2].as<Clause::OrderBy>()->clause.items;
  // The first key sets both its direction and its null order. The second sets neither, which means
  // ascending, with the null order left unset instead of filled with a default.
  EXPECT_FALSE(keys[0].ascending);
  EXPECT_EQ(keys[0].nulls, NullsOrder::Last);
  EXPECT_TRUE(keys[1].ascending);
  EXPECT_FALSE(keys[1].nulls.has_value());
  // These messages print the token in a debug form, Some(...) or None, unlike the plain wording of
  // other errors. The exact text is part of the check.
  EXPECT_EQ(message_of("RETURN 1 AS x ORDER BY x NULLS middle"),
            "Expected FIRST or LAST after NULLS in ORDER BY, found Some(Identifier(\"middle\"))");
  EXPECT_EQ(message_of("RETURN 1 AS x ORDER BY x NULLS"), "Expected FIRST or LAST after NULLS in ORDER BY, found None");
  EXPECT_EQ(message_of("RETURN 1 AS x ORDER x"), "Expected By, found Identifier(\"x\")");
  EXPECT_EQ(message_of("RETURN 1 AS"), "Expected alias name after AS");
}

TEST(CypherParseQuery, PredicateArgumentIsParsedOnItsOwn) {
  auto p = parse_predicate_text("n.age > 30 AND n.name STARTS WITH 'A'");
  ASSERT_TRUE(p.ok());
  // AND binds more loosely than the comparison and STARTS WITH, so it is the root of the tree.
  EXPECT_EQ(p->kind(), PredKind::And);
  // Leftover text is refused instead of becoming part of a larger statement.
  for (const char* bad : {"true RETURN n", "n.x = 1) OR (1 = 1", "1 = 1 MATCH (m) DETACH DELETE m"}) {
    // The second text, n.x = 1) OR (1 = 1, would balance if it were pasted between parentheses.
    // Read on its own, it is refused at the stray parenthesis.
    auto r = parse_predicate_text(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().to_string().find("Cypher syntax error"), std::string::npos);
  }
  // An empty argument is an error and not a condition that accepts every row.
  EXPECT_FALSE(parse_predicate_text("").ok());
}

// Semicolons between clauses carry no meaning, but a clause after a RETURN
// and a ';' would start a second statement, whose result would replace the
// first one's: it is refused at the ';'.
TEST(CypherParseQuery, OneStatementPerText) {
  EXPECT_EQ(parse_ok(";;MATCH (n);RETURN n;;").clauses.size(), 2u);
  // After a RETURN and a semicolon, UNION, ORDER BY and LIMIT still continue the same query.
  // Clauses that come before any RETURN can be separated freely.
  for (const char* fine : {"CREATE (a) ;; CREATE (b)", "RETURN 1 AS x; UNION RETURN 2 AS x",
                           "MATCH (n) RETURN n; ORDER BY n; LIMIT 1;", "WITH 1 AS x; RETURN x"})
    parse_ok(fine);
  const std::string one_statement = "A query text holds one statement";
  struct Case {
    const char* query;
    std::uint64_t col;
  };
  for (const Case& c :
       {Case{"RETURN 1; RETURN 2", 9}, Case{"MATCH (n) RETURN n;;MATCH (m) RETURN m", 19},
        Case{"RETURN 1 AS x ; CREATE (b)", 15}, Case{"RETURN 1 AS x UNION RETURN 2 AS x; MATCH (n)", 34},
        Case{"MATCH (n) CALL { WITH n RETURN 1 AS x; RETURN 2 AS y } RETURN x", 38}}) {
    auto r = parse_query(c.query);
    ASSERT_FALSE(r.ok()) << c.query;
    auto* syn = std::get_if<GraphError::CypherSyntax>(&r.error().detail);
    ASSERT_NE(syn, nullptr) << c.query;
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message and the excerpt are left open.
    EXPECT_EQ(syn->message.rfind(one_statement, 0), 0u) << syn->message;
    // The column is that of the first semicolon after the RETURN. In MATCH (n) RETURN n;;MATCH the
    // first 18 characters are the query, so it is 19 and not 20. The last case shows that the rule
    // also holds inside a CALL body.
    EXPECT_EQ(syn->col, c.col) << c.query;
  }
}

// Without a semicolon, a clause after a RETURN that does not continue it is
// refused at that clause: two statements typed one after the other never
// run as one, the second on the first one's rows.
TEST(CypherParseQuery, ReturnEndsItsQuery) {
  // These continue or close a RETURN and must stay accepted. In the last one the first RETURN ends
  // the CALL body, so the outer RETURN is no second one.
  for (const char* fine : {"MATCH (n) RETURN n ORDER BY n SKIP 1 LIMIT 2", "MATCH (n) RETURN n OFFSET 1",
                           "MATCH (n) RETURN n WHERE n.x > 1", "RETURN 1 AS x UNION RETURN 2 AS x",
                           "RETURN 1 AS x INTERSECT RETURN 1 AS x", "MATCH (n) RETURN n FORMAT CSV",
                           "MATCH (n) CALL { WITH n RETURN 1 AS x ORDER BY x } RETURN x"})
    parse_ok(fine);
  struct Case {
    const char* query;
    const char* head;
    std::uint64_t col;
  };
  for (const Case& c :
       {Case{"RETURN 1 RETURN 2", "RETURN", 10}, Case{"MATCH (p:Person) RETURN p.name RETURN 1 AS one", "RETURN", 32},
        Case{"MATCH (n) RETURN n LIMIT 1 MATCH (m) RETURN m", "MATCH", 28},
        Case{"RETURN 1 AS x OPTIONAL MATCH (n) RETURN n", "OPTIONAL", 15},
        Case{"RETURN 1 AS x WITH x RETURN x", "WITH", 15},
        Case{"RETURN 1 AS x UNION RETURN 2 AS x CREATE (n)", "CREATE", 35}}) {
    auto r = parse_query(c.query);
    ASSERT_FALSE(r.ok()) << c.query;
    auto* syn = std::get_if<GraphError::CypherSyntax>(&r.error().detail);
    ASSERT_NE(syn, nullptr) << c.query;
    // The refused keyword opens the message. Paging does not lift the rule: after RETURN n LIMIT 1
    // a MATCH is still refused, at its own column 28.
    EXPECT_EQ(syn->message.substr(0, syn->message.find('\n')),
              std::string(c.head) +
                  " cannot follow RETURN: a RETURN ends its query, and only ORDER BY, SKIP, LIMIT, WHERE, UNION, "
                  "INTERSECT, EXCEPT or FORMAT may come after it; use WITH to pass the rows on, or run each statement "
                  "on its own")
        << c.query;
    EXPECT_EQ(syn->col, c.col) << c.query;
  }
  // Inside a CALL { } body the body's own rule answers.
  EXPECT_NE(parse_error("CALL { RETURN 1 AS x MATCH (n) } RETURN 1").find("must end with RETURN"), std::string::npos);
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// ((((1+1+...)+1+...)+...)...): each parenthesised chain is the first
// operand of the next, so the tree is far taller than any one chain.
std::string left_nested_chains(int levels, int terms) {
  // With 2 levels and 2 terms this gives ((1 + 1) + 1). A level adds terms - 1 additions on top of
  // the one inside it, so the height grows with levels * (terms - 1).
  return "RETURN " + repeat("(", levels) + "1" + repeat(repeat(" + 1", terms - 1) + ")", levels) + " AS x";
}

// The height of a parsed tree, counted the way the walks over it recurse.
std::size_t tree_height(const Expression& e);
// Declared ahead because expressions, predicates and patterns can contain one another, and the
// helpers below call each other in turn.
std::size_t tree_height(const Predicate& p);
// A pattern adds one level for itself and two for a property test that holds an expression. For
// {a: $p}, a leaf of height 1 makes the pattern 1 + 2 + 1 = 4 high; without such tests it is 1.
std::size_t pattern_height(const Pattern& p) {
  std::size_t h = 0;
  for (const PatternElement& el : p.elements) {
    // An element without a node is read as an edge; both carry an optional property map.
    const auto& props = el.node() ? el.node()->properties : el.edge()->properties;
    if (!props) continue;
    for (const auto& [name, test] : *props)
      if (const auto* e = test.as<PropertyPredicate::EqualsExpr>()) h = std::max(h, tree_height(*e->expr) + 2);
  }
  return h + 1;
}
template <class Node>
std::size_t children_height(const Node& n) {
  // Stays 0 for a node without children, so the callers' + 1 gives a leaf height 1, and an
  // addition of two literals height 2.
  std::size_t h = 0;
  for_each_child(
      n, [&](const Expression& c) { h = std::max(h, tree_height(c)); },
      [&](const Predicate& c) { h = std::max(h, tree_height(c)); },
      [&](const Pattern& c) { h = std::max(h, pattern_height(c)); });
  return h;
}
std::size_t tree_height(const Expression& e) { return children_height(e) + 1; }
std::size_t tree_height(const Predicate& p) { return children_height(p) + 1; }

// Gives the tallest single expression that the visitor reports. Levels of statement nesting around
// it are not added.
std::size_t statement_height(const CypherQuery& q) {
  std::size_t h = 0;
  DeepVisitor v;
  v.on_expression = [&](const Expression& e) { h = std::max(h, tree_height(e)); };
  v.query(q);
  return h;
}

// The number is that of kMaxExpressionDepth written out, so changing the limit means changing this
// text too.
const std::string kNestingError = "Expression nesting exceeds 512 levels";

// Deep input of every shape is refused with the nesting message, on the
// test's thread and on a thread with the smallest stack the engine runs on.
TEST(CypherParseQuery, DeepNestingIsRefusedNotOverflowed) {
  auto body = [] {
    // The brackets are left open on purpose: the nesting message must come while the reader
    // descends, before it could notice the missing closers.
    for (const std::string& open : {std::string("("), std::string("["), std::string("-"), std::string("NOT ")}) {
      std::string q = "RETURN " + repeat(open, 100000) + "1";
      EXPECT_NE(message_of(q).find(kNestingError), std::string::npos) << open;
    }
    // Postfix chains, unary runs and long binary chains.
    const std::string refused[] = {
        "RETURN 1" + repeat(".a", 20000),
        "RETURN $p" + repeat(".a", 20000),
        "RETURN head([1])" + repeat(".a", 20000),
        "MATCH (n) RETURN n" + repeat(".a", 20000),
        "RETURN [1]" + repeat("[0]", 20000),
        "RETURN [1]" + repeat("[0..1]", 20000),
        "RETURN $m" + repeat(".a[0]", 20000),
        "MATCH (n) WHERE n.a" + repeat(".b", 20000) + " = 1 RETURN n",
        "MATCH (n {a: $p" + repeat(".a", 20000) + "}) RETURN n",
        "RETURN 1" + repeat(" + 1", 100000),
        "RETURN 1" + repeat(" * 1", 100000),
        "RETURN true" + repeat(" AND true", 100000),
        "MATCH (n) WHERE n" + repeat(":A", 100000) + " RETURN n",
        "RETURN 1" + repeat(".a", 520),
        left_nested_chains(100, 100),
        left_nested_chains(400, 3),
        "RETURN " + repeat("[", 300) + "1" + repeat("]", 300) + repeat(".a", 300),
        "MATCH (n) " + repeat("FOREACH (x IN [1] | ", 200) + "SET n.x = 1" + repeat(".a", 400) + repeat(")", 200),
    };
    // Several of these pass the limit only as a sum. 300 brackets and 300 property steps are each
    // under 512 but make 600 together, and 200 FOREACH bodies count toward the 400 steps inside
    // them. left_nested_chains(400, 3) adds 2 per level, 800 in all, though no chain has more than
    // 3 terms. Only the first 60 characters are printed, as the texts are very long.
    for (const std::string& q : refused)
      EXPECT_NE(message_of(q).find(kNestingError), std::string::npos) << q.substr(0, 60);

    std::string ors = "MATCH (n) WHERE n.x = 0";
    // 600 conditions joined by OR pass 512 even without any parentheses.
    for (int i = 1; i < 600; ++i) ors += " OR n.x = " + std::to_string(i);
    EXPECT_NE(message_of(ors + " RETURN n").find(kNestingError), std::string::npos);
    std::string list = "RETURN [0";
    for (int i = 1; i < 600; ++i) list += ", " + std::to_string(i);
    // Width is not height: the 600 elements sit side by side under one list, so this parses.
    parse_ok(list + "] AS xs");
    // Set-operation arms and FOREACH bodies have their own, lower limit of 256, reported with a
    // different message. The FOREACH bodies are again left unclosed.
    EXPECT_NE(message_of("RETURN 1 AS x" + repeat(" UNION RETURN 1 AS x", 5000)).find("Statement nesting exceeds"),
              std::string::npos);
    EXPECT_NE(message_of("MATCH (n) " + repeat("FOREACH (x IN [1] | ", 5000)).find("Statement nesting exceeds"),
              std::string::npos);
  };
  // The test's own thread comes first, then the small stack, where recursion that went too deep
  // would show up as a crash.
  body();
  test_support::run_on_small_stack(body);
}

// Trees just under the limit parse, stay within it, and can be copied,
// rendered and destroyed on a small stack.
TEST(CypherParseQuery, TallTreesWithinTheLimit) {
  std::string ors = "MATCH (n) WHERE n.x = 0";
  // 500 conditions need 499 ORs, which leaves room under 512 for the levels of the comparisons
  // themselves.
  for (int i = 1; i < 500; ++i) ors += " OR n.x = " + std::to_string(i);
  const std::string accepted[] = {
      "RETURN 1" + repeat(".a", 500) + " AS x",
      "RETURN $p" + repeat("[0]", 500) + " AS x",
      "RETURN " + repeat("(", 500) + "1" + repeat(")", 500) + " AS x",
      "RETURN " + repeat("[", 500) + "1" + repeat("]", 500) + " AS x",
      "RETURN " + repeat("-", 500) + "1 AS x",
      "RETURN " + repeat("f(", 250) + "1" + repeat(")", 250) + repeat(".a", 250) + " AS x",
      "RETURN 1" + repeat(" + 1", 500) + " AS x",
      left_nested_chains(20, 20),
      ors + " RETURN n",
  };
  auto body = [&] {
    for (const std::string& q : accepted) {
      auto r = parse_query(q);
      // The error text is built only when the assertion fails. A failure leaves the lambda, so the
      // remaining texts are skipped, but the second run below still takes place.
      ASSERT_TRUE(r.ok()) << q.substr(0, 60) << ": " << r.error().to_string().substr(0, 200);
      EXPECT_LE(statement_height(*r), kMaxExpressionDepth) << q.substr(0, 60);
      // The copy and the parsed query are both destroyed at the end of each round, so copying,
      // rendering and destruction all happen on whichever stack the body runs on.
      CypherQuery copy = *r;
      EXPECT_FALSE(debug_string(copy).empty());
    }
  };
  body();
  test_support::run_on_small_stack(body);
}

}  // namespace
}  // namespace tessel::cypher
