// The expression reader: one procedure per precedence level, loosest first
// (OR, XOR, AND, comparison, additive, multiplicative, unary, postfix,
// primary). Conditions and values share one grammar: the condition levels
// wrap what they build as PredicateExpr.
//
// Deep input is bounded three times: the nesting counter refuses more than
// kMaxExpressionDepth levels of recursion, the recursive steps run on a fresh
// stack segment when little of the current stack remains, and the height of
// the tree being built is refused past the same limit. The counter alone does
// not bound the height: a finished sub-tree gains parents without recursion
// (each further operand of a chain, each suffix, a parenthesised operand
// under a chain), so every reader leaves the height of what it returns in
// p.height and every step that adds a level checks it at once.
#include <fmt/format.h>

#include <algorithm>

#include "datatypes/stack_growth.h"
#include "graph/languages/cypher/parser/readers.h"

namespace tessel::cypher {

// The primary forms, before their height is measured (parse_primary).
PResult<Expression> parse_primary_form(Parser& p);

namespace {

// Runs f through maybe_grow_stack and passes its result back, so a call can sit inside CYPHER_TRY.
// NOT, unary minus and the step into parse_primary use it; parentheses, list items and call
// arguments recurse through that last step.
template <class F>
auto deeper(F&& f) {
  return maybe_grow_stack(kStackRedZone, kStackSegment, std::forward<F>(f));
}

Expression wrap(Predicate p) { return predicate_to_expression(std::move(p)); }

// Shared by enter_level and settle_height, so a query gets the same message whether the recursion
// counter or the tree height stops it.
std::string nesting_message() {
  return fmt::format(
      "Expression nesting exceeds {} levels; simplify the query. Long chains of OR'd equality tests are the usual "
      "cause and nest one level per term \u2014 rewrite `x = a OR x = b OR ...` as `x IN [a, b, ...]`, which "
      "nests one level however many values the list holds.",
      kMaxExpressionDepth);
}

// Records h as the height of the expression being returned, or refuses it.
// Statement bodies (FOREACH, CALL { }, set-operation arms) count as levels.
PStatus settle_height(Parser& p, std::uint64_t h) {
  // The sum is taken in 64 bits, so a 32-bit height plus a few levels cannot wrap round before the
  // comparison. A tree exactly at the limit passes: with p.nesting at 2, a height of
  // kMaxExpressionDepth - 2 is accepted and one more is refused.
  if (h + p.nesting > kMaxExpressionDepth) return fail(nesting_message());
  p.height = static_cast<std::uint32_t>(h);
  return p_ok();
}

// The height of expression_to_predicate(e) for e of height h.
std::uint64_t predicate_height(const Expression& e, std::uint64_t h) {
  // A wrapped predicate loses its wrapper, a null test is counted as tall as before, and any other
  // value gains a level as a predicate. The kind decides, so callers must ask before they move the
  // expression away.
  switch (e.kind()) {
    case ExprKind::PredicateExpr: return h - 1;
    case ExprKind::IsNull:
    case ExprKind::IsNotNull: return h;
    default: return h + 1;
  }
}

// The height of wrap(connective(left, right)), left and right of heights hl, hr.
std::uint64_t connective_height(const Expression& left, std::uint64_t hl, const Expression& right, std::uint64_t hr) {
  // The two extra levels are the connective and its PredicateExpr wrapper. For a OR b, both
  // variables have height 1 and count 2 as predicates, giving 4. Adding OR c takes the left side
  // as 4 - 1 = 3 and gives 5, so each further term of a chain costs one level.
  return std::max(predicate_height(left, hl), predicate_height(right, hr)) + 2;
}

// Levels between a graph pattern and the values of its property maps.
constexpr std::uint64_t kPatternLevels = 3;

// An upper bound of the height of a primary whose expression children are at
// most `children` tall: suffix levels plus the levels of the form itself.
std::uint64_t primary_height(const Expression& e, std::uint64_t children) {
  // Property reads stacked on the form are counted first, then the form beneath them. For f(x).y
  // with x of height 1, that is one suffix plus 1 + 1 for the call, 3 in all. A first read from a
  // variable, a.b, is a single PropertyAccess node and counts as a form of height 1.
  std::uint64_t suffixes = 0;
  const Expression* base = &e;
  while (const auto* access = base->as<Expression::ExprPropertyAccess>()) {
    ++suffixes;
    base = &*access->expr;
  }
  std::uint64_t form = 0;
  switch (base->kind()) {
    case ExprKind::PropertyAccess:
    case ExprKind::Variable:
    case ExprKind::Literal:
    case ExprKind::Star:
    case ExprKind::Parameter: form = 1; break;
    case ExprKind::FunctionCall:
    case ExprKind::ListLiteral:
    case ExprKind::MapLiteral:
    case ExprKind::MapProjection:
    case ExprKind::Reduce:
    case ExprKind::WindowFunction: form = 1 + children; break;
    case ExprKind::CountSubquery:
    case ExprKind::PatternComprehension: form = 1 + kPatternLevels + children; break;
    // A primary that is already a predicate is an EXISTS: wrapper and test, then the pattern
    // levels, then the tallest expression inside.
    case ExprKind::PredicateExpr: form = 2 + kPatternLevels + children; break;
    // Covers CASE, list comprehensions and quantified lists, among others. Their conditions are
    // converted to predicates, which can add a level over the height the expression reported,
    // hence 2 rather than 1.
    default: form = 2 + children; break;
  }
  return suffixes + form;
}

// Leaves the height in p.height and in the running peak of the enclosing form.
void report_height(Parser& p) { p.peak = std::max(p.peak, p.height); }

PResult<Expression> parse_xor_level(Parser& p);
PResult<Expression> parse_and_level(Parser& p);
PResult<Expression> parse_comparison(Parser& p);
PResult<Expression> parse_multiplicative(Parser& p);
PResult<Expression> parse_unary(Parser& p);
PResult<Expression> parse_postfix(Parser& p, Expression current);

// Builds a left-leaning tree: a XOR b XOR c becomes (a XOR b) XOR c. The depth counter rises by
// one per operator and stays raised for the rest of the chain, then returns to its entry value.
PResult<Expression> parse_xor_level(Parser& p) {
  const auto entry = p.depth;
  Expression left = CYPHER_TRY(parse_and_level(p));
  std::uint64_t h = p.height;
  // parse_and_level returns with the depth its own chain reached, so the counter is reset here
  // before any XOR is counted.
  p.depth = entry;
  while (p.at(TokenKind::Xor)) {
    p.advance();
    CYPHER_TRY(enter_level(p));
    const auto operand_start = p.depth;
    Expression right = CYPHER_TRY(parse_and_level(p));
    // Both heights are worked out while the operands are intact, since connective_height looks at
    // their kinds and the wrapping below moves them.
    h = connective_height(left, h, right, p.height);
    CYPHER_TRY(settle_height(p, h));
    p.depth = operand_start;
    left = wrap(Predicate::Xor{box(expression_to_predicate(std::move(left), BooleanOperand::Xor)),
                               box(expression_to_predicate(std::move(right), BooleanOperand::Xor))});
  }
  p.depth = entry;
  p.height = static_cast<std::uint32_t>(h);
  return left;
}

// Leaves p.depth raised by one for each AND it read. Its caller, parse_xor_level, puts the counter
// back; a new caller would have to do the same.
PResult<Expression> parse_and_level(Parser& p) {
  Expression left = CYPHER_TRY(parse_comparison(p));
  std::uint64_t h = p.height;
  while (p.at(TokenKind::And)) {
    p.advance();
    CYPHER_TRY(enter_level(p));
    Expression right = CYPHER_TRY(parse_comparison(p));
    h = connective_height(left, h, right, p.height);
    CYPHER_TRY(settle_height(p, h));
    left = wrap(Predicate::And{box(expression_to_predicate(std::move(left), BooleanOperand::And)),
                               box(expression_to_predicate(std::move(right), BooleanOperand::And))});
  }
  p.height = static_cast<std::uint32_t>(h);
  return left;
}

// var:Label[:Label...] after a plain variable.
PResult<Expression> parse_label_checks(Parser& p, std::string variable) {
  // Several labels become a left-leaning chain of ANDs over the same variable: n:A:B:C is ((A and
  // B) and C). The single check has height 2 and each further label adds one, so this example has
  // height 4.
  const auto entry = p.depth;
  p.advance();  // ':'
  auto [label, param] = CYPHER_TRY(parse_label_or_param(p, "label name after ':'"));
  Predicate result = Predicate::LabelCheck{variable, std::move(label), std::move(param)};
  std::uint64_t h = 2;  // the check and its wrapper
  while (p.at(TokenKind::Colon)) {
    p.advance();
    CYPHER_TRY(enter_level(p));
    CYPHER_TRY(settle_height(p, ++h));
    auto [next, next_param] = CYPHER_TRY(parse_label_or_param(p, "label name after ':'"));
    result = Predicate::And{box(std::move(result)),
                            box(Predicate(Predicate::LabelCheck{variable, std::move(next), std::move(next_param)}))};
  }
  p.depth = entry;
  p.height = static_cast<std::uint32_t>(h);
  return wrap(std::move(result));
}

// Reads at most one test. There is no loop over operators, so in a < b < c the second '<' is left
// unread for the caller. With no operator at all, the additive value is returned unwrapped.
PResult<Expression> parse_comparison(Parser& p) {
  if (p.at(TokenKind::Not)) {
    p.advance();
    CYPHER_TRY(enter_level(p));
    // The operand is read at this same level, so NOT covers a whole comparison but stops at AND:
    // NOT a = b AND c means (NOT a = b) AND c. Repeated NOTs recurse here, one depth level each.
    Expression operand = CYPHER_TRY(deeper([&] { return parse_comparison(p); }));
    CYPHER_TRY(settle_height(p, predicate_height(operand, p.height) + 2));
    --p.depth;
    return wrap(Predicate::Not{box(expression_to_predicate(std::move(operand), BooleanOperand::Not))});
  }
  if (p.at(TokenKind::LParen) && is_pattern_start(p)) {
    // A bare pattern used as a condition becomes an existence test. The peak is zeroed so that it
    // measures only expressions read within the pattern; with none, the height is 2 + 3 + 0 = 5.
    // The enclosing form's peak is put back afterwards.
    const auto outer_peak = p.peak;
    p.peak = 0;
    std::string text = CYPHER_TRY(render_match_pattern(p));
    Pattern pattern = CYPHER_TRY(parse_rendered_pattern(p.inline_expressions, text));
    CYPHER_TRY(settle_height(p, std::uint64_t{2} + kPatternLevels + p.peak));
    p.peak = outer_peak;
    Predicate::Exists exists;
    exists.patterns.push_back(std::move(pattern));
    exists.pattern_groups.push_back(0);
    return wrap(std::move(exists));
  }
  Expression left = CYPHER_TRY(parse_additive(p));
  const std::uint64_t hl = p.height;
  // Must come before the token is indexed below. p.height still holds the height of the left side,
  // so it can be returned as it is.
  if (p.at_end()) return left;
  if (p.at(TokenKind::Colon)) {
    // Only a plain variable can carry labels. After any other value the ':' matches no operator
    // below and stays unread for the caller.
    if (auto* var = left.as<Expression::Variable>()) return parse_label_checks(p, var->name);
  }
  // A test of two operands: the test and its wrapper above the taller one.
  auto two_operands = [&](std::uint64_t hr) { return settle_height(p, std::max(hl, hr) + 2); };
  const TokenKind k = p.tokens[p.pos].kind;
  switch (k) {
    case TokenKind::In: {
      p.advance();
      if (p.at(TokenKind::LBracket)) {
        // A bracketed list of items is a literal list unless more of an
        // expression follows it ([[1, 2]][0], [1, 2][0..1], [1] + l) or it is
        // not a list of items at all ([y IN l | y]): then the whole list
        // expression is read again as one operand.
        const std::size_t start = p.pos;
        // The list attempt changes all of these, so the rewind below has to restore every one
        // before the tokens are read a second time.
        const auto outer_peak = p.peak, outer_depth = p.depth, outer_height = p.height;
        const std::size_t hoisted = p.inline_expressions.size();
        p.peak = 0;
        PResult<std::vector<Expression>> list = parse_in_list(p);
        static constexpr TokenKind kContinuations[] = {TokenKind::LBracket, TokenKind::Dot,       TokenKind::Plus,
                                                       TokenKind::Dash,     TokenKind::Star,      TokenKind::Slash,
                                                       TokenKind::Percent,  TokenKind::DoublePipe};
        bool continues = false;
        for (TokenKind c : kContinuations) continues = continues || p.at(c);
        // An error from the attempt is dropped here on purpose of the rewind: the second reading
        // either succeeds, as for a comprehension, or reports its own error.
        if (list.ok() && !continues) {
          // The items' heights were gathered in p.peak, so the list costs the height of its
          // tallest item and not its length. x IN [a, b] has height max(1, 1) + 2 = 3, and so has
          // the same test with many more variables.
          CYPHER_TRY(two_operands(p.peak));
          p.peak = outer_peak;
          return wrap(Predicate::In{box(std::move(left)), std::move(list).value()});
        }
        p.pos = start;
        p.peak = outer_peak;
        p.depth = outer_depth;
        p.height = outer_height;
        p.inline_expressions.resize(hoisted);
      }
      // Reached for an operand that does not open with '[', such as a parameter, and after a
      // rewind. For x IN [1] + l the list has height 2, the sum 3 and the whole test 5.
      Expression list_expr = CYPHER_TRY(parse_additive(p));
      CYPHER_TRY(two_operands(p.height));
      return wrap(Predicate::InExpression{box(std::move(left)), box(std::move(list_expr))});
    }
    case TokenKind::StartsWith:
    case TokenKind::EndsWith: {
      p.advance();
      // The token before this one stands for STARTS or ENDS alone; WITH is a token of its own and
      // is required.
      CYPHER_TRY(expect_token(p, TokenKind::With));
      Expression pattern = CYPHER_TRY(parse_additive(p));
      CYPHER_TRY(two_operands(p.height));
      if (k == TokenKind::StartsWith) return wrap(Predicate::StartsWith{box(std::move(left)), box(std::move(pattern))});
      return wrap(Predicate::EndsWith{box(std::move(left)), box(std::move(pattern))});
    }
    case TokenKind::Contains: {
      p.advance();
      Expression pattern = CYPHER_TRY(parse_additive(p));
      CYPHER_TRY(two_operands(p.height));
      return wrap(Predicate::Contains{box(std::move(left)), box(std::move(pattern))});
    }
    default: break;
  }
  std::optional<ComparisonOp> op;
  switch (k) {
    case TokenKind::Equals: op = ComparisonOp::Equals; break;
    case TokenKind::NotEquals: op = ComparisonOp::NotEquals; break;
    case TokenKind::LessThan: op = ComparisonOp::LessThan; break;
    case TokenKind::LessThanEquals: op = ComparisonOp::LessThanEq; break;
    case TokenKind::GreaterThan: op = ComparisonOp::GreaterThan; break;
    case TokenKind::GreaterThanEquals: op = ComparisonOp::GreaterThanEq; break;
    case TokenKind::RegexMatch: op = ComparisonOp::RegexMatch; break;
    default: p.height = static_cast<std::uint32_t>(hl); return left;
  }
  p.advance();
  Expression right = CYPHER_TRY(parse_additive(p));
  CYPHER_TRY(two_operands(p.height));
  return wrap(Predicate::Comparison{box(std::move(left)), *op, box(std::move(right))});
}

// Operators of this level group to the left: a * b % c is (a * b) % c. Each one adds a height
// level over the taller side, so a * b * c has height 3. The depth stays raised by one per
// operator on return, and parse_additive resets it.
PResult<Expression> parse_multiplicative(Parser& p) {
  Expression left = CYPHER_TRY(parse_unary(p));
  std::uint64_t h = p.height;
  while (true) {
    const Token* t = p.peek();
    if (!t || (t->kind != TokenKind::Star && t->kind != TokenKind::Slash && t->kind != TokenKind::Percent)) break;
    const TokenKind k = t->kind;
    p.advance();
    CYPHER_TRY(enter_level(p));
    Expression right = CYPHER_TRY(parse_unary(p));
    h = std::max<std::uint64_t>(h, p.height) + 1;
    CYPHER_TRY(settle_height(p, h));
    if (k == TokenKind::Star)
      left = Expression::Multiply{box(std::move(left)), box(std::move(right))};
    else if (k == TokenKind::Slash)
      left = Expression::Divide{box(std::move(left)), box(std::move(right))};
    else
      left = Expression::Modulo{box(std::move(left)), box(std::move(right))};
  }
  p.height = static_cast<std::uint32_t>(h);
  return left;
}

// A minus sign takes another unary as its operand, suffixes included, so -a[0] negates the element
// and not the list. The sign always becomes a Negate node, even before a number: -5 has height 2.
PResult<Expression> parse_unary(Parser& p) {
  const auto entry = p.depth;
  if (p.at(TokenKind::Dash)) {
    p.advance();
    CYPHER_TRY(enter_level(p));
    Expression operand = CYPHER_TRY(deeper([&] { return parse_unary(p); }));
    CYPHER_TRY(settle_height(p, std::uint64_t{p.height} + 1));
    p.depth = entry;
    return Expression(Expression::Negate{box(std::move(operand))});
  }
  CYPHER_TRY(enter_level(p));
  const auto outer_peak = p.peak;
  // Zeroed so that parse_primary measures only what this primary contains. Without it, a tall
  // sibling read earlier in the same form would be counted as a child. The outer value is restored
  // before the suffixes are read, so their bounds count towards the enclosing form.
  p.peak = 0;
  Expression primary = CYPHER_TRY(deeper([&] { return parse_primary(p); }));
  p.peak = outer_peak;
  // The level taken for the primary is given back before the suffixes, which stand beside it and
  // count their own brackets.
  --p.depth;
  auto result = parse_postfix(p, std::move(primary));
  p.depth = entry;
  return result;
}

// Expects p.height to hold the height of `current` and leaves the height of
// the result there.
PResult<Expression> parse_postfix(Parser& p, Expression current) {
  std::uint64_t h = p.height;
  while (true) {
    // Names directly after a variable, call or parameter are already taken by property_suffixes.
    // This branch serves what follows other forms, as in l[0].name or a property read from a
    // parenthesised expression.
    if (p.at(TokenKind::Dot)) {
      p.advance();
      CYPHER_TRY(settle_height(p, ++h));
      std::string prop = CYPHER_TRY(expect_identifier(p, "property name after '.'"));
      current = Expression::ExprPropertyAccess{box(std::move(current)), std::move(prop)};
      continue;
    }
    if (!p.at(TokenKind::LBracket)) break;
    p.advance();
    // Each bracket keeps its level until the whole chain is read, so a[0][1] counts two;
    // parse_unary resets the counter afterwards.
    CYPHER_TRY(enter_level(p));
    // Bounds and index are read at once; the suffix stands above the tallest.
    std::uint64_t operands = h;
    auto bound = [&]() -> PResult<Expression> {
      Expression e = CYPHER_TRY(parse_additive(p));
      operands = std::max<std::uint64_t>(operands, p.height);
      return e;
    };
    // A slice without a start. The end may be missing too, so [..] is accepted with both bounds
    // empty.
    if (p.at(TokenKind::DotDot)) {
      p.advance();
      OptChild<Expression> end;
      if (!p.at(TokenKind::RBracket)) end = box(CYPHER_TRY(bound()));
      CYPHER_TRY(settle_height(p, h = operands + 1));
      CYPHER_TRY(expect_token(p, TokenKind::RBracket));
      current = Expression::ListSlice{box(std::move(current)), std::nullopt, std::move(end)};
      continue;
    }
    // The '..' after this operand decides between a slice and a single index. For a[b[0]] the
    // operand has height 2, taller than a, so the access gets height 3.
    Expression first = CYPHER_TRY(bound());
    if (p.at(TokenKind::DotDot)) {
      p.advance();
      OptChild<Expression> end;
      if (!p.at(TokenKind::RBracket)) end = box(CYPHER_TRY(bound()));
      CYPHER_TRY(settle_height(p, h = operands + 1));
      CYPHER_TRY(expect_token(p, TokenKind::RBracket));
      current = Expression::ListSlice{box(std::move(current)), box(std::move(first)), std::move(end)};
      continue;
    }
    CYPHER_TRY(settle_height(p, h = operands + 1));
    CYPHER_TRY(expect_token(p, TokenKind::RBracket));
    current = Expression::IndexAccess{box(std::move(current)), box(std::move(first))};
  }
  p.height = static_cast<std::uint32_t>(h);
  return current;
}

// Wraps each following .prop in ExprPropertyAccess, refusing a chain that
// makes the tree too tall.
PResult<Expression> property_suffixes(Parser& p, Expression e) {
  // The form has not been measured yet, so its height is derived here from p.peak, which must
  // still hold the tallest child. f(x).a.b starts at 2 and reaches 4, the figure parse_primary
  // works out again for the finished tree.
  std::uint64_t h = primary_height(e, p.peak);
  while (p.at(TokenKind::Dot)) {
    p.advance();
    CYPHER_TRY(settle_height(p, ++h));
    std::string prop = CYPHER_TRY(expect_identifier(p, "property name after '.'"));
    e = Expression::ExprPropertyAccess{box(std::move(e)), std::move(prop)};
  }
  return e;
}

// The names of a chain of property reads from a variable, joined by '.'.
std::optional<std::string> dotted_chain(const Expression& e) {
  // Recurses down to the first read, so ((a.b).c).d gives "a.b.c.d". The result is empty if the
  // chain starts from anything but a variable, such as a call.
  if (const auto* access = e.as<Expression::PropertyAccess>()) return access->variable + "." + access->property;
  if (const auto* access = e.as<Expression::ExprPropertyAccess>())
    if (std::optional<std::string> base = dotted_chain(*access->expr)) return *base + "." + access->property;
  return std::nullopt;
}

// Chooses the form by looking ahead from the name: '(' leads to a quantifier, reduce or call, '.'
// to a namespaced call or property read, '{' to a count subquery or map projection. Anything else
// leaves a plain variable.
PResult<Expression> parse_identifier_primary(Parser& p) {
  std::string name = p.tokens[p.pos].text;
  p.advance();
  if (p.at_end()) return Expression(Expression::Variable{std::move(name)});
  if (p.at(TokenKind::LParen)) {
    const std::string lower = ascii_lower(name);
    // These names arrive as identifiers, not keywords, so two more tokens are checked. any(x IN
    // ...) is a quantifier, while any(x) goes on as an ordinary function call.
    if ((lower == "any" || lower == "none" || lower == "single") && p.at(TokenKind::Identifier, 1) &&
        p.at(TokenKind::In, 2)) {
      ListQuantifier q = lower == "any"    ? ListQuantifier::Any
                         : lower == "none" ? ListQuantifier::None
                                           : ListQuantifier::Single;
      return parse_quantified_list(p, q);
    }
    if (lower == "reduce" && p.at(TokenKind::Identifier, 1) && p.at(TokenKind::Equals, 2)) return parse_reduce(p);
    Expression call = CYPHER_TRY(parse_function_call(p, std::move(name)));
    return property_suffixes(p, std::move(call));
  }
  // Has to precede the property branch, which would read the name after the dot as a property.
  // Moving two tokens from the dot lands on '(', where parse_function_call expects to start.
  if (p.at(TokenKind::Dot) && p.at(TokenKind::Identifier, 1) && p.at(TokenKind::LParen, 2)) {
    std::string full = name + "." + p.tokens[p.pos + 1].text;
    p.pos += 2;
    Expression call = CYPHER_TRY(parse_function_call(p, std::move(full)));
    return property_suffixes(p, std::move(call));
  }
  if (p.at(TokenKind::Dot)) {
    p.advance();
    std::string prop = CYPHER_TRY(expect_identifier(p, "property name after '.'"));
    // The first read becomes a PropertyAccess on the variable's name, and later ones wrap it:
    // a.b.c is c read from the node a.b, height 2.
    Expression chain = CYPHER_TRY(property_suffixes(p, Expression::PropertyAccess{std::move(name), std::move(prop)}));
    // a.b.c(...) reads as a property chain before a '(' that nothing takes:
    // say it is a call whose name has too many parts.
    if (p.at(TokenKind::LParen))
      if (std::optional<std::string> dotted = dotted_chain(chain))
        return fail(
            fmt::format("'{}(' is not a function call: a function name is one name or two joined by '.', as "
                        "in name(...) or namespace.name(...)",
                        *dotted));
    return chain;
  }
  if (p.at(TokenKind::LBrace)) {
    // The name is compared in any letter case, so count followed by '{' is taken as a subquery and
    // never as a projection of a variable called count.
    if (equals_ignore_ascii_case(name, "count")) return parse_count_subquery(p);
    return parse_map_projection(p, std::move(name));
  }
  return Expression(Expression::Variable{std::move(name)});
}

PResult<Expression> parse_case(Parser& p) {
  p.advance();  // CASE
  Expression::Case c;
  // Whether an operand stands before the first WHEN fixes the kind of every arm: CASE x WHEN 1
  // holds values in its arms, CASE WHEN x = 1 holds predicates.
  if (!p.at(TokenKind::When)) c.operand = box(CYPHER_TRY(with_saved_depth(p, [&] { return parse_expression(p); })));
  while (p.at(TokenKind::When)) {
    p.advance();
    Expression cond = CYPHER_TRY(with_saved_depth(p, [&] { return parse_expression(p); }));
    CaseCondition arm;
    if (c.operand)
      arm.data = CaseCondition::ExpressionArm{box(std::move(cond))};
    else
      arm.data = CaseCondition::PredicateArm{box(expression_to_predicate(std::move(cond)))};
    CYPHER_TRY(expect_token(p, TokenKind::Then));
    Expression result = CYPHER_TRY(with_saved_depth(p, [&] { return parse_expression(p); }));
    c.when_clauses.emplace_back(std::move(arm), std::move(result));
  }
  if (c.when_clauses.empty()) return fail("CASE expression requires at least one WHEN clause");
  if (p.at(TokenKind::Else)) {
    p.advance();
    c.else_expr = box(CYPHER_TRY(with_saved_depth(p, [&] { return parse_expression(p); })));
  }
  CYPHER_TRY(expect_token(p, TokenKind::End));
  return Expression(std::move(c));
}

// Accepts two spellings. Braces may hold several patterns and a WHERE clause; parentheses hold one
// pattern and no WHERE. Both give a wrapped Exists predicate, whose height parse_primary measures
// from the peak.
PResult<Expression> parse_exists(Parser& p) {
  p.advance();  // EXISTS
  if (p.at_end()) return fail("Expected '{' or '(' after EXISTS");
  if (p.at(TokenKind::LBrace)) {
    p.advance();
    auto [patterns, groups] = CYPHER_TRY(parse_exists_patterns(p, TokenKind::RBrace));
    Predicate::Exists exists{std::move(patterns), std::move(groups), std::nullopt};
    if (p.at(TokenKind::Where)) {
      p.advance();
      Expression cond = CYPHER_TRY(with_saved_depth(p, [&] { return parse_expression(p); }));
      exists.where_clause = box(expression_to_predicate(std::move(cond)));
    }
    CYPHER_TRY(expect_token(p, TokenKind::RBrace));
    return wrap(std::move(exists));
  }
  static constexpr const char* kNeedsPattern =
      "EXISTS(...) requires a pattern in parentheses, e.g. EXISTS((n)-[:REL]->()). For property-existence checks, "
      "use `WHERE n.prop IS NOT NULL` (Neo4j-style `exists(n.prop)` is not supported).";
  if (p.at(TokenKind::LParen)) {
    p.advance();
    if (p.at_end()) return fail(kNeedsPattern);
    // The first '(' belongs to EXISTS, so a pattern shows itself by a second one. What is left is
    // an error, and n.prop is picked out by its three tokens to get a more specific message.
    if (p.at(TokenKind::LParen)) {
      std::string text = CYPHER_TRY(render_match_pattern(p));
      Pattern pattern = CYPHER_TRY(parse_rendered_pattern(p.inline_expressions, text));
      CYPHER_TRY(expect_token(p, TokenKind::RParen));
      Predicate::Exists exists;
      exists.patterns.push_back(std::move(pattern));
      exists.pattern_groups.push_back(0);
      return wrap(std::move(exists));
    }
    if (p.at(TokenKind::Identifier) && p.at(TokenKind::Dot, 1) && p.at(TokenKind::Identifier, 2))
      return fail(
          "exists(n.prop) is Neo4j legacy syntax for property-existence. Use `WHERE n.prop IS NOT NULL` instead. "
          "(For pattern-existence, EXISTS takes a pattern: `EXISTS { (n)-[:REL]->() }` or "
          "`EXISTS((n)-[:REL]->())`.)");
    return fail(kNeedsPattern);
  }
  return fail("Expected '{' or '(' after EXISTS");
}

// Tries the bracketed forms in order: list comprehension, pattern comprehension with a path
// variable, pattern comprehension without one, and last a list literal.
PResult<Expression> parse_list_primary(Parser& p) {
  p.advance();  // '['
  // An identifier followed by IN settles the form at once, with no way back. Both the WHERE filter
  // and the '|' projection are optional, so [x IN l] is a comprehension too.
  if (p.at(TokenKind::Identifier) && p.at(TokenKind::In, 1)) {
    Expression::ListComprehension lc;
    lc.variable = p.tokens[p.pos].text;
    p.pos += 2;
    lc.list_expr = box(CYPHER_TRY(parse_additive(p)));
    if (p.at(TokenKind::Where)) {
      p.advance();
      lc.filter = box(CYPHER_TRY(parse_predicate(p)));
    }
    if (p.at(TokenKind::Pipe)) {
      p.advance();
      lc.map_expr = box(CYPHER_TRY(with_saved_depth(p, [&] { return parse_expression(p); })));
    }
    CYPHER_TRY(expect_token(p, TokenKind::RBracket));
    return Expression(std::move(lc));
  }
  if (p.at(TokenKind::Identifier) && p.at(TokenKind::Equals, 1) && p.at(TokenKind::LParen, 2)) {
    Parser& q = p;
    const std::size_t save = q.pos;
    // Steps over the name and '=' to test what the parenthesis opens. [p = (a)-->(b) | p] binds a
    // path, whereas [p = (1 + 2)] is a list holding a comparison.
    q.pos += 2;
    if (is_pattern_start(q)) {
      std::string path_var = p.tokens[save].text;
      auto attempt = CYPHER_TRY(parse_pattern_comprehension(p, std::move(path_var)));
      if (attempt) return std::move(*attempt);
    }
    // A failed attempt rewinds only to the '(' it started from, so the position is set back to the
    // name as well; otherwise the literal would lose the left side of its comparison.
    p.pos = save;
  } else if (p.at(TokenKind::LParen) && is_pattern_start(p)) {
    auto attempt = CYPHER_TRY(parse_pattern_comprehension(p, std::nullopt));
    if (attempt) return std::move(*attempt);
  }
  Expression::ListLiteral list;
  if (p.at(TokenKind::RBracket)) {
    p.advance();
    return Expression(std::move(list));
  }
  // After a comma another item is required, so a trailing comma is an error. Each item takes the
  // full grammar, so conditions can be list items.
  while (true) {
    list.items.push_back(CYPHER_TRY(with_saved_depth(p, [&] { return parse_expression(p); })));
    if (p.at(TokenKind::Comma)) {
      p.advance();
      continue;
    }
    break;
  }
  CYPHER_TRY(expect_token(p, TokenKind::RBracket));
  return Expression(std::move(list));
}

PResult<Expression> parse_map_literal(Parser& p) {
  p.advance();  // '{'
  Expression::MapLiteral map;
  if (p.at(TokenKind::RBrace)) {
    p.advance();
    return Expression(std::move(map));
  }
  // Entries keep their written order and a repeated key is not checked for. A trailing comma is
  // refused because a key name must follow it.
  while (true) {
    std::string key = CYPHER_TRY(expect_identifier(p, "key name in map literal"));
    CYPHER_TRY(expect_token(p, TokenKind::Colon));
    Expression value = CYPHER_TRY(with_saved_depth(p, [&] { return parse_expression(p); }));
    map.entries.emplace_back(std::move(key), std::move(value));
    if (p.at(TokenKind::Comma)) {
      p.advance();
      continue;
    }
    CYPHER_TRY(expect_token(p, TokenKind::RBrace));
    return Expression(std::move(map));
  }
}

}  // namespace

PStatus enter_level(Parser& p) {
  // Tested before the increment, so the counter never goes past the limit and a refused call
  // leaves it unchanged. Whoever enters a level has to lower the counter again, directly or
  // through a caller that saved it.
  if (p.depth >= kMaxExpressionDepth) return fail(nesting_message());
  ++p.depth;
  return p_ok();
}

// The loosest level, and the entry for a whole expression. It returns with p.depth still raised by
// one for each OR, which is why the nested readers here call it through with_saved_depth. The
// height goes into both p.height and the enclosing form's peak.
PResult<Expression> parse_expression(Parser& p) {
  Expression left = CYPHER_TRY(parse_xor_level(p));
  std::uint64_t h = p.height;
  while (p.at(TokenKind::Or)) {
    p.advance();
    CYPHER_TRY(enter_level(p));
    Expression right = CYPHER_TRY(parse_xor_level(p));
    h = connective_height(left, h, right, p.height);
    CYPHER_TRY(settle_height(p, h));
    left = wrap(Predicate::Or{box(expression_to_predicate(std::move(left), BooleanOperand::Or)),
                              box(expression_to_predicate(std::move(right), BooleanOperand::Or))});
  }
  p.height = static_cast<std::uint32_t>(h);
  report_height(p);
  return left;
}

// On return p.height is that of the expression before its conversion; the predicate itself may be
// one level taller.
PResult<Predicate> parse_predicate(Parser& p) {
  Expression e = CYPHER_TRY(with_saved_depth(p, [&] { return parse_expression(p); }));
  return expression_to_predicate(std::move(e));
}

// Reads chains of '||', '+' and '-', which share one precedence and group to the left, then an
// optional null test. It is also the entry for operands that must stop before a comparison, and it
// reports its height to the enclosing peak as parse_expression does.
PResult<Expression> parse_additive(Parser& p) {
  const auto entry = p.depth;
  Expression left = CYPHER_TRY(parse_multiplicative(p));
  std::uint64_t h = p.height;
  // parse_multiplicative returns with the depth its chain reached, so the counter goes back to the
  // entry value before this level counts its own operators.
  p.depth = entry;
  while (true) {
    const Token* t = p.peek();
    if (!t) break;
    const TokenKind k = t->kind;
    if (k != TokenKind::DoublePipe && k != TokenKind::Plus && k != TokenKind::Dash) break;
    // A relationship after a node in parentheses belongs to a pattern that
    // follows the expression; anywhere else the minus sign subtracts.
    if (k == TokenKind::Dash && node_ends_before(p, p.pos) && relationship_follows(p, p.pos)) break;
    p.advance();
    CYPHER_TRY(enter_level(p));
    const auto operand_start = p.depth;
    Expression right = CYPHER_TRY(parse_multiplicative(p));
    h = std::max<std::uint64_t>(h, p.height) + 1;
    CYPHER_TRY(settle_height(p, h));
    p.depth = operand_start;
    if (k == TokenKind::DoublePipe)
      left = Expression::Concat{box(std::move(left)), box(std::move(right))};
    else if (k == TokenKind::Plus)
      left = Expression::Add{box(std::move(left)), box(std::move(right))};
    else
      left = Expression::Subtract{box(std::move(left)), box(std::move(right))};
  }
  p.depth = entry;
  // The null test applies to the whole chain read so far and binds tighter than a comparison: a +
  // b IS NULL tests the sum, and a = b IS NULL compares a with the result of b IS NULL.
  if (p.at(TokenKind::Is)) {
    p.advance();
    CYPHER_TRY(settle_height(p, h + 1));
    report_height(p);
    if (p.at(TokenKind::Not)) {
      p.advance();
      CYPHER_TRY(expect_token(p, TokenKind::Null));
      return Expression(Expression::IsNotNull{box(std::move(left))});
    }
    CYPHER_TRY(expect_token(p, TokenKind::Null));
    return Expression(Expression::IsNull{box(std::move(left))});
  }
  p.height = static_cast<std::uint32_t>(h);
  report_height(p);
  return left;
}

// Returns the bare items instead of a list node. Each item reports to p.peak, which is how
// parse_comparison learns the tallest; an empty list is valid and adds nothing to the peak.
PResult<std::vector<Expression>> parse_in_list(Parser& p) {
  CYPHER_TRY(expect_token(p, TokenKind::LBracket));
  std::vector<Expression> items;
  if (p.at(TokenKind::RBracket)) {
    p.advance();
    return items;
  }
  while (true) {
    items.push_back(CYPHER_TRY(with_saved_depth(p, [&] { return parse_expression(p); })));
    if (!p.at(TokenKind::Comma)) break;
    p.advance();
  }
  CYPHER_TRY(expect_token(p, TokenKind::RBracket));
  return items;
}

PResult<Expression> parse_primary(Parser& p) {
  // A parenthesised expression is the inner expression itself, whose reader
  // left its height; any other form is measured by what it holds.
  const bool parenthesised = p.at(TokenKind::LParen);
  Expression e = CYPHER_TRY(parse_primary_form(p));
  // p.peak was zeroed by parse_unary, so here it holds the tallest expression read inside this
  // form. A parenthesised sum such as (a + b) skips this step and keeps the height 2 its own
  // reader left.
  if (!parenthesised) CYPHER_TRY(settle_height(p, primary_height(e, p.peak)));
  return e;
}

PResult<Expression> parse_primary_form(Parser& p) {
  const Token* t = p.peek();
  if (!t) return fail("Unexpected end of query in expression");
  switch (t->kind) {
    case TokenKind::Null: p.advance(); return Expression(Expression::Literal{Value::null()});
    case TokenKind::True: p.advance(); return Expression(Expression::Literal{Value(true)});
    case TokenKind::False: p.advance(); return Expression(Expression::Literal{Value(false)});
    case TokenKind::StringLit: {
      Expression e = Expression::Literal{Value(t->text)};
      p.advance();
      return e;
    }
    case TokenKind::IntLit: {
      Expression e = Expression::Literal{Value(t->int_value)};
      p.advance();
      return e;
    }
    case TokenKind::FloatLit: {
      Expression e = Expression::Literal{Value(t->float_value)};
      p.advance();
      return e;
    }
    // Accepted as a value in its own right, which is how the argument of count(*) gets through the
    // ordinary argument reader.
    case TokenKind::Star: p.advance(); return Expression(Expression::Star{});
    // Parentheses leave no node behind: the inner expression is returned as it is, so they cost
    // depth while reading but no height.
    case TokenKind::LParen: {
      p.advance();
      Expression inner = CYPHER_TRY(with_saved_depth(p, [&] { return parse_expression(p); }));
      CYPHER_TRY(expect_token(p, TokenKind::RParen));
      return inner;
    }
    case TokenKind::Parameter: {
      Expression e = Expression::Parameter{t->text};
      p.advance();
      return property_suffixes(p, std::move(e));
    }
    case TokenKind::Identifier: return parse_identifier_primary(p);
    case TokenKind::Case: return parse_case(p);
    case TokenKind::Exists: return parse_exists(p);
    case TokenKind::LBracket: return parse_list_primary(p);
    case TokenKind::LBrace: return parse_map_literal(p);
    // ALL is a keyword token, unlike any, none and single, so its quantifier form is recognised
    // here. Without the variable and IN after the parenthesis it is an error.
    case TokenKind::All:
      if (p.at(TokenKind::LParen, 1) && p.at(TokenKind::Identifier, 2) && p.at(TokenKind::In, 3)) {
        p.advance();
        return parse_quantified_list(p, ListQuantifier::All);
      }
      break;
    // In operand position CONTAINS followed by '(' is a function call. Its use as an operator does
    // not come here, because parse_comparison consumes it after the left operand.
    case TokenKind::Contains:
      if (p.at(TokenKind::LParen, 1)) {
        p.advance();
        return parse_function_call(p, "contains");
      }
      break;
    default: break;
  }
  return fail(fmt::format("Unexpected token in expression: {}", describe_name_token(*t)));
}

}  // namespace tessel::cypher
