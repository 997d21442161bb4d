/*
 * Checks which schema statements the Cypher parser takes, which command it builds from them, and
 * the wording it refuses others with. Two helpers run parse_query: command_of reports a failed
 * parse and hands back the schema command, while error_message reports an unexpected success and
 * hands back the first line of the syntax error. The first test reads the returned variants with
 * std::get; the second is a table of queries paired with exact messages. Rewording a parser
 * message therefore means updating that table too.
 */
#include <gtest/gtest.h>

#include "graph/languages/cypher/parser/parser.h"

namespace tessel::cypher::schema_commands_test {
namespace {

// A parse error is recorded as a test failure together with the query and the error text. A query
// that parses into several clauses, or into one that is not a schema clause, gives a default
// SchemaCommand. The command is returned by value because the parse result that holds it ends with
// this function.
SchemaCommand command_of(std::string_view query) {
  auto r = parse_query(query);
  EXPECT_TRUE(r.ok()) << query << "\n" << (r.ok() ? "" : r.error().to_string());
  if (!r.ok() || r->clauses.size() != 1 || !r->clauses[0].as<Clause::Schema>()) return {};
  return r->clauses[0].as<Clause::Schema>()->command;
}

// Cuts the message at its first newline, so whatever follows that line is not compared; without a
// newline, find gives npos and substr keeps the whole text. std::get throws if the error's detail
// holds something other than CypherSyntax, which ends the test as failed.
std::string error_message(std::string_view query) {
  auto r = parse_query(query);
  EXPECT_FALSE(r.ok()) << query;
  if (r.ok()) return "";
  auto& m = std::get<GraphError::CypherSyntax>(r.error().detail).message;
  return m.substr(0, m.find('\n'));
}

TEST(CypherSchemaCommands, Accepted) {
  // The named variable keeps the command alive for the reference taken into it on the next line.
  auto plain = command_of("CREATE INDEX FOR (n:Person) ON (n.name)");
  const auto& idx = std::get<SchemaCommand::CreateIndex>(plain.data).index;
  EXPECT_FALSE(idx.name.has_value());
  EXPECT_EQ(idx.index_type, IndexType::Unspecified);
  EXPECT_EQ(std::get<IndexTarget::Node>(idx.target.data).label, "Person");
  EXPECT_EQ(idx.properties, std::vector<std::string>{"name"});

  auto range = command_of(
      "CREATE RANGE INDEX idx IF NOT EXISTS FOR ()-[r:KNOWS]-() ON (r.since, r.weight) OPTIONS {indexProvider: 'x', "
      "config: {a: {b: 1}}}");
  const auto& ri = std::get<SchemaCommand::CreateIndex>(range.data).index;
  EXPECT_EQ(ri.index_type, IndexType::Range);
  EXPECT_EQ(*ri.name, "idx");
  EXPECT_TRUE(ri.if_not_exists);
  EXPECT_TRUE(ri.has_options);
  EXPECT_EQ(std::get<IndexTarget::Relationship>(ri.target.data).rel_type, "KNOWS");
  EXPECT_EQ(ri.properties.size(), 2u);
  // The pattern binds no variable here, so m has nothing to disagree with; after (n:Person) the
  // same ON (m.name) is refused in the next test.
  command_of("CREATE INDEX FOR (:Person) ON (m.name)");

  // A vector index parses without error but comes back as an alternative of its own that carries
  // the type, so this is not a syntax failure.
  auto vec = command_of("CREATE VECTOR INDEX emb FOR (n:Doc) ON (n.vec) OPTIONS {x: 1}");
  EXPECT_EQ(std::get<SchemaCommand::UnsupportedIndexType>(vec.data).index_type, IndexType::Vector);

  struct Drop {
    const char* query;
    const char* name;
  };
  // Name selectors keep the descriptor as text. A composite one loses the space after its comma:
  // (first, last) becomes (first,last).
  for (const Drop& d :
       {Drop{"DROP INDEX Person.name", "Person.name"}, Drop{"DROP INDEX Person.(first, last)", "Person.(first,last)"},
        Drop{"DROP INDEX relationship:KNOWS.since", "relationship:KNOWS.since"},
        Drop{"DROP INDEX my_idx IF EXISTS", "my_idx"}}) {
    auto c = command_of(d.query);
    EXPECT_EQ(std::get<IndexSelector::Name>(std::get<SchemaCommand::DropIndex>(c.data).drop.selector.data).name,
              d.name);
  }

  // Only acceptance is checked for these, through the expectation inside command_of.
  for (const char* q : {"CREATE CONSTRAINT c FOR (p:Person) REQUIRE p.email IS UNIQUE",
                        "CREATE CONSTRAINT c FOR (p:Person) ASSERT p.email IS UNIQUE",
                        "CREATE CONSTRAINT FOR (p:Person) REQUIRE (p.a, p.b) IS NODE KEY",
                        "CREATE CONSTRAINT FOR (p:Person) REQUIRE p.age IS :: INTEGER",
                        "CREATE CONSTRAINT FOR (p:Person) REQUIRE p.age IS NOT NULL"})
    command_of(q);
  // The tokenizer splits LIST<INTEGER> into four tokens, and the stored type name has them joined
  // again without spaces.
  auto typed = command_of("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.age IS TYPED LIST<INTEGER>");
  const auto& cc = std::get<ConstraintCommand::Create>(std::get<SchemaCommand::Constraint>(typed.data).command.data);
  EXPECT_EQ(std::get<ConstraintRequirement::PropertyType>(cc.constraint.requirement.data).type_name, "LIST<INTEGER>");

  EXPECT_TRUE(std::holds_alternative<SchemaCommand::ShowIndexes>(command_of("SHOW ALL INDEX").data));
  command_of("show constraints;");
  auto procs = command_of("SHOW PROCEDURES YIELD name, description");
  EXPECT_EQ(std::get<SchemaCommand::ShowProcedures>(procs.data).yield_items.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<SchemaCommand::ShowFunctions>(command_of("SHOW FUNCTION").data));
  EXPECT_TRUE(command_of("EXPLAIN SHOW ONTOLOGY").data.index() == 0);
}

TEST(CypherSchemaCommands, Refused) {
  struct Case {
    const char* query;
    const char* message;
  };
  // Some(Match) and Identifier("p") contain the form debug_token gives a token, and None stands
  // where the input ran out, so these rows also depend on the tokenizer's kind names.
  const Case cases[] = {
      {"CREATE RANGE INDEX idx FOR (n:A) ON (n.x) MATCH (n)",
       "unexpected token after RANGE statement: Some(Match) \u2014 schema commands are standalone statements and "
       "cannot "
       "be combined with other clauses"},
      {"CREATE INDEX FOR (n:Person) ON (m.name)",
       "property reference 'm.name' does not use the variable 'n' bound by the FOR pattern"},
      {"CREATE INDEX ON :Person(name)", "Expected FOR in index or constraint pattern, got ON"},
      {"CREATE INDEX FOR (n:Person) ON (n.name) OPTIONS {a: 1", "unterminated OPTIONS { ... } block"},
      {"DROP INDEX ON :Person(name)",
       "DROP INDEX ON :Label(property) is Neo4j 3.x syntax and was removed in Neo4j 4.0; use `DROP INDEX <name>` or "
       "Tessel's descriptor form `DROP INDEX FOR (n:Label) ON (n.property)`"},
      {"DROP INDEXES", "Expected INDEX in DROP INDEX, got INDEXES"},
      {"CREATE CONSTRAINT FOR ()-[r:R]-() REQUIRE r.k IS NODE KEY",
       "IS NODE KEY does not match the FOR pattern: it is a relationship pattern, FOR ()-[r:TYPE]-(), targeting 'R'. "
       "Write IS RELATIONSHIP KEY (or plain IS KEY) for it, or change the pattern."},
      {"CREATE CONSTRAINT FOR (p:P) p.x IS UNIQUE",
       "expected REQUIRE (Neo4j 5) or ASSERT (Neo4j 4) in CREATE CONSTRAINT, found Some(Identifier(\"p\"))"},
      {"CREATE CONSTRAINT FOR (p:P) REQUIRE p.x IS",
       "expected UNIQUE, NOT NULL, NODE KEY, or a property type after IS in CREATE CONSTRAINT, found None"},
      {"SHOW INDEXES YIELD name",
       "SHOW INDEXES does not support YIELD / WHERE / BRIEF / VERBOSE modifiers; use `CALL db.indexes() YIELD name, "
       "type, entityType, labelsOrTypes, properties, state, stale, delta` for filtering and projection"},
      {"SHOW ONTOLOGY YIELD x",
       "SHOW ONTOLOGY does not support YIELD; project with RETURN over CALL ontology_audit() instead"},
      {"SHOW PROCEDURES WHERE x",
       "SHOW PROCEDURES supports at most a YIELD projection; WHERE and other modifiers are not supported"},
      {"SHOW FOO", "Unexpected token at start of clause: SHOW"},
      {"MATCH (n) CREATE INDEX FOR (m:L) ON (m.p)",
       "schema commands (CREATE/DROP INDEX, CREATE/DROP CONSTRAINT, SHOW INDEXES) are standalone statements: they "
       "cannot follow another clause or appear inside a CALL { } subquery body"},
      // Nothing after a schema command is silently skipped.
      {"SHOW INDEXES; MATCH (n) DETACH DELETE n",
       "unexpected token after schema statement: Some(Match) \u2014 schema commands are standalone statements and "
       "cannot be combined with other clauses"},
      {"CREATE VECTOR INDEX v FOR (n:D) ON (n.e); MATCH (n) DETACH DELETE n",
       "unexpected token after schema statement: Some(Match) \u2014 schema commands are standalone statements and "
       "cannot be combined with other clauses"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_message(c.query), c.message) << c.query;
}

}  // namespace
}  // namespace tessel::cypher::schema_commands_test
