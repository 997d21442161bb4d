/*
 * Checks the Cypher parser on write clauses, CSV loading, procedure calls and CALL subqueries.
 * Query text goes through one of two helpers: one returns the parsed clauses so a test can inspect
 * the tree, the other returns the first line of the syntax error. Clauses sit in the result in
 * written order, so a test picks one by index and then casts it to the clause type it expects.
 * Refused queries are kept in tables of query and exact message, so rewording a parser message
 * means changing its row here.
 */
#include <gtest/gtest.h>

#include "graph/languages/cypher/parser/cypher_text.h"
#include "graph/languages/cypher/parser/parser.h"

namespace tessel::cypher::write_clause_parser_test {
namespace {

// A failed parse is recorded as a non-fatal failure and yields an empty vector, so the test goes
// on. Callers that index the result rely on the parse having succeeded. The clauses are returned
// by value because the parse result ends with this function.
std::vector<Clause> clauses_of(std::string_view query) {
  auto r = parse_query(query);
  EXPECT_TRUE(r.ok()) << query << "\n" << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? r->clauses : std::vector<Clause>{};
}

// Expects the parse to fail and returns the message up to its first newline; with no newline, find
// gives npos and substr returns the whole text. An unexpected success is recorded and gives an
// empty string, since there is no error to read. An error of another kind than a syntax error
// makes std::get throw.
std::string error_message(std::string_view query) {
  auto r = parse_query(query);
  EXPECT_FALSE(r.ok()) << query;
  if (r.ok()) return "";
  auto& m = std::get<GraphError::CypherSyntax>(r.error().detail).message;
  return m.substr(0, m.find('\n'));
}

// A pattern's elements alternate between node and relationship, so one hop has three elements with
// the relationship at index 1, and a lone node has one.
TEST(CypherWriteClauses, CreateAndInsert) {
  auto c = clauses_of("CREATE (a)-[:KNOWS]->(b), (c)");
  const auto& pats = c[0].as<Clause::Create>()->clause.patterns;
  ASSERT_EQ(pats.size(), 2u);
  EXPECT_EQ(pats[0].elements.size(), 3u);
  EXPECT_EQ(pats[1].elements.size(), 1u);

  auto in = clauses_of("CREATE (a)<-[:T]-(b)");
  // The direction is told from the order in which the nodes are written: the arrow points back at
  // (a), the first node, hence Incoming.
  EXPECT_EQ(in[0].as<Clause::Create>()->clause.patterns[0].elements[1].edge()->direction, CreateDirection::Incoming);

  // A label parameter keeps its dollar sign in the label text and also gets an entry in
  // label_params. Its slot is the position among all labels of the node: $lbl is 0, Person is 1
  // and $other is 2, so the two entries hold slots 0 and 2. A relationship type parameter is kept
  // twice as well, as "$t" in the type and as the bare name "t".
  auto params = clauses_of("CREATE (n:$lbl:Person:$other)-[r:$t {w: 1}]->(m)");
  const auto& els = params[0].as<Clause::Create>()->clause.patterns[0].elements;
  const CreateNodePattern& n = *els[0].node();
  EXPECT_EQ(*n.label, "$lbl");
  EXPECT_EQ(n.extra_labels, (std::vector<std::string>{"Person", "$other"}));
  ASSERT_EQ(n.label_params.size(), 2u);
  EXPECT_EQ(n.label_params[0].slot, 0u);
  EXPECT_EQ(n.label_params[1].slot, 2u);
  EXPECT_EQ(*els[1].edge()->type_param, "t");
  EXPECT_EQ(els[1].edge()->connection_type, "$t");

  // INSERT takes its first label after a colon or after IS and further ones after &. Both
  // spellings must give the same tree, in the same Create clause that CREATE produces.
  for (const char* q : {"INSERT (n:A & B)", "INSERT (n IS A & B)"}) {
    auto ins = clauses_of(q);
    const CreateNodePattern& node = *ins[0].as<Clause::Create>()->clause.patterns[0].elements[0].node();
    EXPECT_EQ(*node.label, "A") << q;
    EXPECT_EQ(node.extra_labels, std::vector<std::string>{"B"}) << q;
  }
  // IS is also usable as a variable name. In the node the first word is the variable and the
  // second introduces the label; in the relationship IS comes first with a type after it, so it is
  // the introducer and no variable is named.
  auto is_var = clauses_of("INSERT (is IS A)-[IS R]->(b)");
  const auto& ie = is_var[0].as<Clause::Create>()->clause.patterns[0].elements;
  EXPECT_EQ(*ie[0].node()->variable, "is");
  EXPECT_EQ(ie[1].edge()->connection_type, "R");
}

TEST(CypherWriteClauses, SetRemoveDeleteMergeForeach) {
  // A chain of labels splits into one item per label, so n:A:B takes indexes 0 and 1 and the five
  // written parts give six items. The property items follow at 2 and 3, the map items at 4 and 5.
  auto set = clauses_of("MATCH (n) SET n:A:B, n.x = 1, n.a.b[0] = 2, n += $m, n = {a: 1}");
  const auto& items = set[1].as<Clause::Set>()->clause.items;
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(std::get<SetItem::Label>(items[1].data).label, "B");
  // For n.a.b[0] the first name is the property itself and the rest becomes the path: a field
  // segment b, then a segment for the index, hence a path of length 2.
  const auto& deep = std::get<SetItem::Property>(items[3].data);
  EXPECT_EQ(deep.property, "a");
  ASSERT_EQ(deep.path.size(), 2u);
  EXPECT_EQ(std::get<PathSegment::Field>(deep.path[0].data).name, "b");
  // The two map forms differ only in this flag: += merges the map into the existing properties,
  // while = replaces them.
  EXPECT_FALSE(std::get<SetItem::Map>(items[4].data).replace);
  EXPECT_TRUE(std::get<SetItem::Map>(items[5].data).replace);

  // When ON CREATE is written twice the later one replaces the earlier instead of adding to it:
  // n.x is gone and only n.y is left. The ON MATCH between them is kept.
  auto merge = clauses_of("MERGE (n:A) ON CREATE SET n.x = 1 ON MATCH SET n.z = 3 ON CREATE SET n.y = 2");
  const auto& m = merge[0].as<Clause::Merge>()->clause;
  ASSERT_EQ(m.on_create->size(), 1u);
  EXPECT_EQ(std::get<SetItem::Property>((*m.on_create)[0].data).property, "y");
  EXPECT_TRUE(m.on_match.has_value());

  // DETACH sets the flag; NODETACH is accepted as a word and leaves it false.
  EXPECT_TRUE(clauses_of("MATCH (a), (b) DETACH DELETE a, b")[1].as<Clause::Delete>()->clause.detach);
  EXPECT_FALSE(clauses_of("MATCH (n) NODETACH DELETE n")[1].as<Clause::Delete>()->clause.detach);
  // REMOVE splits labels as SET does: A, $b and the property x make three items.
  auto rem = clauses_of("MATCH (n) REMOVE n:A:$b, n.x");
  EXPECT_EQ(rem[1].as<Clause::Remove>()->clause.items.size(), 3u);

  // A nested FOREACH counts as one clause of the outer body, so CREATE and the inner FOREACH give
  // two; the inner SET belongs to the inner body.
  auto fe = clauses_of("MATCH (n) FOREACH (x IN n.xs | CREATE (:A {v: x}) FOREACH (y IN [1] | SET n.y = y))");
  const auto* f = fe[1].as<Clause::Foreach>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->body.size(), 2u);
  // A body with nothing after the bar parses and gives an empty clause list, unlike the body of a
  // CALL subquery, which needs at least one clause.
  EXPECT_TRUE(clauses_of("MATCH (n) FOREACH (x IN [1] | )")[1].as<Clause::Foreach>()->body.empty());
}

TEST(CypherWriteClauses, Errors) {
  struct Case {
    const char* query;
    const char* message;
  };
  // CREATE and INSERT share a clause type but not their rules, so similar mistakes are tried
  // against both and give different messages. The DELETE rows show that it takes plain variables
  // only: after n the clause is complete, so a following dot or bracket is reported as the start
  // of a new clause.
  const Case cases[] = {
      {"CREATE (a)-->(b)", "Expected LBracket, found Dash"},
      {"CREATE (a)-[r]->(b)", "CREATE requires a relationship type (e.g. [:KNOWS])"},
      {"CREATE (a)-[:R]-(b)", "CREATE edges must have a direction (-> or <-)"},
      {"CREATE (a)<-[:R]->(b)", "Cannot have both < and > in CREATE edge pattern"},
      {"CREATE (n {where: 1})",
       "Expected property key, got WHERE \u2014 a reserved keyword; backtick it (`where`) to use it as a name"},
      {"INSERT (n:A:B)", "INSERT requires '&' between multiple labels; ':' may introduce only the first label"},
      {"INSERT (n:$p)", "Expected static label after ':' or IS in INSERT, got $p"},
      {"INSERT (n:A $props)", "INSERT properties must be an inline map, not a map parameter"},
      {"INSERT p = (a)-[:R]->(b)", "INSERT does not allow named paths; remove the path assignment"},
      {"INSERT (a)-[r]->(b)", "INSERT requires exactly one static relationship type introduced by ':' or IS"},
      {"INSERT (a)-[:R|S]->(b)", "INSERT relationships require exactly one static type"},
      {"INSERT (a)<-[:R]->(b)", "INSERT relationships must have exactly one direction"},
      {"INSERT (a)-[:R]-(b)", "INSERT relationships must be directed with -> or <-"},
      {"MERGE (n:A) ON DELETE SET n.x = 1", "Expected CREATE or MATCH after ON in MERGE, got DELETE"},
      {"MATCH (n) SET n", "Expected '.', ':', '=', or '+=' after variable name in SET"},
      {"MATCH (n) SET 1 = 2", "Expected variable name in SET, got 1"},
      {"MATCH (n) REMOVE n", "Expected '.' or ':' after variable name in REMOVE"},
      {"MATCH (n) DELETE", "Expected variable name in DELETE, got end of input"},
      {"MATCH () DELETE 1 + 1", "Expected variable name in DELETE, got 1"},
      {"MATCH (n) DETACH DELETE n, 'x'", "Expected variable name in DELETE, got 'x'"},
      {"MATCH (n) DELETE n.name", "Unexpected token at start of clause: ."},
      {"MATCH (n) DELETE n[0]", "Unexpected token at start of clause: ["},
      {"MATCH (n) FOREACH (x IN [1] | DELETE x + 1)",
       "FOREACH body may only contain CREATE / INSERT / SET / DELETE / REMOVE / MERGE / FOREACH, got +"},
      {"MATCH (n) FOREACH (x IN [1] | MATCH (n))",
       "FOREACH body may only contain CREATE / INSERT / SET / DELETE / REMOVE / MERGE / FOREACH, got MATCH"},
      {"MATCH (n) FOREACH (x IN [1] | CREATE INDEX FOR (n:A) ON (n.x))",
       "schema commands (CREATE/DROP INDEX, CREATE/DROP CONSTRAINT, SHOW INDEXES) are standalone statements: they "
       "cannot follow another clause or appear inside a CALL { } subquery body"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_message(c.query), c.message) << c.query;
}

// Covers clauses that bring in rows from outside the graph pattern: a CSV file, or a procedure
// whose name and entity argument are already settled while parsing.
TEST(CypherReadingSources, LoadCsvAndProcedureCalls) {
  auto load = clauses_of("LOAD CSV WITH HEADERS FROM 'file:///people.csv' AS row RETURN row.name");
  const auto& lc = load[0].as<Clause::LoadCsv>()->clause;
  EXPECT_TRUE(lc.with_headers);
  EXPECT_EQ(lc.variable, "row");
  // Keywords are matched in any case, and the path may be a parameter. The separator is stored as
  // a single byte, so ';' is expected as 59.
  EXPECT_EQ(clauses_of("load csv from $path as r fieldterminator ';' return r")[0]
                .as<Clause::LoadCsv>()
                ->clause.field_terminator,
            std::uint8_t{59});
  // The doubled backslash is C++ escaping: the query holds backslash and t within quotes. The
  // parser resolves that escape first, so the one-byte rule sees a tab, byte 9, not two
  // characters.
  EXPECT_EQ(clauses_of("LOAD CSV FROM 'f' AS r FIELDTERMINATOR '\\t' RETURN r")[0]
                .as<Clause::LoadCsv>()
                ->clause.field_terminator,
            std::uint8_t{9});
  // The rule that LOAD CSV comes first applies to each arm of a UNION, so it may open the right
  // arm. Only the successful parse is checked, inside the helper.
  clauses_of("RETURN 1 AS x UNION LOAD CSV FROM 'f.csv' AS x RETURN x");

  // A reserved word such as where is accepted as a parameter key here, though the property map of
  // CREATE refuses it. Parameters keep their written order, so it is found at index 1.
  auto call = clauses_of("CALL pagerank({damping_factor: 0.85, where: 'x'}) YIELD node, score AS s RETURN node, s");
  const auto& cc = call[0].as<Clause::Call>()->clause;
  EXPECT_EQ(cc.procedure_name, "pagerank");
  ASSERT_EQ(cc.parameters.size(), 2u);
  EXPECT_EQ(cc.parameters[1].first, "where");
  ASSERT_EQ(cc.yield_items.size(), 2u);
  EXPECT_EQ(*cc.yield_items[1].alias, "s");
  // The procedure name is folded to lower case. The keyword Set is accepted after the dot, whereas
  // CREATE in that place is refused in the table below.
  EXPECT_EQ(clauses_of("CALL db.node_embeddings.Set({})")[0].as<Clause::Call>()->clause.procedure_name,
            "db.node_embeddings.set");
  // The entity argument picks the procedure during parsing and is then dropped, which leaves the
  // parameter list empty. This is why it must be a literal: a parameter has no value yet at that
  // point.
  auto routed = clauses_of("CALL db.embeddings.list({entity: 'relationship'})");
  EXPECT_EQ(routed[0].as<Clause::Call>()->clause.procedure_name, "db.relationship_embeddings.list");
  EXPECT_TRUE(routed[0].as<Clause::Call>()->clause.parameters.empty());
  // A key neither entity's procedure takes is left for the run to reject.
  auto kept = clauses_of("CALL DB.Text_Index.Build({type: 'R', entity: 'relationship', text_column: 'c', extra: 1})");
  // Four keys were written and entity is removed, so type, text_column and extra remain at 0, 1
  // and 2.
  const auto& kc = kept[0].as<Clause::Call>()->clause;
  EXPECT_EQ(kc.procedure_name, "db.relationship_text_index.build");
  ASSERT_EQ(kc.parameters.size(), 3u);
  EXPECT_EQ(kc.parameters[1].first, "text_column");
  EXPECT_EQ(kc.parameters[2].first, "extra");

  // YIELD * takes the columns the catalogue declares, found by any spelling
  // of the name; an unknown procedure keeps "*" for the run to resolve.
  auto yield_names = [&](std::string_view q) {
    std::vector<std::string> names;
    // The clauses are held in a named variable because the loop below walks a list inside them;
    // looping straight over the temporary result would leave that list dangling.
    const std::vector<Clause> clauses = clauses_of(q);
    if (clauses.empty()) return names;
    for (const YieldItem& y : clauses[0].as<Clause::Call>()->clause.yield_items) {
      // Columns filled in for the star carry no alias; only a name written with AS has one.
      EXPECT_FALSE(y.alias.has_value());
      names.push_back(y.name);
    }
    return names;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(yield_names("CALL pagerank() YIELD * RETURN node"), (Names{"node", "score"}));
  // A prefixed, mixed-case spelling resolves to the same catalogue entry as the short name.
  EXPECT_EQ(yield_names("CALL Tessel.PageRank() YIELD * RETURN node"), (Names{"node", "score"}));
  EXPECT_EQ(yield_names("CALL coreness() YIELD *"), (Names{"node", "coreness"}));
  // The columns come from the procedure the call was routed to, so the first one is relationship.
  EXPECT_EQ(yield_names("CALL db.embeddings.query({entity: 'relationship'}) YIELD *"),
            (Names{"relationship", "score", "search_method", "type"}));
  EXPECT_EQ(yield_names("CALL no.such.proc() YIELD * RETURN 1"), (Names{"*"}));

  struct Case {
    const char* query;
    const char* message;
  };
  // Entity errors are raised under the name the caller wrote, in lower case, and mention the
  // routed name only where a key belongs to the other entity. With entity left out the route is
  // the node one, which is why relationships is refused in the last row.
  const Case cases[] = {
      {"CALL pagerank() YIELD * AS x",
       "YIELD * cannot be combined with named columns or an alias; write YIELD * "
       "alone, or list the columns you want"},
      {"MATCH (n) LOAD CSV FROM 'f.csv' AS r RETURN r",
       "LOAD CSV must be the first clause of the query: it is a row source, and Tessel streams the rest of the "
       "pipeline over batches of its rows. Move it to the front, or load the file separately and pass the rows in as "
       "a parameter."},
      {"LOAD CSV FROM 'f' AS r FIELDTERMINATOR '' RETURN r", "FIELDTERMINATOR cannot be the empty string"},
      {"LOAD CSV FROM 'f' AS r FIELDTERMINATOR ',,' RETURN r",
       "FIELDTERMINATOR must be a single-byte character, got \",,\" (2 bytes). Multi-character and non-ASCII "
       "separators are not supported."},
      {"LOAD CSV FROM 'f' AS r FIELDTERMINATOR 9 RETURN r",
       "FIELDTERMINATOR expects a quoted single-character separator, got IntLit(9)"},
      {"LOAD CSV FROM 'f' AS r FIELDTERMINATOR",
       "FIELDTERMINATOR expects a quoted single-character separator, but reached end of query"},
      {"LOAD CSV HEADERS FROM 'f' AS r RETURN r", "Expected FROM in LOAD CSV, got HEADERS"},
      {"CALL db.create.x()", "Expected identifier after `.` in procedure name, got CREATE"},
      {"CALL pagerank(0.85)",
       "CALL parameters must use map syntax: CALL pagerank({key: value, ...}). Example: CALL "
       "pagerank({damping_factor: 0.85})"},
      {"CALL pagerank", "Expected LParen, but reached end of query"},
      {"CALL pagerank() YIELD *, node RETURN node",
       "YIELD * cannot be combined with named columns or an alias; write YIELD * alone, or list the columns you "
       "want"},
      {"CALL pagerank() YIELD node, * RETURN node",
       "YIELD * cannot be combined with named columns or an alias; write YIELD * alone, or list the columns you "
       "want"},
      {"CALL pagerank() YIELD", "Expected column name in YIELD, got end of input"},
      {"CALL pagerank() YIELD return",
       "Expected column name in YIELD, got RETURN \u2014 a reserved keyword; backtick it (`return`) to use it as a "
       "name"},
      {"CALL db.embeddings.set({entity: 'edge'})",
       "CALL db.embeddings.set: 'entity' must be the string literal 'node' or 'relationship' (omit it for 'node'); "
       "the route is chosen before any parameter is bound"},
      {"CALL DB.Embeddings.Set({entity: $e})",
       "CALL db.embeddings.set: 'entity' must be the string literal 'node' or 'relationship' (omit it for 'node'); "
       "the route is chosen before any parameter is bound"},
      {"CALL db.embeddings.remove({entity: 'relationship', type: 'R', text_column: 'c', nodes: []})",
       "CALL db.embeddings.remove: `nodes` belongs to entity:'node'; this call routes to entity:'relationship' "
       "(db.relationship_embeddings.remove)"},
      {"CALL db.embeddings.embed({type: 'R', text_column: 'c', relationships: []})",
       "CALL db.embeddings.embed: `relationships` belongs to entity:'relationship'; this call routes to "
       "entity:'node' (db.node_embeddings.embed)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_message(c.query), c.message) << c.query;
}

TEST(CypherCallSubquery, ScopesAndBodies) {
  // Without a scope in parentheses, a leading WITH of plain variables is the import list. In a
  // single-arm body it is lifted out into the import scope, so the first clause left is the MATCH.
  auto legacy = clauses_of("MATCH (p) CALL { WITH p MATCH (p)-[:KNOWS]->(f) RETURN count(f) AS c } RETURN p, c");
  const auto& cs = *legacy[1].as<Clause::CallSubquery>();
  EXPECT_EQ(std::get<ImportScope::Legacy>(cs.import.data).names, std::vector<std::string>{"p"});
  EXPECT_NE(cs.body->clauses[0].as<Clause::Match>(), nullptr);

  // With UNION each arm has its own importing WITH. The scope collects the names of both arms, a
  // then b, and here the WITH stays in the body, since one arm's import is not the other's.
  auto arms = clauses_of("MATCH (a), (b) CALL { WITH a RETURN a AS v UNION WITH b RETURN b AS v } RETURN v");
  const auto& ac = *arms[1].as<Clause::CallSubquery>();
  EXPECT_EQ(std::get<ImportScope::Legacy>(ac.import.data).names, (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(ac.body->clauses[0].as<Clause::With>(), nullptr);

  // An empty pair of parentheses imports nothing and (*) imports the whole outer scope. They are
  // separate alternatives, so an explicit empty scope is not confused with a list of names.
  EXPECT_TRUE(std::holds_alternative<ImportScope::Empty>(
      clauses_of("CALL () { MATCH (n) RETURN count(n) AS total } RETURN total")[0]
          .as<Clause::CallSubquery>()
          ->import.data));
  EXPECT_TRUE(std::holds_alternative<ImportScope::All>(
      clauses_of("MATCH (a) CALL (*) { RETURN a AS b } RETURN b")[1].as<Clause::CallSubquery>()->import.data));
  // Once the scope is given in parentheses, a leading WITH is an ordinary one and may alias. The
  // same body without the scope is the first refused case below.
  clauses_of("MATCH (p) CALL (p) { WITH p AS q RETURN q } RETURN q");
  // ORDER BY, SKIP and LIMIT may trail the final RETURN without breaking the rule that the body
  // ends with it.
  clauses_of("CALL { RETURN 1 AS x ORDER BY x SKIP 1 LIMIT 2 } RETURN x");

  struct Case {
    const char* query;
    const char* message;
  };
  const char* kImportingWith =
      "the importing WITH of a CALL { } subquery may only list plain variables (no aliasing, projection, "
      "aggregation, DISTINCT, or WHERE)";
  const char* kEndWithReturn =
      "a CALL { } subquery body must end with RETURN; unit subqueries (no RETURN) are not supported in this version";
  // The rule on how a body ends is checked against its last clauses: a MATCH after RETURN fails in
  // the same way as having no RETURN. Reading stops at the closing brace, so IN TRANSACTIONS is
  // taken for the start of another clause.
  const Case cases[] = {
      {"MATCH (p) CALL { WITH p AS q RETURN q } RETURN q", kImportingWith},
      {"MATCH (p) CALL { WITH DISTINCT p RETURN p } RETURN p", kImportingWith},
      {"MATCH (p) CALL { WITH * RETURN 1 AS x } RETURN x", kImportingWith},
      {"MATCH (p) CALL { WITH p } RETURN p",
       "CALL { } subquery body must contain at least one clause after the importing WITH"},
      {"CALL { RETURN 1 AS x UNION RETURN 2 AS y } RETURN x",
       "All sub queries in a UNION must have the same return column names (left side [\"x\"] != right side [\"y\"])."},
      {"CALL (a, a) { RETURN 1 AS x } RETURN x", "CALL scope lists variable `a` more than once"},
      {"CALL (a.b) { RETURN 1 AS x } RETURN x",
       "CALL scope may only list plain variables (no aliases or expressions), got ."},
      {"CALL (* AS x) { RETURN 1 AS x } RETURN x",
       "CALL scope `(*)` must contain only `*` (aliases and expressions are not allowed)"},
      {"CALL { MATCH (n) SET n.x = 1 RETURN n } RETURN n",
       "write clauses (CREATE / SET / DELETE / REMOVE / MERGE / FOREACH) inside a CALL { } subquery are not supported "
       "in this version"},
      {"CALL { MATCH (n) } RETURN 1", kEndWithReturn},
      {"CALL { RETURN 1 AS x MATCH (n) } RETURN 1", kEndWithReturn},
      {"CALL { RETURN 1 AS x } IN TRANSACTIONS", "Unexpected token at start of clause: IN"},
      {"CALL { } RETURN 1", "CALL { } subquery body must contain at least one clause"},
      {"CALL { RETURN 1 AS x", "Expected `}` to close CALL { } subquery"},
      {"CALL { RETURN 1 AS x UNION } RETURN x", "A set operator requires a query in its right arm"},
      {"CALL { RETURN 1 AS x FORMAT CSV } RETURN x", "FORMAT is not allowed inside a CALL { } subquery body"},
      {"CALL { LOAD CSV FROM 'f' AS r RETURN r } RETURN r",
       "LOAD CSV must be the first clause of the query: it is a row source, and Tessel streams the rest of the "
       "pipeline over batches of its rows. Move it to the front, or load the file separately and pass the rows in as "
       "a parameter."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_message(c.query), c.message) << c.query;
}

}  // namespace
}  // namespace tessel::cypher::write_clause_parser_test
