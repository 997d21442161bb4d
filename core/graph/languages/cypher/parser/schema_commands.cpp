// Schema commands, each a whole statement: CREATE / DROP INDEX, CREATE / DROP
// CONSTRAINT and the SHOW commands. Their words (SHOW, DROP, INDEX, FOR,
// REQUIRE, ...) are ordinary identifiers compared ignoring ASCII case.
#include <fmt/format.h>

#include "graph/languages/cypher/parser/readers.h"
#include "graph/languages/cypher/parser/schema_keywords.h"

namespace tessel::cypher {
namespace {

std::string some_or_none(const Token* t) { return t ? "Some(" + debug_token(*t) + ")" : "None"; }

std::optional<IndexType> index_type_from_word(std::string_view w) {
  const std::uint8_t kind = index_kind_keyword(w);
  // The cast is right only as long as the numbers from index_kind_keyword match the enumerators of
  // IndexType.
  if (kind == kNoIndexKind) return std::nullopt;
  return static_cast<IndexType>(kind);
}

// The name is optional. The four words that can open the next part of the statement are not taken
// as names, so CREATE INDEX FOR (n:L) gives no name and leaves FOR for parse_schema_target.
// Nothing is consumed when no name is found.
std::optional<std::string> parse_schema_name(Parser& p) {
  const Token* t = p.peek();
  if (!t || t->kind != TokenKind::Identifier) return std::nullopt;
  for (auto w : {"IF", "OPTIONS", "FOR", "ON"})
    if (equals_ignore_ascii_case(t->text, w)) return std::nullopt;
  p.advance();
  return t->text;
}

// Once IF is seen, NOT EXISTS must follow or the statement fails.
PResult<bool> parse_if_not_exists(Parser& p) {
  if (!p.at_word("IF")) return false;
  p.advance();
  CYPHER_TRY(expect_token(p, TokenKind::Not));
  CYPHER_TRY(expect_token(p, TokenKind::Exists));
  return true;
}

// Looks at both words before moving. A lone IF is left in place, and expect_schema_statement_end
// then rejects it as an unexpected token.
bool parse_if_exists(Parser& p) {
  if (!p.at_word("IF") || !p.at(TokenKind::Exists, 1)) return false;
  p.pos += 2;
  return true;
}

PResult<IndexTarget> parse_schema_target(Parser& p) {
  CYPHER_TRY(expect_word(p, "FOR", "index or constraint pattern"));
  CYPHER_TRY(expect_token(p, TokenKind::LParen));
  // A ')' right after '(' marks a relationship pattern, whose end nodes must be empty; anything
  // else is read as a node pattern.
  if (p.at(TokenKind::RParen)) {
    p.advance();
    // Arrow heads are accepted on either side but not recorded: ()-[r:T]->() and ()<-[r:T]-() give
    // the same target.
    if (p.at(TokenKind::LessThan)) p.advance();
    CYPHER_TRY(expect_token(p, TokenKind::Dash));
    CYPHER_TRY(expect_token(p, TokenKind::LBracket));
    IndexTarget::Relationship rel;
    // The variable may be left out, as in [:T] or (:Label). It then stays absent, and
    // parse_property_reference has nothing to compare with.
    if (!p.at(TokenKind::Colon)) {
      rel.variable = CYPHER_TRY(expect_identifier(p, "relationship variable"));
      CYPHER_TRY(expect_token(p, TokenKind::Colon));
    } else {
      p.advance();
    }
    rel.rel_type = CYPHER_TRY(expect_identifier(p, "relationship type after ':'"));
    CYPHER_TRY(expect_token(p, TokenKind::RBracket));
    CYPHER_TRY(expect_token(p, TokenKind::Dash));
    if (p.at(TokenKind::GreaterThan)) p.advance();
    CYPHER_TRY(expect_token(p, TokenKind::LParen));
    CYPHER_TRY(expect_token(p, TokenKind::RParen));
    return IndexTarget{std::move(rel)};
  }
  IndexTarget::Node node;
  if (!p.at(TokenKind::Colon)) node.variable = CYPHER_TRY(expect_identifier(p, "index variable"));
  CYPHER_TRY(expect_token(p, TokenKind::Colon));
  node.label = CYPHER_TRY(expect_identifier(p, "node label after ':'"));
  CYPHER_TRY(expect_token(p, TokenKind::RParen));
  return IndexTarget{std::move(node)};
}

const std::optional<std::string>& target_variable(const IndexTarget& t) {
  if (auto* n = std::get_if<IndexTarget::Node>(&t.data)) return n->variable;
  // Anything that is not a Node is taken to be a Relationship; with a third alternative std::get
  // would throw.
  return std::get<IndexTarget::Relationship>(t.data).variable;
}

PResult<std::string> parse_property_reference(Parser& p, const IndexTarget& target, std::string_view what) {
  std::string var = CYPHER_TRY(expect_identifier(p, what));
  CYPHER_TRY(expect_token(p, TokenKind::Dot));
  std::string prop = CYPHER_TRY(expect_identifier(p, "property name after '.'"));
  const auto& bound = target_variable(target);
  // With FOR (n:L), m.x is refused. With FOR (:L) any variable passes. Either way only the
  // property name x is returned, so the variable is gone from the result.
  if (bound && *bound != var)
    return fail(fmt::format("property reference '{}.{}' does not use the variable '{}' bound by the FOR pattern", var,
                            prop, *bound));
  return prop;
}

PResult<std::vector<std::string>> parse_index_properties(Parser& p, const IndexTarget& target) {
  CYPHER_TRY(expect_token(p, TokenKind::On));
  CYPHER_TRY(expect_token(p, TokenKind::LParen));
  std::vector<std::string> props;
  // At least one reference is required, and a comma must be followed by another, because each
  // round starts by reading one.
  while (true) {
    props.push_back(CYPHER_TRY(parse_property_reference(p, target, "property reference like n.prop in ON (...)")));
    if (!p.at(TokenKind::Comma)) break;
    p.advance();
  }
  CYPHER_TRY(expect_token(p, TokenKind::RParen));
  return props;
}

PResult<bool> parse_index_options(Parser& p) {
  if (!p.at_word("OPTIONS")) return false;
  p.advance();
  CYPHER_TRY(expect_token(p, TokenKind::LBrace));
  // The contents are skipped by counting braces and only their presence is reported. For { a: { b:
  // 1 } } the count goes 1, 2, 1, 0, and the closing brace is consumed before the loop ends.
  std::size_t open = 1;
  while (open > 0) {
    // Without this test a missing '}' would keep the loop from ending.
    if (p.at_end()) return fail("unterminated OPTIONS { ... } block");
    if (p.at(TokenKind::LBrace))
      ++open;
    else if (p.at(TokenKind::RBrace))
      --open;
    p.advance();
  }
  return true;
}

// Allows one optional semicolon and then requires the end of the tokens. The name serves only the
// message.
PStatus expect_schema_statement_end(Parser& p, std::string_view name) {
  if (p.at(TokenKind::Semicolon)) p.advance();
  if (!p.at_end())
    return fail(fmt::format(
        "unexpected token after {} statement: {} \u2014 schema commands are standalone statements and cannot be "
        "combined with other clauses",
        name, some_or_none(p.peek())));
  return p_ok();
}

// Consumes up to and including the first semicolon, or to the end. Unlike
// expect_schema_statement_end it does not complain about what follows.
void skip_to_statement_end(Parser& p) {
  while (!p.at_end()) {
    const bool semicolon = p.at(TokenKind::Semicolon);
    p.advance();
    if (semicolon) break;
  }
}

PResult<Clause> schema(SchemaCommand c) { return Clause(Clause::Schema{std::move(c)}); }

PResult<Clause> parse_create_index(Parser& p) {
  p.advance();  // CREATE
  IndexType type = IndexType::Unspecified;
  // A word counts as an index type only when INDEX comes right after it. An unknown word is not
  // consumed, so the expect_word below fails on it.
  if (p.peek() && p.peek()->kind == TokenKind::Identifier && p.at_word("INDEX", 1)) {
    if (auto t = index_type_from_word(p.peek()->text)) {
      type = *t;
      p.advance();
    }
  }
  CYPHER_TRY(expect_word(p, "INDEX", "CREATE ... INDEX"));
  CreateIndex idx;
  idx.index_type = type;
  idx.name = parse_schema_name(p);
  idx.if_not_exists = CYPHER_TRY(parse_if_not_exists(p));
  // For other index types the rest of the statement is skipped without checking its syntax, and
  // the result is a record with the type and name instead of a parse failure. This must come
  // before parse_schema_target, which would reject patterns it does not know.
  if (type != IndexType::Unspecified && type != IndexType::Range) {
    skip_to_statement_end(p);
    return schema(SchemaCommand{SchemaCommand::UnsupportedIndexType{type, idx.name}});
  }
  idx.target = CYPHER_TRY(parse_schema_target(p));
  idx.properties = CYPHER_TRY(parse_index_properties(p, idx.target));
  idx.has_options = CYPHER_TRY(parse_index_options(p));
  CYPHER_TRY(expect_schema_statement_end(p, type == IndexType::Range ? "RANGE" : "INDEX"));
  return schema(SchemaCommand{SchemaCommand::CreateIndex{std::move(idx)}});
}

// Rebuilds the name from tokens, so blanks the user typed between the parts vanish. It accepts a
// plain name, a ':' qualifier after it, and then a property or a parenthesised list: L . (a, b)
// becomes "L.(a,b)".
PResult<std::string> parse_index_name(Parser& p) {
  std::string name = CYPHER_TRY(expect_identifier(p, "index name after DROP INDEX"));
  if (p.at(TokenKind::Colon)) {
    p.advance();
    name += ":" + CYPHER_TRY(expect_identifier(p, "type name after an index-name qualifier"));
  }
  if (p.at(TokenKind::Dot)) {
    p.advance();
    name += ".";
    if (p.at(TokenKind::LParen)) {
      p.advance();
      name += "(";
      bool first = true;
      while (true) {
        // Joined by a bare comma, whereas parse_constraint_name joins with a comma and a blank.
        // The two forms differ, so the loops cannot be merged as they stand.
        if (!first) name += ",";
        name += CYPHER_TRY(expect_identifier(p, "property name in a composite index name"));
        first = false;
        if (p.at(TokenKind::Comma)) {
          p.advance();
          continue;
        }
        CYPHER_TRY(expect_token(p, TokenKind::RParen));
        name += ")";
        break;
      }
    } else {
      name += CYPHER_TRY(expect_identifier(p, "property name in an index name"));
    }
  }
  return name;
}

// A constraint's name, or its descriptor written bare: Label.property or
// Label.(a, b), read back in the form SHOW CONSTRAINTS lists.
PResult<std::string> parse_constraint_name(Parser& p) {
  std::string name = CYPHER_TRY(expect_identifier(p, "constraint name after DROP CONSTRAINT"));
  if (!p.at(TokenKind::Dot)) return name;
  p.advance();
  name += ".";
  if (!p.at(TokenKind::LParen)) return name + CYPHER_TRY(expect_identifier(p, "property name in a constraint name"));
  p.advance();
  name += "(";
  for (bool first = true;; first = false) {
    if (!first) name += ", ";
    name += CYPHER_TRY(expect_identifier(p, "property name in a constraint name"));
    if (!p.at(TokenKind::Comma)) break;
    p.advance();
  }
  CYPHER_TRY(expect_token(p, TokenKind::RParen));
  return name + ")";
}

PResult<Clause> parse_drop(Parser& p) {
  CYPHER_TRY(expect_word(p, "DROP", "DROP statement"));
  if (p.at_word("CONSTRAINT")) {
    p.advance();
    std::string name = CYPHER_TRY(parse_constraint_name(p));
    const bool if_exists = parse_if_exists(p);
    CYPHER_TRY(expect_schema_statement_end(p, "DROP CONSTRAINT"));
    return schema(SchemaCommand{
        SchemaCommand::Constraint{ConstraintCommand{ConstraintCommand::Drop{std::move(name), if_exists}}}});
  }
  CYPHER_TRY(expect_word(p, "INDEX", "DROP INDEX"));
  // Caught before the name is read, so that the old syntax gets a message with its replacement and
  // not a plain complaint about a missing name.
  if (p.at(TokenKind::On))
    return fail(
        "DROP INDEX ON :Label(property) is Neo4j 3.x syntax and was removed in Neo4j 4.0; use `DROP INDEX <name>` or "
        "Tessel's descriptor form `DROP INDEX FOR (n:Label) ON (n.property)`");
  DropIndex drop;
  // FOR opens a descriptor and is never read as an index name here, in line with
  // parse_schema_name, which refuses it as a name.
  if (p.at_word("FOR")) {
    IndexTarget target = CYPHER_TRY(parse_schema_target(p));
    std::vector<std::string> props = CYPHER_TRY(parse_index_properties(p, target));
    drop.selector.data = IndexSelector::Descriptor{std::move(target), std::move(props)};
  } else {
    drop.selector.data = IndexSelector::Name{CYPHER_TRY(parse_index_name(p))};
  }
  // IF EXISTS follows the selector in both forms, so it is read once for both.
  drop.if_exists = parse_if_exists(p);
  CYPHER_TRY(expect_schema_statement_end(p, "DROP INDEX"));
  return schema(SchemaCommand{SchemaCommand::DropIndex{std::move(drop)}});
}

// The type after IS ::, as written: the source from its first token to the
// end of its last (the words re-joined by blanks when no source is kept).
PResult<std::string> parse_property_type_text(Parser& p) {
  const std::size_t first = p.pos;
  std::vector<std::string> words;
  // Stops at the first token that cannot belong to a type and leaves it unread; the caller's end
  // check then reports it.
  while (!p.at_end() && !p.at(TokenKind::Semicolon)) {
    const Token& t = p.tokens[p.pos];
    if (t.kind == TokenKind::Not)
      words.push_back("NOT");
    else if (t.kind == TokenKind::Null)
      words.push_back("NULL");
    else if (t.kind == TokenKind::LessThan)
      words.push_back("<");
    else if (t.kind == TokenKind::GreaterThan)
      words.push_back(">");
    else if (t.kind == TokenKind::Identifier)
      words.push_back(t.text);
    else
      break;
    p.advance();
  }
  // The collected words are needed even when the source is kept, since this test tells whether a
  // type was written at all.
  if (words.empty()) return fail("expected a property type after IS :: in CREATE CONSTRAINT");
  std::string out;
  // Source text is used only when every token has a position. It keeps case and spacing:
  // list<string not null> stays as it is, while the fallback below gives "list < string NOT NULL
  // >".
  if (p.positions.size() == p.tokens.size() && p.positions[first] < p.source_chars.size()) {
    std::size_t end = p.pos < p.positions.size() ? p.positions[p.pos] : p.source_chars.size();
    // The next token's position lies beyond the blanks before it, so the end is moved back:
    // "INTEGER ;" gives "INTEGER". The comparison with the start keeps end - 1 inside the type's
    // text.
    while (end > p.positions[first] && (p.source_chars[end - 1] == U' ' || p.source_chars[end - 1] == U'\t' ||
                                        p.source_chars[end - 1] == U'\n' || p.source_chars[end - 1] == U'\r'))
      --end;
    for (std::size_t i = p.positions[first]; i < end; ++i) append_utf8(out, p.source_chars[i]);
    return out;
  }
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
  return out;
}

// Checks that the optional word before KEY or UNIQUE agrees with the FOR pattern. With FOR
// (n:Person), IS RELATIONSHIP KEY fails, while IS NODE KEY and IS KEY pass.
PStatus check_key_entity_word(const std::optional<std::string>& entity, std::string_view requirement,
                              const IndexTarget& target) {
  if (!entity) return p_ok();
  const bool node_target = std::holds_alternative<IndexTarget::Node>(target.data);
  // The caller passes only NODE or RELATIONSHIP, in any case, so whatever is not NODE counts as
  // RELATIONSHIP.
  const bool says_node = equals_ignore_ascii_case(*entity, "NODE");
  if (says_node == node_target) return p_ok();
  const std::string written = says_node ? "NODE" : "RELATIONSHIP";
  const std::string name = node_target ? std::get<IndexTarget::Node>(target.data).label
                                       : std::get<IndexTarget::Relationship>(target.data).rel_type;
  return fail(fmt::format(
      "IS {} {} does not match the FOR pattern: it is {}, targeting '{}'. Write IS {} {} (or plain IS {}) for it, or "
      "change the pattern.",
      written, requirement,
      node_target ? "a node pattern, FOR (n:Label)" : "a relationship pattern, FOR ()-[r:TYPE]-()", name,
      node_target ? "NODE" : "RELATIONSHIP", requirement, requirement));
}

PResult<Clause> parse_create_constraint(Parser& p) {
  // Both tokens were already checked by parse_schema_command; calling this from elsewhere needs
  // the same check first.
  p.pos += 2;  // CREATE CONSTRAINT
  CreateConstraint c;
  c.name = parse_schema_name(p);
  c.if_not_exists = CYPHER_TRY(parse_if_not_exists(p));
  // The target must be read before the properties, as each reference is checked against its
  // variable.
  c.target = CYPHER_TRY(parse_schema_target(p));
  // The two words are interchangeable here, and which one was used is not recorded.
  if (!p.at_word("REQUIRE") && !p.at_word("ASSERT"))
    return fail(fmt::format("expected REQUIRE (Neo4j 5) or ASSERT (Neo4j 4) in CREATE CONSTRAINT, found {}",
                            some_or_none(p.peek())));
  p.advance();
  constexpr std::string_view kRef = "property reference like n.prop after REQUIRE";
  // Parentheses are optional around a single property; only inside them may several be listed.
  if (p.at(TokenKind::LParen)) {
    p.advance();
    while (true) {
      c.properties.push_back(CYPHER_TRY(parse_property_reference(p, c.target, kRef)));
      if (!p.at(TokenKind::Comma)) break;
      p.advance();
    }
    CYPHER_TRY(expect_token(p, TokenKind::RParen));
  } else {
    c.properties.push_back(CYPHER_TRY(parse_property_reference(p, c.target, kRef)));
  }
  CYPHER_TRY(expect_token(p, TokenKind::Is));
  if (p.at(TokenKind::Not)) {
    p.advance();
    CYPHER_TRY(expect_token(p, TokenKind::Null));
    c.requirement.data = ConstraintRequirement::NotNull{};
  } else if (p.at(TokenKind::Colon) && p.at(TokenKind::Colon, 1)) {
    p.pos += 2;
    c.requirement.data = ConstraintRequirement::PropertyType{CYPHER_TRY(parse_property_type_text(p))};
  } else if (p.at_word("TYPED")) {
    p.advance();
    c.requirement.data = ConstraintRequirement::PropertyType{CYPHER_TRY(parse_property_type_text(p))};
  } else {
    // The entity word is kept only for the check. The requirement does not store it, because the
    // target already tells nodes from relationships.
    std::optional<std::string> entity;
    if (p.at_word("NODE") || p.at_word("RELATIONSHIP")) {
      entity = p.tokens[p.pos].text;
      p.advance();
    }
    if (p.at_word("KEY")) {
      p.advance();
      CYPHER_TRY(check_key_entity_word(entity, "KEY", c.target));
      c.requirement.data = ConstraintRequirement::Key{};
    } else if (p.at_word("UNIQUE")) {
      p.advance();
      CYPHER_TRY(check_key_entity_word(entity, "UNIQUE", c.target));
      c.requirement.data = ConstraintRequirement::Unique{};
    } else {
      return fail(
          fmt::format("expected UNIQUE, NOT NULL, NODE KEY, or a property type after IS in CREATE CONSTRAINT, found {}",
                      some_or_none(p.peek())));
    }
  }
  CYPHER_TRY(expect_schema_statement_end(p, "CREATE CONSTRAINT"));
  return schema(SchemaCommand{SchemaCommand::Constraint{ConstraintCommand{ConstraintCommand::Create{std::move(c)}}}});
}

PResult<Clause> parse_show(Parser& p) {
  CYPHER_TRY(expect_word(p, "SHOW", "SHOW statement"));
  // ALL is accepted and dropped, so SHOW ALL INDEXES gives the same record as SHOW INDEXES.
  if (p.at(TokenKind::All)) p.advance();
  const std::string word = p.peek() && p.peek()->kind == TokenKind::Identifier ? p.peek()->text : "";
  std::string upper = word;
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  // Two groups of words are told apart: those found here may be followed by YIELD, at least as far
  // as reading goes, while the index and constraint listings further down take no modifiers.
  if (const std::optional<std::string_view> target = show_target_keyword(word)) {
    const std::string canonical(*target);
    p.advance();
    std::vector<YieldItem> items;
    bool yielded = false;
    if (p.at(TokenKind::Yield)) {
      p.advance();
      yielded = true;
      items = CYPHER_TRY(parse_yield_items(p));
      if (items.empty()) return fail("YIELD requires at least one column name");
    }
    // The semicolon is only looked at, not consumed; a SHOW command leaves it to the caller,
    // unlike the commands that end with expect_schema_statement_end.
    if (!p.at_end() && !p.at(TokenKind::Semicolon))
      return fail(fmt::format(
          "SHOW {} supports at most a YIELD projection; WHERE and other modifiers are not supported", canonical));
    if (canonical == "FUNCTIONS") return schema(SchemaCommand{SchemaCommand::ShowFunctions{std::move(items)}});
    if (canonical == "PROCEDURES") return schema(SchemaCommand{SchemaCommand::ShowProcedures{std::move(items)}});
    // Every target other than FUNCTIONS and PROCEDURES ends up here as ONTOLOGY, so a new word in
    // show_target_keyword needs its own branch above.
    if (yielded)
      return fail("SHOW ONTOLOGY does not support YIELD; project with RETURN over CALL ontology_audit() instead");
    return schema(SchemaCommand{SchemaCommand::ShowOntology{}});
  }
  if (!is_schema_listing_keyword(word))
    return fail(fmt::format("expected INDEXES, CONSTRAINTS, ONTOLOGY, FUNCTIONS or PROCEDURES after SHOW, found {}",
                            some_or_none(p.peek())));
  p.advance();
  // The prefix covers INDEX as well as INDEXES. Any other listing word is answered as a constraint
  // listing.
  const bool index = upper.rfind("INDEX", 0) == 0;
  if (!p.at_end() && !p.at(TokenKind::Semicolon))
    return fail(fmt::format(
        "SHOW {} does not support YIELD / WHERE / BRIEF / VERBOSE modifiers; use `CALL {} YIELD {}` for filtering and "
        "projection",
        upper, index ? "db.indexes()" : "db.constraints()",
        index ? "name, type, entityType, labelsOrTypes, properties, state, stale, delta"
              : "name, type, entityType, labelsOrTypes, properties"));
  if (index) return schema(SchemaCommand{SchemaCommand::ShowIndexes{}});
  return schema(SchemaCommand{SchemaCommand::Constraint{ConstraintCommand{ConstraintCommand::Show{}}}});
}

}  // namespace

// Chooses the reader by the first one or two tokens and consumes nothing itself. CREATE without
// CONSTRAINT goes to the index reader, and whatever is neither CREATE nor SHOW goes to parse_drop;
// both check their own words, so a wrong statement fails there.
PResult<Clause> parse_schema_command(Parser& p) {
  if (p.at(TokenKind::Create)) {
    if (p.at_word("CONSTRAINT", 1)) return parse_create_constraint(p);
    return parse_create_index(p);
  }
  if (p.at_word("SHOW")) return parse_show(p);
  return parse_drop(p);
}

}  // namespace tessel::cypher
