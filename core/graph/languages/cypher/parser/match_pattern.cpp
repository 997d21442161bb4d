/*
 * Turns the text of one pattern into a list of node and edge elements in two passes. lex_pattern
 * first cuts the whole text into tokens or returns an error text; parse_match_pattern then walks
 * them with a PatternCursor, reading a node and after it one relationship and one node for as long
 * as an edge starts. All the parse functions share that cursor, each begins at its current
 * position and leaves it after what it has read, and none of them steps back. The first failure
 * ends the parse and is passed up unchanged.
 */
#include "graph/languages/cypher/parser/match_pattern.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>

#include "graph/languages/cypher/parser/tokenizer.h"

namespace tessel::cypher {
namespace {

using PK = PatternTokenKind;

// These tests cover ASCII only, whatever the locale, so a name with other letters has to be
// written in backticks.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word(char c) { return is_letter(c) || is_digit(c) || c == '_'; }

// Builds a token without a payload; the lexer fills in text or a value afterwards where the kind
// has one.
PatternToken bare(PK k, std::size_t offset) {
  PatternToken t;
  t.kind = k;
  t.offset = offset;
  return t;
}

}  // namespace

std::string_view pattern_token_message_name(PatternTokenKind k) {
  // Indexed by the enum's value, so the entries must stay in the order of PatternTokenKind. A kind
  // added to the enum needs its entry at the same place here and in pattern_token_debug.
  static constexpr std::string_view names[] = {
      "(", ")",  "[", "]", "{",          "}",      ":",      ",",       "-",       ">",        "<",
      "*", "..", ".", "|", "identifier", "string", "number", "decimal", "boolean", "parameter"};
  return names[static_cast<int>(k)];
}

std::string pattern_token_debug(const PatternToken& t) {
  static constexpr std::string_view names[] = {"LParen",   "RParen",  "LBracket", "RBracket",    "LBrace",    "RBrace",
                                               "Colon",    "Comma",   "Dash",     "GreaterThan", "LessThan",  "Star",
                                               "DotDot",   "Dot",     "Pipe",     "Identifier",  "StringLit", "IntLit",
                                               "FloatLit", "BoolLit", "Parameter"};
  std::string name(names[static_cast<int>(t.kind)]);
  // Kinds that carry a value show it, so an error can tell IntLit(5) from IntLit(-5); the default
  // covers punctuation.
  switch (t.kind) {
    case PK::Identifier:
    case PK::StringLit:
    case PK::Parameter: return name + "(" + debug_quote(t.text) + ")";
    case PK::IntLit: return name + "(" + std::to_string(t.int_value) + ")";
    case PK::FloatLit: return name + "(" + debug_float(t.float_value) + ")";
    case PK::BoolLit: return name + (t.bool_value ? "(true)" : "(false)");
    default: return name;
  }
}

// The vector holds the tokens in text order, and the string alternative is an error message. Each
// turn of the loop either consumes at least one byte or returns, so the loop ends.
std::variant<std::vector<PatternToken>, std::string> lex_pattern(std::string_view s) {
  std::vector<PatternToken> out;
  const std::size_t n = s.size();
  // Reading past the end gives a zero byte, which is neither a digit, a dot nor a backtick, so the
  // lookaheads below need no bounds checks.
  auto at = [&](std::size_t k) -> char { return k < n ? s[k] : '\0'; };
  std::size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    switch (c) {
      case '(': out.push_back(bare(PK::LParen, i++)); continue;
      case ')': out.push_back(bare(PK::RParen, i++)); continue;
      case '[': out.push_back(bare(PK::LBracket, i++)); continue;
      case ']': out.push_back(bare(PK::RBracket, i++)); continue;
      case '{': out.push_back(bare(PK::LBrace, i++)); continue;
      case '}': out.push_back(bare(PK::RBrace, i++)); continue;
      case ':': out.push_back(bare(PK::Colon, i++)); continue;
      case ',': out.push_back(bare(PK::Comma, i++)); continue;
      case '>': out.push_back(bare(PK::GreaterThan, i++)); continue;
      case '<': out.push_back(bare(PK::LessThan, i++)); continue;
      case '*': out.push_back(bare(PK::Star, i++)); continue;
      case '|': out.push_back(bare(PK::Pipe, i++)); continue;
      default: break;
    }
    // A minus directly before a number belongs to it: `-1` is one IntLit(-1) and `-.5` one
    // FloatLit. In `-[`, `->` and `--` it is a Dash, and so it is in `- 1`, which
    // parse_pattern_properties puts together itself.
    const bool negative_number = c == '-' && (is_digit(at(i + 1)) || (at(i + 1) == '.' && is_digit(at(i + 2))));
    if (c == '-' && !negative_number) {
      out.push_back(bare(PK::Dash, i++));
      continue;
    }
    // Must come before the single-dot test, which would otherwise split `..` into two Dot tokens
    // and break ranges such as `*1..3`.
    if (c == '.' && at(i + 1) == '.') {
      out.push_back(bare(PK::DotDot, i));
      i += 2;
      continue;
    }
    // A dot before a digit starts a decimal such as `.5`; any other single dot is the one in
    // `other.id`.
    if (c == '.' && !is_digit(at(i + 1))) {
      out.push_back(bare(PK::Dot, i++));
      continue;
    }
    if (negative_number || is_digit(c) || c == '.') {
      // A number: digits, and at most one '.' that no second '.' follows
      // ("1..3" is a range, "1.5.2" two decimals). There is no exponent.
      const std::size_t start = i;
      std::string buffer;
      if (c == '-') {
        buffer.push_back('-');
        ++i;
      }
      bool is_float = false;
      // A number may begin with its dot, and the missing zero is added before conversion: `-.5` is
      // buffered as "-0.5".
      if (at(i) == '.') {
        buffer += "0.";
        is_float = true;
        ++i;
      }
      while (i < n) {
        if (is_digit(s[i])) {
          buffer.push_back(s[i++]);
        } else if (s[i] == '.' && !is_float && at(i + 1) != '.') {
          buffer.push_back('.');
          is_float = true;
          ++i;
        } else {
          break;
        }
      }
      PatternToken t = bare(is_float ? PK::FloatLit : PK::IntLit, start);
      if (is_float) {
        bool ok = false;
        t.float_value = read_float(buffer, ok);
        if (!ok) return fmt::format("Invalid number: {}", buffer);
      } else {
        // A value outside the signed 64-bit range is an error instead of being wrapped:
        // 9223372036854775808 is refused, while the same digits with a minus directly in front
        // fit.
        auto [ptr, ec] = std::from_chars(buffer.data(), buffer.data() + buffer.size(), t.int_value);
        if (ec != std::errc() || ptr != buffer.data() + buffer.size())
          return fmt::format("Invalid integer: {}", buffer);
      }
      out.push_back(std::move(t));
      continue;
    }
    if (c == '\'' || c == '"') {
      // A string ends at the next unescaped quote of its kind, or with the
      // text: an unclosed string is not refused (a lone trailing backslash is
      // dropped).
      const std::size_t start = i++;
      std::string value;
      while (i < n) {
        char d = s[i];
        if (d == c) {
          ++i;
          break;
        }
        if (d == '\\') {
          if (i + 1 < n) {
            char e = s[i + 1];
            // \n, \r and \t become control characters; after any other backslash the next
            // character stands for itself, so \' gives a quote without ending the string.
            value += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
          }
          i += 2;
          continue;
        }
        value += d;
        ++i;
      }
      PatternToken t = bare(PK::StringLit, start);
      t.text = std::move(value);
      out.push_back(std::move(t));
      continue;
    }
    if (c == '`') {
      // Ends at the next single backtick, or with the text.
      const std::size_t start = i++;
      std::string name;
      while (i < n) {
        if (s[i] == '`') {
          // A doubled backtick is one literal backtick within the name: `a``b` is read as a`b.
          if (at(i + 1) == '`') {
            name += '`';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        name += s[i++];
      }
      if (name.empty()) return std::string("Empty backtick identifier");
      PatternToken t = bare(PK::Identifier, start);
      t.text = std::move(name);
      out.push_back(std::move(t));
      continue;
    }
    if (c == '$') {
      const std::size_t start = i++;
      // A parameter name may start with a digit, so $1 is accepted, although an identifier may
      // not.
      const std::size_t name_start = i;
      while (i < n && is_word(s[i])) ++i;
      if (i == name_start) return std::string("Expected parameter name after '$'");
      PatternToken t = bare(PK::Parameter, start);
      t.text = std::string(s.substr(name_start, i - name_start));
      out.push_back(std::move(t));
      continue;
    }
    if (is_letter(c) || c == '_') {
      const std::size_t start = i;
      while (i < n && is_word(s[i])) ++i;
      std::string word(s.substr(start, i - start));
      PatternToken t = bare(PK::Identifier, start);
      // Only the exact lower-case words are booleans. TRUE stays an identifier, and so does true
      // in backticks, since that branch never gets here.
      if (word == "true" || word == "false") {
        t.kind = PK::BoolLit;
        t.bool_value = word == "true";
      } else {
        t.text = std::move(word);
      }
      out.push_back(std::move(t));
      continue;
    }
    // One whole character of the text, however many bytes it takes.
    std::size_t len = 1;
    // The first byte of a UTF-8 sequence tells its length: 0xC3, which starts 'é', gives 2. This
    // keeps the message from showing half a character, and the cut to n - i keeps a truncated
    // sequence within the text.
    const auto lead = static_cast<unsigned char>(c);
    if (lead >= 0xF0)
      len = 4;
    else if (lead >= 0xE0)
      len = 3;
    else if (lead >= 0xC0)
      len = 2;
    return fmt::format(
        "Unexpected character '{}' in pattern. Valid pattern syntax: (node)-[:EDGE]->(node). Use () for nodes, [] "
        "for edges, : for types, {{}} for properties.",
        s.substr(i, std::min(len, n - i)));
  }
  return out;
}

PStatus expect_pattern_token(PatternCursor& c, PatternTokenKind expected) {
  const PatternToken* t = c.peek();
  if (!t)
    return fail(fmt::format("Syntax error: expected '{}', but reached end of pattern. Pattern may be incomplete.",
                            pattern_token_message_name(expected)));
  // The token is consumed even when it does not match, so a caller cannot try another kind after a
  // failure; optional tokens are tested with at() first.
  ++c.pos;
  if (t->kind != expected)
    return fail(fmt::format("Syntax error: expected '{}', but found '{}'. Check your pattern syntax.",
                            pattern_token_message_name(expected), pattern_token_message_name(t->kind)));
  return p_ok();
}

PResult<std::pair<std::string, std::optional<std::string>>> expect_pattern_name(PatternCursor& c,
                                                                                std::string_view message) {
  const PatternToken* t = c.peek();
  if (!t) return fail(std::string(message));
  ++c.pos;
  // The second member is set only for a parameter. It is how callers tell $p from a backticked
  // name that happens to be spelled "$p".
  if (t->kind == PK::Identifier) return std::pair<std::string, std::optional<std::string>>{t->text, std::nullopt};
  if (t->kind == PK::Parameter) return std::pair<std::string, std::optional<std::string>>{"$" + t->text, t->text};
  return fail(std::string(message));
}

// Reads the parts in a fixed order: variable, first label, then either `|` alternatives or a `:`
// chain, then properties. Each part is optional, so `()` is a valid node.
PResult<NodePattern> parse_node_pattern(PatternCursor& c) {
  static constexpr std::string_view kTypeAfterColon =
      "Expected node type name after ':'. Example: (:Person), (n:Person) or (n:$label)";
  CYPHER_TRY(expect_pattern_token(c, PK::LParen));
  NodePattern node;
  // Reads the first label, which is slot 0 for label_params. For (n:$label), node_type is "$label"
  // and the entry {0, "label"} records that the slot comes from a parameter.
  auto read_type = [&]() -> PStatus {
    auto [name, param] = CYPHER_TRY(expect_pattern_name(c, kTypeAfterColon));
    node.node_type = std::move(name);
    if (param) node.label_params.push_back(ParamLabel{0, std::move(*param)});
    return p_ok();
  };
  if (c.at(PK::Colon)) {
    ++c.pos;
    CYPHER_TRY(read_type());
  } else if (c.at(PK::Identifier)) {
    node.variable = c.tokens[c.pos].text;
    ++c.pos;
    if (c.at(PK::Colon)) {
      ++c.pos;
      CYPHER_TRY(read_type());
    }
  }
  if (c.at(PK::Pipe)) {
    if (!node.node_type) return fail("Label alternation needs a first label: (n:A|B)");
    // The first label is repeated as the first alternative, so alt_labels is complete without
    // node_type.
    node.alt_labels = std::vector<std::string>{*node.node_type};
    while (c.at(PK::Pipe)) {
      ++c.pos;
      auto [name, param] =
          CYPHER_TRY(expect_pattern_name(c, "Expected node label name after '|'. Example: (n:Law|Regulation)"));
      auto& alts = *node.alt_labels;
      // Repeated alternatives are kept once: (n:A|B|A) gives A, B. That is why the slot below is
      // searched for and not taken from the size of the list.
      if (std::find(alts.begin(), alts.end(), name) == alts.end()) alts.push_back(name);
      if (param) {
        auto idx = static_cast<std::uint64_t>(std::find(alts.begin(), alts.end(), name) - alts.begin());
        node.label_params.push_back(ParamLabel{idx, std::move(*param)});
      }
    }
  }
  // Labels after the first are all required ones and go to extra_labels. A chain after `|` gets
  // its own error here rather than a plain "expected ')'".
  while (c.at(PK::Colon)) {
    if (node.alt_labels)
      return fail(
          "Cannot mix label alternation '|' with a ':' label chain in one node pattern \u2014 write (n:A|B) or "
          "(n:A:B), or split the predicate into WHERE");
    ++c.pos;
    auto [name, param] =
        CYPHER_TRY(expect_pattern_name(c, "Expected node label name after ':'. Example: (n:Person:Manager)"));
    node.extra_labels.push_back(std::move(name));
    // Slots count node_type as 0, so the size after the push is the slot of the label just added:
    // in (n:A:$p) it is 1.
    if (param) node.label_params.push_back(ParamLabel{node.extra_labels.size(), std::move(*param)});
  }
  if (c.at(PK::LBrace)) node.properties = CYPHER_TRY(parse_pattern_properties(c));
  CYPHER_TRY(expect_pattern_token(c, PK::RParen));
  return node;
}

// Reads from `{` to its `}`. A repeated key keeps its last value, and the comma between entries is
// optional, so a trailing one is accepted as well.
PResult<PropertyMap> parse_pattern_properties(PatternCursor& c) {
  static constexpr std::string_view kKey =
      "Expected property key or '}' to close properties block. Example: {name: 'Alice'}";
  static constexpr std::string_view kNumeric =
      "Expected a numeric literal after '-' in an inline map value (e.g. {temp: -1}), got ";
  CYPHER_TRY(expect_pattern_token(c, PK::LBrace));
  PropertyMap map;
  while (true) {
    const PatternToken* t = c.peek();
    if (!t) return fail(std::string(kKey));
    if (t->kind == PK::RBrace) {
      ++c.pos;
      return map;
    }
    if (t->kind != PK::Identifier) return fail(std::string(kKey));
    std::string key = t->text;
    ++c.pos;
    CYPHER_TRY(expect_pattern_token(c, PK::Colon));
    const PatternToken* v = c.peek();
    if (!v) return fail("Expected value, got end of input");
    ++c.pos;
    PropertyPredicate test;
    switch (v->kind) {
      case PK::Identifier:
        // A bare name compares with a variable, and a name with a dot compares with a property of
        // another node: {id: other.id}.
        if (c.at(PK::Dot)) {
          ++c.pos;
          const PatternToken* prop = c.peek();
          if (!prop || prop->kind != PK::Identifier)
            return fail("Expected a property name after '.' in inline map value (e.g. {id: other.id})");
          ++c.pos;
          test = PropertyPredicate::EqualsNodeProp{v->text, prop->text};
        } else {
          test = PropertyPredicate::EqualsVar{v->text};
        }
        break;
      case PK::Parameter: test = PropertyPredicate::EqualsParam{v->text}; break;
      case PK::StringLit: test = PropertyPredicate::Equals{Value(v->text)}; break;
      case PK::IntLit: test = PropertyPredicate::Equals{Value(v->int_value)}; break;
      case PK::FloatLit: test = PropertyPredicate::Equals{Value(v->float_value)}; break;
      case PK::BoolLit: test = PropertyPredicate::Equals{Value(v->bool_value)}; break;
      // Only a minus that stands apart from its number gets here, as in {temp: - 1}; the lexer has
      // already joined `-1`.
      case PK::Dash: {
        const PatternToken* num = c.peek();
        if (!num) return fail(std::string(kNumeric) + "end of input");
        ++c.pos;
        // Refuses a second minus, as in `- -1`. Since the value is not negative, negating it
        // cannot overflow.
        if (num->kind == PK::IntLit && num->int_value >= 0) {
          test = PropertyPredicate::Equals{Value(-num->int_value)};
        } else if (num->kind == PK::FloatLit && !std::signbit(num->float_value)) {
          test = PropertyPredicate::Equals{Value(-num->float_value)};
        } else {
          return fail(std::string(kNumeric) + pattern_token_debug(*num));
        }
        break;
      }
      default: return fail("Expected value, got " + pattern_token_debug(*v));
    }
    map.insert_or_assign(std::move(key), std::move(test));
    if (c.at(PK::Comma)) ++c.pos;
  }
}

namespace {

// Gives the range of hops as (minimum, maximum): `*` is 1 to DEFAULT_MAX_HOPS, `*2` is 2 to 2 and
// `*1..3` is 1 to 3. max_written tells the caller whether the maximum came from the text or from
// the default, which the numbers alone do not show.
PResult<std::optional<std::pair<std::uint64_t, std::uint64_t>>> parse_var_length(PatternCursor& c, bool& max_written) {
  ++c.pos;  // '*'
  auto hop = [&](std::int64_t v) -> PResult<std::uint64_t> {
    if (v < 0)
      return fail(fmt::format(
          "Invalid hop count {} in variable-length path: hop counts must not be negative. Examples: *2, *1..3, "
          "*..5, *1..",
          v));
    return static_cast<std::uint64_t>(v);
  };
  max_written = false;
  if (c.at(PK::IntLit)) {
    std::uint64_t min = CYPHER_TRY(hop(c.tokens[c.pos].int_value));
    ++c.pos;
    if (!c.at(PK::DotDot)) {
      max_written = true;
      return std::optional<std::pair<std::uint64_t, std::uint64_t>>({min, min});
    }
    ++c.pos;
    if (c.at(PK::IntLit)) {
      std::uint64_t max = CYPHER_TRY(hop(c.tokens[c.pos].int_value));
      ++c.pos;
      if (min > max)
        return fail(fmt::format(
            "Invalid variable-length range *{}..{}: minimum hop count ({}) exceeds maximum ({}). Use *{}..{} "
            "instead.",
            min, max, min, max, max, min));
      max_written = true;
      return std::optional<std::pair<std::uint64_t, std::uint64_t>>({min, max});
    }
    // For an open range such as `*2..` the default is the maximum, unless the minimum is larger;
    // then both are the minimum, so the range is never reversed.
    return std::optional<std::pair<std::uint64_t, std::uint64_t>>(
        {min, min > DEFAULT_MAX_HOPS ? min : DEFAULT_MAX_HOPS});
  }
  if (c.at(PK::DotDot)) {
    ++c.pos;
    if (!c.at(PK::IntLit)) return fail("Expected max hop count after '*..'. Example: *..3 means up to 3 hops");
    std::uint64_t max = CYPHER_TRY(hop(c.tokens[c.pos].int_value));
    ++c.pos;
    // No comparison with the minimum of 1: "*..0" reads as 1..0, which
    // matches no path.
    max_written = true;
    return std::optional<std::pair<std::uint64_t, std::uint64_t>>({1, max});
  }
  return std::optional<std::pair<std::uint64_t, std::uint64_t>>({1, DEFAULT_MAX_HOPS});
}

// Reads one edge, from an optional `<` to an optional `>`. The brackets may be missing, as in
// `-->`, and so may each part within them.
PResult<EdgePattern> parse_relationship(PatternCursor& c) {
  EdgePattern edge;
  bool left = false, right = false, bracket = false;
  if (c.at(PK::LessThan)) {
    left = true;
    ++c.pos;
  }
  CYPHER_TRY(expect_pattern_token(c, PK::Dash));
  if (c.at(PK::LBracket)) {
    bracket = true;
    ++c.pos;
    if (c.at(PK::Identifier)) {
      edge.variable = c.tokens[c.pos].text;
      ++c.pos;
    }
    if (c.at(PK::Colon)) {
      ++c.pos;
      auto [name, param] = CYPHER_TRY(expect_pattern_name(
          c, "Expected connection/edge type after ':'. Example: -[:KNOWS]->, -[e:WORKS_AT]-> or -[:$type]->"));
      std::vector<std::string> types{name};
      if (param) edge.type_params.push_back(ParamLabel{0, std::move(*param)});
      bool alternation = false;
      while (c.at(PK::Pipe)) {
        alternation = true;
        ++c.pos;
        auto [more, more_param] =
            CYPHER_TRY(expect_pattern_name(c, "Expected connection/edge type after '|'. Example: -[:KNOWS|LIKES]->"));
        // The size before the push is the slot the type is about to take: in [:A|$p] it is 1.
        // Unlike node labels, repeated types are kept, so the size is the right index.
        if (more_param) edge.type_params.push_back(ParamLabel{types.size(), std::move(*more_param)});
        types.push_back(std::move(more));
      }
      edge.connection_type = types.front();
      // connection_types is set only when a `|` was written; connection_type holds the first type
      // in both cases.
      if (alternation) edge.connection_types = std::move(types);
    }
    if (c.at(PK::Star)) {
      bool max_written = false;
      edge.var_length = CYPHER_TRY(parse_var_length(c, max_written));
      edge.var_length_max_written = max_written;
    }
    if (c.at(PK::LBrace)) edge.properties = CYPHER_TRY(parse_pattern_properties(c));
    CYPHER_TRY(expect_pattern_token(c, PK::RBracket));
  }
  CYPHER_TRY(expect_pattern_token(c, PK::Dash));
  if (c.at(PK::GreaterThan)) {
    right = true;
    ++c.pos;
  }
  // Both arrows can be judged only after the closing dash and `>` have been read. `bracket` only
  // picks the examples that match the way the edge was written.
  if (left && right)
    return fail(bracket ? "Invalid edge pattern: cannot have both '<' and '>' arrows. Use -[]-> for outgoing, <-[]- "
                          "for incoming, or -[]- for both directions."
                        : "Invalid edge pattern: cannot have both '<' and '>' arrows. Use --> for outgoing, <-- for "
                          "incoming, or -- for both directions.");
  edge.direction = right ? Direction::Outgoing : left ? Direction::Incoming : Direction::Both;
  return edge;
}

}  // namespace

PResult<std::vector<PatternElement>> parse_match_pattern(std::string_view text) {
  auto lexed = lex_pattern(text);
  if (auto* msg = std::get_if<std::string>(&lexed)) return fail(std::move(*msg));
  PatternCursor c;
  c.tokens = std::move(std::get<std::vector<PatternToken>>(lexed));
  std::vector<PatternElement> elements;
  elements.emplace_back(CYPHER_TRY(parse_node_pattern(c)));
  // Each round adds an edge and the node it leads to, so a result alternates, begins and ends with
  // a node and has an odd number of elements. Empty text fails in the first parse_node_pattern.
  while (c.at(PK::Dash) || c.at(PK::LessThan)) {
    elements.emplace_back(CYPHER_TRY(parse_relationship(c)));
    elements.emplace_back(CYPHER_TRY(parse_node_pattern(c)));
  }
  if (const PatternToken* rest = c.peek())
    return fail(fmt::format("unexpected trailing input after pattern: {} (in {})", pattern_token_debug(*rest), text));
  return elements;
}

}  // namespace tessel::cypher
