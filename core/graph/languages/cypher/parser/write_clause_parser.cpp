// The writing clauses: CREATE, INSERT, MERGE (ON CREATE / ON MATCH SET), SET,
// REMOVE, DELETE (DETACH / NODETACH) and FOREACH. CREATE and MERGE patterns
// are read straight from the tokens and are stricter than MATCH patterns:
// every relationship has exactly one type and a direction.
#include <fmt/format.h>

#include "datatypes/stack_growth.h"
#include "graph/languages/cypher/parser/readers.h"

namespace tessel::cypher {
namespace {

using Props = std::vector<std::pair<std::string, Expression>>;

// IS stands for a variable named "is" (as written) when what follows makes
// it one; otherwise it introduces the label or type.
bool is_as_variable(const Parser& p, TokenKind closer) {
  // Examples for a node: in (is), (is {a: 1}) and (is:Person) the word is the variable, while in
  // (IS Person) it introduces the label. The function only looks ahead and consumes nothing.
  if (!p.at(TokenKind::Is)) return false;
  const Token* next = p.peek(1);
  if (!next) return false;
  if (next->kind == closer || next->kind == TokenKind::LBrace || next->kind == TokenKind::Colon) return true;
  if (next->kind == TokenKind::Is) {
    // With two IS in a row, the token after them decides. In (is IS Person) the first is the
    // variable and the second introduces the label. In (IS is), (IS is {a: 1}) and (IS is & B) the
    // first introduces a label that is itself named "is", so the answer is false.
    const Token* after = p.peek(2);
    return after && after->kind != closer && after->kind != TokenKind::LBrace && after->kind != TokenKind::Ampersand;
  }
  return false;
}

// Reads one INSERT node from '(' to ')'. Variable, labels and properties are each optional but
// must come in that order. Labels are read with expect_identifier, not parse_label_or_param as in
// CREATE, so they are names fixed in the query text.
PResult<CreateNodePattern> parse_insert_node(Parser& p) {
  CYPHER_TRY(expect_token(p, TokenKind::LParen));
  CreateNodePattern node;
  if (p.at(TokenKind::Identifier)) {
    node.variable = p.tokens[p.pos].text;
    p.advance();
  } else if (is_as_variable(p, TokenKind::RParen)) {
    // The spelling is looked up by token index, so it must be read before advancing past the word.
    node.variable = p.keyword_as_written(p.pos);
    p.advance();
  }
  if (p.at(TokenKind::Colon) || p.at(TokenKind::Is)) {
    p.advance();
    node.label = CYPHER_TRY(expect_identifier(p, "static label after ':' or IS in INSERT"));
    while (p.at(TokenKind::Ampersand)) {
      p.advance();
      node.extra_labels.push_back(CYPHER_TRY(expect_identifier(p, "static label after '&' in INSERT")));
    }
    // Checked here so that (:A:B) gets a message about '&' instead of a plain complaint about a
    // missing ')'.
    if (p.at(TokenKind::Colon))
      return fail("INSERT requires '&' between multiple labels; ':' may introduce only the first label");
  }
  if (p.at(TokenKind::LBrace)) node.properties = CYPHER_TRY(parse_property_map(p, false));
  if (p.at(TokenKind::Parameter)) return fail("INSERT properties must be an inline map, not a map parameter");
  CYPHER_TRY(expect_token(p, TokenKind::RParen));
  return node;
}

// Starts just after '[' and reads through the closing ']', the dash and an optional '>'. The
// caller has already consumed any '<' and passes that fact in as left, because the direction is
// known only once both ends have been seen.
PResult<CreateEdgePattern> parse_insert_edge(Parser& p, bool left) {
  CreateEdgePattern edge;
  if (p.at(TokenKind::Identifier)) {
    edge.variable = p.tokens[p.pos].text;
    p.advance();
  } else if (is_as_variable(p, TokenKind::RBracket)) {
    edge.variable = p.keyword_as_written(p.pos);
    p.advance();
  }
  if (!p.at(TokenKind::Colon) && !p.at(TokenKind::Is))
    return fail("INSERT requires exactly one static relationship type introduced by ':' or IS");
  p.advance();
  edge.connection_type = CYPHER_TRY(expect_identifier(p, "static relationship type in INSERT"));
  // The type has been read, so any of these separators would start a second one: [:A|B] and [:A&B]
  // both stop here.
  if (p.at(TokenKind::Colon) || p.at(TokenKind::Ampersand) || p.at(TokenKind::Pipe))
    return fail("INSERT relationships require exactly one static type");
  if (p.at(TokenKind::Parameter)) return fail("INSERT properties must be an inline map, not a map parameter");
  if (p.at(TokenKind::LBrace)) edge.properties = CYPHER_TRY(parse_property_map(p, false));
  if (p.at(TokenKind::Parameter)) return fail("INSERT properties must be an inline map, not a map parameter");
  CYPHER_TRY(expect_token(p, TokenKind::RBracket));
  CYPHER_TRY(expect_token(p, TokenKind::Dash));
  const bool right = p.at(TokenKind::GreaterThan);
  if (right) p.advance();
  if (left && right) return fail("INSERT relationships must have exactly one direction");
  if (!left && !right) return fail("INSERT relationships must be directed with -> or <-");
  // The two checks above leave exactly one of left and right true, so right alone decides the
  // direction.
  edge.direction = right ? CreateDirection::Outgoing : CreateDirection::Incoming;
  return edge;
}

// The elements alternate between node and edge and both start and end with a node: (a)-[:X]->(b)
// gives three. Each pass of the loop adds one edge and the node it leads to, so an edge without a
// following node is an error.
PResult<CreatePattern> parse_insert_pattern(Parser& p) {
  CreatePattern pattern;
  pattern.elements.emplace_back(CYPHER_TRY(parse_insert_node(p)));
  while (p.at(TokenKind::Dash) || p.at(TokenKind::LessThan)) {
    // The '<' must be noted before it is consumed, since the edge reader no longer sees it.
    const bool left = p.at(TokenKind::LessThan);
    if (left) p.advance();
    CYPHER_TRY(expect_token(p, TokenKind::Dash));
    CYPHER_TRY(expect_token(p, TokenKind::LBracket));
    pattern.elements.emplace_back(CYPHER_TRY(parse_insert_edge(p, left)));
    pattern.elements.emplace_back(CYPHER_TRY(parse_insert_node(p)));
  }
  return pattern;
}

// Picks the parser from the first token without consuming it, because each clause parser expects
// its own keyword. Clauses that only read, such as MATCH or RETURN, end in the failure below, and
// so does the end of the input.
PResult<Clause> parse_foreach_body_clause(Parser& p) {
  const Token* t = p.peek();
  if (t) {
    switch (t->kind) {
      case TokenKind::Create: return parse_create(p);
      case TokenKind::Set: return parse_set_clause(p);
      case TokenKind::Delete:
      case TokenKind::Detach: return parse_delete(p);
      case TokenKind::Merge: return parse_merge(p);
      case TokenKind::Remove: return parse_remove(p);
      case TokenKind::Foreach: return parse_foreach(p);
      // INSERT and NODETACH have no token kind of their own and arrive as identifiers. Any other
      // identifier falls through to the shared failure.
      case TokenKind::Identifier:
        if (p.at_word("INSERT")) return parse_insert(p);
        if (is_nodetach_delete(p)) return parse_delete(p);
        break;
      default: break;
    }
  }
  return fail(
      fmt::format("FOREACH body may only contain CREATE / INSERT / SET / DELETE / REMOVE / MERGE / FOREACH, got {}",
                  describe_token_or_end(t)));
}

}  // namespace

// Reads '{' to '}' and keeps the pairs in written order; a repeated key is neither merged nor
// rejected here. An empty map is accepted, but after a comma another key must follow. With
// where_key set, the keyword WHERE is also taken as a key.
PResult<Props> parse_property_map(Parser& p, bool where_key) {
  CYPHER_TRY(expect_token(p, TokenKind::LBrace));
  Props props;
  if (p.at(TokenKind::RBrace)) {
    p.advance();
    return props;
  }
  while (true) {
    std::string key;
    if (where_key && p.at(TokenKind::Where)) {
      p.advance();
      // The key is stored in lower case however the keyword was written.
      key = "where";
    } else {
      key = CYPHER_TRY(expect_identifier(p, "property key"));
    }
    CYPHER_TRY(expect_token(p, TokenKind::Colon));
    Expression value = CYPHER_TRY(full_expression(p));
    props.emplace_back(std::move(key), std::move(value));
    // Tested before the comma and the brace so that a query cut off inside a map is reported as
    // ended.
    if (p.at_end())
      return fail(fmt::format("Expected {}, but reached end of query", debug_token(Token::bare(TokenKind::RBrace))));
    if (p.at(TokenKind::Comma)) {
      p.advance();
      continue;
    }
    CYPHER_TRY(expect_token(p, TokenKind::RBrace));
    return props;
  }
}

PResult<CreateNodePattern> parse_create_node(Parser& p) {
  CYPHER_TRY(expect_token(p, TokenKind::LParen));
  CreateNodePattern node;
  // Only an Identifier token names the node. A keyword written without backticks is not taken as a
  // variable here and fails at a later check.
  if (p.at(TokenKind::Identifier)) {
    node.variable = p.tokens[p.pos].text;
    p.advance();
  }
  if (p.at(TokenKind::Colon)) {
    p.advance();
    auto [label, param] = CYPHER_TRY(parse_label_or_param(p, "label name after ':'"));
    node.label = std::move(label);
    // The number in ParamLabel is the label's place in the whole list: 0 is node.label, and n is
    // the nth extra label.
    if (param) node.label_params.push_back(ParamLabel{0, std::move(*param)});
    while (p.at(TokenKind::Colon)) {
      p.advance();
      auto [extra, extra_param] = CYPHER_TRY(parse_label_or_param(p, "label name after ':'"));
      node.extra_labels.push_back(std::move(extra));
      // The size is read after the push, which makes it the one-based place of the label just
      // added. For (:$a:B:$c) the parameters get 0 and 2.
      if (extra_param) node.label_params.push_back(ParamLabel{node.extra_labels.size(), std::move(*extra_param)});
    }
  }
  if (p.at(TokenKind::LBrace)) node.properties = CYPHER_TRY(parse_property_map(p, false));
  CYPHER_TRY(expect_token(p, TokenKind::RParen));
  return node;
}

// Serves both CREATE and MERGE, so a stricter or looser rule here changes both. Nodes and edges
// alternate as in an INSERT pattern, but labels and types may come from parameters and the type is
// introduced by ':' only.
PResult<CreatePattern> parse_create_pattern(Parser& p) {
  CreatePattern pattern;
  pattern.elements.emplace_back(CYPHER_TRY(parse_create_node(p)));
  while (p.at(TokenKind::Dash) || p.at(TokenKind::LessThan)) {
    const bool left = p.at(TokenKind::LessThan);
    if (left) p.advance();
    CYPHER_TRY(expect_token(p, TokenKind::Dash));
    CYPHER_TRY(expect_token(p, TokenKind::LBracket));
    CreateEdgePattern edge;
    // The name is taken as a variable only when ':' or ']' follows. In [r] it is consumed and the
    // next check then reports the absent type.
    if (p.at(TokenKind::Identifier) && (p.at(TokenKind::Colon, 1) || p.at(TokenKind::RBracket, 1))) {
      edge.variable = p.tokens[p.pos].text;
      p.advance();
    }
    if (!p.at(TokenKind::Colon)) return fail("CREATE requires a relationship type (e.g. [:KNOWS])");
    p.advance();
    auto [type, param] = CYPHER_TRY(parse_label_or_param(p, "relationship type after ':'"));
    edge.connection_type = std::move(type);
    // Stored next to the type text, and empty when the type was written as a plain name.
    edge.type_param = std::move(param);
    if (p.at(TokenKind::LBrace)) edge.properties = CYPHER_TRY(parse_property_map(p, false));
    CYPHER_TRY(expect_token(p, TokenKind::RBracket));
    CYPHER_TRY(expect_token(p, TokenKind::Dash));
    if (p.at(TokenKind::GreaterThan)) {
      p.advance();
      // Together with the check in the other branch this leaves one arrowhead per edge: <-[:X]->
      // fails here and -[:X]- fails there.
      if (left) return fail("Cannot have both < and > in CREATE edge pattern");
      edge.direction = CreateDirection::Outgoing;
    } else {
      if (!left) return fail("CREATE edges must have a direction (-> or <-)");
      edge.direction = CreateDirection::Incoming;
    }
    pattern.elements.emplace_back(std::move(edge));
    pattern.elements.emplace_back(CYPHER_TRY(parse_create_node(p)));
  }
  return pattern;
}

PResult<Clause> parse_create(Parser& p) {
  // Must run before CREATE is consumed, since the test looks at the tokens from the current
  // position. Otherwise the pattern reader would reject a schema command with a less helpful
  // message about '('.
  if (is_schema_create(p))
    return fail(
        "schema commands (CREATE/DROP INDEX, CREATE/DROP CONSTRAINT, SHOW INDEXES) are standalone statements: they "
        "cannot follow another clause or appear inside a CALL { } subquery body");
  CYPHER_TRY(expect_token(p, TokenKind::Create));
  CreateClause c;
  c.patterns.push_back(CYPHER_TRY(parse_create_pattern(p)));
  while (p.at(TokenKind::Comma)) {
    p.advance();
    c.patterns.push_back(CYPHER_TRY(parse_create_pattern(p)));
  }
  return Clause(Clause::Create{std::move(c)});
}

// Produces the same Clause::Create as parse_create, so the tree does not show which word was used.
// The INSERT rules are therefore enforced entirely while reading.
PResult<Clause> parse_insert(Parser& p) {
  CYPHER_TRY(expect_word(p, "INSERT", "INSERT clause"));
  CreateClause c;
  while (true) {
    // Tested for each pattern, also after a comma, to give p = (a) its own message before the node
    // reader asks for '('.
    if (p.at(TokenKind::Identifier) && p.at(TokenKind::Equals, 1))
      return fail("INSERT does not allow named paths; remove the path assignment");
    c.patterns.push_back(CYPHER_TRY(parse_insert_pattern(p)));
    if (!p.at(TokenKind::Comma)) break;
    p.advance();
  }
  return Clause(Clause::Create{std::move(c)});
}

// Takes a single pattern, without a comma list, followed by any ON MATCH SET and ON CREATE SET
// parts in either order. The SET keyword is consumed here because parse_set_items starts at the
// first item.
PResult<Clause> parse_merge(Parser& p) {
  CYPHER_TRY(expect_token(p, TokenKind::Merge));
  MergeClause m;
  m.pattern = CYPHER_TRY(parse_create_pattern(p));
  while (p.at(TokenKind::On)) {
    p.advance();
    if (p.at(TokenKind::Match)) {
      p.advance();
      CYPHER_TRY(expect_token(p, TokenKind::Set));
      m.on_match = CYPHER_TRY(parse_set_items(p));
    } else if (p.at(TokenKind::Create)) {
      p.advance();
      CYPHER_TRY(expect_token(p, TokenKind::Set));
      m.on_create = CYPHER_TRY(parse_set_items(p));
    } else {
      return fail(fmt::format("Expected CREATE or MATCH after ON in MERGE, got {}", describe_token_or_end(p.peek())));
    }
  }
  return Clause(Clause::Merge{std::move(m)});
}

// Starts after SET and reads items separated by commas; at least one is required. One written item
// can yield several entries: n:A:B, m.x = 1 gives two labels and one property. The list ends at
// the first token after an item that is not a comma, which is left for the caller.
PResult<std::vector<SetItem>> parse_set_items(Parser& p) {
  std::vector<SetItem> items;
  while (true) {
    const Token* t = p.peek();
    // A keyword used as a variable is described as reserved, with the hint to put it in backticks.
    if (!t || t->kind != TokenKind::Identifier)
      return fail(fmt::format("Expected variable name in SET, got {}", t ? describe_name_token(*t) : "end of input"));
    std::string variable = t->text;
    p.advance();
    // This points at the token itself, so its kind stays the same in the switch while the parser
    // advances.
    const Token* op = p.peek();
    if (!op || (op->kind != TokenKind::Plus && op->kind != TokenKind::Equals && op->kind != TokenKind::Colon &&
                op->kind != TokenKind::Dot))
      return fail("Expected '.', ':', '=', or '+=' after variable name in SET");
    switch (op->kind) {
      // There is no token for "+=", so it is read as a plus followed by an equals sign.
      case TokenKind::Plus: {
        p.advance();
        CYPHER_TRY(expect_token(p, TokenKind::Equals));
        Expression value = CYPHER_TRY(full_expression(p));
        // The flag tells the two map forms apart: false for n += {a: 1} and true for n = {a: 1}.
        items.push_back(SetItem{SetItem::Map{variable, std::move(value), false}});
        break;
      }
      case TokenKind::Equals: {
        p.advance();
        Expression value = CYPHER_TRY(full_expression(p));
        items.push_back(SetItem{SetItem::Map{variable, std::move(value), true}});
        break;
      }
      case TokenKind::Colon: {
        do {
          p.advance();
          auto [label, param] = CYPHER_TRY(parse_label_or_param(p, "label name after ':'"));
          // The variable is copied, not moved, because each further label in the chain needs it
          // again.
          items.push_back(SetItem{SetItem::Label{variable, std::move(label), std::move(param)}});
        } while (p.at(TokenKind::Colon));
        break;
      }
      // Reached only for a dot, as the check above lets no other kind through. The first name is
      // the property and what follows becomes the path: n.a.b[0] = 1 gives property a, path b then
      // index 0, and the value 1.
      default: {
        p.advance();
        SetItem::Property prop;
        prop.variable = variable;
        prop.property = CYPHER_TRY(expect_identifier(p, "property name after '.'"));
        while (true) {
          if (p.at(TokenKind::Dot)) {
            p.advance();
            prop.path.push_back(
                PathSegment{PathSegment::Field{CYPHER_TRY(expect_identifier(p, "property name after '.'"))}});
          } else if (p.at(TokenKind::LBracket)) {
            p.advance();
            Expression index = CYPHER_TRY(with_saved_depth(p, [&] { return parse_additive(p); }));
            CYPHER_TRY(expect_token(p, TokenKind::RBracket));
            prop.path.push_back(PathSegment{PathSegment::Index{std::move(index)}});
          } else {
            // The path can end only at '='; any other token is an error, so a property without a
            // value is never stored.
            CYPHER_TRY(expect_token(p, TokenKind::Equals));
            break;
          }
        }
        prop.expression = CYPHER_TRY(full_expression(p));
        items.push_back(SetItem{std::move(prop)});
      }
    }
    if (!p.at(TokenKind::Comma)) break;
    p.advance();
  }
  return items;
}

// Each item is a variable with either one property or a chain of labels, and n:A:B becomes two
// entries. Just one name is read after the dot, so nested paths as in SET are not followed.
PResult<Clause> parse_remove(Parser& p) {
  CYPHER_TRY(expect_token(p, TokenKind::Remove));
  RemoveClause r;
  while (true) {
    const Token* t = p.peek();
    if (!t || t->kind != TokenKind::Identifier)
      return fail(
          fmt::format("Expected variable name in REMOVE, got {}", t ? describe_name_token(*t) : "end of input"));
    std::string variable = t->text;
    p.advance();
    if (p.at(TokenKind::Dot)) {
      p.advance();
      std::string property = CYPHER_TRY(expect_identifier(p, "property name after '.' in REMOVE"));
      r.items.push_back(RemoveItem{RemoveItem::Property{variable, std::move(property)}});
    } else if (p.at(TokenKind::Colon)) {
      do {
        p.advance();
        auto [label, param] = CYPHER_TRY(parse_label_or_param(p, "label name after ':' in REMOVE"));
        r.items.push_back(RemoveItem{RemoveItem::Label{variable, std::move(label), std::move(param)}});
      } while (p.at(TokenKind::Colon));
    } else {
      return fail("Expected '.' or ':' after variable name in REMOVE");
    }
    if (!p.at(TokenKind::Comma)) break;
    p.advance();
  }
  return Clause(Clause::Remove{std::move(r)});
}

// Accepts DELETE, DETACH DELETE and NODETACH DELETE. NODETACH is consumed without setting
// anything, so it gives the same clause as plain DELETE.
PResult<Clause> parse_delete(Parser& p) {
  DeleteClause d;
  if (p.at(TokenKind::Detach)) {
    p.advance();
    d.detach = true;
  } else if (p.at_word("NODETACH")) {
    p.advance();
  }
  CYPHER_TRY(expect_token(p, TokenKind::Delete));
  while (true) {
    // Only variables are deleted: a property, an index or any other
    // expression is no item, and after a variable any token but ',' ends the
    // clause, so nothing else here is ever taken for something to delete.
    const Token* t = p.peek();
    if (!t || t->kind != TokenKind::Identifier)
      return fail(
          fmt::format("Expected variable name in DELETE, got {}", t ? describe_name_token(*t) : "end of input"));
    d.expressions.push_back(Expression::Variable{t->text});
    p.advance();
    if (!p.at(TokenKind::Comma)) break;
    p.advance();
  }
  return Clause(Clause::Delete{std::move(d)});
}

// Reads FOREACH (x IN list | clauses). The body may hold no clause at all, and may hold further
// FOREACH clauses, which come back here through parse_foreach_body_clause.
PResult<Clause> parse_foreach(Parser& p) {
  CYPHER_TRY(expect_token(p, TokenKind::Foreach));
  CYPHER_TRY(expect_token(p, TokenKind::LParen));
  Clause::Foreach f;
  f.variable = CYPHER_TRY(read_identifier(p));
  CYPHER_TRY(expect_token(p, TokenKind::In));
  f.list = CYPHER_TRY(with_saved_depth(p, [&] { return parse_additive(p); }));
  CYPHER_TRY(expect_token(p, TokenKind::Pipe));
  // Checked before the count goes up, so this return has nothing to undo.
  if (p.nesting >= kMaxStatementNesting)
    return fail(fmt::format(
        "Statement nesting exceeds {} levels (set-operation arms, FOREACH bodies and CALL {{ }} bodies each add "
        "one); simplify the query",
        kMaxStatementNesting));
  ++p.nesting;
  // Nested bodies recurse through this call, so the stack is extended here when it runs low. A
  // failing clause returns only from the lambda, which lets the code below restore the nesting
  // count on failure too. At the end of the input the loop stops because the clause reader fails.
  auto body = maybe_grow_stack(kStackRedZone, kStackSegment, [&]() -> PResult<std::vector<Clause>> {
    std::vector<Clause> clauses;
    while (!p.at(TokenKind::RParen)) clauses.push_back(CYPHER_TRY(parse_foreach_body_clause(p)));
    return clauses;
  });
  --p.nesting;
  // The error is passed on only now, after the count has been restored.
  f.body = CYPHER_TRY(std::move(body));
  p.advance();  // ')'
  return Clause(std::move(f));
}

}  // namespace tessel::cypher
